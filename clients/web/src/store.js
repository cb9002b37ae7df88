// The content-addressed store: shards kept between page loads under their digest, so that a shard
// checked once is never downloaded again, whichever release or resource names it.
//
// This module holds the policy; the bytes live in a backend (IndexedDB in a browser, or the
// in-memory store) with this interface, every method asynchronous:
//
//   read(keys)                  the bytes stored under each key, or undefined
//   write(records, maxBytes)    adds the records ({ key, bytes, used }) not yet stored, then
//                               removes the entries of least `used` until the stored bytes are at
//                               most `maxBytes` (a backend may keep, use and remove the records of
//                               one write together, as IndexedDB does)
//   touch(uses)                 sets `used` of the stored keys among `uses` ({ key, used })
//   remove(keys)                removes these keys
//   clear()                     removes everything
//   usage()                     { count, bytes } stored
//   readRelease(bakeUrl)        the highest release version accepted for the bake at that URL,
//                               or undefined
//   writeRelease(bakeUrl, v)    records that version v was accepted, unless a higher one is
//                               recorded already (another page may have accepted it meanwhile)
//
// The two release methods are optional: a backend without them keeps no release history. The
// store asks them under the bake's history key (bake_url.js), the same for every spelling of the
// bake's URL.
// `used` is a time in milliseconds, strictly increasing from one use to the next within a store,
// so that eviction follows the order of use even within one batch.
//
// The policy: every entry read is checked against the size and digest asked for, and one that no
// longer matches is removed and reported missing; writes and recency updates are gathered into
// batches (one backend transaction each); a failing backend is a miss, never an error.

import { historyKey } from './bake_url.js';
import { sha256Hex } from './digest.js';
import { IndexedDbStore } from './indexeddb_store.js';

const MiB = 1024 * 1024;
export const DEFAULT_CACHE_MAX_BYTES = 1024 * MiB;
/**
 * Gathered writes go to the backend at this count, or this long after the first: each transaction
 * costs the browser about what tens of shards do.
 */
const WRITE_BATCH = 256;
const WRITE_DELAY_MS = 250;
/**
 * Recency updates alone wait for a pause in the reads (they would slow them down several times),
 * unless this many have gathered; they are written this many per transaction, so that reads that
 * start meanwhile wait little.
 */
const TOUCH_BATCH = 65_536;
const TOUCH_CHUNK = 512;
/** A key read again this long after its last recorded use is marked as used again. */
const TOUCH_INTERVAL_MS = 60_000;

/** The key of a shard in the store: its short digest (the first 32 characters of the digest). */
export function storeKey(digest) {
  return digest.slice(0, 32);
}

function isQuotaError(error) {
  return error?.name === 'QuotaExceededError';
}

export class ContentStore {
  /**
   * @param {object} backend see the module comment
   * @param {{ maxBytes?: number, subtle: SubtleCrypto, now?: () => number }} options
   */
  constructor(backend, { maxBytes = DEFAULT_CACHE_MAX_BYTES, subtle, now = Date.now }) {
    this.backend = backend;
    this.maxBytes = maxBytes;
    this.subtle = subtle;
    this.now = now;
    this.pending = new Map();   // key -> { key, bytes, used } gathered for the next batch
    this.inWrite = new Map();   // key -> the same, for the batches handed to the backend
    this.touches = new Map();   // key -> { key, used } of reads, waiting to be recorded
    this.touched = new Map();   // key -> when this store last marked it as used
    this.lastUse = 0;
    this.timer = undefined;
    this.writing = Promise.resolve();
    this.lookups = [];          // single lookups gathered into one backend read
    this.lastRead = 0;          // this.now() at the last backend read
    /** The last error of the backend, kept for diagnosis; the store goes on without it. */
    this.lastError = undefined;
    /** False since the backend last failed, until it next succeeds. */
    this.working = true;
  }

  failed(error) {
    this.lastError = error;
    this.working = false;
  }

  /**
   * Looks shards up. For each `{ digest, size }` resolves to its stored bytes, checked, or
   * undefined when not stored, stored with other bytes (then removed), or the backend failed.
   * @returns {Promise<(Uint8Array|undefined)[]>}
   */
  async lookupMany(shards) {
    const keys = shards.map((shard) => storeKey(shard.digest));
    let found;
    this.lastRead = this.now();
    try {
      found = await this.backend.read(keys);
      this.working = true;
    } catch (error) {
      this.failed(error);
      return shards.map(() => undefined);
    }
    return Promise.all(shards.map((shard, index) => this.checked(shard, keys[index], found[index])));
  }

  /**
   * Looks one shard up like lookupMany. Lookups made in the same turn of the event loop share one
   * backend read.
   * @returns {Promise<Uint8Array|undefined>}
   */
  lookup(shard) {
    return new Promise((resolve) => {
      if (this.lookups.push({ shard, resolve }) === 1) queueMicrotask(() => this.lookUpGathered());
    });
  }

  async lookUpGathered() {
    const lookups = this.lookups;
    this.lookups = [];
    const found = await this.lookupMany(lookups.map((lookup) => lookup.shard));
    lookups.forEach((lookup, index) => lookup.resolve(found[index]));
  }

