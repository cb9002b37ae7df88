// The browser's store backend: one IndexedDB database per origin, shared by every page, worker and
// release of the origin. Interface in store.js.
//
// Object stores (version 4 of the database):
//   groups    { id, keys, sizes, bytes }: the shards of one write, their bytes back to back in
//             `bytes` (at most GROUP_MAX_BYTES, unless one shard is longer), `id` given by the
//             store; indexed by `keys` (multi-entry), through which a shard is found
//   groupUse  { id, used, count, size } of every group: when it was last used, and the shards and
//             bytes it holds; indexed by `used`: eviction walks it oldest first
//   usage     "total" -> { count, bytes } of the shards held, updated in the same transactions
//   releases  bake URL -> the highest release version accepted for it (version 2 of the database;
//             clearing the shards leaves it, so that emptying a cache cannot reopen a rollback).
//             The URL is the bake's history key (bake_url.js); entries written before there was
//             one hold the URL as the page spelled it, and count for every spelling of it
//
// Every call is one transaction, whatever the number of keys: reading a batch of shards costs
// about what reading one does, which is what makes the store faster than the network. A write of
// many shards is a few records, not one per shard: each record costs the browser about as much as
// the bytes of a small shard, and a load of a few thousand shards through packs waited longer for
// one record per shard than for its downloads. The price is that a group is used, evicted and
// removed as a whole: the shards of a group were downloaded together, and are mostly used
// together. Versions 1 to 3 kept one record per shard; the upgrade makes each a group of one.

import { historyKey } from './bake_url.js';

export const DATABASE_NAME = 'wendlecrow-bake-reader';
const DATABASE_VERSION = 4;
const GROUPS = 'groups';
const GROUP_USE = 'groupUse';
const USAGE = 'usage';
const RELEASES = 'releases';
const TOTAL = 'total';
/** The most shard bytes one group holds, unless a single shard is longer. */
export const GROUP_MAX_BYTES = 1024 * 1024;
// The stores of versions 1 and 2 (`shards`: key -> bytes; `recency`: { key, used }) and of
// version 3 (`entries`: { key, used, size, bytes }), turned into groups by the upgrade.
const OLD_SHARDS = 'shards';
const OLD_RECENCY = 'recency';
const OLD_ENTRIES = 'entries';
// Writes of a cache need not survive a power cut: relaxed durability skips a flush per commit.
const WRITE_OPTIONS = { durability: 'relaxed' };

// The history key of a stored URL, or undefined for a key that is no URL (never written so).
function historyKeyOf(url) {
  try {
    return historyKey(url);
  } catch {
    return undefined;
  }
}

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

// The shards of `records` ({ key, used, bytes }, in order) cut into groups of at most
// GROUP_MAX_BYTES: { keys, sizes, bytes, used } with `used` the latest of its records.
function intoGroups(records) {
  const groups = [];
  let members = [];
  let size = 0;
  const close = () => {
    if (members.length > 0) groups.push(groupOf(members, size));
    members = [];
    size = 0;
  };
  for (const record of records) {
    if (size + record.bytes.length > GROUP_MAX_BYTES) close();
    members.push(record);
    size += record.bytes.length;
  }
  close();
  return groups;
}

function groupOf(members, size) {
  const bytes = new Uint8Array(size);
  let at = 0;
  for (const record of members) {
    bytes.set(record.bytes, at);
    at += record.bytes.length;
  }
  return {
    keys: members.map((record) => record.key),
    sizes: members.map((record) => record.bytes.length),
    bytes,
    used: Math.max(...members.map((record) => record.used)),
  };
}

// Adds a group and its use record; resolves to the use record once the group is in.
function addGroup(groups, groupUse, { keys, sizes, bytes, used }) {
  return new Promise((resolve, reject) => {
    const request = groups.add({ keys, sizes, bytes });
    request.onerror = () => reject(request.error);
    request.onsuccess = () => {
      const use = { id: request.result, used, count: keys.length, size: bytes.length };
      groupUse.add(use);
      resolve(use);
    };
  });
}

// The same within an upgrade, whose transaction reports what fails.
function addGroupOfOne(groups, groupUse, key, used, bytes) {
  addGroup(groups, groupUse, groupOf([{ key, used, bytes }], bytes.length)).catch(() => {});
}

/** Where the bytes of `key` lie in `group`: { start, end } (end excluded), or undefined. */
export function shardBounds(group, key) {
  const position = group.keys.indexOf(key);
  if (position < 0) return undefined;
  let start = 0;
  for (let k = 0; k < position; k++) start += group.sizes[k];
  return { start, end: start + group.sizes[position] };
}

// A copy of the bytes of `key` in `group`, or undefined when it holds no such key.
function shardIn(group, key) {
  const bounds = shardBounds(group, key);
  return bounds && group.bytes.slice(bounds.start, bounds.end);
}

