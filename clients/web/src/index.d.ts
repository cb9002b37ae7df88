// Type declarations of wendlecrow-bake-reader (src/index.js).

export interface OpenOptions {
  /** The fetch to use; default globalThis.fetch. */
  fetch?: typeof fetch;
  /** The SubtleCrypto to hash with; default globalThis.crypto.subtle. */
  subtle?: SubtleCrypto;
  /** Largest manifest.json or catalog accepted, in bytes; default 256 MiB. */
  maxIndexBytes?: number;
  /** Largest sum of decoded boot pack entries, in bytes; default 1 GiB. */
  maxBootBytes?: number;
  /**
   * The shard store: true or absent for the default (IndexedDB where it exists, none in Node),
   * false for none, or a store backend such as a MemoryStore.
   */
  cache?: boolean | StoreBackend;
  /** The most bytes of shards the store keeps, least recently used evicted; default 1 GiB. */
  cacheMaxBytes?: number;
  /** Run getMany in the loader worker where Workers exist; default true. */
  worker?: boolean;
  /**
   * Open the bake as a signed release: the base64 text of the 32 raw bytes of the Ed25519 public
   * key (as `packsplit keygen` prints it). release.json must be signed by it, not below the
   * highest version accepted before for this URL (kept in the store) nor `minVersion`, and not
   * expired; manifest.json, the catalogs and boot.wca are then read from the copies it names.
   */
  publicKey?: string;
  /** The lowest release version accepted, 1 to 2^53 - 1; needs `publicKey`. */
  minVersion?: number;
  /**
   * The clock: a function returning milliseconds since 1970, read whenever the time is needed
   * (a signed release's expiry, the store's recency); default Date.now. For a fixed time pass
   * `() => ms`. Anything but a function is a TypeError before anything is fetched.
   */
  now?: () => number;
  /**
   * A host that ignores `Range` and answers a pack request with the whole pack: the pack is used
   * while it is at most this many bytes long, else the request is cancelled and the shards are
   * read one by one; default WHOLE_PACK_MAX_BYTES (4 MiB).
   */
  maxWholePackBytes?: number;
  /**
   * Called with every pack fault: a pack index or a pack range that could not be used (the
   * resources were read from their shard URLs instead, so no load fails because of it).
   */
  onPackFault?: (fault: PackFault) => void;
  /**
   * Called with every directory fault of an unsigned tree that get or getMany read the catalogs
   * past (the resources were found there instead). On a signed release a directory fault fails
   * the load instead, and loadArea always rejects with it.
   */
  onDirectoryFault?: (fault: DirectoryFault) => void;
}

/** A directory file (the root or a page) that could not be used. */
export interface DirectoryFault {
  /** The root or page concerned. */
  url: string;
  /** What was wrong, naming the URL: the request, the size or digest, or the broken rule. */
  message: string;
}

/** The Error a load rejects with when a directory file cannot be used; `url` names the file. */
export declare class DirectoryError extends Error {
  readonly url: string;
}

/** Something of the area packs that could not be used; the shard URLs served instead. */
export interface PackFault {
  /** The pack index, pack or shard concerned. */
  url: string;
  /** What was wrong, naming the request (and the byte range) where one was made. */
  message: string;
}

/** The release record a signed bake was opened with. */
export interface ReleaseRecord {
  /** release_version. */
  version: number;
  /** "YYYY-MM-DDTHH:MM:SSZ", or undefined when the record does not expire. */
  expires: string | undefined;
  /** SHA-256 of the signing key's raw bytes, 64 lower-case hex digits. */
  keyid: string;
}

export interface GetManyItem {
  namespace: string;
  id: number;
  /** Higher first; default 0. Equal priorities keep the order given. */
  priority?: number;
}

export type GetManyResult =
  | { namespace: string; id: number; bytes: Uint8Array; error?: undefined }
  | { namespace: string; id: number; bytes?: undefined; error: Error };

export interface Progress {
  /** Items asked for, items done (with bytes or an error), items failed. */
  total: number;
  done: number;
  failed: number;
  /** Sizes of the items found in the catalogs, and of those done. */
  bytesTotal: number;
  bytesDone: number;
  /** Requests made for shards and for ranges of packs (the pack index and directory pages not counted). */
  requests: number;
  /** Items served from the store and from the network, and their bytes. */
  store: { count: number; bytes: number };
  network: { count: number; bytes: number };
}

