import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { MemoryStore, openBake } from '../../src/index.js';
import { bakeFiles, bytesOf, sha256, staticHost, UnloadableWorker, withGlobals } from '../fixtures.js';

const BASE = 'http://127.0.0.1:9/bake/';
const NAMESPACE = 'eor/portal';

// 40 resources; 10 and 11 share their content, as do 20 and 21.
const RESOURCES = Array.from({ length: 40 }, (_, id) => ({
  namespace: NAMESPACE, id, bytes: bytesOf(`resource ${id === 11 || id === 21 ? id - 1 : id}`),
}));
const bytesOfId = (id) => RESOURCES[id].bytes;

/**
 * The static host of the resources, answering shards a millisecond later and recording every
 * request as it is made (`requests`) and the most shard requests at once (`peak`).
 */
function slowHost() {
  const files = bakeFiles(BASE, RESOURCES);
  const host = staticHost(files);
  const state = { requests: [], files, inFlight: 0, peak: 0 };
  state.fetch = async (url) => {
    state.requests.push(url);
    if (!url.includes('/shards/')) return host.fetch(url);
    state.inFlight++;
    state.peak = Math.max(state.peak, state.inFlight);
    await new Promise((resolve) => setTimeout(resolve, 1));
    state.inFlight--;
    return host.fetch(url);
  };
  state.shardRequests = () => state.requests.filter((url) => url.includes('/shards/'));
  return state;
}

function shardUrlOf(id) {
  const digest = sha256(bytesOfId(id)).slice(0, 32);
  return `${BASE}shards/${digest.slice(0, 2)}/${digest}.bin`;
}

async function collect(iterable) {
  const results = [];
  for await (const result of iterable) results.push(result);
  return results;
}

const items = (ids, priority) => ids.map((id) => ({ namespace: NAMESPACE, id, ...(priority && { priority: priority(id) }) }));

describe('getMany', () => {
  it('gives every item its bytes, or its own error', async () => {
    const host = slowHost();
    host.files.set(shardUrlOf(5), bytesOf('resource 6'));
    host.files.delete(shardUrlOf(7));
    const bake = await openBake(BASE, { fetch: host.fetch, cache: false });
    const asked = [...items([1, 5, 7, 2]), { namespace: 'nowhere', id: 1 }, { namespace: NAMESPACE, id: 99 }, { namespace: NAMESPACE, id: -1 }];
    const results = await collect(bake.getMany(asked));
    const byId = new Map(results.map((result) => [`${result.namespace}:${result.id}`, result]));
    assert.equal(results.length, asked.length);
    assert.deepEqual(byId.get(`${NAMESPACE}:1`).bytes, bytesOfId(1));
    assert.deepEqual(byId.get(`${NAMESPACE}:2`).bytes, bytesOfId(2));
    const errors = [
      [`${NAMESPACE}:5`, /SHA-256 mismatch/],
      [`${NAMESPACE}:7`, /HTTP 404/],
      ['nowhere:1', /namespace "nowhere" is not in the bake/],
      [`${NAMESPACE}:99`, /eor\/portal:0x00000063 is not in the bake/],
      [`${NAMESPACE}:-1`, /file id must be an integer/],
    ];
    for (const [key, message] of errors) assert.match(byId.get(key).error?.message ?? '', message, key);
  });

  it('keeps at most `concurrency` requests in flight, and reaches it', async () => {
    for (const concurrency of [1, 3, 8]) {
      const host = slowHost();
      const bake = await openBake(BASE, { fetch: host.fetch, cache: false });
      const results = await collect(bake.getMany(items(RESOURCES.map((r) => r.id)), { concurrency }));
      assert.equal(results.filter((result) => result.bytes).length, RESOURCES.length);
      assert.equal(host.peak, concurrency);
    }
  });

  it('requests the highest priority first, equal priorities in the order given', async () => {
    const host = slowHost();
    const bake = await openBake(BASE, { fetch: host.fetch, cache: false });
    const ids = [3, 1, 4, 15, 9, 2, 6, 5, 35, 8];
    const priority = (id) => id % 3;
    await collect(bake.getMany(items(ids, priority), { concurrency: 1 }));
    const expected = [2, 5, 35, 8, 1, 4, 3, 15, 9, 6];
    assert.deepEqual(host.shardRequests(), expected.map((id) => shardUrlOf(id)));
  });

  it('downloads a shared content once and gives each item its own bytes', async () => {
    const host = slowHost();
    const bake = await openBake(BASE, { fetch: host.fetch, cache: false });
    const results = await collect(bake.getMany(items([10, 11, 10])));
    assert.equal(host.shardRequests().length, 1);
    assert.deepEqual(results.map((result) => result.bytes), [bytesOfId(10), bytesOfId(10), bytesOfId(10)]);
    assert.equal(new Set(results.map((result) => result.bytes)).size, 3);
  });

  it('starts nothing once aborted, and ends with the abort reason', async () => {
    const host = slowHost();
    const bake = await openBake(BASE, { fetch: host.fetch, cache: false });
    const controller = new AbortController();
    const reason = new Error('the camera moved');
    const results = bake.getMany(items(RESOURCES.map((r) => r.id)), { concurrency: 4, signal: controller.signal });
    let seen = 0;
    let startedAtAbort;
    await assert.rejects(async () => {
      for await (const result of results) {
        assert.ok(result.bytes);
        if (++seen === 10) {
          controller.abort(reason);
          startedAtAbort = host.shardRequests().length;
        }
      }
    }, reason);
    await new Promise((resolve) => setTimeout(resolve, 20));
    assert.equal(host.shardRequests().length, startedAtAbort);
    assert.equal(results.progress.requests, startedAtAbort);
    assert.ok(startedAtAbort < RESOURCES.length);
  });

  it('starts nothing with a signal aborted already, or after the loop is left', async () => {
    const host = slowHost();
    const bake = await openBake(BASE, { fetch: host.fetch, cache: false });
    await assert.rejects(collect(bake.getMany(items([1, 2]), { signal: AbortSignal.abort() })), { name: 'AbortError' });
    assert.equal(host.shardRequests().length, 0);
    for await (const result of bake.getMany(items(RESOURCES.map((r) => r.id)), { concurrency: 2 })) {
      assert.ok(result.bytes);
      break;
    }
    const started = host.shardRequests().length;
    await new Promise((resolve) => setTimeout(resolve, 20));
    assert.equal(host.shardRequests().length, started);
    assert.ok(started <= 3);
  });

  it('counts progress from the store and from the network', async () => {
    const host = slowHost();
    const cache = new MemoryStore();
    const first = await openBake(BASE, { fetch: host.fetch, cache });
    await collect(first.getMany(items([1, 2])));
    const bake = await openBake(BASE, { fetch: host.fetch, cache });
    const seen = [];
    const results = bake.getMany([...items([1, 2, 3, 10, 11]), { namespace: NAMESPACE, id: 99 }], { onProgress: (progress) => seen.push(progress) });
    await collect(results);
    const size = (ids) => ids.reduce((sum, id) => sum + bytesOfId(id).length, 0);
    assert.deepEqual(results.progress, {
      total: 6, done: 6, failed: 1, bytesTotal: size([1, 2, 3, 10, 11]), bytesDone: size([1, 2, 3, 10, 11]),
      requests: 2, store: { count: 2, bytes: size([1, 2]) }, network: { count: 3, bytes: size([3, 10, 11]) },
    });
    assert.deepEqual(seen.map((progress) => progress.done), [1, 2, 3, 4, 5, 6]);
  });

  it('refuses items that are not an array and a concurrency below 1', async () => {
    const bake = await openBake(BASE, { fetch: slowHost().fetch, cache: false });
    assert.throws(() => bake.getMany({ namespace: NAMESPACE, id: 1 }), TypeError);
    for (const concurrency of [0, 1.5, '4']) assert.throws(() => bake.getMany([], { concurrency }), RangeError);
    assert.deepEqual(await collect(bake.getMany([])), []);
  });
});

