// The content-addressed store: shards kept between page loads under their digest, so that a shard
// checked once is never downloaded again, whichever release or resource names it.
//
// This module holds the policy; the bytes live in a backend (IndexedDB in a browser, or the
// in-memory store) with this interface, every method asynchronous:
//
//   read(keys)                      the bytes stored under each key, or undefined
//   write(records, now, maxBytes)   adds the records ({ key, bytes }) not yet stored, used at `now`,
//                                   then removes least recently used entries until the stored
//                                   bytes are at most `maxBytes`
//   touch(keys, now)                marks stored keys as used at `now`
//   remove(keys)                    removes these keys
//   clear()                         removes everything
//   usage()                         { count, bytes } stored
//
// The policy: every entry read is checked against the size and digest asked for, and one that no
// longer matches is removed and reported missing; writes and recency updates are gathered into
// batches (one backend transaction each); a failing backend is a miss, never an error.

import { sha256Hex } from './digest.js';
import { IndexedDbStore } from './indexeddb_store.js';

const MiB = 1024 * 1024;
export const DEFAULT_CACHE_MAX_BYTES = 1024 * MiB;
/** Gathered writes go to the backend at this count, or this long after the first. */
const WRITE_BATCH = 256;
const WRITE_DELAY_MS = 50;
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
    this.pending = new Map();   // key -> bytes gathered for the next batch
    this.inWrite = new Map();   // key -> bytes of the batches handed to the backend
    this.touches = new Set();   // keys read from the store, waiting to be marked as used
    this.touched = new Map();   // key -> when this store last marked it as used
    this.timer = undefined;
    this.writing = Promise.resolve();
    /** The last error of the backend, kept for diagnosis; the store goes on without it. */
    this.lastError = undefined;
  }

  /**
   * Looks shards up. For each `{ digest, size }` resolves to its stored bytes, checked, or
   * undefined when not stored, stored with other bytes (then removed), or the backend failed.
   * @returns {Promise<(Uint8Array|undefined)[]>}
   */
  async lookupMany(shards) {
    const keys = shards.map((shard) => storeKey(shard.digest));
    let found;
    try {
      found = await this.backend.read(keys);
    } catch (error) {
      this.lastError = error;
      return shards.map(() => undefined);
    }
    return Promise.all(shards.map((shard, index) => this.checked(shard, keys[index], found[index])));
  }

  // The bytes of `key` (from the backend, or kept and not written yet) if they still match the
  // shard; an entry that does not is removed.
  async checked(shard, key, stored) {
    const bytes = stored ?? (this.pending.get(key) ?? this.inWrite.get(key))?.slice();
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
    if (stored) await this.backend.remove([key]).catch((error) => { this.lastError = error; });
    return undefined;
  }

  noteUse(key) {
    const last = this.touched.get(key);
    if (last !== undefined && this.now() - last < TOUCH_INTERVAL_MS) return;
    this.touches.add(key);
    this.schedule();
  }

  /** Keeps the checked bytes of a shard; they are written with the next batch. */
  keep(shard, bytes) {
    const key = storeKey(shard.digest);
    if (bytes.length > this.maxBytes || this.pending.has(key) || this.inWrite.has(key)) return;
    // A view into a larger buffer would store that whole buffer.
    this.pending.set(key, bytes.byteLength === bytes.buffer.byteLength ? bytes : bytes.slice());
    if (this.pending.size >= WRITE_BATCH) this.writeBatch();
    else this.schedule();
  }

  schedule() {
    this.timer ??= setTimeout(() => this.writeBatch(), WRITE_DELAY_MS);
  }

  // Hands what has gathered to the backend, one batch after the other.
  writeBatch() {
    clearTimeout(this.timer);
    this.timer = undefined;
    const records = [...this.pending].map(([key, bytes]) => ({ key, bytes }));
    for (const { key, bytes } of records) this.inWrite.set(key, bytes);
    this.pending.clear();
    const touches = [...this.touches];
    this.touches.clear();
    this.writing = this.writing.then(() => this.store(records, touches));
    return this.writing;
  }

  async store(records, touches) {
    const now = this.now();
    try {
      if (touches.length > 0) await this.backend.touch(touches, now);
      if (records.length > 0) await this.backend.write(records, now, this.maxBytes);
      for (const key of [...touches, ...records.map((record) => record.key)]) this.touched.set(key, now);
    } catch (error) {
      this.lastError = error;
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
