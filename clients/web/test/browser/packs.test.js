// Area packs in a real browser: headless Chromium reads a packed bake from nginx through the
// library, and nginx's access log says which requests were made. The bake is written by the test
// helper (20,000 resources in packs of about 4 MiB, in file id order, so that the 5,000 resources
// of an "area" lie together). Prints the figures of packs against one request per resource, on
// loopback and with 40 ms of round-trip time emulated, and the costs behind the range rule.
//
// Needs /usr/bin/chromium and nginx, as browser.test.js does.

import assert from 'node:assert/strict';
import { cpSync, mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { parsePackIndex } from '../../src/pack_index.js';
import { planRanges, RANGE_GAP_BYTES, RANGE_MAX_BYTES } from '../../src/pack_reader.js';
import { addPacks, bakeFiles, bytesOf, sha256 } from '../fixtures.js';
import { startStaticHost } from './host.js';
import { FULL_FIGURES, harnessCall, loadHarness, openHarness, scratch, skipReason, startSession } from './session.js';
import { flipByte } from './trees.js';

const skip = skipReason();
const BASE = 'http://tree/';
const NAMESPACE = 'perf/packed';
const COUNT = 20_000;
const PACK_BYTES = 4 * 1024 * 1024;
const AREA = { from: 6_000, count: 5_000 };
const CONCURRENCY = 16;
// A byte of each of these resources is flipped in the packs of the tree "flipped".
const FLIPPED = [AREA.from + 10, AREA.from + 110];
const LATENCY_MS = 40;
// The resources of each load the figures time: the whole area, or its first 500.
const FIGURES_COUNT = FULL_FIGURES ? AREA.count : 500;

// Distinct contents of 300 to 1,999 bytes.
const RESOURCES = Array.from({ length: COUNT }, (_, id) => ({
  namespace: NAMESPACE, id, bytes: bytesOf(`packed resource ${id} `.padEnd(300 + ((id * 7919) % 1700), '~')),
}));
const AREA_IDS = Array.from({ length: AREA.count }, (_, k) => AREA.from + k);
const itemsOf = (ids) => ids.map((id) => ({ namespace: NAMESPACE, id }));
const keyOf = (id) => `${NAMESPACE}:0x${id.toString(16).toUpperCase().padStart(8, '0')}`;
const expectedDigests = (ids) => Object.fromEntries(ids.map((id) => [keyOf(id), sha256(RESOURCES[id].bytes)]));

// The contents in file id order, a new pack once one holds PACK_BYTES or more.
function layout() {
  const packs = [[]];
  let size = 0;
  for (const { bytes } of RESOURCES) {
    if (size >= PACK_BYTES) {
      packs.push([]);
      size = 0;
    }
    packs.at(-1).push(bytes);
    size += bytes.length;
  }
  return packs;
}

function writeTree(directory, files) {
  for (const [url, body] of files) {
    const path = join(directory, url.slice(BASE.length));
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, body);
  }
}

// The range requests the index predicts for a cold load of `ids`.
function predictedRanges(index, ids) {
  const shards = ids.map((id) => ({ digest: sha256(RESOURCES[id].bytes).slice(0, 32), size: RESOURCES[id].bytes.length }));
  return planRanges(index, shards, shards.map((_, position) => position)).ranges.length;
}

const perSecond = (count, ms) => Math.round(count / (ms / 1000));

