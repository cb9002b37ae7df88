// A baked output directory on a static host, read through fetch and Web Crypto.

import { directoryUrl } from './bake_url.js';
import { binarySearch, parseCatalog } from './catalog.js';
import { checkDigest } from './digest.js';
import { DirectoryReader } from './directory_reader.js';
import { fetchBytes } from './fetch.js';
import { getMany } from './get_many.js';
import { checkFileId, shardKey } from './hex.js';
import { loadArea } from './load_area.js';
import { locator } from './locate.js';
import { namespaceSlug, parseManifestText, readManifest } from './manifest.js';
import { PackReader, WHOLE_PACK_MAX_BYTES } from './pack_reader.js';
import { checkMinVersion, openRelease } from './release.js';
import { ShardLoader } from './shard_loader.js';
import { createStore, DEFAULT_CACHE_MAX_BYTES } from './store.js';
import { fillTemplate, isInsidePath, treeUrl } from './tree_path.js';
import { sharedWorker, WorkerUnavailableError } from './worker_client.js';
import { readArchiveIndex, WCA_FLAG_COMPRESSED, WCA_FLAG_EXCLUDED_FROM_LISTINGS } from './wca.js';
import { frameDecoder } from './zstd.js';

const MiB = 1024 * 1024;
const DEFAULT_MAX_INDEX_BYTES = 256 * MiB;
const DEFAULT_MAX_BOOT_BYTES = 1024 * MiB;
/** getMany runs in the loader worker where Workers exist; see the README for why. */
const DEFAULT_WORKER = true;
const utf8 = new TextDecoder('utf-8', { fatal: true });
// manifest.json and the catalogs keep their names from release to release: always revalidated,
// whatever caching headers the host sends, so that a page never reads an old release.
const INDEX_FETCH = { cache: 'no-cache' };
/** Faults kept in Bake.packFaults and Bake.directoryFaults; later ones still go to the callbacks. */
const KEPT_FAULTS = 100;

// The resources of one namespace of a version-1 manifest, with the interface of a Catalog.
class ManifestListing {
  constructor(list) {
    this.list = list;
    this.ids = Uint32Array.from(list, (entry) => entry.id);
  }

  get length() {
    return this.list.length;
  }

  indexOf(id) {
    return binarySearch(this.ids, id);
  }

  at(index) {
    const { id, size, digest } = this.list[index];
    return { id, size, digest };
  }

  find(id) {
    const index = this.indexOf(id);
    return index < 0 ? undefined : this.at(index);
  }

  entries() {
    return this.list.map((_, index) => this.at(index));
  }
}

export class Bake {
  /** @private use openBake */
  constructor(base, manifest, document, options) {
    this.base = base;
    /** The SignedRelease this bake was read through, or undefined for an unsigned read. */
    this.signed = options.signed;
    this.manifest = manifest;
    /** The manifest.json document as parsed. */
    this.document = document;
    this.fetch = options.fetch;
    this.subtle = options.subtle;
    this.maxIndexBytes = options.maxIndexBytes;
    this.maxBootBytes = options.maxBootBytes;
    this.catalogs = new Map();
    this.loader = new ShardLoader({ fetch: options.fetch, subtle: options.subtle, store: options.store });
    this.workerAllowed = options.workerAllowed;
    this.worker = options.worker;
    /** The paged directory, or undefined when the bake has none. */
    this.directory = manifest.directory && new DirectoryReader({
      base, member: manifest.directory, namespaces: manifest.namespaces, loader: this.loader,
    });
    /**
     * The area packs, read through the pack index or where the directory locates resources; or
     * undefined when the bake has neither.
     */
    this.packs = (manifest.packs || this.directory) && new PackReader({
      fetch: options.fetch, subtle: options.subtle, base, member: manifest.packs, wholeLimit: options.maxWholePackBytes,
    });
    /** The first pack faults seen: { url, message } each. */
    this.packFaults = [];
    this.onPackFault = options.onPackFault;
    this.reportPackFault = (fault) => keepFault(this.packFaults, this.onPackFault, fault);
    /** The first directory faults an unsigned read fell back to the catalogs from. */
    this.directoryFaults = [];
    this.onDirectoryFault = options.onDirectoryFault;
    this.reportDirectoryFault = (fault) => keepFault(this.directoryFaults, this.onDirectoryFault, fault);
  }

