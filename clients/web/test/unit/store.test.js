import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { IndexedDbStore, MemoryStore, openBake } from '../../src/index.js';
import { ContentStore, storeKey } from '../../src/store.js';
import { bakeFiles, bytesOf, sha256, staticHost } from '../fixtures.js';

const BASE = 'http://127.0.0.1:9/bake/';
const subtle = globalThis.crypto.subtle;

function shardOf(bytes) {
  return { digest: sha256(bytes).slice(0, 32), size: bytes.length };
}

function keyOf(bytes) {
  return storeKey(sha256(bytes));
}

// A clock the test moves.
function clock(start = 1_000_000) {
  const time = { now: start };
  return { now: () => time.now, advance: (ms) => { time.now += ms; } };
}

const A = bytesOf('a'.repeat(100));
const B = bytesOf('b'.repeat(100));
const C = bytesOf('c'.repeat(100));
const D = bytesOf('d'.repeat(100));

async function storedKeys(backend) {
  return [...backend.entries.keys()];
}

describe('the store', () => {
  it('evicts the least recently used shards beyond its cap', async () => {
    const backend = new MemoryStore();
    const time = clock();
    const store = new ContentStore(backend, { maxBytes: 300, subtle, now: time.now });
    for (const bytes of [A, B, C]) store.keep(shardOf(bytes), bytes);
    await store.flush();
    assert.deepEqual(await backend.usage(), { count: 3, bytes: 300 });
    // A read marks A as used: B is now the least recently used.
    time.advance(120_000);
    assert.deepEqual(await store.lookupMany([shardOf(A)]), [A]);
    store.keep(shardOf(D), D);
    await store.flush();
    assert.deepEqual(await storedKeys(backend), [C, A, D].map(keyOf));
    assert.deepEqual(await backend.usage(), { count: 3, bytes: 300 });
  });

  // Recency updates wait for a pause in the reads, a pause measured by the store's clock: with the
  // clock standing still the reads never pause, however long the timers run.
  it('waits for a pause in the reads by its own clock before recording uses', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout'] });
    const backend = new MemoryStore();
    const time = clock();
    const store = new ContentStore(backend, { subtle, now: time.now });
    store.keep(shardOf(A), A);
    await store.flush();
    const recorded = [];
    const touch = backend.touch.bind(backend);
    backend.touch = (uses) => {
      recorded.push(...uses.map(({ key }) => key));
      return touch(uses);
    };
    time.advance(120_000);
    assert.deepEqual(await store.lookupMany([shardOf(A)]), [A]);
    for (let i = 0; i < 3; ++i) {
      t.mock.timers.tick(250);
      await store.writing;
    }
    assert.deepEqual(recorded, [], 'recorded while the store\'s clock says reads go on');
    time.advance(250);
    t.mock.timers.tick(250);
    await store.writing;
    assert.deepEqual(recorded, [keyOf(A)]);
  });

  it('evicts in the order shards were kept, within one batch too', async () => {
    const backend = new MemoryStore();
    const store = new ContentStore(backend, { maxBytes: 200, subtle });
    for (const bytes of [A, B, C, D]) store.keep(shardOf(bytes), bytes);
    await store.flush();
    assert.deepEqual(await storedKeys(backend), [C, D].map(keyOf));
  });

  it('keeps no shard larger than its cap, and nothing with a cap of 0', async () => {
    for (const maxBytes of [99, 0]) {
      const backend = new MemoryStore();
      const store = new ContentStore(backend, { maxBytes, subtle });
      store.keep(shardOf(A), A);
      await store.flush();
      assert.deepEqual(await backend.usage(), { count: 0, bytes: 0 }, `cap ${maxBytes}`);
    }
  });

  it('serves kept shards before they are written', async () => {
    const backend = new MemoryStore();
    const store = new ContentStore(backend, { subtle });
    store.keep(shardOf(A), A);
    assert.equal(backend.entries.size, 0);
    assert.deepEqual(await store.lookupMany([shardOf(A), shardOf(B)]), [A, undefined]);
  });

  // [what happened to the stored bytes, change]
  const damages = [
    ['a flipped byte', (bytes) => { bytes[7] ^= 1; return bytes; }],
    ['a missing byte', (bytes) => bytes.slice(1)],
    ['an extra byte', (bytes) => new Uint8Array([...bytes, 0])],
  ];
  for (const [name, damage] of damages) {
    it(`drops an entry with ${name}`, async () => {
      const backend = new MemoryStore();
      const store = new ContentStore(backend, { subtle });
      store.keep(shardOf(A), A);
      store.keep(shardOf(B), B);
      await store.flush();
      const entry = backend.entries.get(keyOf(A));
      entry.bytes = damage(entry.bytes);
      assert.deepEqual(await store.lookupMany([shardOf(A), shardOf(B)]), [undefined, B]);
      assert.deepEqual(await storedKeys(backend), [keyOf(B)]);
      assert.deepEqual(await backend.usage(), { count: 1, bytes: 100 });
    });
  }
});

// A backend whose methods fail as listed, with the error given; the others reach a MemoryStore.
function failingBackend(failing, error = new Error('the store is broken')) {
  const backend = new MemoryStore();
  for (const method of failing) backend[method] = async () => { throw error; };
  return backend;
}

function host(resources, version = 2) {
  const files = bakeFiles(BASE, resources, { version });
  return { files, ...staticHost(files) };
}

