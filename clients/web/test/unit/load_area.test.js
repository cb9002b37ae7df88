// Loading through the directory: loadArea reads the root and the area's leaves, then the packs'
// ranges and shards its entries locate, and nothing it has already; get and getMany find
// resources without any catalog or the pack index.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { MemoryStore, openBake } from '../../src/index.js';
import { addDirectory, areaWorld, zCode } from '../directory_fixtures.js';
import { addPacks, bakeFiles, collect, sha256, staticHost, UnloadableWorker, withGlobals } from '../fixtures.js';

const BASE = 'http://127.0.0.1:9/bake/';
const AREA = 0x1121;
const AROUND = [0x1020, 0x1021, 0x1022, 0x1120, 0x1121, 0x1122, 0x1220, 0x1221, 0x1222];

const distinct = (list) => [...new Map(list.map((bytes) => [sha256(bytes), bytes])).values()];

/**
 * The world baked with a directory (area leaves of one landblock each, index pages of 4 refs, the
 * area tree of depth 2) and, with `packs`, three packs: pack A holds exactly the contents of the
 * area around 0x1121 (not the empty one), pack C the record of 0xFFFF alone (so that a release
 * changing it leaves the other packs as they are, as the bake keeps them), pack B the others.
 * `change(world)` gives the resources to bake instead of the world's.
 */
function worldBake({ packs = true, change, areaLeaves, cache } = {}) {
  const world = areaWorld();
  const resources = change ? change(world) : world.resources;
  const files = bakeFiles(BASE, resources);
  const inArea = new Set(AROUND.flatMap((landblock) => world.areas.get(landblock)));
  const alone = world.key(world.cell(0xffff));
  const contents = (wanted) => distinct(resources.filter((r) => wanted(world.key(r)) && r.bytes.length > 0).map((r) => r.bytes));
  const layout = [contents((key) => inArea.has(key)), contents((key) => key === alone), contents((key) => !inArea.has(key) && key !== alone)];
  const packed = packs ? addPacks(BASE, files, layout) : undefined;
  const directory = addDirectory(BASE, files, resources, { packed, areas: world.areas, areaLeaves, resourceLeaf: 4, fanout: 4, depth: 2, areaDepth: 2 });
  const host = staticHost(files);
  const open = (options = {}) => openBake(BASE, { fetch: host.fetch, cache: cache ?? false, ...options });
  return { world, resources, files, packed, directory, host, open, inArea };
}

// The area pages a load of AREA needs: the leaves of its nine landblocks and their index pages.
function areaPagesOf(directory, areas) {
  const order = [...areas.keys()].sort((a, b) => zCode(a) - zCode(b));
  const positions = AROUND.map((landblock) => order.indexOf(landblock));
  const leaves = positions.map((i) => directory.area.levels[0][i]);
  const indexPages = [...new Set(positions.map((i) => directory.area.levels[1][Math.floor(i / 4)]))];
  return [...leaves, ...indexPages];
}

const shardUrlOf = (bytes) => {
  const digest = sha256(bytes).slice(0, 32);
  return `${BASE}shards/${digest.slice(0, 2)}/${digest}.bin`;
};

// The resources of the area around AREA by shard key, as the world lists them.
function expectedArea(world, resources = world.resources) {
  const keys = [...new Set(AROUND.flatMap((landblock) => world.areas.get(landblock)))];
  return new Map(keys.sort().map((key) => [key, resources.find((r) => world.key(r) === key).bytes]));
}

const paths = (urls) => urls.map((url) => url.slice(BASE.length)).sort();