export interface GetManyOptions {
  /** The most shard requests in flight; default DEFAULT_CONCURRENCY. */
  concurrency?: number;
  /** Stops what has not started; the iteration then rejects with the signal's reason. */
  signal?: AbortSignal;
  /** Called after every result with a snapshot of the progress. */
  onProgress?: (progress: Progress) => void;
  /** Run in the loader worker (where the bake may: default store, fetch and Web Crypto). */
  worker?: boolean;
}

/** A resource of an area, as loadArea's `priority` sees it. */
export interface AreaResource {
  namespace: string;
  id: number;
  /** The landblock (0xXXYY) of the area whose list named it first: the one asked for, then its neighbours in landblock order. */
  landblock: number;
}

export interface LoadAreaOptions {
  /** Stops what has not started; the load then rejects with the signal's reason. */
  signal?: AbortSignal;
  /** Called after every resource with a snapshot of the progress, as for getMany. */
  onProgress?: (progress: Progress) => void;
  /**
   * The priority of each resource, higher first; equal priorities keep the directory's order
   * (the landblock's own list first). Default: that order.
   */
  priority?: (resource: AreaResource) => number;
  /** The most requests for resources in flight; default DEFAULT_CONCURRENCY. */
  concurrency?: number;
  /** Load the resources in the loader worker (where the bake may), as getMany does. */
  worker?: boolean;
}

export interface GetManyResults extends AsyncIterableIterator<GetManyResult> {
  /** A snapshot of the counts so far. */
  readonly progress: Progress;
}

/** Where a store keeps shards; every method is asynchronous. */
export interface StoreBackend {
  read(keys: string[]): Promise<(Uint8Array | undefined)[]>;
  write(records: { key: string; bytes: Uint8Array; used: number }[], maxBytes: number): Promise<void>;
  touch(uses: { key: string; used: number }[]): Promise<void>;
  remove(keys: string[]): Promise<void>;
  clear(): Promise<void>;
  usage(): Promise<{ count: number; bytes: number }>;
  /**
   * The highest release version accepted for a bake URL; without it no history is kept. The
   * reader asks under the bake's normalised URL, the same for every spelling of it (see "One
   * history per directory" in the README).
   */
  readRelease?(bakeUrl: string): Promise<number | undefined>;
  /** Records an accepted version, keeping the higher one already recorded. */
  writeRelease?(bakeUrl: string, version: number): Promise<void>;
}

/** A store backend in memory: for Node and for tests. */
export declare const MemoryStore: new () => StoreBackend;

/** The browser's store backend: the origin's IndexedDB database "wendlecrow-bake-reader". */
export declare const IndexedDbStore: new (options?: { name?: string; factory?: IDBFactory }) => StoreBackend;

/** Removes every shard of the default store. */
export declare function clearCache(): Promise<void>;
export declare const DEFAULT_CACHE_MAX_BYTES: number;
export declare const DEFAULT_CONCURRENCY: number;
/** The most bytes between two resources of a pack read with one request. */
export declare const RANGE_GAP_BYTES: number;
/** The longest byte range read with one request. */
export declare const RANGE_MAX_BYTES: number;
export declare const WHOLE_PACK_MAX_BYTES: number;

/** A checked pack index: each content's pack, offset and length by short digest. */
export declare class PackIndex {
  /** The pack table: SHA-256 (64 hex) and size of each pack. */
  readonly packs: { sha256: string; size: number }[];
  readonly entryCount: number;
  /** The entry of a short digest (32 hex digits), or undefined. */
  find(digest: string): { pack: number; offset: number; length: number } | undefined;
}
/** Parses and checks a pack index file. */
export declare function parsePackIndex(bytes: Uint8Array): PackIndex;

/** A page as its parent names it: the keys it holds, its length and its SHA-256 (64 hex). */
export interface PageRef {
  first: number;
  last: number;
  size: number;
  sha256: string;
}

/** A tree as the root names it: depth d names pages of level d - 1 (0: leaves). */
export interface PageList {
  depth: number;
  refs: PageRef[];
}

/** A checked directory root. */
export interface DirectoryRoot {
  area: PageList;
  /** Each namespace's tree, in label order. */
  namespaces: Map<string, PageList>;
}