  /** 1 or 2. */
  get schemaVersion() {
    return this.manifest.version;
  }

  /**
   * The release record this bake was opened with (`{ version, expires, keyid }`, expires as
   * "YYYY-MM-DDTHH:MM:SSZ" or undefined), or undefined when opened without a publicKey.
   */
  get release() {
    return this.signed?.record;
  }

  // The bytes of an index file (a catalog, the boot pack): the copy the record names when the
  // bake is signed, else the file at its fixed name.
  readTreeFile(path, bound, init) {
    if (this.signed) return this.signed.read(path);
    return fetchBytes(this.fetch, treeUrl(this.base, path), bound, init);
  }

  /** The namespace labels, sorted byte-wise. */
  namespaces() {
    return [...this.manifest.namespaces];
  }

  /** The absolute URL of a path relative to the bake's directory. */
  url(path) {
    return new URL(path, this.base);
  }

  /**
   * The index of one namespace: a version-2 catalog, fetched once and checked (CRC, layout), or
   * the namespace's part of a version-1 manifest. Its `find(id)` looks a file id up by binary
   * search.
   */
  catalog(namespace) {
    try {
      this.checkNamespace(namespace);
    } catch (error) {
      return Promise.reject(error);
    }
    let pending = this.catalogs.get(namespace);
    if (!pending) {
      pending = this.loadCatalog(namespace);
      this.catalogs.set(namespace, pending);
      // A failed download may be tried again by a later call.
      pending.catch(() => this.catalogs.delete(namespace));
    }
    return pending;
  }

  async loadCatalog(namespace) {
    if (this.manifest.version === 1) return new ManifestListing(this.manifest.shards.get(namespace));
    const path = fillTemplate(this.manifest.catalogUrlTemplate, { namespace_slug: namespaceSlug(namespace) });
    if (!isInsidePath(path)) {
      throw new Error(`the catalog path ${JSON.stringify(path)} of namespace ${JSON.stringify(namespace)} is not inside the bake at ${this.base}`);
    }
    const url = treeUrl(this.base, path);
    const bytes = await this.readTreeFile(path, { limit: this.maxIndexBytes }, INDEX_FETCH);
    try {
      return parseCatalog(bytes);
    } catch (error) {
      throw new Error(`${url}: ${error.message}`, { cause: error });
    }
  }

  /**
   * Every resource of a namespace in ascending file id order.
   * @returns {Promise<{ id: number, size: number, digest: string }[]>}
   */
  async list(namespace) {
    return (await this.catalog(namespace)).entries();
  }

  /** Throws unless the bake has the namespace. */
  checkNamespace(namespace) {
    if (!this.manifest.namespaces.includes(namespace)) {
      throw new Error(`namespace ${JSON.stringify(namespace)} is not in the bake at ${this.base}`);
    }
  }

  notInBake(namespace, id) {
    return new Error(`${shardKey(namespace, id)} is not in the bake at ${this.base}`);
  }

  // The shard of entry `index`: the URL a version-1 manifest lists, or the shard URL template
  // filled with the short digest.
  shardUrlAt(catalog, index, entry) {
    if (this.manifest.version === 1) return treeUrl(this.base, catalog.list[index].url);
    return this.shardUrl(entry.digest);
  }

  // The version-2 shard URL of a short digest.
  shardUrl(digest) {
    return treeUrl(this.base, fillTemplate(this.manifest.shardUrlTemplate, { sha256: digest, sha256_prefix2: digest.slice(0, 2) }));
  }

  /** The shard of a directory entry: its URL, and the pack and offset the entry gives. */
  directoryShard({ digest, size, pack, offset }) {
    return { digest, size, url: String(this.shardUrl(digest)), pack, offset };
  }

  /**
   * Where the resource `id` of a namespace's index lies: its shard `{ digest, size, url }`.
   * Throws when the index lacks it.
   */
  locate(catalog, namespace, id) {
    checkFileId(id);
    const index = catalog.indexOf(id);
    if (index < 0) throw this.notInBake(namespace, id);
    const entry = catalog.at(index);
    return { digest: entry.digest, size: entry.size, url: String(this.shardUrlAt(catalog, index, entry)) };
  }

