import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { MemoryStore, openBake } from '../../src/index.js';
import { parsePackIndex } from '../../src/pack_index.js';
import { planRanges, RANGE_GAP_BYTES } from '../../src/pack_reader.js';
import { addPacks, bakeFiles, bytesOf, encodePackIndex, sha256, staticHost } from '../fixtures.js';

const BASE = 'http://127.0.0.1:9/bake/';
const NAMESPACE = 'eor/portal';

describe('pack index', () => {
  const PACKS = [{ sha256: '11'.repeat(32), size: 100 }, { sha256: '22'.repeat(32), size: 50 }];
  const ENTRIES = [
    { digest: '0a'.repeat(16), pack: 1, offset: 0, length: 50 },
    { digest: '0b'.repeat(16), pack: 0, offset: 10, length: 90 },
    { digest: 'f0'.repeat(16), pack: 0, offset: 0, length: 10 },
  ];

  for (const version of [2, 1]) {
    it(`finds each entry of a version ${version} index by its short digest, and nothing else`, () => {
      const index = parsePackIndex(encodePackIndex(PACKS, ENTRIES, { version }));
      assert.deepEqual(index.packs, PACKS);
      for (const { digest, pack, offset, length } of ENTRIES) assert.deepEqual(index.find(digest), { pack, offset, length });
      for (const digest of ['00'.repeat(16), '0a'.repeat(15) + '0b', 'ff'.repeat(16)]) assert.equal(index.find(digest), undefined);
      assert.equal(parsePackIndex(encodePackIndex([], [], { version })).entryCount, 0);
    });
  }

  const withEntry = (i, change) => ENTRIES.map((entry, n) => (n === i ? { ...entry, ...change } : entry));
  const refused = [
    ['a short header', encodePackIndex([], []).slice(0, 15), /15 bytes cannot hold the 16-byte header/],
    ['a bad magic', (() => { const b = encodePackIndex([], []); b[3] = 0x59; return b; })(), /bad magic/],
    ['version 3', (() => { const b = encodePackIndex([], []); b[4] = 3; return b; })(), /unknown pack index version 3, this reader knows 1 and 2/],
    ['a byte too many', new Uint8Array([...encodePackIndex(PACKS, ENTRIES), 0]), /181 bytes, but 2 packs and 3 entries take 180/],
    ['a count larger than the file', (() => { const b = encodePackIndex(PACKS, ENTRIES); b[12] = 4; return b; })(), /180 bytes, but 2 packs and 4 entries take 208/],
    ['a version 1 count larger than the file', (() => { const b = encodePackIndex(PACKS, ENTRIES, { version: 1 }); b[12] = 4; return b; })(), /204 bytes, but 2 packs and 4 entries take 240/],
    ['packs out of order', encodePackIndex([...PACKS].reverse(), ENTRIES.map((e) => ({ ...e, pack: 1 - e.pack }))), /pack 1: digests are not strictly ascending/],
    ['a repeated pack', encodePackIndex([PACKS[0], PACKS[0]], ENTRIES), /pack 1: digests are not strictly ascending/],
    ['entries out of order', encodePackIndex(PACKS, [ENTRIES[1], ENTRIES[0], ENTRIES[2]]), /entry 1: digests are not strictly ascending/],
    ['a repeated entry', encodePackIndex(PACKS, [ENTRIES[0], ENTRIES[0], ENTRIES[2]]), /entry 1: digests are not strictly ascending/],
    ['an entry of a pack not listed', encodePackIndex(PACKS, withEntry(2, { pack: 2 })), /entry 2: pack 2 does not exist \(2 packs\)/],
    ['an entry past its pack', encodePackIndex(PACKS, withEntry(1, { length: 91 })), /entry 1: bytes 10\+91 do not lie inside pack 0 \(100 bytes\)/],
    ['an entry starting past its pack', encodePackIndex(PACKS, withEntry(0, { offset: 51, length: 1 })), /entry 0: bytes 51\+1/],
    ['an empty entry', encodePackIndex(PACKS, withEntry(2, { length: 0 })), /entry 2: bytes 0\+0/],
    ['a version 1 offset whose sum with the length overflows 64 bits', encodePackIndex(PACKS, withEntry(2, { offset: 2 ** 53 - 1 }), { version: 1 }), /entry 2: bytes/],
    ['a version 1 offset above 2^53 - 1', encodePackIndex(PACKS, withEntry(2, { offset: 2 ** 60 }), { version: 1 }), /entry 2: the offset is larger than 2\^53 - 1/],
    ['a version 2 range past its pack', encodePackIndex(PACKS, withEntry(2, { offset: 2 ** 32 - 1 })), /entry 2: bytes 4294967295\+10 do not lie inside pack 0/],
    ['a pack no entry names', encodePackIndex(PACKS, ENTRIES.map((e) => ({ ...e, pack: 0, offset: 0, length: 10 }))), /pack 1 holds no entry/],
  ];
  for (const [name, bytes, message] of refused) {
    it(`refuses ${name}`, () => assert.throws(() => parsePackIndex(bytes), message));
  }
});

