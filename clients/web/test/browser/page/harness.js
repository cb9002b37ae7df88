// Functions the browser test calls in the page through the library, as a web client would.

import { clearCache, IndexedDbStore, openBake } from '/lib/index.js';
import { DATABASE_NAME, shardBounds } from '/lib/indexeddb_store.js';

async function sha256(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(digest, (byte) => byte.toString(16).padStart(2, '0')).join('');
}

// The bake opened by readPackIndex, for the load that follows it.
let keptBake;

function keyOf(namespace, id) {
  return `${namespace}:0x${id.toString(16).toUpperCase().padStart(8, '0')}`;
}

function describeError(error) {
  return `${error?.name ?? 'Error'}: ${error?.message ?? String(error)}`;
}

// One request of IndexedDB as a promise.
function settled(request) {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

// Runs `operate` on the groups object store of the library's database (records
// { id, keys, sizes, bytes }: the shards of one write back to back) in one transaction.
async function withGroups(mode, operate) {
  const database = await settled(indexedDB.open(DATABASE_NAME));
  try {
    const transaction = database.transaction('groups', mode);
    const completed = new Promise((resolve, reject) => {
      transaction.oncomplete = resolve;
      transaction.onerror = () => reject(transaction.error);
    });
    const result = await operate(transaction.objectStore('groups'));
    await completed;
    return result;
  } finally {
    database.close();
  }
}

// The group holding `key` and where its shard's bytes lie in it, or undefined.
async function groupHolding(groups, key) {
  const group = await settled(groups.index('keys').get(key));
  return group && { group, ...shardBounds(group, key) };
}

// The release a bake accepted and the SHA-256 of every resource it lists, by shard key, or the
// error's message.
async function readEverything(bake) {
  try {
    const digests = {};
    for (const namespace of bake.namespaces()) {
      for (const { id } of await bake.list(namespace)) digests[keyOf(namespace, id)] = await sha256(await bake.get(namespace, id));
    }
    await bake.flush();
    return { version: bake.release?.version, digests };
  } catch (error) {
    return { error: describeError(error) };
  }
}

// Runs `task` over `items` with at most `width` at a time.
async function pool(items, width, task) {
  let next = 0;
  const worker = async () => {
    while (next < items.length) await task(items[next++]);
  };
  await Promise.all(Array.from({ length: width }, worker));
}

window.harness = {
  /** SHA-256 of every resource of `namespaces`, read with `width` requests in flight. */
  async readNamespaces(base, namespaces, width) {
    const started = performance.now();
    const bake = await openBake(base);
    const digests = {};
    let bytes = 0;
    for (const namespace of namespaces) {
      const entries = await bake.list(namespace);
      await pool(entries, width, async ({ id }) => {
        const body = await bake.get(namespace, id);
        bytes += body.length;
        digests[`${namespace}:0x${id.toString(16).toUpperCase().padStart(8, '0')}`] = await sha256(body);
      });
    }
    return { schemaVersion: bake.schemaVersion, namespaces: bake.namespaces(), digests, bytes, ms: performance.now() - started };
  },

  /** SHA-256 of every boot pack resource by shard key. */
  async bootPack(base) {
    const pack = await (await openBake(base)).bootPack();
    const digests = {};
    for (const [key, bytes] of pack) digests[key] = await sha256(bytes);
    return digests;
  },

  /** The message of the error a read rejects with, or null. The store is off: it would serve a
   * shard it holds, whatever the host now has. */
  async errorOf(base, operation, namespace, id) {
    try {
      const bake = await openBake(base, { cache: false });
      await (operation === 'get' ? bake.get(namespace, id) : bake.list(namespace));
      return null;
    } catch (error) {
      return `${error.constructor.name}: ${error.message}`;
    }
  },

  /** Time to open a bake and load one catalog, then lookups per second in it. */
  async catalogFigures(base, namespace, lookups) {
    const started = performance.now();
    const bake = await openBake(base);
    const opened = performance.now();
    const catalog = await bake.catalog(namespace);
    const loaded = performance.now();
    const ids = catalog.ids;
    let found = 0;
    const lookupStart = performance.now();
    for (let i = 0; i < lookups; i++) {
      if (catalog.find(ids[(i * 7919) % ids.length]) !== undefined) found++;
    }
    const lookupMs = performance.now() - lookupStart;
    return { entries: catalog.length, openMs: opened - started, catalogMs: loaded - opened, found, lookupsPerSecond: lookups / (lookupMs / 1000) };
  },
};
Object.assign(window.harness, {
  /**
   * Loads `items` with getMany. Returns the SHA-256 of every result or its error by shard key, the
   * final progress and the error the iteration ended with. With `abortAfter`, aborts after that
   * many results and notes the progress at that moment, then waits `settleMs` for the loads
   * already under way. With `kept`, loads through the bake readPackIndex opened.
   */
  async loadMany(base, items, { open = {}, concurrency, worker, abortAfter, settleMs = 0, kept = false } = {}) {
    const bake = kept ? keptBake : await openBake(base, open);
    const controller = new AbortController();
    const results = bake.getMany(items, { concurrency, worker, signal: controller.signal });
    const digests = {};
    const errors = {};
    let atAbort;
    let ended = null;
    try {
      for await (const { namespace, id, bytes, error } of results) {
        if (error) errors[keyOf(namespace, id)] = error.message;
        else digests[keyOf(namespace, id)] = await sha256(bytes);
        if (Object.keys(digests).length + Object.keys(errors).length === abortAfter) {
          controller.abort();
          atAbort = results.progress;
        }
      }
    } catch (error) {
      ended = describeError(error);
    }
    await new Promise((resolve) => setTimeout(resolve, settleMs));
    await bake.flush();
    return { digests, errors, progress: results.progress, atAbort, ended, packFaults: bake.packFaults };
  },

  /**
   * Opens the bake at `base` and reads its pack index ahead (where getMany runs with `worker`);
   * the bake is kept for `loadMany(..., { kept: true })`. Returns readPackIndex's answer and the
   * pack faults.
   */
  async readPackIndex(base, { open = {}, worker } = {}) {
    keptBake = await openBake(base, open);
    const ready = await keptBake.readPackIndex({ worker });
    return { ready, packFaults: keptBake.packFaults };
  },

  /**
   * Opens the bake at `base`, reads its boot pack, then loads the boot pack's resources with
   * getMany on the same bake, as a client does once the boot pack's world is shown: what
   * loadMany returns.
   */
  async bootPackThenMany(base, { worker } = {}) {
    keptBake = await openBake(base);
    const items = [...(await keptBake.bootPack()).keys()].map((key) => {
      const at = key.lastIndexOf(':');
      return { namespace: key.slice(0, at), id: parseInt(key.slice(at + 1), 16) };
    });
    return this.loadMany(base, items, { worker, kept: true });
  },

  /** Concurrent `get`s of [namespace, id] pairs, all started at once: the SHA-256 of each. */
  async getAtOnce(base, pairs, open = {}) {
    const bake = await openBake(base, open);
    const loaded = await Promise.all(pairs.map(([namespace, id]) => bake.get(namespace, id)));
    await bake.flush();
    return Promise.all(loaded.map(sha256));
  },

  /** The manifest.json and the catalogs' entries a newly opened bake sees. */
  async openAndList(base, namespaces) {
    const bake = await openBake(base);
    const lists = {};
    for (const namespace of namespaces) lists[namespace] = await bake.list(namespace);
    return { document: bake.document, lists };
  },

  /** The text of manifest.json fetched as a page would without the library (default caching). */
  async plainManifest(base) {
    return (await fetch(`${base}manifest.json`)).text();
  },

  /** Flips the first byte of a stored shard; false if the store lacks it. */
  async corruptStored(key) {
    return withGroups('readwrite', async (groups) => {
      const held = await groupHolding(groups, key);
      if (held === undefined) return false;
      held.group.bytes[held.start] ^= 0x01;
      await settled(groups.put(held.group));
      return true;
    });
  },

  /** The SHA-256 of the bytes stored under `key`, or null. */
  async storedDigest(key) {
    const held = await withGroups('readonly', (groups) => groupHolding(groups, key));
    return held === undefined ? null : sha256(held.group.bytes.slice(held.start, held.end));
  },

  async clearStore() {
    await clearCache();
  },

  async storeUsage() {
    return new IndexedDbStore().usage();
  },

  /**
   * Opens a bake for a timed run and resolves the resources of a namespace at the positions
   * `ranges` ([start, count] pairs), so that the run itself times only the loads.
   */
  async prepareRun(base, namespace, ranges, open = {}) {
    const bake = await openBake(base, open);
    const catalog = await bake.catalog(namespace);
    const ids = ranges.flatMap(([start, count]) => Array.from(catalog.ids.subarray(start, start + count)));
    this.prepared = { bake, items: ids.map((id) => ({ namespace, id })), urls: ids.map((id) => bake.locate(catalog, namespace, id).url) };
    return ids.length;
  },

  /** Nothing for `ms` milliseconds: the page's idle cost. */
  async idle(ms) {
    await new Promise((resolve) => setTimeout(resolve, ms));
    return { ms, failed: 0 };
  },

  /** getMany over the prepared items: milliseconds, results and progress. */
  async timeGetMany(concurrency, worker) {
    const { bake, items } = this.prepared;
    const started = performance.now();
    let failed = 0;
    for await (const result of bake.getMany(items, { concurrency, worker })) if (result.error) failed++;
    const ms = performance.now() - started;
    await bake.flush();
    return { ms, failed };
  },

  /** The same shards with a bare loop of fetch and SHA-256, `width` at a time: milliseconds. */
  async timeBareLoop(width) {
    const started = performance.now();
    await pool(this.prepared.urls, width, async (url) => {
      const response = await fetch(url);
      if (!response.ok) throw new Error(`GET ${url}: ${response.status}`);
      await crypto.subtle.digest('SHA-256', await response.arrayBuffer());
    });
    return { ms: performance.now() - started, failed: 0 };
  },
});
Object.assign(window.harness, {
  /**
   * Opens a signed bake with `open` ({ publicKey, minVersion, cache }) and reads `items`: the
   * accepted record and the SHA-256 of each item by shard key, or the error's message.
   */
  async readSigned(base, open, items = []) {
    try {
      const bake = await openBake(base, open);
      const digests = {};
      for (const { namespace, id } of items) digests[keyOf(namespace, id)] = await sha256(await bake.get(namespace, id));
      await bake.flush();
      return { release: bake.release, digests };
    } catch (error) {
      return { error: describeError(error) };
    }
  },

  /**
   * Makes the library's database as its first version left it (shards, recency and usage, no
   * release history), holding `bytes` under `key`.
   */
  async makeFirstVersionDatabase(key, bytes) {
    const request = indexedDB.open(DATABASE_NAME, 1);
    request.onupgradeneeded = () => {
      const database = request.result;
      database.createObjectStore('shards').put(new Uint8Array(bytes), key);
      database.createObjectStore('recency', { keyPath: 'key' }).createIndex('used', 'used');
      database.createObjectStore('usage');
    };
    (await settled(request)).close();
  },

  /**
   * Makes the library's database as its third version left it (one record per shard, with its
   * use), holding `shards` ([key, bytes, used] each) and their usage total.
   */
  async makeThirdVersionDatabase(shards) {
    const request = indexedDB.open(DATABASE_NAME, 3);
    request.onupgradeneeded = () => {
      const database = request.result;
      const entries = database.createObjectStore('entries', { keyPath: 'key' });
      entries.createIndex('used', 'used');
      for (const [key, bytes, used] of shards) entries.put({ key, used, size: bytes.length, bytes: new Uint8Array(bytes) });
      const bytes = shards.reduce((sum, [, shard]) => sum + shard.length, 0);
      database.createObjectStore('usage').put({ count: shards.length, bytes }, 'total');
      database.createObjectStore('releases');
    };
    (await settled(request)).close();
  },

  /**
   * Adds `entries` ([bake URL, version] each) to the release history of the library's database
   * (made as this version makes it if there is none), as an earlier version of the library wrote
   * them: under the URL as the page spelled it.
   */
  async putReleaseHistory(entries) {
    const database = await new IndexedDbStore().open();
    const transaction = database.transaction(['releases'], 'readwrite');
    for (const [url, version] of entries) transaction.objectStore('releases').put(version, url);
    await new Promise((resolve, reject) => {
      transaction.oncomplete = resolve;
      transaction.onerror = () => reject(transaction.error);
    });
    database.close();
  },

  /** The release history as stored: [bake URL, version] pairs in key order. */
  async releaseHistory() {
    const database = await settled(indexedDB.open(DATABASE_NAME));
    const releases = database.transaction(['releases'], 'readonly').objectStore('releases');
    const [urls, versions] = await Promise.all([settled(releases.getAllKeys()), settled(releases.getAll())]);
    database.close();
    return urls.map((url, index) => [url, versions[index]]);
  },

  /** The version of the library's database and the names of its object stores. */
  async databaseLayout() {
    const database = await settled(indexedDB.open(DATABASE_NAME));
    const layout = { version: database.version, stores: [...database.objectStoreNames].sort() };
    database.close();
    return layout;
  },

  /**
   * The message of the error a signed bake's `operation` rejects with ('open', 'list' of
   * `namespace`, or 'bootPack'), or null; no store, so no history.
   */
  async signedErrorOf(base, publicKey, operation, namespace) {
    try {
      const bake = await openBake(base, { publicKey, cache: false });
      if (operation === 'list') await bake.list(namespace);
      if (operation === 'bootPack') await bake.bootPack();
      return null;
    } catch (error) {
      return describeError(error);
    }
  },
});
Object.assign(window.harness, {
  /**
   * Opens a bake with `open` and keeps it open under `name` for readHeld, as a page that has
   * started a game keeps its bake: the version of the release it accepted.
   */
  async hold(name, base, open) {
    const bake = await openBake(base, open);
    (this.held ??= {})[name] = bake;
    return bake.release?.version;
  },

  /** Every resource read through the bake held under `name`: its release and their SHA-256. */
  async readHeld(name) {
    return readEverything(this.held[name]);
  },

  /** A bake opened now with `open`, every resource read through it: its release and their SHA-256. */
  async readWhole(base, open) {
    try {
      return await readEverything(await openBake(base, open));
    } catch (error) {
      return { error: describeError(error) };
    }
  },
});
window.harnessReady = true;
Object.assign(window.harness, {
  /**
   * Opens a bake and times getMany over `items` alone (the catalogs are loaded first): the
   * milliseconds to its end (the store written) and to its last result, failures, requests made,
   * bytes asked for and pack faults. With `indexFirst`, the pack index is loaded before too (on
   * the page's thread: a worker loads its own).
   */
  async timeLoad(base, items, { open = {}, concurrency, worker, indexFirst = false } = {}) {
    const bake = await openBake(base, open);
    await Promise.all([...new Set(items.map((item) => item.namespace))].map((namespace) => bake.catalog(namespace)));
    if (indexFirst) await bake.readPackIndex({ worker });
    const started = performance.now();
    const results = bake.getMany(items, { concurrency, worker });
    let failed = 0;
    let lastResultMs = 0;
    for await (const result of results) {
      if (result.error) failed++;
      lastResultMs = performance.now() - started;
    }
    const ms = performance.now() - started;
    await bake.flush();
    const { requests, bytesTotal } = results.progress;
    return { ms, lastResultMs, failed, requests, bytesTotal, packFaults: bake.packFaults };
  },

  /**
   * The cost of Range requests into the file at `url`: `count` ranges of `small` bytes, then
   * `count / 8` ranges of `large` bytes, `width` in flight, the HTTP cache bypassed. Milliseconds
   * of each run.
   */
  async rangeCosts(url, { count, small, large, width }) {
    const timed = async (n, length) => {
      const starts = Array.from({ length: n }, (_, i) => i * length);
      const started = performance.now();
      await pool(starts, width, async (start) => {
        const response = await fetch(url, { cache: 'no-store', headers: { Range: `bytes=${start}-${start + length - 1}` } });
        if (response.status !== 206) throw new Error(`GET ${url}: ${response.status}`);
        await crypto.subtle.digest('SHA-256', await response.arrayBuffer());
      });
      return performance.now() - started;
    };
    return { smallMs: await timed(count, small), largeMs: await timed(count / 8, large) };
  },
});
Object.assign(window.harness, {
  /**
   * loadArea of the area around `landblock`, through a bake opened at `base` with `open`, or the
   * one held under `held` (see hold). Returns the keys of the Map in its order, the SHA-256 of
   * each resource by shard key, the last progress, and the directory and pack faults; or the error
   * it rejected with (`error`, and `url` for a DirectoryError). With `abortAfter`, aborts once that
   * many resources are done.
   */
  async loadArea(base, landblock, { open = {}, held, worker, concurrency, abortAfter } = {}) {
    const bake = held ? this.held[held] : await openBake(base, open);
    const controller = new AbortController();
    let progress;
    const onProgress = (snapshot) => {
      progress = snapshot;
      if (snapshot.done === abortAfter) controller.abort();
    };
    const faults = () => ({ directoryFaults: bake.directoryFaults, packFaults: bake.packFaults });
    try {
      const area = await bake.loadArea(landblock, { worker, concurrency, signal: controller.signal, onProgress });
      const digests = {};
      for (const [key, bytes] of area) digests[key] = await sha256(bytes);
      await bake.flush();
      return { keys: [...area.keys()], digests, progress, ...faults() };
    } catch (error) {
      await bake.flush();
      return { error: describeError(error), url: error.url, progress, ...faults() };
    }
  },

  /**
   * `get` of each item in turn (or one getMany of them all, with `many`) through a bake opened at
   * `base` with `open`: the SHA-256 of each by shard key and the directory faults, or the first
   * error (`error`, and `url` for a DirectoryError).
   */
  async readItems(base, items, { open = {}, many = false } = {}) {
    const bake = await openBake(base, open);
    const digests = {};
    try {
      if (many) {
        for await (const { namespace, id, bytes, error } of bake.getMany(items)) {
          if (error) throw error;
          digests[keyOf(namespace, id)] = await sha256(bytes);
        }
      } else {
        for (const { namespace, id } of items) digests[keyOf(namespace, id)] = await sha256(await bake.get(namespace, id));
      }
      await bake.flush();
      return { digests, directoryFaults: bake.directoryFaults };
    } catch (error) {
      return { error: describeError(error), url: error.url, directoryFaults: bake.directoryFaults };
    }
  },
});
Object.assign(window.harness, {
  /**
   * A cold read as a player's client makes it, timed from openBake to its last resource, on the
   * page's thread: `area`, loadArea of `landblock` through the directory; `packed`, today's path
   * to the same `items` (the catalogs of their namespaces and the pack index, then getMany);
   * `get`, one `get` of `items[0]`. Milliseconds, resources read, and failures.
   */
  /** Reads the boot pack, which keeps its resources in the store, as a player at spawn does. */
  async readBootPack(base) {
    const bake = await openBake(base, { worker: false });
    return (await bake.bootPack()).size;
  },

  async timeColdRead(base, how, { landblock, items = [] } = {}) {
    const started = performance.now();
    const bake = await openBake(base, { worker: false });
    let count = 0;
    let failed = 0;
    if (how === 'area') {
      count = (await bake.loadArea(landblock, { worker: false })).size;
    } else if (how === 'get') {
      await bake.get(items[0].namespace, items[0].id);
      count = 1;
    } else {
      const namespaces = [...new Set(items.map((item) => item.namespace))];
      await Promise.all([...namespaces.map((namespace) => bake.catalog(namespace)), bake.readPackIndex({ worker: false })]);
      for await (const result of bake.getMany(items, { worker: false })) {
        if (result.error) failed++;
        else count++;
      }
    }
    const ms = performance.now() - started;
    await bake.flush();
    return { ms, count, failed };
  },
});
