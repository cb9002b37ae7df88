// The shard store and getMany in a real browser: headless Chromium keeps one profile for the whole
// suite, reads bakes from nginx on 127.0.0.1 through the library, and nginx's access log says
// which requests were made. Prints throughput figures on a bake of 100,000 distinct resources.
//
// Needs the release build, /usr/bin/chromium and nginx, as browser.test.js does.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { browserCpu } from './cpu.js';
import {
  bakeFigures, bakeRelease, CHANGED, digestOf, FIGURES_COUNT, FIGURES_DISTINCT, FIGURES_NAMESPACE, idOf, itemsOf, LOADED, resourceBytes,
  setDatesBack, shardPath, SPARE, TWINS,
} from './releases.js';
import { bin, FULL_FIGURES, harnessCall, loadHarness, scratch, skipReason, startSession } from './session.js';

const skip = skipReason();

function keyOf({ namespace, id }) {
  return `${namespace}:0x${id.toString(16).toUpperCase().padStart(8, '0')}`;
}

/** Shard key to SHA-256 of every item in `release`. */
function expectedDigests(items, release) {
  return Object.fromEntries(items.map((item) => [keyOf(item), digestOf(item, release)]));
}

function sorted(values) {
  return [...values].sort();
}

// Positions from..to-1 of a namespace as items.
function range(namespace, from, to, priority) {
  return Array.from({ length: to - from }, (_, k) => ({ namespace, id: idOf(from + k), ...(priority && { priority: priority(from + k) }) }));
}