// Walks `source` with a cursor, calling `each(cursor)` for every record (which must continue the
// cursor or not, as the walk goes on), then `done()`.
function walk(source, each, done) {
  const request = source.openCursor();
  request.onsuccess = () => {
    const cursor = request.result;
    if (cursor) each(cursor);
    else done();
  };
}

// Makes every shard of the version 3 store a group of one, within the upgrade's transaction, and
// drops the old store. Its shards are counted in the usage total already.
function groupVersion3Entries(transaction, groups, groupUse) {
  walk(transaction.objectStore(OLD_ENTRIES), (cursor) => {
    const { key, used, bytes } = cursor.value;
    addGroupOfOne(groups, groupUse, key, used, bytes);
    cursor.continue();
  }, () => transaction.db.deleteObjectStore(OLD_ENTRIES));
}

// The same for the two stores of versions 1 and 2. A shard without a recency record (never
// written so, but cheap to keep) is taken as used longest ago and added to the usage total.
function groupOldShards(transaction, groups, groupUse) {
  const recency = transaction.objectStore(OLD_RECENCY);
  const usage = transaction.objectStore(USAGE);
  const orphans = { count: 0, bytes: 0 };
  walk(transaction.objectStore(OLD_SHARDS), (cursor) => {
    const [key, bytes] = [cursor.primaryKey, cursor.value];
    recency.get(key).onsuccess = (event) => {
      const record = event.target.result;
      if (!record) {
        orphans.count += 1;
        orphans.bytes += bytes.length;
      }
      addGroupOfOne(groups, groupUse, key, record?.used ?? 0, bytes);
      cursor.continue();
    };
  }, () => {
    transaction.db.deleteObjectStore(OLD_SHARDS);
    transaction.db.deleteObjectStore(OLD_RECENCY);
    if (orphans.count === 0) return;
    usage.get(TOTAL).onsuccess = (event) => {
      const total = event.target.result ?? { count: 0, bytes: 0 };
      usage.put({ count: total.count + orphans.count, bytes: total.bytes + orphans.bytes }, TOTAL);
    };
  });
}

function createShardStores(database) {
  const groups = database.createObjectStore(GROUPS, { keyPath: 'id', autoIncrement: true });
  groups.createIndex('keys', 'keys', { multiEntry: true });
  const groupUse = database.createObjectStore(GROUP_USE, { keyPath: 'id' });
  groupUse.createIndex('used', 'used');
  return { groups, groupUse };
}

function upgrade(database, transaction, oldVersion) {
  if (oldVersion >= DATABASE_VERSION) return emptyShardStores(database, transaction);
  const { groups, groupUse } = createShardStores(database);
  if (oldVersion < 1) database.createObjectStore(USAGE);
  if (oldVersion < 2) database.createObjectStore(RELEASES);
  if (oldVersion >= 3) groupVersion3Entries(transaction, groups, groupUse);
  else if (oldVersion >= 1) groupOldShards(transaction, groups, groupUse);
}

// Emptying the store is an upgrade to the next version that replaces the shard stores with new
// ones. Deleting their records instead leaves Chromium's storage scanning past every deleted index
// entry on each lookup of a key not held: 400 lookups took a second after a clear, 30 ms before.
function emptyShardStores(database, transaction) {
  database.deleteObjectStore(GROUPS);
  database.deleteObjectStore(GROUP_USE);
  createShardStores(database);
  transaction.objectStore(USAGE).clear();
}

