// The browser's store backend: one IndexedDB database per origin, shared by every page, worker and
// release of the origin. Interface in store.js.
//
// Object stores:
//   entries   { key, used, size, bytes } of every shard held, indexed by `used`: eviction walks it
//             oldest first (version 3 of the database; versions 1 and 2 kept the bytes and the
//             recency records in two stores, `shards` and `recency`, which the upgrade merges)
//   usage     "total" -> { count, bytes } of the shards held, updated in the same transactions
//   releases  bake URL -> the highest release version accepted for it (version 2 of the database;
//             clearing the shards leaves it, so that emptying a cache cannot reopen a rollback)
//
// Every call is one transaction, whatever the number of keys: reading a batch of shards costs
// about what reading one does, which is what makes the store faster than the network. A shard is
// one request of its transaction: each request costs the browser about as much as the bytes of a
// small shard, and with the bytes and the recency record apart, writes took twice as long.

export const DATABASE_NAME = 'wendlecrow-bake-reader';
const DATABASE_VERSION = 3;
const ENTRIES = 'entries';
const USAGE = 'usage';
const RELEASES = 'releases';
const TOTAL = 'total';
// The stores of versions 1 and 2, merged into ENTRIES by the upgrade to version 3.
const OLD_SHARDS = 'shards';
const OLD_RECENCY = 'recency';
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

// Moves the shards of a version 1 or 2 database into ENTRIES, each with its recency, within the
// upgrade's transaction, then drops the old stores. A shard without a recency record (never
// written so, but cheap to keep) is taken as used longest ago and added to the usage total.
function mergeOldStores(transaction, entries) {
  const database = transaction.db;
  const recency = transaction.objectStore(OLD_RECENCY);
  const usage = transaction.objectStore(USAGE);
  const orphans = { count: 0, bytes: 0 };
  const request = transaction.objectStore(OLD_SHARDS).openCursor();
  request.onsuccess = () => {
    const cursor = request.result;
    if (cursor) {
      const [key, bytes] = [cursor.primaryKey, cursor.value];
      recency.get(key).onsuccess = (event) => {
        const record = event.target.result;
        if (!record) {
          orphans.count += 1;
          orphans.bytes += bytes.length;
        }
        entries.put({ key, used: record?.used ?? 0, size: bytes.length, bytes });
        cursor.continue();
      };
      return;
    }
    database.deleteObjectStore(OLD_SHARDS);
    database.deleteObjectStore(OLD_RECENCY);
    if (orphans.count === 0) return;
    usage.get(TOTAL).onsuccess = (event) => {
      const total = event.target.result ?? { count: 0, bytes: 0 };
      usage.put({ count: total.count + orphans.count, bytes: total.bytes + orphans.bytes }, TOTAL);
    };
  };
}

function upgrade(database, transaction, oldVersion) {
  const entries = database.createObjectStore(ENTRIES, { keyPath: 'key' });
  entries.createIndex('used', 'used');
  if (oldVersion < 1) database.createObjectStore(USAGE);
  if (oldVersion < 2) database.createObjectStore(RELEASES);
  if (oldVersion >= 1) mergeOldStores(transaction, entries);
}

function openDatabase(factory, name, onClose) {
  return new Promise((resolve, reject) => {
    const request = factory.open(name, DATABASE_VERSION);
    request.onupgradeneeded = (event) => upgrade(request.result, request.transaction, event.oldVersion);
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
    const entries = (await this.transaction([ENTRIES], 'readonly')).objectStore(ENTRIES);
    return Promise.all(keys.map(async (key) => (await settled(entries.get(key)))?.bytes));
  }

  async write(records, maxBytes) {
    const transaction = await this.transaction([ENTRIES, USAGE], 'readwrite');
    const done = completed(transaction);
    const [entries, usage] = [ENTRIES, USAGE].map((name) => transaction.objectStore(name));
    const total = (await settled(usage.get(TOTAL))) ?? { count: 0, bytes: 0 };
    // One request per shard: added unless its key is there (written by another page meanwhile).
    const added = await Promise.all(records.map(({ key, used, bytes }) => addIfAbsent(entries, { key, used, size: bytes.length, bytes })));
    records.forEach(({ bytes }, index) => {
      if (!added[index]) return;
      total.count += 1;
      total.bytes += bytes.length;
    });
    if (total.bytes > maxBytes) await evict(entries.index('used'), total, maxBytes);
    usage.put(total, TOTAL);
    await done;
  }

  async touch(uses) {
    const transaction = await this.transaction([ENTRIES], 'readwrite');
    const done = completed(transaction);
    const entries = transaction.objectStore(ENTRIES);
    const found = await Promise.all(uses.map(({ key }) => settled(entries.get(key))));
    found.forEach((entry, index) => {
      if (entry) entries.put({ ...entry, used: uses[index].used });
    });
    await done;
  }

  async remove(keys) {
    const transaction = await this.transaction([ENTRIES, USAGE], 'readwrite');
    const done = completed(transaction);
    const [entries, usage] = [ENTRIES, USAGE].map((name) => transaction.objectStore(name));
    const total = (await settled(usage.get(TOTAL))) ?? { count: 0, bytes: 0 };
    const found = await Promise.all(keys.map((key) => settled(entries.get(key))));
    for (const entry of found) {
      if (!entry) continue;
      entries.delete(entry.key);
      total.count -= 1;
      total.bytes -= entry.size;
    }
    usage.put(total, TOTAL);
    await done;
  }

  async clear() {
    const transaction = await this.transaction([ENTRIES, USAGE], 'readwrite');
    const done = completed(transaction);
    for (const name of [ENTRIES, USAGE]) transaction.objectStore(name).clear();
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
function evict(byUse, total, maxBytes) {
  return new Promise((resolve, reject) => {
    const request = byUse.openCursor();
    request.onerror = () => reject(request.error);
    request.onsuccess = () => {
      const cursor = request.result;
      if (!cursor || total.bytes <= maxBytes) return resolve();
      cursor.delete();
      total.count -= 1;
      total.bytes -= cursor.value.size;
      cursor.continue();
    };
  });
}
