// Area packs as the bake writes them: a generated world baked with `packsplit --packs`, read by
// headless Chromium from nginx through the library. The "area" is what the bake packed for the
// 3 x 3 landblocks around a landblock away from the boot landblock. nginx's access log is the
// witness of every request.
//
// Needs the release build, /usr/bin/chromium and nginx, as browser.test.js does.

import assert from 'node:assert/strict';
import { cpSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { planRanges } from '../../src/pack_reader.js';
import { sha256 } from '../fixtures.js';
import { startStaticHost } from './host.js';
import {
  areaItems, bakePacked, bakeRelease2, generateWorld, listResources, readPacked, worldInputs,
} from './packed_world.js';
import { bin, harnessCall, loadHarness, openHarness, scratch, skipReason, startSession } from './session.js';
import { flipByte } from './trees.js';

const skip = skipReason();
// Landblocks run 0xA0AB to about 0xB3BD in this world; the boot landblock is 0xA9B4.
const CENTER = 0xa3af;

const keyOf = ({ namespace, id }) => `${namespace}:0x${id.toString(16).toUpperCase().padStart(8, '0')}`;
const itemsOf = (resources, priority) => resources.map(({ namespace, id }) => ({ namespace, id, ...(priority === undefined ? {} : { priority }) }));

// One shard per distinct content, in the order first named.
function distinctShards(resources) {
  const shards = new Map();
  for (const { digest, size } of resources) if (!shards.has(digest)) shards.set(digest, { digest, size });
  return [...shards.values()];
}

const plan = (index, resources) => {
  const shards = distinctShards(resources);
  return planRanges(index, shards, shards.map((_, position) => position));
};

describe('packs of a real bake in headless Chromium', { skip }, () => {
  let directories;
  let root;
  let work;
  let session;
  let host;
  let page;
  let resources;
  let index;
  let area;
  let expected;
  const call = (name, ...args) => harnessCall(page, name, ...args);
  const underTree = async (tree) => (await host.requests()).filter((r) => r.path.startsWith(`/${tree}/`) && /\/(shards|packs)\//.test(r.path));
  const digestsOf = (tree, items) => {
    const shaOf = new Map();
    for (const { namespace, id } of items) {
      const link = join(root, tree, 'shards', namespace.replaceAll('/', '-'), `0x${id.toString(16).toUpperCase().padStart(8, '0')}.bin`);
      shaOf.set(keyOf({ namespace, id }), sha256(new Uint8Array(readFileSync(link))));
    }
    return Object.fromEntries(shaOf);
  };

  before(async () => {
    directories = scratch('bake-packed-world-root-', 'bake-packed-world-work-');
    [root, work] = directories.directories;
    generateWorld(bin, join(work, 'world'), { resources: 12_000, bytes: '24M' });
    bakePacked(bin, worldInputs(join(work, 'world')), join(root, 'r1'));
    resources = listResources(bin, join(root, 'r1'));
    ({ index } = readPacked(join(root, 'r1')));
    area = areaItems(resources, index, CENTER);
    expected = digestsOf('r1', area);
    session = await startSession(root);
    ({ host, page } = session);
  });

  after(async () => {
    await session?.stop();
    directories?.remove();
  });

  it('reads a cold area with the range requests the index predicts and no shard, then nothing', async () => {
    assert.ok(area.length > 100, `${area.length} resources in the area`);
    await call('clearStore');
    await host.requests();
    const cold = await call('loadMany', '/r1/', itemsOf(area));
    assert.deepEqual(cold.errors, {});
    assert.deepEqual(cold.digests, expected);
    assert.deepEqual(cold.packFaults, []);
    const requests = await underTree('r1');
    assert.deepEqual(requests.filter((r) => r.path.includes('/shards/')), [], 'no shard request');
    const ranges = requests.filter((r) => r.path.endsWith('.pack'));
    const predicted = plan(index, area);
    assert.equal(predicted.singles.length, 0, 'the index covers the whole area');
    assert.equal(ranges.length, predicted.ranges.length);
    assert.ok(ranges.every((r) => r.status === 206), JSON.stringify(ranges));
    const asked = predicted.ranges.reduce((sum, range) => sum + range.end - range.start + 1, 0);
    assert.equal(ranges.reduce((sum, r) => sum + r.bytes, 0), asked, 'nginx sent the predicted ranges');
    console.log(`area around 0x${CENTER.toString(16)}: ${area.length} resources, ${distinctShards(area).length} contents, ${ranges.length} range requests`);

    await loadHarness(page, host.origin);
    await host.requests();
    const warm = await call('loadMany', '/r1/', itemsOf(area), { worker: false });
    assert.deepEqual(warm.digests, expected);
    assert.deepEqual(await underTree('r1'), [], 'the second load makes no request');
  });

  it('loads only the changed resources\' ranges of release 2 for a returning player', async () => {
    const changed = bakeRelease2(bin, join(root, 'r1'), resources, join(root, 'r2'), work);
    const { index: index2 } = readPacked(join(root, 'r2'));
    const before1 = new Set(resources.map((r) => r.digest));
    const resources2 = listResources(bin, join(root, 'r2'));
    const areaKeys = new Set(area.map(keyOf));
    const fresh = resources2.filter((r) => areaKeys.has(keyOf(r)) && !before1.has(r.digest));
    assert.ok(changed.length >= resources.length / 120, `${changed.length} changed`);
    assert.ok(fresh.length > 0, 'some changed resources lie in the area');
    const expected2 = digestsOf('r2', area);

    await call('clearStore');
    await call('loadMany', '/r1/', itemsOf(area));
    await host.requests();
    const returning = await call('loadMany', '/r2/', itemsOf(area));
    assert.deepEqual(returning.errors, {});
    assert.deepEqual(returning.digests, expected2);
    assert.equal(returning.progress.network.count, fresh.length);
    const requests = await underTree('r2');
    assert.deepEqual(requests.filter((r) => r.path.includes('/shards/')), [], 'no shard request');
    const predicted = plan(index2, fresh);
    const ranges = requests.filter((r) => r.path.endsWith('.pack'));
    assert.equal(ranges.length, predicted.ranges.length);
    assert.ok(ranges.every((r) => r.status === 206), 'ranges only, no whole pack');
    const asked = predicted.ranges.reduce((sum, range) => sum + range.end - range.start + 1, 0);
    assert.equal(ranges.reduce((sum, r) => sum + r.bytes, 0), asked);
    console.log(`release 2: ${changed.length} of ${resources.length} resources changed, ${fresh.length} in the area, ` +
      `${ranges.length} range requests of ${asked} bytes; packs ${index.packs.length} -> ${index2.packs.length}`);
  });

  it('reads right bytes from a host that ignores Range, and reports it', async () => {
    const noRanges = await startStaticHost(root, { ranges: false });
    const other = await openHarness(session.browser, noRanges.origin);
    try {
      // One request at a time: the first range's 200 turns the reader to shards before another.
      const read = await harnessCall(other, 'loadMany', '/r1/', itemsOf(area), { open: { cache: false }, concurrency: 1 });
      assert.deepEqual(read.errors, {});
      assert.deepEqual(read.digests, expected);
      assert.match(read.packFaults[0]?.message ?? '', /ignored the range/);
      const packRequests = (await noRanges.requests()).filter((r) => r.path.endsWith('.pack'));
      assert.equal(packRequests.length, 1, 'one pack request, then the shards');
      assert.ok(packRequests[0].bytes < index.packs[0].size, 'the whole pack is not read');
    } finally {
      await other.close();
      await noRanges.stop();
    }
  });

  it('reads right bytes through the shard of a pack entry with a flipped byte, in the worker and on the page', async () => {
    cpSync(join(root, 'r1'), join(root, 'flipped'), { recursive: true, verbatimSymlinks: true });
    const shards = distinctShards(area);
    const spoiled = [shards[3], shards[shards.length - 4]];
    for (const { digest } of spoiled) {
      const entry = index.find(digest);
      flipByte(join(root, 'flipped', 'packs', `${index.packs[entry.pack].sha256}.pack`), entry.offset + entry.length - 1);
    }
    for (const [worker, { digest }] of [[true, spoiled[0]], [false, spoiled[1]]]) {
      const items = area.filter((r) => r.digest !== spoiled.find((s) => s.digest !== digest).digest);
      await host.requests();
      const read = await call('loadMany', '/flipped/', itemsOf(items), { open: { cache: false }, worker });
      assert.deepEqual(read.errors, {});
      assert.deepEqual(read.digests, Object.fromEntries(items.map((r) => [keyOf(r), expected[keyOf(r)]])));
      assert.equal(read.packFaults.length, 1, `worker ${worker}`);
      assert.match(read.packFaults[0].message, /1 of \d+ resources do not match their digest/);
      const shardRequests = (await underTree('flipped')).filter((r) => r.path.includes('/shards/')).map((r) => r.path);
      assert.deepEqual(shardRequests, [`/flipped/shards/${digest.slice(0, 2)}/${digest}.bin`]);
    }
  });

  it('reads the range of the most wanted resources first, and starts nothing after an abort', async () => {
    const shards = distinctShards(area);
    const wanted = area.filter((r) => r.digest === shards.at(-1).digest);
    const items = [...itemsOf(area), ...itemsOf(wanted, 10)];
    // The reader's order: the most wanted content first, then the others as given.
    const byPriority = [shards.at(-1), ...shards.slice(0, -1)];
    const { ranges } = planRanges(index, byPriority, byPriority.map((_, position) => position));
    const firstRange = new Set(ranges[0].members.map(({ position }) => byPriority[position].digest));
    for (const worker of [true, false]) {
      await call('clearStore');
      await host.requests();
      const read = await call('loadMany', '/r1/', items, { concurrency: 1, worker, open: { cache: false } });
      const arrived = Object.keys(read.digests);
      const digestOf = new Map(area.map((r) => [keyOf(r), r.digest]));
      const firstCount = area.filter((r) => firstRange.has(r.digest)).length;
      assert.ok(arrived.slice(0, firstCount).every((key) => firstRange.has(digestOf.get(key))), `worker ${worker}: the first range first`);

      await call('clearStore');
      await host.requests();
      const aborted = await call('loadMany', '/r1/', itemsOf(area), { concurrency: 1, worker, abortAfter: 1, settleMs: 300 });
      assert.match(aborted.ended ?? '', /abort/i);
      const made = (await underTree('r1')).filter((r) => r.path.endsWith('.pack')).length;
      // In the worker the abort arrives as a message: a range that ended before it may start one more.
      const bound = aborted.atAbort.requests + (worker ? 1 : 0);
      assert.ok(made <= bound && made < ranges.length, `worker ${worker}: ${made} of ${ranges.length} ranges, ${aborted.atAbort.requests} when aborted`);
    }
  });
});