  /**
   * The bytes of one resource, checked against its size and SHA-256 before they are returned:
   * from the store when it holds them, else from the host (then kept in the store). Concurrent
   * calls for the same content share one download. Found through the directory when the bake has
   * one, else through the namespace's catalog.
   * @returns {Promise<Uint8Array>}
   */
  async get(namespace, id) {
    checkFileId(id);
    const item = { namespace, id };
    const shard = (await locator(this, [item]))(item);
    const { loader, packs } = this;
    const fromPack = packs && ((wanted) => packs.readOne(wanted, { init: loader.fetchInit(), store: loader.store, onFault: this.reportPackFault }));
    return loader.load(shard, fromPack);
  }

  /**
   * Loads many resources, highest `priority` first, with at most `concurrency` requests in flight.
   * Returns an async iterable of `{ namespace, id, bytes }` or `{ namespace, id, error }`, one per
   * item as it completes, with a `progress` snapshot; `signal` stops what has not started.
   *
   * @param {{ namespace: string, id: number, priority?: number }[]} items
   * @param {import('./index.js').GetManyOptions} [options]
   */
  getMany(items, options = {}) {
    return getMany(this, items, this.manyOptions(options));
  }

  // getMany's options, running in the loader worker only where the bake may.
  manyOptions(options) {
    return { ...options, worker: this.workerAllowed && (options.worker ?? this.worker) };
  }

  /**
   * Loads every resource of the area around `landblock` (0xXXYY: the 3 x 3 landblocks around it,
   * those inside the world) through the directory, like getMany, and resolves to their bytes by
   * shard key. Rejects without a directory, with the first resource that fails, or with the
   * signal's reason. See load_area.js.
   *
   * @param {number} landblock
   * @param {import('./index.js').LoadAreaOptions} [options]
   * @returns {Promise<Map<string, Uint8Array>>}
   */
  loadArea(landblock, options = {}) {
    return loadArea(this, landblock, options);
  }

  /**
   * Reads the pack index ahead of the first load that needs it, where getMany runs (the loader
   * worker or the page's thread, as `worker` or the bake's default says): a client calls it at
   * start-up, beside the catalogs, so that its first cold load does not wait for the index.
   * Resolves to true once the index is ready; false when the bake has no packs or its index
   * cannot be used (reported as a pack fault; loads then read shards). Never rejects.
   *
   * @param {{ worker?: boolean }} [options]
   * @returns {Promise<boolean>}
   */
  async readPackIndex({ worker } = {}) {
    if (!this.packs?.member) return false;
    if (this.workerAllowed && (worker ?? this.worker)) {
      try {
        return await sharedWorker().readPackIndex(this.packs.settings, this.reportPackFault);
      } catch (error) {
        // A worker that cannot start leaves loads to the page's thread; one that broke fails them.
        if (!(error instanceof WorkerUnavailableError)) return false;
      }
    }
    return (await this.packs.index(this.reportPackFault)) !== undefined;
  }

  /** Resolves once every shard loaded so far is written to the store (or failed to be). */
  async flush() {
    await this.loader.store?.flush();
  }

  /** Removes every shard from this bake's store. */
  async clearCache() {
    await this.loader.store?.clear();
  }

  /**
   * The boot pack: its size and SHA-256 are checked against the manifest, its archive is read and
   * every listed entry decoded.
   * @returns {Promise<Map<string, Uint8Array>>} shard key ("namespace:0xXXXXXXXX") to bytes
   */
  async bootPack() {
    const { url: path, size, sha256 } = this.manifest.bootPack;
    const url = treeUrl(this.base, path);
    const bytes = await this.readTreeFile(path, { size });
    await checkDigest(this.subtle, bytes, sha256, url);
    try {
      return await this.decodeBootPack(bytes);
    } catch (error) {
      throw new Error(`${url}: ${error.message}`, { cause: error });
    }
  }

  async decodeBootPack(bytes) {
    const entries = readArchiveIndex(bytes).filter((entry) => !(entry.flags & WCA_FLAG_EXCLUDED_FROM_LISTINGS));
    const total = entries.reduce((sum, entry) => sum + entry.size, 0);
    if (total > this.maxBootBytes) {
      throw new Error(`the entries hold ${total} bytes, more than the limit of ${this.maxBootBytes}`);
    }
    const decode = entries.some((entry) => entry.flags & WCA_FLAG_COMPRESSED) ? await frameDecoder() : undefined;
    const resources = new Map();
    for (const entry of entries) {
      const key = shardKey(entry.namespace, entry.id);
      const stored = bytes.subarray(entry.offset, entry.offset + entry.storedSize);
      resources.set(key, entry.flags & WCA_FLAG_COMPRESSED ? decode(stored, entry.size, key) : stored.slice());
    }
    return resources;
  }
}