describe('loadArea', () => {
  it('reads the root, the area\'s pages, one range of its pack and the shard of what is not packed', async () => {
    const { world, directory, packed, host, open } = worldBake();
    const bake = await open();
    const area = await bake.loadArea(AREA);
    assert.deepEqual(area, expectedArea(world));
    assert.deepEqual([...area.keys()], [...expectedArea(world).keys()], 'in shard key order');
    const packA = packed.packs.find((pack) => pack.entries.some((e) => e.digest === sha256(world.cell(AREA).bytes).slice(0, 32)));
    assert.deepEqual(paths(host.requests), paths([
      `${BASE}manifest.json`, directory.root.url, ...areaPagesOf(directory, world.areas), packA.url, shardUrlOf(world.empty.bytes),
    ]));
    assert.deepEqual(host.ranges, [`${packA.url} 0-${packA.bytes.length - 1}`]);
    assert.deepEqual(bake.packFaults, []);
  });

  it('gives each resource of a shared content its own bytes', async () => {
    const { world, open } = worldBake();
    const area = await (await open()).loadArea(AREA);
    const [first, second] = world.twins.map((twin) => area.get(world.key(twin)));
    assert.deepEqual(first, second);
    first[0] ^= 1;
    assert.deepEqual(second, world.twins[1].bytes);
  });

  it('makes no request for an area loaded before, and a returning player\'s store serves its pages', async () => {
    const cache = new MemoryStore();
    const { world, directory, host, open } = worldBake({ cache });
    const bake = await open();
    await bake.loadArea(AREA);
    const before = host.requests.length;
    assert.deepEqual(await bake.loadArea(AREA), expectedArea(world));
    assert.deepEqual(host.requests.slice(before), []);
    const returning = await open();
    assert.deepEqual(await returning.loadArea(AREA), expectedArea(world));
    assert.deepEqual(paths(host.requests.slice(before)), paths([`${BASE}manifest.json`, directory.root.url]));
  });

  it('after a release that changes what lies elsewhere, loads an unchanged area with manifest.json and the new root', async () => {
    const cache = new MemoryStore();
    const first = worldBake({ cache });
    await (await first.open()).loadArea(AREA);
    const far = areaWorld().cell(0xffff);
    const next = worldBake({ cache, change: (world) => world.resources.map((r) => (world.key(r) === world.key(far) ? { ...r, bytes: new Uint8Array([...r.bytes, 1]) } : r)) });
    assert.notEqual(next.directory.root.url, first.directory.root.url);
    assert.deepEqual(await (await next.open()).loadArea(AREA), expectedArea(next.world));
    assert.deepEqual(paths(next.host.requests), paths([`${BASE}manifest.json`, next.directory.root.url]));
  });

  it('keeps to the landblocks inside the world at its edge', async () => {
    const { world, open } = worldBake();
    const area = await (await open()).loadArea(0x0000);
    const cells = [...area.keys()].filter((key) => key.startsWith('eor/cell'));
    assert.deepEqual(cells, [0x0000, 0x0001, 0x0101].map((landblock) => world.key(world.cell(landblock))));
    assert.deepEqual([...(await (await open()).loadArea(0xffff)).keys()].filter((key) => key.startsWith('eor/cell')), [world.key(world.cell(0xffff))]);
  });

  it('reads a landblock whose list goes on in the next leaf, and none for a landblock no leaf holds', async () => {
    const world = areaWorld();
    const list = world.areas.get(AREA);
    const others = [...world.areas].filter(([landblock]) => landblock !== AREA).sort(([a], [b]) => zCode(a) - zCode(b));
    const before = others.filter(([landblock]) => zCode(landblock) < zCode(AREA));
    const after = others.filter(([landblock]) => zCode(landblock) > zCode(AREA));
    const areaLeaves = [...before.map((entry) => [entry]), [[AREA, list.slice(0, 2)]], [[AREA, list.slice(2)], after[0]], ...after.slice(1).map((entry) => [entry])];
    const { directory, open } = worldBake({ areaLeaves });
    // 0x1121 in two leaves, the second shared with the next landblock.
    assert.equal(directory.area.levels[0].length, world.areas.size);
    const bake = await open();
    const area = await bake.loadArea(AREA);
    assert.deepEqual(area, expectedArea(world));
    assert.deepEqual(await bake.loadArea(0x8080), new Map());
  });

  it('refuses a landblock outside 0 to 0xFFFF, and a bake without a directory', async () => {
    const { host, open } = worldBake();
    const bake = await open();
    for (const landblock of [-1, 0x10000, 1.5, '0x1121', NaN, undefined]) {
      await assert.rejects(bake.loadArea(landblock), (error) => error instanceof RangeError && /landblock must be an integer from 0 to 0xFFFF/.test(error.message));
    }
    await assert.rejects(bake.loadArea(AREA, { priority: 3 }), TypeError);
    assert.deepEqual(paths(host.requests), ['manifest.json']);
    const plain = staticHost(bakeFiles(BASE, areaWorld().resources));
    const without = await openBake(BASE, { fetch: plain.fetch });
    await assert.rejects(without.loadArea(AREA), { message: `the bake at ${BASE} has no directory (baked without --directory)` });
    assert.deepEqual(paths(plain.requests), ['manifest.json']);
  });

  it('reads through the shards what a missing pack cannot give, and reports it', async () => {
    const { world, packed, host, files, open, inArea } = worldBake();
    const packA = packed.packs.find((pack) => pack.entries.some((e) => e.digest === sha256(world.cell(AREA).bytes).slice(0, 32)));
    files.delete(packA.url);
    const bake = await open();
    assert.deepEqual(await bake.loadArea(AREA), expectedArea(world));
    assert.equal(bake.packFaults.length, 1);
    assert.match(bake.packFaults[0].message, /\.pack \(bytes=.*\): HTTP 404/);
    const contents = distinct(world.resources.filter((r) => inArea.has(world.key(r))).map((r) => r.bytes));
    assert.deepEqual(host.requests.filter((url) => url.includes('/shards/')).sort(), contents.map(shardUrlOf).sort());
  });

  it('reports progress as getMany does', async () => {
    const { world, open } = worldBake();
    const seen = [];
    await (await open()).loadArea(AREA, { onProgress: (progress) => seen.push(progress) });
    const expected = expectedArea(world);
    const bytes = [...expected.values()].reduce((sum, b) => sum + b.length, 0);
    assert.equal(seen.length, expected.size);
    assert.deepEqual(seen.at(-1), {
      total: expected.size, done: expected.size, failed: 0, bytesTotal: bytes, bytesDone: bytes,
      requests: 2, store: { count: 0, bytes: 0 }, network: { count: expected.size, bytes },
    });
  });

  it('requests what the priority function puts first first', async () => {
    const { world, host, open } = worldBake({ packs: false });
    const wanted = world.cell(0x1222);
    const priority = ({ namespace, id, landblock }) => (landblock === 0x1222 && namespace === 'eor/cell' ? 1 : 0) + (id === wanted.id ? 1 : 0);
    await (await open()).loadArea(AREA, { priority, concurrency: 1 });
    const shards = host.requests.filter((url) => url.includes('/shards/'));
    assert.equal(shards[0], shardUrlOf(wanted.bytes));
    // Then the landblock itself, as the directory lists it.
    assert.equal(shards[1], shardUrlOf(world.cell(AREA).bytes));
  });

  it('starts nothing once aborted, and rejects with the reason', async () => {
    const { host, open } = worldBake({ packs: false });
    const bake = await open();
    const reason = new Error('the player left');
    await assert.rejects(bake.loadArea(AREA, { signal: AbortSignal.abort(reason) }), reason);
    assert.deepEqual(paths(host.requests), ['manifest.json']);
    const controller = new AbortController();
    let started;
    const onProgress = ({ done }) => {
      if (done !== 3) return;
      controller.abort(reason);
      started = host.requests.length;
    };
    await assert.rejects(bake.loadArea(AREA, { signal: controller.signal, onProgress, concurrency: 1 }), reason);
    await new Promise((resolve) => setTimeout(resolve, 20));
    assert.equal(host.requests.length, started);
  });

  it('rejects naming the resource that fails', async () => {
    const { world, files, open } = worldBake({ packs: false });
    files.delete(shardUrlOf(world.cell(0x1020).bytes));
    await assert.rejects((await open()).loadArea(AREA), {
      message: `${world.key(world.cell(0x1020))} of the area around landblock 0x1121: GET ${shardUrlOf(world.cell(0x1020).bytes)}: HTTP 404 Not Found`,
    });
  });

  it('loads on the page\'s thread where the loader worker cannot start', async () => {
    const { world, host } = worldBake();
    await withGlobals({ fetch: host.fetch, Worker: UnloadableWorker }, async () => {
      assert.deepEqual(await (await openBake(BASE)).loadArea(AREA), expectedArea(world));
    });
  });
});