describe('area packs in headless Chromium', { skip }, () => {
  let directories;
  let root;
  let session;
  let host;
  let page;
  let index;
  let packed;
  const call = (name, ...args) => harnessCall(page, name, ...args);
  const underTree = async (tree) => (await host.requests()).filter((r) => r.path.startsWith(`/${tree}/`) && /\/(shards|packs)\//.test(r.path));

  before(async () => {
    directories = scratch('bake-packs-root-');
    [root] = directories.directories;
    writeTree(join(root, 'plain'), bakeFiles(BASE, RESOURCES));
    const files = bakeFiles(BASE, RESOURCES);
    packed = addPacks(BASE, files, layout());
    writeTree(join(root, 'packed'), files);
    index = parsePackIndex(packed.index.bytes);
    cpSync(join(root, 'packed'), join(root, 'flipped'), { recursive: true });
    // The same tree under URLs of their own, which the browser's HTTP cache has not seen.
    for (const name of ['ahead-worker', 'ahead-page']) symlinkSync(join(root, 'packed'), join(root, name));
    cpSync(join(root, 'packed'), join(root, 'badindex'), { recursive: true });
    flipByte(join(root, 'badindex', packed.index.url.slice(BASE.length)), 100);
    for (const id of FLIPPED) {
      const target = sha256(RESOURCES[id].bytes).slice(0, 32);
      const pack = packed.packs.find((p) => p.entries.some((e) => e.digest === target));
      flipByte(join(root, 'flipped', pack.url.slice(BASE.length)), pack.entries.find((e) => e.digest === target).offset + 3);
    }
    session = await startSession(root);
    ({ host, page } = session);
  });

  after(async () => {
    await session?.stop();
    directories?.remove();
  });

  it('reads a cold area with the range requests the index predicts and no shard, then from the store', async () => {
    await call('clearStore');
    await host.requests();
    const cold = await call('loadMany', '/packed/', itemsOf(AREA_IDS));
    assert.deepEqual(cold.errors, {});
    assert.deepEqual(cold.digests, expectedDigests(AREA_IDS));
    assert.deepEqual(cold.packFaults, []);
    const requests = await underTree('packed');
    assert.equal(requests.filter((r) => r.path.includes('/shards/')).length, 0, 'no shard request');
    const ranges = requests.filter((r) => r.path.endsWith('.pack'));
    assert.equal(ranges.length, predictedRanges(index, AREA_IDS));
    assert.ok(ranges.every((r) => r.status === 206), JSON.stringify(ranges));
    assert.equal(requests.filter((r) => r.path.endsWith('.index')).length, 1);
    assert.equal(cold.progress.requests, ranges.length);

    await loadHarness(page, host.origin);
    await host.requests();
    const warm = await call('loadMany', '/packed/', itemsOf(AREA_IDS));
    assert.deepEqual(warm.digests, cold.digests);
    assert.deepEqual(await underTree('packed'), [], 'the second load makes no request');
  });

  it('reads the index ahead with readPackIndex, in the worker and on the page; the load then makes only its ranges', async () => {
    const ids = AREA_IDS.slice(0, 1_000);
    for (const [tree, worker] of [['ahead-worker', true], ['ahead-page', false]]) {
      await call('clearStore');
      await host.requests();
      const read = await call('readPackIndex', `/${tree}/`, { worker });
      assert.deepEqual(read, { ready: true, packFaults: [] }, tree);
      assert.deepEqual((await underTree(tree)).map((r) => r.path), [`/${tree}/${packed.index.url.slice(BASE.length)}`]);
      const load = await call('loadMany', `/${tree}/`, itemsOf(ids), { worker, kept: true });
      assert.deepEqual(load.digests, expectedDigests(ids));
      const requests = await underTree(tree);
      assert.ok(requests.length > 0 && requests.every((r) => r.path.endsWith('.pack')), JSON.stringify(requests));
      assert.equal(requests.length, predictedRanges(index, ids));
    }
    assert.deepEqual(await call('readPackIndex', '/plain/'), { ready: false, packFaults: [] });
    const refused = await call('readPackIndex', '/badindex/', { worker: false });
    assert.equal(refused.ready, false);
    assert.equal(refused.packFaults.length, 1);
    assert.match(refused.packFaults[0].message, /SHA-256 mismatch/);
  });

  it('reads right bytes through the shards of a pack with a flipped byte, and reports it, in the worker and on the page', async () => {
    // Each run reads 100 resources of which one is spoiled.
    for (const [run, worker] of [[0, true], [1, false]]) {
      const ids = AREA_IDS.slice(run * 100, run * 100 + 100);
      await host.requests();
      const read = await call('loadMany', '/flipped/', itemsOf(ids), { open: { cache: false }, worker });
      assert.deepEqual(read.errors, {});
      assert.deepEqual(read.digests, expectedDigests(ids));
      assert.equal(read.packFaults.length, 1, `worker ${worker}`);
      assert.match(read.packFaults[0].message, /1 of 100 resources do not match their digest/);
      const digest = sha256(RESOURCES[FLIPPED[run]].bytes).slice(0, 32);
      const shards = (await underTree('flipped')).filter((r) => r.path.includes('/shards/')).map((r) => r.path);
      assert.deepEqual(shards, [`/flipped/shards/${digest.slice(0, 2)}/${digest}.bin`]);
    }
  });

  it('reads right bytes from a host that ignores Range', async () => {
    const noRanges = await startStaticHost(root, { ranges: false });
    const other = await openHarness(session.browser, noRanges.origin);
    try {
      const ids = AREA_IDS.slice(0, 300);
      const read = await harnessCall(other, 'loadMany', '/packed/', itemsOf(ids), { open: { cache: false } });
      assert.deepEqual(read.errors, {});
      assert.deepEqual(read.digests, expectedDigests(ids));
      assert.match(read.packFaults[0]?.message ?? '', /ignored the range/);
      const requests = (await noRanges.requests()).filter((r) => r.path.endsWith('.pack'));
      assert.equal(requests.length, 1, 'one pack request, then the shards');
      assert.ok(requests[0].bytes < index.packs[0].size, 'the whole pack is not read');
    } finally {
      await other.close();
      await noRanges.stop();
    }
  });

  it('prints resources/s of packs against one request per resource, on loopback and at 40 ms', async () => {
    const cdp = await page.createCDPSession();
    await cdp.send('Network.enable');
    const rows = [];
    const area = AREA_IDS.slice(0, FIGURES_COUNT);
    const scattered = Array.from({ length: FIGURES_COUNT }, (_, k) => (k * 4) % COUNT);
    for (const [latency, sets] of [[0, [['an area', area], ['every 4th of 20,000', scattered]]], [LATENCY_MS, [['an area', area]]]]) {
      await cdp.send('Network.emulateNetworkConditions', { offline: false, latency, downloadThroughput: -1, uploadThroughput: -1 });
      for (const [what, ids] of sets) {
        const figures = {};
        for (const [name, tree, cache] of [['plain', 'plain', true], ['packed', 'packed', true], ['packedNoStore', 'packed', false]]) {
          await call('clearStore');
          await host.requests();
          // On the page's thread: the emulated latency applies to the page's own requests.
          const run = await call('timeLoad', `/${tree}/`, itemsOf(ids), { open: { cache }, concurrency: CONCURRENCY, worker: false });
          assert.equal(run.failed, 0);
          const sent = (await underTree(tree)).reduce((sum, r) => sum + r.bytes, 0);
          figures[name] = {
            rate: perSecond(ids.length, run.ms), toLast: perSecond(ids.length, run.lastResultMs), perRequest: ids.length / run.requests, transferred: sent / run.bytesTotal,
          };
        }
        assert.equal(figures.plain.perRequest, 1, 'one request per resource without packs');
        if (ids === area) assert.ok(figures.packed.perRequest > 10, `${figures.packed.perRequest} resources per range request`);
        rows.push([`${latency} ms`, what, figures]);
      }
    }
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    console.log(`packs against one request per resource, ${FIGURES_COUNT} resources, ${CONCURRENCY} in flight, cold, ` +
      'to the end of getMany (the store written) unless said:');
    for (const [latency, what, { plain, packed: withPacks, packedNoStore }] of rows) {
      console.log(`  ${latency} RTT, ${what}: per-shard ${plain.rate}/s, packs ${withPacks.rate}/s (${(withPacks.rate / plain.rate).toFixed(1)}x), ` +
        `to the last result ${plain.toLast}/s and ${withPacks.toLast}/s (${(withPacks.toLast / plain.toLast).toFixed(1)}x), packs without the store ${packedNoStore.rate}/s; ` +
        `resources per request ${plain.perRequest.toFixed(1)} / ${withPacks.perRequest.toFixed(1)}; ` +
        `bytes sent / asked ${plain.transferred.toFixed(2)} / ${withPacks.transferred.toFixed(2)}`);
    }
    console.log(`  (range rule: gap up to ${RANGE_GAP_BYTES} bytes, ranges up to ${RANGE_MAX_BYTES} bytes)`);
  });

  it('prints the cost of a range request and of its bytes, behind the range rule', async () => {
    const cdp = await page.createCDPSession();
    await cdp.send('Network.enable');
    const url = `/packed/${packed.packs[0].url.slice(BASE.length)}`;
    const shape = { count: FULL_FIGURES ? 400 : 80, small: 1024, large: 64 * 1024, width: CONCURRENCY };
    for (const latency of [0, LATENCY_MS]) {
      await cdp.send('Network.emulateNetworkConditions', { offline: false, latency, downloadThroughput: -1, uploadThroughput: -1 });
      const { smallMs, largeMs } = await call('rangeCosts', url, shape);
      const perRequest = smallMs / shape.count;
      const largeCount = shape.count / 8;
      const perByte = Math.max((largeMs - perRequest * largeCount) / (largeCount * (shape.large - shape.small)), 1e-9);
      console.log(`range requests at ${latency} ms RTT, ${CONCURRENCY} in flight: ${perRequest.toFixed(2)} ms per request, ` +
        `${(1 / perByte / 1000).toFixed(0)} MB/s; one request costs as much as ${Math.round(perRequest / perByte / 1024)} KiB`);
    }
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  });
});