// Keeps `fault` in `faults` while it holds fewer than KEPT_FAULTS, and passes it to `onFault`.
function keepFault(faults, onFault, fault) {
  if (faults.length < KEPT_FAULTS) faults.push(fault);
  onFault?.(fault);
}

// The loader worker does what the page's thread would with the platform's fetch, Web Crypto and
// store: a page that brings its own cannot hand them to it.
function workerAllowed(options) {
  const ownStore = options.cache !== undefined && typeof options.cache !== 'boolean';
  return typeof globalThis.Worker === 'function' && !options.fetch && !options.subtle && !ownStore;
}

/**
 * Opens the bake whose manifest.json lies in the directory `baseUrl` (absolute, or relative to the
 * page): fetches and checks the manifest.
 *
 * @param {string|URL} baseUrl
 * @param {import('./index.js').OpenOptions} [options]
 * @returns {Promise<Bake>}
 */
export async function openBake(baseUrl, options = {}) {
  const settings = {
    fetch: options.fetch ?? globalThis.fetch.bind(globalThis),
    subtle: options.subtle ?? globalThis.crypto?.subtle,
    maxIndexBytes: options.maxIndexBytes ?? DEFAULT_MAX_INDEX_BYTES,
    maxBootBytes: options.maxBootBytes ?? DEFAULT_MAX_BOOT_BYTES,
    maxWholePackBytes: options.maxWholePackBytes ?? WHOLE_PACK_MAX_BYTES,
    onPackFault: options.onPackFault,
    onDirectoryFault: options.onDirectoryFault,
    now: options.now ?? Date.now,
    publicKey: options.publicKey,
    minVersion: options.minVersion,
  };
  if (!settings.subtle) {
    throw new Error('Web Crypto is not available: a browser page needs a secure context (https or localhost)');
  }
  const maxBytes = options.cacheMaxBytes ?? DEFAULT_CACHE_MAX_BYTES;
  if (!Number.isSafeInteger(maxBytes) || maxBytes < 0) {
    throw new RangeError(`cacheMaxBytes must be a non-negative integer, got ${String(options.cacheMaxBytes)}`);
  }
  if (!Number.isSafeInteger(settings.maxWholePackBytes) || settings.maxWholePackBytes < 0) {
    throw new RangeError(`maxWholePackBytes must be a non-negative integer, got ${String(options.maxWholePackBytes)}`);
  }
  // The clock is read whenever the time is needed, by the release check at opening and by the
  // store for as long as the bake is used (recency, the pauses it waits for): a fixed number
  // would not do.
  if (typeof settings.now !== 'function') {
    throw new TypeError(`now must be a function returning milliseconds since 1970, such as Date.now, got ${String(options.now)}`);
  }
  if (settings.minVersion !== undefined && settings.publicKey === undefined) {
    throw new TypeError('minVersion needs a publicKey: only a signed release has a version');
  }
  checkMinVersion(settings.minVersion);
  settings.store = createStore(options.cache, { maxBytes, subtle: settings.subtle, now: settings.now });
  settings.workerAllowed = workerAllowed(options);
  settings.worker = options.worker ?? DEFAULT_WORKER;
  const base = directoryUrl(baseUrl);
  if (settings.publicKey !== undefined) settings.signed = await openRelease(base, settings);
  const url = new URL('manifest.json', base);
  const bytes = settings.signed
    ? await settings.signed.read('manifest.json')
    : await fetchBytes(settings.fetch, url, { limit: settings.maxIndexBytes }, INDEX_FETCH);
  let bake;
  try {
    const document = parseManifestText(utf8.decode(bytes));
    bake = new Bake(base, readManifest(document), document, settings);
  } catch (error) {
    throw new Error(`${url}: ${error.message}`, { cause: error });
  }
  if (settings.signed) {
    settings.signed.checkCoverage(bake.manifest);
    await settings.store?.acceptVersion(base.href, settings.signed.payload.version);
  }
  return bake;
}