describe('get and getMany through the directory', () => {
  const isIndexFile = (url) => url.includes('/manifest/') || url.endsWith('.index');

  it('find every resource without a catalog or the pack index, packed ones through their pack', async () => {
    const { resources, host, open } = worldBake();
    const bake = await open();
    for (const { namespace, id, bytes } of resources.slice(0, 6)) assert.deepEqual(await bake.get(namespace, id), bytes);
    const results = await collect(bake.getMany(resources.map(({ namespace, id }) => ({ namespace, id }))));
    assert.equal(results.length, resources.length);
    for (const { namespace, id, bytes, error } of results) assert.deepEqual(bytes, resources.find((r) => r.namespace === namespace && r.id === id).bytes, error?.message);
    assert.deepEqual(host.requests.filter(isIndexFile), []);
    assert.ok(host.ranges.length > 0);
    // Only the empty content has no pack.
    assert.deepEqual(host.requests.filter((url) => url.includes('/shards/')), [shardUrlOf(new Uint8Array(0))]);
  });

  it('give each item that names nothing its own error, as the catalogs do', async () => {
    const { host, open } = worldBake();
    const bake = await open();
    const results = await collect(bake.getMany([
      { namespace: 'eor/portal', id: 0x02000099 }, { namespace: 'nowhere', id: 1 }, { namespace: 'eor/portal', id: -1 }, { namespace: 'eor/portal', id: 0x02000001 },
    ]));
    assert.deepEqual(results.map((r) => r.error?.message ?? 'bytes'), [
      `eor/portal:0x02000099 is not in the bake at ${BASE}`, `namespace "nowhere" is not in the bake at ${BASE}`,
      'file id must be an integer from 0 to 0xFFFFFFFF, got -1', 'bytes',
    ]);
    assert.deepEqual(host.requests.filter(isIndexFile), []);
  });

  it('leave list and catalog to the catalogs', async () => {
    const { world, host, open } = worldBake();
    const bake = await open();
    assert.deepEqual((await bake.list('eor/local')).map((e) => e.id), [world.local.id]);
    assert.deepEqual(paths(host.requests.filter(isIndexFile)), ['manifest/eor-local.bin']);
  });

  it('serve a returning player from the store: manifest.json and the root only', async () => {
    const cache = new MemoryStore();
    const { resources, directory, host, open } = worldBake({ cache });
    const items = resources.map(({ namespace, id }) => ({ namespace, id }));
    await collect((await open()).getMany(items));
    const before = host.requests.length;
    const results = await collect((await open()).getMany(items));
    assert.equal(results.filter((r) => r.bytes).length, resources.length);
    assert.deepEqual(paths(host.requests.slice(before)), paths([`${BASE}manifest.json`, directory.root.url]));
  });
});