/** A resource as a leaf gives it; `pack` null means its bytes are its shard. */
export interface DirectoryEntry {
  namespace: string;
  id: number;
  /** The short digest, 32 lower-case hex digits. */
  digest: string;
  size: number;
  pack: { sha256: string; size: number } | null;
  /** The offset of its bytes in `pack`; 0 without one. */
  offset: number;
}

/** The entries of a leaf, by position across its namespaces in label order. */
export interface LeafEntries {
  readonly length: number;
  readonly packs: { sha256: string; size: number }[];
  at(position: number): DirectoryEntry;
  find(namespace: string, id: number): DirectoryEntry | undefined;
}

export interface IndexPage {
  kind: 'index';
  tree: 'area' | 'resource';
  /** 1 when its refs name leaves. */
  level: number;
  /** The namespace of a namespace tree; '' in the area tree. */
  label: string;
  refs: PageRef[];
}

export interface AreaLeaf {
  kind: 'area';
  tree: 'area';
  level: 0;
  label: '';
  entries: LeafEntries;
  /** The Z-order codes of its landblocks, ascending. */
  codes: Uint16Array;
  /** The positions of the entries the landblock of a Z-order code needs; none for one it does not hold. */
  positionsOf(code: number): Uint32Array;
}

export interface ResourceLeaf {
  kind: 'resource';
  tree: 'resource';
  level: 0;
  label: string;
  entries: LeafEntries;
}

/** Parses and checks a directory root (directory/<sha256>.root); throws naming the broken rule. */
export declare function parseDirectoryRoot(bytes: Uint8Array): DirectoryRoot;
/** Parses and checks a directory page (directory/<sha256>.page); throws naming the broken rule. */
export declare function parseDirectoryPage(bytes: Uint8Array): IndexPage | AreaLeaf | ResourceLeaf;
/**
 * Throws unless a page is what its parent's ref expects: its tree, level (0 for a leaf), label
 * ('' in the area tree) and exactly the ref's key range.
 */
export declare function checkPageFits(
  page: IndexPage | AreaLeaf | ResourceLeaf,
  expected: { tree: 'area' | 'resource'; level: number; label: string; ref: PageRef },
): void;
/** The Z-order code of landblock 0xXXYY: X's bit i at bit 2i + 1, Y's bit i at bit 2i. */
export declare function zOrderCode(landblock: number): number;
/** The landblocks of the area around one: itself first, then its neighbours inside the world, ascending. */
export declare function areaLandblocks(landblock: number): number[];
export declare const DIRECTORY_ROOT_MAX_BYTES: number;
export declare const DIRECTORY_PAGE_MAX_BYTES: number;
export declare const DIRECTORY_MAX_DEPTH: number;
/** Bytes of checked directory pages a bake keeps in memory (the store keeps them beyond). */
export declare const DIRECTORY_MEMORY_BYTES: number;

export interface Entry {
  /** The file id, 0 to 0xFFFFFFFF. */
  id: number;
  /** The resource's length in bytes. */
  size: number;
  /** Lower-case hex: 32 characters (short digest, version 2) or 64 (full SHA-256, version 1). */
  digest: string;
}

/** The index of one namespace, looked up by binary search over ascending file ids. */
export interface NamespaceIndex {
  readonly length: number;
  readonly ids: Uint32Array;
  /** Position of a file id, or -1. */
  indexOf(id: number): number;
  at(index: number): Entry;
  find(id: number): Entry | undefined;
  entries(): Entry[];
}

export declare class Catalog implements NamespaceIndex {
  constructor(ids: Uint32Array, digests: Uint8Array, sizes: Float64Array);
  readonly ids: Uint32Array;
  /** 16 bytes per entry. */
  readonly digests: Uint8Array;
  readonly sizes: Float64Array;
  readonly length: number;
  indexOf(id: number): number;
  at(index: number): CatalogEntry;
  find(id: number): CatalogEntry | undefined;
  entries(): CatalogEntry[];
}

export declare class CatalogEntry implements Entry {
  id: number;
  size: number;
  digest: string;
}

