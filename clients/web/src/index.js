// wendlecrow-bake-reader: reads a baked asset tree (manifest, catalogs, shards, boot pack) from a
// static host, in browsers and in Node >= 20. See docs/format.md for the files it reads.
//
//   const bake = await openBake('/assets/bake/');
//   for (const { id } of await bake.list('eor/portal')) await bake.get('eor/portal', id);
//   for await (const { id, bytes, error } of bake.getMany(items, { signal })) { ... }
//   const area = await bake.loadArea(0xa9b4);   // a bake with a directory: Map of shard key to bytes
//
// In a browser, checked shards are kept in a content-addressed store (IndexedDB) across page
// loads and releases; see README.md.

export { openBake, Bake } from './bake.js';
export { clearCache, DEFAULT_CACHE_MAX_BYTES } from './store.js';
export { MemoryStore } from './memory_store.js';
export { IndexedDbStore } from './indexeddb_store.js';
export { DEFAULT_CONCURRENCY } from './get_many.js';
export { parseCatalog, Catalog, CatalogEntry } from './catalog.js';
export { parsePackIndex, PackIndex } from './pack_index.js';
export {
  parseDirectoryRoot, parseDirectoryPage, checkPageFits, zOrderCode, areaLandblocks,
  DIRECTORY_ROOT_MAX_BYTES, DIRECTORY_PAGE_MAX_BYTES, DIRECTORY_MAX_DEPTH,
} from './directory.js';
export { DirectoryError, DIRECTORY_MEMORY_BYTES } from './directory_reader.js';
export { RANGE_GAP_BYTES, RANGE_MAX_BYTES, WHOLE_PACK_MAX_BYTES } from './pack_reader.js';
export { readArchiveIndex } from './wca.js';
export { readManifest, namespaceSlug, compareLabels } from './manifest.js';
export { crc32 } from './crc32.js';
export { readLeb128 } from './leb128.js';
export { shardKey, formatFileId } from './hex.js';