describe('the shard store in headless Chromium', { skip }, () => {
  let directories;
  let root;
  let work;
  let session;
  let host;
  let browser;
  let page;
  const call = (name, ...args) => harnessCall(page, name, ...args);
  const tree = (name) => join(root, name);
  // The requests since the last call whose paths start with `prefix`.
  const requestsUnder = async (prefix) => (await host.requests()).filter((request) => request.path.startsWith(prefix));
  const shardRequests = async (prefix) => (await requestsUnder(prefix)).filter((request) => request.path.includes('/shards/'));

  before(async () => {
    directories = scratch('bake-store-root-', 'bake-store-work-');
    [root, work] = directories.directories;
    bakeRelease(bin, work, 1, tree('live'));
    bakeRelease(bin, work, 1, tree('aged'));
    setDatesBack(tree('aged'), 31);
    bakeFigures(bin, work, tree('figures'));
    session = await startSession(root);
    ({ host, browser, page } = session);
  });

  after(async () => {
    await session?.stop();
    directories?.remove();
  });

  it('keeps every shard across page loads and releases: only what changed is downloaded', async () => {
    const items = itemsOf(LOADED);
    await host.requests();
    const first = await call('loadMany', '/live/', items);
    assert.deepEqual(first.errors, {});
    assert.deepEqual(first.digests, expectedDigests(items, 1));
    const firstShards = (await shardRequests('/live/')).map((request) => request.path);
    assert.deepEqual(sorted(firstShards), sorted(new Set(items.map((item) => shardPath(root, tree('live'), item)))),
      'every distinct shard once');

    await loadHarness(page, host.origin);
    await host.requests();
    const again = await call('loadMany', '/live/', items);
    assert.deepEqual(again.digests, first.digests);
    assert.deepEqual(await shardRequests('/live/'), [], 'no shard request after a reload');
    assert.deepEqual(again.progress.store, { count: items.length, bytes: again.progress.bytesTotal });

    bakeRelease(bin, work, 2, tree('live'));
    await loadHarness(page, host.origin);
    await host.requests();
    const second = await call('loadMany', '/live/', items);
    assert.deepEqual(second.digests, expectedDigests(items, 2));
    const requests = await requestsUnder('/live/');
    const changed = CHANGED.map((item) => shardPath(root, tree('live'), item));
    assert.deepEqual(sorted(requests.filter((r) => r.status === 200).map((r) => r.path)),
      sorted(['/live/manifest.json', '/live/manifest/game-a.bin', ...changed]));
    assert.deepEqual(requests.filter((r) => r.status !== 200).map((r) => `${r.status} ${r.path}`),
      ['304 /live/manifest/game-b.bin'], 'the unchanged catalog is revalidated');
    assert.equal(second.progress.requests, CHANGED.length);
  });

  it('a page opened after a release is published in place sees it, whatever the files\' dates', async () => {
    const releaseOne = readFileSync(join(tree('aged'), 'manifest.json'), 'utf8');
    const before = await call('openAndList', '/aged/', LOADED);
    assert.deepEqual(before.document, JSON.parse(releaseOne));

    bakeRelease(bin, work, 2, tree('aged'));
    setDatesBack(tree('aged'), 30);
    await loadHarness(page, host.origin);
    // What the fault was: with nginx's default headers the browser serves the old manifest from its
    // cache without asking (a tenth of its age, here three days).
    assert.equal(await call('plainManifest', '/aged/'), releaseOne, 'the browser cache holds release 1');
    const after = await call('openAndList', '/aged/', LOADED);
    assert.deepEqual(after.document, JSON.parse(readFileSync(join(tree('aged'), 'manifest.json'), 'utf8')));
    for (const namespace of LOADED) {
      const digests = after.lists[namespace].map((entry) => entry.digest);
      assert.deepEqual(digests, itemsOf([namespace]).map((item) => digestOf(item, 2).slice(0, 32)), namespace);
    }
  });

  it('drops a stored shard whose bytes changed and downloads it again', async () => {
    // [how the resource is read, its position in game/b]
    const reads = [['get', 3], ['getMany on the page\'s thread', 4], ['getMany in the worker', 5]];
    for (const [how, index] of reads) {
      const item = { namespace: 'game/b', id: idOf(index) };
      const digest = digestOf(item, 2);
      await call('getAtOnce', '/live/', [[item.namespace, item.id]]);
      assert.equal(await call('corruptStored', digest.slice(0, 32)), true, `${how}: the shard is stored`);
      await host.requests();
      const read = how === 'get'
        ? (await call('getAtOnce', '/live/', [[item.namespace, item.id]]))[0]
        : (await call('loadMany', '/live/', [item], { worker: how.endsWith('worker') })).digests[keyOf(item)];
      assert.equal(read, digest, how);
      assert.deepEqual((await shardRequests('/live/')).map((r) => r.path), [shardPath(root, tree('live'), item)], how);
      assert.equal(await call('storedDigest', digest.slice(0, 32)), digest, `${how}: stored again`);
    }
  });

  it('keeps the shards of a database the previous version of the library made, one record each', async () => {
    const context = await browser.createBrowserContext();
    try {
      const old = await context.newPage();
      await loadHarness(old, host.origin);
      const items = range(SPARE, 20, 23);
      const shards = items.map((item, k) => [digestOf(item, 2).slice(0, 32), [...resourceBytes(item, 2)], k + 1]);
      await harnessCall(old, 'makeThirdVersionDatabase', shards);
      await host.requests();
      const read = await harnessCall(old, 'loadMany', '/live/', items, { worker: false });
      assert.deepEqual(read.digests, expectedDigests(items, 2));
      assert.deepEqual(await shardRequests('/live/'), [], 'every shard read from the store');
      assert.deepEqual(await harnessCall(old, 'databaseLayout'), { version: 4, stores: ['groupUse', 'groups', 'releases', 'usage'] });
      const bytes = shards.reduce((sum, [, shard]) => sum + shard.length, 0);
      assert.deepEqual(await harnessCall(old, 'storeUsage'), { count: 3, bytes });
    } finally {
      await context.close();
    }
  });

  it('concurrent gets of one content make one request', async () => {
    await call('clearStore');
    await host.requests();
    const [first, second] = TWINS;
    const digests = await call('getAtOnce', '/live/', [[first.namespace, first.id], [second.namespace, second.id], [first.namespace, first.id]]);
    assert.deepEqual(digests, Array(3).fill(digestOf(first, 2)));
    assert.deepEqual((await shardRequests('/live/')).map((r) => r.path), [shardPath(root, tree('live'), first)]);
  });

  it('getMany requests the highest priority first, equal priorities in the order given', async () => {
    for (const [worker, from] of [[false, 2], [true, 42]]) {
      const items = range(SPARE, from, from + 40, (index) => (index * 7) % 5);
      const expected = items.map((item, order) => ({ item, order }))
        .sort((a, b) => b.item.priority - a.item.priority || a.order - b.order)
        .map(({ item }) => shardPath(root, tree('live'), item));
      await call('clearStore');
      await host.requests();
      const run = await call('loadMany', '/live/', items, { concurrency: 1, worker });
      assert.equal(Object.keys(run.digests).length, items.length);
      assert.deepEqual((await shardRequests('/live/')).map((r) => r.path), expected, `worker: ${worker}`);
    }
  });

  it('getMany starts no request once aborted', async () => {
    const concurrency = 4;
    for (const [worker, namespace] of [[false, 'game/a'], [true, 'game/b']]) {
      await call('clearStore');
      await host.requests();
      const run = await call('loadMany', '/live/', itemsOf([namespace]), { concurrency, worker, abortAfter: 100, settleMs: 500 });
      assert.match(run.ended ?? '', /^AbortError: /);
      const made = (await shardRequests('/live/')).length;
      assert.equal(made, run.progress.requests, `worker: ${worker}: requests counted`);
      if (worker) {
        // The worker hears of the abort by message: loads it finished meanwhile may each have
        // started one more.
        assert.ok(made <= run.atAbort.done + 2 * concurrency, `worker: ${made} requests after ${run.atAbort.done} results`);
      } else {
        assert.equal(made, run.atAbort.requests, 'no request after the abort');
      }
    }
  });

  it('evicts the shards written together least recently used beyond cacheMaxBytes', async () => {
    // Ten loads of ten shards: each load's shards are written together, as one group.
    const loads = Array.from({ length: 10 }, (_, k) => range(SPARE, 100 + 10 * k, 110 + 10 * k));
    const cap = loads.slice(5).flat().reduce((sum, item) => sum + resourceBytes(item, 2).length, 0);
    const options = { open: { cacheMaxBytes: cap }, concurrency: 1, worker: false };
    await call('clearStore');
    assert.deepEqual(await call('storeUsage'), { count: 0, bytes: 0 });
    for (const items of loads) await call('loadMany', '/live/', items, options);
    assert.deepEqual(await call('storeUsage'), { count: 50, bytes: cap });
    await host.requests();
    await call('loadMany', '/live/', loads[9], options);
    assert.equal((await shardRequests('/live/')).length, 0, 'the most recent are kept');
    await call('loadMany', '/live/', loads[0], options);
    assert.equal((await shardRequests('/live/')).length, 10, 'the oldest were evicted');
  });

  it('prints getMany throughput, cold and warm, against a bare fetch loop', async (t) => {
    const [count, rounds] = [FULL_FIGURES ? 5000 : 1000, 5];
    const round = count / rounds;
    const modes = [['bare fetch + SHA-256 loop', 'timeBareLoop'], ['getMany in the worker', 'timeGetMany', true],
      ['getMany on the page\'s thread', 'timeGetMany', false]];
    const concurrency = await page.evaluate(async () => (await import('/lib/index.js')).DEFAULT_CONCURRENCY);
    // Runs `operation` over the resources at `ranges` of the figures bake: milliseconds and CPU.
    const run = async (ranges, operation, ...args) => {
      const size = await call('prepareRun', '/figures/', FIGURES_NAMESPACE, ranges);
      const before = browserCpu(browser.process().pid);
      const { ms, failed } = await call(operation, ...args);
      const after = browserCpu(browser.process().pid);
      assert.equal(failed, 0);
      return { size, ms, main: after.mainThreads - before.mainThreads, all: after.all - before.all };
    };
    const add = (a, b) => ({ size: a.size + b.size, ms: a.ms + b.ms, main: a.main + b.main, all: a.all + b.all });
    const show = (f) => `${Math.round(f.size / (f.ms / 1000))} resources/s; CPU per resource: ` +
      `${(f.main / f.size).toFixed(2)} ms on the page's main thread, ${(f.all / f.size).toFixed(2)} ms in all browser processes`;
    const percent = (ratio) => `${ratio >= 1 ? '+' : ''}${((ratio - 1) * 100).toFixed(0)}%`;

    // Cold: the modes take turns over resources whose contents were not read before, so that a
    // change in the machine's load falls on all of them alike.
    const ranges = modes.map(() => []);
    const cold = modes.map(() => ({ size: 0, ms: 0, main: 0, all: 0 }));
    let next = 0;
    for (let r = 0; r < rounds; r++) {
      for (const [m, [, operation, worker]] of modes.entries()) {
        ranges[m].push([next, round]);
        cold[m] = add(cold[m], await run([[next, round]], operation, concurrency, worker));
        next += round;
      }
    }
    assert.ok(next <= FIGURES_DISTINCT);
    const idle = await run([], 'idle', 2000);
    t.diagnostic(`${count} of the ${FIGURES_COUNT} resources of ${FIGURES_NAMESPACE}, ${concurrency} requests in flight, ` +
      `${rounds} turns of ${round}; idle, the page's main thread uses ${(idle.main / idle.ms).toFixed(3)} ms of CPU per ms`);
    const [bare] = cold;
    t.diagnostic(`${modes[0][0]}: ${show(bare)}`);
    for (const [m, [name, operation, worker]] of modes.entries()) {
      if (m === 0) continue;
      const warm = await run(ranges[m], operation, concurrency, worker);
      t.diagnostic(`${name}, cold (network): ${show(cold[m])}; against the bare loop: time ${percent(cold[m].ms / bare.ms)}, ` +
        `CPU ${percent(cold[m].all / bare.all)}`);
      t.diagnostic(`${name}, warm (store): ${show(warm)}; ${(cold[m].ms / warm.ms).toFixed(1)}x cold`);
    }
    // BAKE_READER_SWEEP=2,4,8,16 also measures cold getMany in the worker at these concurrencies.
    for (const width of (process.env.BAKE_READER_SWEEP ?? '').split(',').filter(Boolean).map(Number)) {
      const size = Math.min(2000, FIGURES_DISTINCT - next);
      if (size === 0) break;
      t.diagnostic(`concurrency ${width}, getMany in the worker, cold, ${size} resources: ${show(await run([[next, size]], 'timeGetMany', width, true))}`);
      next += size;
    }
  });
});