describe('shared downloads', () => {
  it('concurrent gets of one id or of ids sharing a content make one request', async () => {
    const host = slowHost();
    const bake = await openBake(BASE, { fetch: host.fetch, cache: new MemoryStore() });
    const loaded = await Promise.all([20, 21, 20].map((id) => bake.get(NAMESPACE, id)));
    assert.equal(host.shardRequests().length, 1);
    assert.deepEqual(loaded, [bytesOfId(20), bytesOfId(20), bytesOfId(20)]);
    loaded[0][0] ^= 1;
    assert.deepEqual(loaded[1], bytesOfId(20), 'each caller has its own bytes');
  });

  it('a failed download fails every caller that shared it, and a later call tries again', async () => {
    const host = slowHost();
    const url = shardUrlOf(20);
    const bytes = host.files.get(url);
    host.files.delete(url);
    const bake = await openBake(BASE, { fetch: host.fetch, cache: false });
    const outcomes = await Promise.allSettled([20, 21].map((id) => bake.get(NAMESPACE, id)));
    assert.deepEqual(outcomes.map((outcome) => outcome.status), ['rejected', 'rejected']);
    host.files.set(url, bytes);
    assert.deepEqual(await bake.get(NAMESPACE, 21), bytesOfId(20));
    assert.equal(host.shardRequests().length, 2);
  });
});

describe('the loader worker', () => {
  it('leaves the loads to the page\'s thread when its module does not load', async () => {
    const host = slowHost();
    await withGlobals({ fetch: host.fetch, Worker: UnloadableWorker }, async () => {
      const bake = await openBake(BASE);
      for (const ids of [[1, 2, 3], [4, 5]]) {
        const results = await collect(bake.getMany(items(ids)));
        assert.deepEqual(results.sort((a, b) => a.id - b.id).map((result) => result.bytes), ids.map(bytesOfId));
      }
    });
  });
});