export declare class Bake {
  /** 1 or 2. */
  readonly schemaVersion: 1 | 2;
  /** The accepted release record when opened with a publicKey, else undefined. */
  readonly release: ReleaseRecord | undefined;
  /** The directory URL of the bake, ending in "/". */
  readonly base: URL;
  /** manifest.json as parsed. */
  readonly document: unknown;
  /** Namespace labels, sorted byte-wise. */
  namespaces(): string[];
  /** An absolute URL for a path relative to the bake's directory. */
  url(path: string): URL;
  /** The namespace's index: its catalog (version 2, fetched once) or its part of the manifest. */
  catalog(namespace: string): Promise<NamespaceIndex>;
  /** Every resource of a namespace, ascending by file id. */
  list(namespace: string): Promise<Entry[]>;
  /**
   * One resource's bytes, checked against size and SHA-256; from the store when it has them.
   * Found through the directory when the bake has one, else through the namespace's catalog.
   */
  get(namespace: string, id: number): Promise<Uint8Array>;
  /** Many resources, highest priority first, each result as it completes. */
  getMany(items: GetManyItem[], options?: GetManyOptions): GetManyResults;
  /**
   * Every resource of the 3 x 3 landblocks around `landblock` (0 to 0xFFFF, else a RangeError),
   * found through the directory, by shard key "namespace:0xXXXXXXXX" in key order. Rejects when
   * the bake has no directory, when a directory file cannot be used, with the first resource
   * that fails, or with the signal's reason.
   */
  loadArea(landblock: number, options?: LoadAreaOptions): Promise<Map<string, Uint8Array>>;
  /**
   * Reads the pack index ahead of the first load, where getMany runs; true once it is ready,
   * false without packs or when the index cannot be used (a pack fault). Never rejects.
   */
  readPackIndex(options?: { worker?: boolean }): Promise<boolean>;
  /** Where a resource of a namespace's index lies; throws when the index lacks it. */
  locate(index: NamespaceIndex, namespace: string, id: number): { digest: string; size: number; url: string };
  /** Resolves once every shard loaded so far is written to the store (or failed to be). */
  flush(): Promise<void>;
  /** Removes every shard from this bake's store. */
  clearCache(): Promise<void>;
  /** The boot pack's resources by shard key "namespace:0xXXXXXXXX". */
  bootPack(): Promise<Map<string, Uint8Array>>;
  /** The first 100 pack faults seen by this bake (all of them go to OpenOptions.onPackFault). */
  readonly packFaults: PackFault[];
  /** The first 100 directory faults the bake read the catalogs past (see OpenOptions.onDirectoryFault). */
  readonly directoryFaults: DirectoryFault[];
}

export declare function openBake(baseUrl: string | URL, options?: OpenOptions): Promise<Bake>;

/** Parses and checks a namespace catalog file. */
export declare function parseCatalog(bytes: Uint8Array): Catalog;

export interface ArchiveEntry {
  namespace: string;
  id: number;
  offset: number;
  size: number;
  storedSize: number;
  flags: number;
}
/** Reads and checks the index of a WCA archive. */
export declare function readArchiveIndex(bytes: Uint8Array): ArchiveEntry[];

export interface ManifestV1 {
  version: 1;
  bootPack: { url: string; size: number; sha256: string };
  covers: string[];
  namespaces: string[];
  shards: Map<string, { id: number; size: number; digest: string; url: string }[]>;
}
export interface ManifestV2 {
  version: 2;
  bootPack: { url: string; size: number; sha256: string };
  namespaces: string[];
  shardUrlTemplate: string;
  catalogUrlTemplate: string;
  /** The pack index, when the bake has area packs. */
  packs: { url: string; size: number; sha256: string } | undefined;
  /** The directory's root, when the bake has a paged directory. */
  directory: { url: string; size: number; sha256: string } | undefined;
}
/** Checks a parsed manifest.json and returns its normalised form. */
export declare function readManifest(document: unknown): ManifestV1 | ManifestV2;
export declare function namespaceSlug(label: string): string;
/** Byte-wise (code point) order of two labels. */
export declare function compareLabels(a: string, b: string): number;
export declare function crc32(bytes: Uint8Array): number;
/** Reads one unsigned LEB128 at reader.offset and advances it. */
export declare function readLeb128(
  reader: { bytes: Uint8Array; offset: number; end: number },
  what: string,
): number;
export declare function shardKey(namespace: string, id: number): string;
export declare function formatFileId(id: number): string;