  // The bytes of `key` (from the backend, or kept and not written yet) if they still match the
  // shard; an entry that does not is removed.
  async checked(shard, key, stored) {
    const bytes = stored ?? (this.pending.get(key) ?? this.inWrite.get(key))?.bytes.slice();
    if (bytes === undefined) {
      this.touched.delete(key);
      return undefined;
    }
    if (bytes.length === shard.size && (await sha256Hex(this.subtle, bytes)).startsWith(shard.digest)) {
      if (stored) this.noteUse(key);
      return bytes;
    }
    this.touched.delete(key);
    this.pending.delete(key);
    if (stored) await this.backend.remove([key]).catch((error) => this.failed(error));
    return undefined;
  }

  // A time after every one this store has given out.
  nextUse() {
    this.lastUse = Math.max(this.now(), this.lastUse + 0.001);
    return this.lastUse;
  }

  noteUse(key) {
    const last = this.touched.get(key);
    if (last !== undefined && this.now() - last < TOUCH_INTERVAL_MS) return;
    this.touches.delete(key);
    this.touches.set(key, { key, used: this.nextUse() });
    if (this.touches.size >= TOUCH_BATCH) this.writeBatch();
    else this.arm();
  }

  /** Keeps the checked bytes of a shard; they are written with the next batch. */
  keep(shard, bytes) {
    const key = storeKey(shard.digest);
    if (bytes.length > this.maxBytes || this.pending.has(key) || this.inWrite.has(key)) return;
    // A view into a larger buffer would store that whole buffer.
    const whole = bytes.byteLength === bytes.buffer.byteLength ? bytes : bytes.slice();
    this.pending.set(key, { key, bytes: whole, used: this.nextUse() });
    if (this.pending.size >= WRITE_BATCH) this.writeBatch();
    else this.arm();
  }

  arm() {
    this.timer ??= setTimeout(() => this.whenDue(), WRITE_DELAY_MS);
  }

  whenDue() {
    this.timer = undefined;
    if (this.pending.size === 0 && this.now() - this.lastRead < WRITE_DELAY_MS) this.arm();
    else this.writeBatch();
  }

  // Hands what has gathered to the backend, one batch after the other; recency updates too unless
  // `touches` is false.
  writeBatch(touches = true) {
    clearTimeout(this.timer);
    this.timer = undefined;
    const records = [...this.pending.values()];
    for (const record of records) this.inWrite.set(record.key, record);
    this.pending.clear();
    const uses = touches ? [...this.touches.values()] : [];
    if (touches) this.touches.clear();
    else if (this.touches.size > 0) this.arm();
    this.writing = this.writing.then(() => this.store(records, uses));
    return this.writing;
  }

  async store(records, touches) {
    for (let start = 0; start < touches.length; start += TOUCH_CHUNK) {
      const chunk = touches.slice(start, start + TOUCH_CHUNK);
      await this.backend.touch(chunk).then(
        () => chunk.forEach(({ key, used }) => this.touched.set(key, used)),
        (error) => this.failed(error));
    }
    if (records.length === 0) return;
    try {
      await this.backend.write(records, this.maxBytes);
      for (const { key, used } of records) this.touched.set(key, used);
    } catch (error) {
      this.failed(error);
      // Over the quota the browser gives this origin: what is stored now becomes this page's cap,
      // so that later writes replace old entries instead of failing too.
      if (isQuotaError(error)) this.maxBytes = await this.backend.usage().then((usage) => usage.bytes, () => 0);
    } finally {
      for (const { key } of records) this.inWrite.delete(key);
    }
  }

  /** Resolves once everything kept or read so far has reached the backend (or failed to). */
  async flush() {
    while (this.pending.size > 0 || this.touches.size > 0) await this.writeBatch();
    await this.writing;
  }

  /**
   * Resolves once the shards kept so far are written (or failed to be); recency updates of reads
   * may still wait for a pause.
   */
  async flushKept() {
    while (this.pending.size > 0) await this.writeBatch(false);
    await this.writing;
  }

  /**
   * The highest release version accepted before for the bake at `bakeUrl`, by any spelling of its
   * URL (see historyKey), or undefined when the backend has none (or fails: like a fresh profile,
   * only a shipped minimum version then holds).
   */
  async acceptedVersion(bakeUrl) {
    if (typeof this.backend.readRelease !== 'function') return undefined;
    try {
      return await this.backend.readRelease(historyKey(bakeUrl));
    } catch (error) {
      this.failed(error);
      return undefined;
    }
  }

  /** Remembers that release `version` of the bake at `bakeUrl` was accepted. */
  async acceptVersion(bakeUrl, version) {
    if (typeof this.backend.writeRelease !== 'function') return;
    await this.backend.writeRelease(historyKey(bakeUrl), version).catch((error) => this.failed(error));
  }

  /** Removes every stored shard. */
  async clear() {
    await this.flush();
    this.touched.clear();
    await this.backend.clear();
  }
}

let browserBackend;

/** The backend of the default store: IndexedDB where it exists (browsers), else none. */
export function defaultBackend() {
  if (!globalThis.indexedDB) return undefined;
  browserBackend ??= new IndexedDbStore();
  return browserBackend;
}

/**
 * The store of a bake: none for `cache` false, the default store for undefined or true, or a
 * store over the backend given.
 *
 * @param {boolean|object|undefined} cache
 * @param {{ maxBytes?: number, subtle: SubtleCrypto }} options
 */
export function createStore(cache, options) {
  if (cache === false) return undefined;
  const backend = cache === undefined || cache === true ? defaultBackend() : cache;
  return backend ? new ContentStore(backend, options) : undefined;
}

/** Removes every shard of the default store (the origin's IndexedDB store in a browser). */
export async function clearCache() {
  await defaultBackend()?.clear();
}