describe('coalescing into ranges', () => {
  // Shards "s<n>" of the sizes given; the index places each at [pack, offset].
  function plan(placed, wanted, limits) {
    const shards = placed.map(([, , size], n) => ({ digest: `s${n}`, size }));
    const entries = new Map(placed.map(([pack, offset, size, length = size], n) => [`s${n}`, { pack, offset, length }]));
    const index = { find: (digest) => (placed.find((_, n) => `s${n}` === digest) && entries.get(digest)) };
    const { ranges, singles } = planRanges(index, shards, wanted ?? shards.map((_, n) => n), limits);
    return { ranges: ranges.map((r) => [r.pack, r.start, r.end, r.members.map((m) => m.position)]), singles };
  }
  const limits = { gap: 10, maxBytes: 100 };
  const cases = [
    ['neighbours make one range', [[0, 0, 5], [0, 5, 5], [0, 10, 5]], [[0, 0, 14, [0, 1, 2]]]],
    ['a gap of the limit is read through', [[0, 0, 5], [0, 15, 5]], [[0, 0, 19, [0, 1]]]],
    ['a gap of one byte more is two requests', [[0, 0, 5], [0, 16, 5]], [[0, 0, 4, [0]], [0, 16, 20, [1]]]],
    ['members are ordered by offset, whatever the order asked', [[0, 20, 5], [0, 0, 5], [0, 10, 5]], [[0, 0, 24, [1, 2, 0]]]],
    ['a range stops before it reaches the longest', [[0, 0, 60], [0, 60, 39], [0, 99, 2]], [[0, 0, 98, [0, 1]], [0, 99, 100, [2]]]],
    ['an entry of the longest alone is one range', [[0, 0, 150]], [[0, 0, 149, [0]]]],
    ['packs are never joined', [[0, 0, 5], [1, 5, 5]], [[0, 0, 4, [0]], [1, 5, 9, [1]]]],
    ['the range of the most wanted goes first', [[1, 0, 5], [0, 500, 5], [1, 5, 5], [0, 0, 5]], [[1, 0, 9, [0, 2]], [0, 500, 504, [1]], [0, 0, 4, [3]]]],
  ];
  for (const [name, placed, expected] of cases) {
    it(name, () => assert.deepEqual(plan(placed, undefined, limits), { ranges: expected, singles: [] }));
  }

  it('leaves to their shard URL what the index lacks or gives another length', () => {
    const shards = [{ digest: 'a', size: 5 }, { digest: 'b', size: 5 }, { digest: 'c', size: 5 }];
    const index = { find: (digest) => ({ a: { pack: 0, offset: 0, length: 5 }, c: { pack: 0, offset: 5, length: 6 } })[digest] };
    const { ranges, singles, mismatched } = planRanges(index, shards, [0, 1, 2]);
    assert.deepEqual(ranges.map((r) => r.members.map((m) => m.position)), [[0]]);
    assert.deepEqual(singles, [1, 2]);
    assert.deepEqual(mismatched, [2]);
    assert.deepEqual(planRanges(undefined, shards, [2, 0]).singles, [2, 0]);
  });
});

// 30 resources of 100 to 129 bytes. Pack A: 0-9 back to back, a gap one byte too long to read
// through, 10-14. Pack B: 15-19, a gap just short enough to read through, 20-24. 25-29 are not
// packed. A cold load of all of them is 3 ranges and 5 shards.
const RESOURCES = Array.from({ length: 30 }, (_, id) => ({ namespace: NAMESPACE, id, bytes: bytesOf(`resource ${id} `.padEnd(100 + id, '.')) }));
const contents = (from, to) => RESOURCES.slice(from, to).map((r) => r.bytes);
const LAYOUT = [
  [...contents(0, 10), RANGE_GAP_BYTES + 1, ...contents(10, 15)],
  [...contents(15, 20), RANGE_GAP_BYTES, ...contents(20, 25)],
];
const ALL = RESOURCES.map((r) => r.id);