// Opens the database at `version` (upgrading it as needed), or at the version it has when that is
// higher (each emptying of the store raised it by one).
function openDatabase(factory, name, version, onClose) {
  return new Promise((resolve, reject) => {
    const request = factory.open(name, version);
    request.onupgradeneeded = (event) => upgrade(request.result, request.transaction, event.oldVersion);
    let refused = false;
    request.onsuccess = () => {
      const database = request.result;
      // Opened after all, once whatever blocked it closed: too late for the caller.
      if (refused) return database.close();
      // Another page upgrading, emptying or deleting the database: let it; a later call opens it
      // again.
      database.onversionchange = () => {
        database.close();
        onClose();
      };
      database.onclose = onClose;
      resolve(database);
    };
    request.onerror = (event) => {
      if (request.error?.name !== 'VersionError' || version === undefined) return reject(request.error);
      event.preventDefault();
      openDatabase(factory, name, undefined, onClose).then(resolve, reject);
    };
    request.onblocked = () => {
      refused = true;
      reject(new Error(`IndexedDB database ${name} is held open by another page`));
    };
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

  open(version = DATABASE_VERSION) {
    if (!this.factory) return Promise.reject(new Error('IndexedDB is not available'));
    if (this.database) return this.database;
    const opening = openDatabase(this.factory, this.name, version, () => {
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
    const groups = (await this.transaction([GROUPS], 'readonly')).objectStore(GROUPS);
    const byKey = groups.index('keys');
    const ids = await Promise.all(keys.map((key) => settled(byKey.getKey(key))));
    // Each group read once, however many of its shards are asked for.
    const found = new Map();
    await Promise.all([...new Set(ids)].filter((id) => id !== undefined).map(async (id) => found.set(id, await settled(groups.get(id)))));
    return keys.map((key, index) => {
      const group = found.get(ids[index]);
      return group && shardIn(group, key);
    });
  }

  // Shards already held (written by another page meanwhile) are written again: finding them
  // would cost a request per shard, what groups save; the copies are evicted like the rest.
  async write(records, maxBytes) {
    const transaction = await this.transaction([GROUPS, GROUP_USE, USAGE], 'readwrite');
    const done = completed(transaction);
    const [groups, groupUse, usage] = [GROUPS, GROUP_USE, USAGE].map((name) => transaction.objectStore(name));
    const total = (await settled(usage.get(TOTAL))) ?? { count: 0, bytes: 0 };
    const added = intoGroups(records).map((group) => addGroup(groups, groupUse, group));
    for (const { count, size } of await Promise.all(added)) {
      total.count += count;
      total.bytes += size;
    }
    if (total.bytes > maxBytes) await evict(groupUse.index('used'), groups, total, maxBytes);
    usage.put(total, TOTAL);
    await done;
  }

  // A group's use is the latest of its shards'.
  async touch(uses) {
    const transaction = await this.transaction([GROUPS, GROUP_USE], 'readwrite');
    const done = completed(transaction);
    const [byKey, groupUse] = [transaction.objectStore(GROUPS).index('keys'), transaction.objectStore(GROUP_USE)];
    const ids = await Promise.all(uses.map(({ key }) => settled(byKey.getKey(key))));
    const latest = new Map();
    ids.forEach((id, index) => {
      if (id !== undefined) latest.set(id, Math.max(latest.get(id) ?? 0, uses[index].used));
    });
    const records = await Promise.all([...latest.keys()].map((id) => settled(groupUse.get(id))));
    for (const record of records) {
      if (record && record.used < latest.get(record.id)) groupUse.put({ ...record, used: latest.get(record.id) });
    }
    await done;
  }

  // Removes the groups that hold these keys, with every shard in them.
  async remove(keys) {
    const transaction = await this.transaction([GROUPS, GROUP_USE, USAGE], 'readwrite');
    const done = completed(transaction);
    const [groups, groupUse, usage] = [GROUPS, GROUP_USE, USAGE].map((name) => transaction.objectStore(name));
    const total = (await settled(usage.get(TOTAL))) ?? { count: 0, bytes: 0 };
    const byKey = groups.index('keys');
    const ids = new Set((await Promise.all(keys.map((key) => settled(byKey.getAllKeys(key))))).flat());
    const records = await Promise.all([...ids].map((id) => settled(groupUse.get(id))));
    for (const record of records) {
      if (!record) continue;
      groups.delete(record.id);
      groupUse.delete(record.id);
      total.count -= record.count;
      total.bytes -= record.size;
    }
    usage.put(total, TOTAL);
    await done;
  }

  // Reopens the database one version up, which empties the shard stores (see emptyShardStores).
  // When another connection is slow to close (a transaction of another page still running), the
  // open is refused as blocked, yet the upgrade runs once that connection closes; the records are
  // then deleted as well, by a transaction that waits behind the upgrade.
  async clear() {
    const database = await this.open();
    database.close();
    // Any other connection of this store closes itself when the upgrade asks it to.
    this.database = undefined;
    try {
      await this.open(database.version + 1);
    } catch {
      await this.deleteShards();
    }
  }

  async deleteShards() {
    const transaction = await this.transaction([GROUPS, GROUP_USE, USAGE], 'readwrite');
    const done = completed(transaction);
    for (const name of [GROUPS, GROUP_USE, USAGE]) transaction.objectStore(name).clear();
    await done;
  }

  // Every entry whose URL is a spelling of `bakeUrl` counts, those of older versions of the library
  // too. The store holds one entry per bake URL the origin has opened signed: reading them all
  // costs about what reading one does.
  async readRelease(bakeUrl) {
    const releases = (await this.transaction([RELEASES], 'readonly')).objectStore(RELEASES);
    const [urls, versions] = await Promise.all([settled(releases.getAllKeys()), settled(releases.getAll())]);
    const key = historyKey(bakeUrl);
    let highest;
    urls.forEach((url, index) => {
      const version = versions[index];
      if (historyKeyOf(url) === key && (highest === undefined || version > highest)) highest = version;
    });
    return highest;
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

// Deletes groups, least recently used first, until `total` is at most `maxBytes`.
function evict(byUse, groups, total, maxBytes) {
  return new Promise((resolve, reject) => {
    const request = byUse.openCursor();
    request.onerror = () => reject(request.error);
    request.onsuccess = () => {
      const cursor = request.result;
      if (!cursor || total.bytes <= maxBytes) return resolve();
      const { id, count, size } = cursor.value;
      groups.delete(id);
      cursor.delete();
      total.count -= count;
      total.bytes -= size;
      cursor.continue();
    };
  });
}