const RESOURCES = [
  { namespace: 'eor/portal', id: 1, bytes: A },
  { namespace: 'eor/portal', id: 2, bytes: B },
  { namespace: 'eor/cell', id: 3, bytes: A },
];

const shardRequests = (requests) => requests.filter((url) => url.includes('/shards/'));

describe('reading through the store', () => {
  it('downloads a shard once, whichever bake, release or manifest version names it', async () => {
    const cache = new MemoryStore();
    const first = host(RESOURCES, 1);
    const bake = await openBake(BASE, { fetch: first.fetch, cache });
    assert.deepEqual(await bake.get('eor/portal', 1), A);
    await bake.flush();
    // Release 2: same content A under a new id and another manifest version, B changed to C.
    const second = host([{ namespace: 'eor/portal', id: 9, bytes: A }, { namespace: 'eor/portal', id: 2, bytes: C }]);
    const next = await openBake(BASE, { fetch: second.fetch, cache });
    assert.deepEqual(await next.get('eor/portal', 9), A);
    assert.deepEqual(await next.get('eor/portal', 2), C);
    assert.equal(shardRequests(first.requests).length, 1);
    assert.deepEqual(shardRequests(second.requests), [second.requests.find((url) => url.includes(keyOf(C)))]);
  });

  it('fetches a corrupted entry again and stores the right bytes', async () => {
    const cache = new MemoryStore();
    const { fetch, requests } = host(RESOURCES);
    const first = await openBake(BASE, { fetch, cache });
    await first.get('eor/portal', 2);
    await first.flush();
    cache.entries.get(keyOf(B)).bytes[0] ^= 1;
    const bake = await openBake(BASE, { fetch, cache });
    assert.deepEqual(await bake.get('eor/portal', 2), B);
    await bake.flush();
    assert.equal(shardRequests(requests).length, 2);
    assert.deepEqual(cache.entries.get(keyOf(B)).bytes, B);
  });

  // [name, backend]
  const broken = [
    ['a store that fails every call', failingBackend(['read', 'write', 'touch', 'remove', 'usage'])],
    ['a store whose writes fail', failingBackend(['write'])],
    ['IndexedDB where there is none', new IndexedDbStore({ factory: undefined })],
  ];
  for (const [name, cache] of broken) {
    it(`reads the network through ${name}`, async () => {
      const { fetch, requests } = host(RESOURCES);
      const bake = await openBake(BASE, { fetch, cache });
      assert.deepEqual(await bake.get('eor/portal', 2), B);
      await bake.flush();
      const results = [];
      for await (const result of bake.getMany([{ namespace: 'eor/portal', id: 1 }, { namespace: 'eor/portal', id: 2 }])) results.push(result);
      // Results come as they complete, in either order.
      results.sort((x, y) => x.id - y.id);
      assert.deepEqual(results.map((result) => [result.id, result.bytes]), [[1, A], [2, B]]);
      assert.equal(shardRequests(requests).length, 3);
    });
  }

  it('takes what it holds as its cap once the browser refuses more (quota)', async () => {
    const quota = new DOMException('over the quota', 'QuotaExceededError');
    const backend = new MemoryStore();
    const store = new ContentStore(backend, { maxBytes: 1000, subtle });
    store.keep(shardOf(A), A);
    store.keep(shardOf(B), B);
    await store.flush();
    const write = backend.write;
    backend.write = async () => { throw quota; };
    store.keep(shardOf(C), C);
    await store.flush();
    assert.equal(store.maxBytes, 200);
    assert.equal(store.lastError, quota);
    backend.write = write;
    store.keep(shardOf(D), D);
    await store.flush();
    assert.deepEqual(await storedKeys(backend), [B, D].map(keyOf));
  });

  it('downloads again after the store is cleared, and with the store turned off', async () => {
    const cache = new MemoryStore();
    const { fetch, requests } = host(RESOURCES);
    const bake = await openBake(BASE, { fetch, cache });
    await bake.get('eor/portal', 1);
    await bake.get('eor/cell', 3);
    assert.equal(shardRequests(requests).length, 1);
    await bake.clearCache();
    assert.deepEqual(await cache.usage(), { count: 0, bytes: 0 });
    await bake.get('eor/portal', 1);
    const off = await openBake(BASE, { fetch, cache: false });
    await off.get('eor/portal', 1);
    assert.equal(shardRequests(requests).length, 3);
  });

  it('refuses a cap that is not a byte count', async () => {
    const { fetch } = host(RESOURCES);
    for (const cacheMaxBytes of [-1, 1.5, '100']) await assert.rejects(openBake(BASE, { fetch, cacheMaxBytes }), RangeError);
  });

  it('revalidates manifest and catalogs, and fetches shards past the HTTP cache while the store works', async () => {
    for (const [cache, shardInit] of [[new MemoryStore(), { cache: 'no-store' }], [false, undefined]]) {
      const inits = new Map();
      const { fetch } = host(RESOURCES);
      const bake = await openBake(BASE, { fetch: (url, init) => { inits.set(url, init); return fetch(url); }, cache });
      await bake.get('eor/portal', 1);
      assert.deepEqual(Object.fromEntries(inits), {
        [`${BASE}manifest.json`]: { cache: 'no-cache' },
        [`${BASE}manifest/eor-portal.bin`]: { cache: 'no-cache' },
        [`${BASE}shards/${keyOf(A).slice(0, 2)}/${keyOf(A)}.bin`]: shardInit,
      });
    }
  });
});