function shardUrlOf(id) {
  const digest = sha256(RESOURCES[id].bytes).slice(0, 32);
  return `${BASE}shards/${digest.slice(0, 2)}/${digest}.bin`;
}

/**
 * The packed bake behind a static host that honours ranges; `answer(url, init)` may answer a
 * request instead (return undefined to leave it to the host), after `delayMs` for packs and shards.
 */
function packedHost({ layout = LAYOUT, answer = () => undefined, delayMs = 0 } = {}) {
  const files = bakeFiles(BASE, RESOURCES);
  const packed = addPacks(BASE, files, layout);
  const host = staticHost(files);
  const state = { files, packed, requests: [] };
  state.fetch = async (url, init) => {
    const range = init?.headers?.Range;
    state.requests.push(range ? `${url} ${range}` : url);
    if (delayMs > 0 && /\/(shards|packs)\//.test(url)) await new Promise((resolve) => setTimeout(resolve, delayMs));
    return (await answer(url, init, host)) ?? host.fetch(url, init);
  };
  state.rangeRequests = () => state.requests.filter((r) => r.includes('.pack bytes='));
  state.shardRequests = () => state.requests.filter((r) => r.includes('/shards/'));
  state.packOf = (id) => packed.packs.find((pack) => pack.entries.some((e) => e.digest === sha256(RESOURCES[id].bytes).slice(0, 32)));
  return state;
}

async function collect(iterable) {
  const results = [];
  for await (const result of iterable) results.push(result);
  return results;
}

const items = (ids, priority) => ids.map((id) => ({ namespace: NAMESPACE, id, ...(priority && { priority: priority(id) }) }));

async function loadAll(host, options = {}, ids = ALL) {
  const faults = [];
  const bake = await openBake(BASE, { fetch: host.fetch, cache: false, onPackFault: (f) => faults.push(f), ...options });
  const results = await collect(bake.getMany(items(ids), { concurrency: 1 }));
  for (const result of results) assert.deepEqual(result.bytes, RESOURCES[result.id].bytes, `resource ${result.id}: ${result.error?.message}`);
  assert.equal(results.length, ids.length);
  assert.deepEqual(bake.packFaults, faults);
  return { bake, faults };
}

const shardsOf = (ids) => ids.map(shardUrlOf).sort();

// Serves `index` as the bake's pack index (packs/x.index), named in manifest.json.
function useIndex(files, index) {
  const document = JSON.parse(files.get(BASE + 'manifest.json'));
  document.packs = { url: 'packs/x.index', size: index.length, sha256: sha256(index) };
  files.set(BASE + 'manifest.json', JSON.stringify(document));
  files.set(BASE + 'packs/x.index', index);
}

describe('getMany through packs', () => {
  it('reads a cold load as the planned ranges and shards, and a second load from the store', async () => {
    const host = packedHost();
    const cache = new MemoryStore();
    const { faults } = await loadAll(host, { cache });
    const [a, b] = [host.packOf(0).url, host.packOf(15).url];
    const entryEnd = (from, to) => contents(from, to).reduce((sum, bytes) => sum + bytes.length, 0) - 1;
    const gapEnd = entryEnd(0, 10) + RANGE_GAP_BYTES + 1;
    assert.deepEqual(host.rangeRequests().sort(), [
      `${a} bytes=0-${entryEnd(0, 10)}`,
      `${a} bytes=${gapEnd + 1}-${gapEnd + 1 + entryEnd(10, 15)}`,
      `${b} bytes=0-${entryEnd(15, 25) + RANGE_GAP_BYTES}`,
    ].sort());
    assert.deepEqual(host.shardRequests().sort(), shardsOf([25, 26, 27, 28, 29]));
    assert.deepEqual(faults, []);
    const before = host.requests.length;
    const again = await openBake(BASE, { fetch: host.fetch, cache });
    const results = await collect(again.getMany(items(ALL)));
    assert.equal(results.filter((r) => r.bytes).length, 30);
    assert.deepEqual(host.requests.slice(before).filter((r) => /\/(shards|packs)\//.test(r)), []);
  });

  it('reads a bake without packs shard by shard, as before', async () => {
    const files = bakeFiles(BASE, RESOURCES);
    const host = staticHost(files);
    const bake = await openBake(BASE, { fetch: host.fetch, cache: false });
    const results = await collect(bake.getMany(items(ALL)));
    assert.equal(results.filter((r) => r.bytes).length, 30);
    assert.deepEqual(host.requests.filter((url) => url.includes('/shards/')).sort(), shardsOf(ALL));
    assert.equal(host.requests.filter((url) => url.includes('/packs/')).length, 0);
    assert.equal(bake.packs, undefined);
  });

  const packA = Array.from({ length: 15 }, (_, id) => id);
  const packB = Array.from({ length: 10 }, (_, id) => id + 15);
  const unpacked = [25, 26, 27, 28, 29];
  const isPack = (host, id, url) => url === host.packOf(id).url;
  // Each case: how the host or the files go wrong, the fault, and the shards read instead
  // (besides the unpacked ones).
  const fallbacks = [
    ['a pack that is not there', (host) => host.files.delete(host.packOf(0).url), /\.pack \(bytes=.*\): HTTP 404/, packA],
    ['a pack with a flipped byte', (host) => { host.packOf(0).bytes[host.packOf(0).entries.find((e) => e.digest === sha256(RESOURCES[3].bytes).slice(0, 32)).offset + 7] ^= 1; },
      /1 of 10 resources do not match their digest: .*SHA-256 mismatch/, [3]],
    ['a 416', (host) => { host.answer = (url) => (isPack(host, 15, url) ? new Response(null, { status: 416 }) : undefined); }, /HTTP 416/, packB],
    ['a 206 cut short', (host) => {
      host.answer = async (url, init, inner) => {
        if (!isPack(host, 15, url)) return undefined;
        const full = new Uint8Array(await (await inner.fetch(url, init)).arrayBuffer());
        return new Response(full.slice(0, -1), { status: 206 });
      };
    }, /body ends after/, packB],
    ['a 206 longer than the range', (host) => {
      host.answer = (url) => (isPack(host, 15, url) ? new Response(new Uint8Array(host.packOf(15).bytes.length + 5), { status: 206 }) : undefined);
    }, /longer than the .* bytes promised/, packB],
    ['a 206 of other bytes', (host) => {
      host.answer = (url) => (isPack(host, 15, url) ? new Response(host.packOf(15).bytes.slice(1, 3), { status: 206, headers: { 'content-range': 'bytes 1-2/9' } }) : undefined);
    }, /the host sent bytes 1-2\/9/, packB],
    ['an index with a flipped byte', (host) => { host.packed.index.bytes[20] ^= 1; }, /\.index: SHA-256 mismatch/, [...packA, ...packB]],
    ['an index that is not there', (host) => host.files.delete(host.packed.index.url), /\.index: HTTP 404/, [...packA, ...packB]],
  ];
  for (const [name, spoil, fault, readInstead] of fallbacks) {
    it(`reads right bytes through the shards on ${name}, and reports it`, async () => {
      const host = packedHost({ answer: (...args) => host.answer?.(...args) });
      spoil(host);
      const { faults } = await loadAll(host);
      // One fault for each request that failed.
      assert.ok(faults.length >= 1);
      for (const { message } of faults) assert.match(message, fault);
      assert.deepEqual(host.shardRequests().sort(), shardsOf([...readInstead, ...unpacked]));
    });
  }

  it('reads a refused index\'s resources through the shards, and reports why', async () => {
    const host = packedHost();
    const [first] = host.packed.packs[0].entries;
    useIndex(host.files, encodePackIndex(host.packed.packs.map(({ sha256: digest }) => ({ sha256: digest, size: 10 })),
      [{ ...first, pack: 0, offset: 0, length: 11 }]));
    const { faults } = await loadAll(host);
    assert.match(faults[0]?.message ?? '', /x\.index: pack index: entry 0: bytes 0\+11 do not lie inside pack 0/);
    assert.equal(host.rangeRequests().length, 0);
    assert.deepEqual(host.shardRequests().sort(), shardsOf(ALL));
  });

  it('reads an entry whose length is not the catalog\'s size through its shard', async () => {
    const host = packedHost();
    const digest = sha256(RESOURCES[2].bytes).slice(0, 32);
    const entries = host.packed.packs.flatMap((pack, position) => pack.entries.map((entry) => ({ ...entry, pack: position })))
      .sort((a, b) => (a.digest < b.digest ? -1 : 1))
      .map((entry) => (entry.digest === digest ? { ...entry, length: entry.length + 1 } : entry));
    useIndex(host.files, encodePackIndex(host.packed.packs.map(({ sha256: d, bytes }) => ({ sha256: d, size: bytes.length })), entries));
    const { faults } = await loadAll(host);
    assert.equal(faults.length, 1);
    assert.match(faults[0].message, /the pack index gives a length other than the 102 bytes of the catalog/);
    assert.deepEqual(host.shardRequests().sort(), shardsOf([2, ...unpacked]));
  });

  it('takes a whole pack a host sends for a range while it is within the bound, then reads shards', async () => {
    const ignoring = (url, init, inner) => (url.endsWith('.pack') ? inner.fetch(url) : undefined);
    for (const [bound, fault, readInstead] of [
      [1 << 20, undefined, [...packA.slice(10), ...packB]],
      [100, /ignored the range, and the whole file of \d+ bytes is more than the 100 bytes taken whole/, [...packA, ...packB]],
    ]) {
      const host = packedHost({ answer: ignoring });
      const { faults } = await loadAll(host, { maxWholePackBytes: bound });
      assert.equal(host.rangeRequests().length, 1);
      assert.deepEqual(host.shardRequests().sort(), shardsOf([...readInstead, ...unpacked]));
      if (fault) assert.match(faults[0]?.message ?? '', fault);
    }
  });

  it('reads the ranges of the most wanted resources first', async () => {
    const host = packedHost();
    const bake = await openBake(BASE, { fetch: host.fetch, cache: false });
    // 27 first, then pack B's 20-24 and 15-19, then pack A's second range, then the rest.
    const priority = (id) => ({ 27: 9, 22: 8, 17: 7, 12: 6 })[id] ?? 0;
    await collect(bake.getMany(items(ALL, priority), { concurrency: 1 }));
    const order = host.requests.filter((r) => /\/(shards|packs)\/[^.]*\.(bin|pack)/.test(r)).map((r) => {
      if (r.includes('/shards/')) return `shard ${RESOURCES.findIndex((_, id) => shardUrlOf(id) === r)}`;
      return r.startsWith(host.packOf(0).url) ? `A ${r.split('=')[1].split('-')[0] === '0' ? 1 : 2}` : 'B';
    });
    assert.deepEqual(order, ['shard 27', 'B', 'A 2', 'A 1', 'shard 25', 'shard 26', 'shard 28', 'shard 29']);
  });

  it('starts no range once aborted', async () => {
    // Every resource alone in its range: 25 ranges.
    const host = packedHost({ layout: [RESOURCES.slice(0, 25).flatMap((r) => [r.bytes, RANGE_GAP_BYTES + 1])], delayMs: 1 });
    const bake = await openBake(BASE, { fetch: host.fetch, cache: false });
    const controller = new AbortController();
    const results = bake.getMany(items(ALL), { concurrency: 2, signal: controller.signal });
    let started;
    await assert.rejects(async () => {
      let seen = 0;
      for await (const result of results) {
        assert.deepEqual(result.bytes, RESOURCES[result.id].bytes);
        if (++seen === 6) {
          controller.abort(new Error('left the area'));
          started = host.rangeRequests().length;
        }
      }
    }, /left the area/);
    await new Promise((resolve) => setTimeout(resolve, 20));
    assert.equal(host.rangeRequests().length, started);
    assert.ok(started < 10, `${started} ranges started`);
    assert.equal(results.progress.requests, started);
  });

  it('get reads one resource with one range, or through its shard when the range fails', async () => {
    const host = packedHost();
    const bake = await openBake(BASE, { fetch: host.fetch, cache: false });
    assert.deepEqual(await bake.get(NAMESPACE, 4), RESOURCES[4].bytes);
    assert.equal(host.rangeRequests().length, 1);
    assert.equal(host.shardRequests().length, 0);
    host.packOf(17).bytes.fill(0);
    assert.deepEqual(await bake.get(NAMESPACE, 17), RESOURCES[17].bytes);
    assert.deepEqual(host.shardRequests(), [shardUrlOf(17)]);
    assert.equal(bake.packFaults.length, 1);
  });
});
