// The browser's store backend: one IndexedDB database per origin, shared by every page, worker and
// release of the origin. Interface in store.js.
//
// Object stores:
//   shards    key -> the shard's bytes (Uint8Array)
//   recency   { key, used, size }, indexed by `used`: eviction walks it oldest first
//   usage     "total" -> { count, bytes } of the shards held, updated in the same transactions
//   releases  bake URL -> the highest release version accepted for it (version 2 of the database;
//             clearing the shards leaves it, so that emptying a cache cannot reopen a rollback)
//
// Every call is one transaction, whatever the number of keys: reading a batch of shards costs
// about what reading one does, which is what makes the store faster than the network.

export const DATABASE_NAME = 'wendlecrow-bake-reader';
const DATABASE_VERSION = 2;
const SHARDS = 'shards';
const RECENCY = 'recency';
const USAGE = 'usage';
const RELEASES = 'releases';
const TOTAL = 'total';
// Writes of a cache need not survive a power cut: relaxed durability skips a flush per commit.
const WRITE_OPTIONS = { durability: 'relaxed' };

function settled(request) {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

function completed(transaction) {
  return new Promise((resolve, reject) => {
    transaction.oncomplete = () => resolve();
    transaction.onerror = () => reject(transaction.error);
    transaction.onabort = () => reject(transaction.error ?? new Error('IndexedDB transaction aborted'));
  });
}

function openDatabase(factory, name, onClose) {
  return new Promise((resolve, reject) => {
    const request = factory.open(name, DATABASE_VERSION);
    request.onupgradeneeded = (event) => {
      const database = request.result;
      if (event.oldVersion < 1) {
        database.createObjectStore(SHARDS);
        database.createObjectStore(RECENCY, { keyPath: 'key' }).createIndex('used', 'used');
        database.createObjectStore(USAGE);
      }
      if (event.oldVersion < 2) database.createObjectStore(RELEASES);
    };
    request.onsuccess = () => {
      const database = request.result;
      // Another page upgrading or deleting the database: let it; a later call opens it again.
      database.onversionchange = () => {
        database.close();
        onClose();
      };
      database.onclose = onClose;
      resolve(database);
    };
    request.onerror = () => reject(request.error);
    request.onblocked = () => reject(new Error(`IndexedDB database ${name} is held open by another page`));
  });
}

export class IndexedDbStore {
  /**
   * @param {{ name?: string, factory?: IDBFactory }} [options]
   */
  constructor({ name = DATABASE_NAME, factory = globalThis.indexedDB } = {}) {
    this.name = name;
    this.factory = factory;
    this.database = undefined;
  }

  open() {
    if (!this.factory) return Promise.reject(new Error('IndexedDB is not available'));
    if (this.database) return this.database;
    const opening = openDatabase(this.factory, this.name, () => {
      if (this.database === opening) this.database = undefined;
    });
    this.database = opening;
    // A failed open is tried again by a later call.
    opening.catch(() => {
      if (this.database === opening) this.database = undefined;
    });
    return opening;
  }

  // Writes are relaxed unless `durable`: the release history must survive what the cache need not.
  async transaction(stores, mode, durable = false) {
    const database = await this.open();
    return mode === 'readonly' || durable ? database.transaction(stores, mode) : database.transaction(stores, mode, WRITE_OPTIONS);
  }

  async read(keys) {
    const shards = (await this.transaction([SHARDS], 'readonly')).objectStore(SHARDS);
    return Promise.all(keys.map((key) => settled(shards.get(key))));
  }

  async write(records, maxBytes) {
    const transaction = await this.transaction([SHARDS, RECENCY, USAGE], 'readwrite');
    const done = completed(transaction);
    const [shards, recency, usage] = [SHARDS, RECENCY, USAGE].map((name) => transaction.objectStore(name));
    const total = (await settled(usage.get(TOTAL))) ?? { count: 0, bytes: 0 };
    // Two requests per shard: its recency record is added unless one exists (written by another
    // page meanwhile), and only then its bytes.
    const added = await Promise.all(records.map(({ key, used, bytes }) => addIfAbsent(recency, { key, used, size: bytes.length })));
    records.forEach(({ key, bytes }, index) => {
      if (!added[index]) return;
      shards.put(bytes, key);
      total.count += 1;
      total.bytes += bytes.length;
    });
    if (total.bytes > maxBytes) await evict(recency.index('used'), shards, total, maxBytes);
    usage.put(total, TOTAL);
    await done;
  }

  async touch(uses) {
    const transaction = await this.transaction([RECENCY], 'readwrite');
    const done = completed(transaction);
    const recency = transaction.objectStore(RECENCY);
    const entries = await Promise.all(uses.map(({ key }) => settled(recency.get(key))));
    entries.forEach((entry, index) => {
      if (entry) recency.put({ ...entry, used: uses[index].used });
    });
    await done;
  }

  async remove(keys) {
    const transaction = await this.transaction([SHARDS, RECENCY, USAGE], 'readwrite');
    const done = completed(transaction);
    const [shards, recency, usage] = [SHARDS, RECENCY, USAGE].map((name) => transaction.objectStore(name));
    const total = (await settled(usage.get(TOTAL))) ?? { count: 0, bytes: 0 };
    const entries = await Promise.all(keys.map((key) => settled(recency.get(key))));
    for (const entry of entries) {
      if (!entry) continue;
      shards.delete(entry.key);
      recency.delete(entry.key);
      total.count -= 1;
      total.bytes -= entry.size;
    }
    usage.put(total, TOTAL);
    await done;
  }

  async clear() {
    const transaction = await this.transaction([SHARDS, RECENCY, USAGE], 'readwrite');
    const done = completed(transaction);
    for (const name of [SHARDS, RECENCY, USAGE]) transaction.objectStore(name).clear();
    await done;
  }

  async readRelease(bakeUrl) {
    const releases = (await this.transaction([RELEASES], 'readonly')).objectStore(RELEASES);
    return settled(releases.get(bakeUrl));
  }

  // Read and written in one transaction, so that two pages accepting releases at once keep the
  // higher version.
  async writeRelease(bakeUrl, version) {
    const transaction = await this.transaction([RELEASES], 'readwrite', true);
    const done = completed(transaction);
    const releases = transaction.objectStore(RELEASES);
    const accepted = await settled(releases.get(bakeUrl));
    if (accepted === undefined || accepted < version) releases.put(version, bakeUrl);
    await done;
  }

  async usage() {
    const usage = (await this.transaction([USAGE], 'readonly')).objectStore(USAGE);
    return (await settled(usage.get(TOTAL))) ?? { count: 0, bytes: 0 };
  }
}

// Adds `record` to `store`: true, or false (and the transaction goes on) when its key is there.
function addIfAbsent(store, record) {
  return new Promise((resolve, reject) => {
    const request = store.add(record);
    request.onsuccess = () => resolve(true);
    request.onerror = (event) => {
      if (request.error?.name !== 'ConstraintError') return reject(request.error);
      event.preventDefault();
      event.stopPropagation();
      resolve(false);
    };
  });
}

// Deletes entries oldest first until `total` is at most `maxBytes`.
function evict(byUse, shards, total, maxBytes) {
  return new Promise((resolve, reject) => {
    const request = byUse.openCursor();
    request.onerror = () => reject(request.error);
    request.onsuccess = () => {
      const cursor = request.result;
      if (!cursor || total.bytes <= maxBytes) return resolve();
      shards.delete(cursor.primaryKey);
      cursor.delete();
      total.count -= 1;
      total.bytes -= cursor.value.size;
      cursor.continue();
    };
  });
}
