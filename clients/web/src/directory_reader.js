// Reading a bake's paged directory: the root manifest.json names, fetched once per bake, and the
// pages the refs below it lead to. Every file is checked by its size and SHA-256 before it is
// parsed (the root by manifest.json's, a page by its parent's ref), then by every rule of its kind
// and, for a page, by what its parent expects: kind, tree, level, label and key range.
//
// Checked pages are kept in memory (least recently used out first, within a byte budget) and in
// the bake's store, under their digest like a shard: a page never changes under its name, so a
// player whose store holds it never fetches it again, in this release or a later one. Concurrent
// reads of a page share one download.

import { areaLandblocks, checkPageFits, parseDirectoryPage, parseDirectoryRoot, zOrderCode } from './directory.js';
import { fetchChecked } from './digest.js';
import { shardKey } from './hex.js';
import { treeUrl } from './tree_path.js';

/** Bytes of checked pages a reader keeps in memory; the store keeps them beyond that. */
export const DIRECTORY_MEMORY_BYTES = 4 * 1024 * 1024;

/** A directory file that could not be used: its URL, and a message naming the URL and the fault. */
export class DirectoryError extends Error {
  constructor(url, message, options) {
    super(message, options);
    this.url = String(url);
  }
}

// Runs `read` (the fetch and the checks of the file at `url`); what fails is a DirectoryError.
async function faultsAt(url, read) {
  try {
    return await read();
  } catch (error) {
    // Download and digest errors name the URL already; a broken rule is named after it.
    const message = error.message.startsWith(`GET ${url}`) ? error.message : `${url}: ${error.message}`;
    throw new DirectoryError(url, message, { cause: error });
  }
}

// The refs of `refs` (ascending, touching at most at one key) whose range holds one of `keys`
// (ascending), in order, each with the keys it holds: [[ref, keys]].
function refsHolding(refs, keys) {
  const held = new Map();
  let start = 0;
  for (const key of keys) {
    let high = refs.length;
    while (start < high) {
      const middle = (start + high) >>> 1;
      if (refs[middle].last < key) start = middle + 1;
      else high = middle;
    }
    for (let i = start; i < refs.length && refs[i].first <= key; i++) {
      const inside = held.get(refs[i]) ?? [];
      inside.push(key);
      held.set(refs[i], inside);
    }
  }
  return [...held];
}

function checkNamespaces(root, namespaces) {
  const listed = [...root.namespaces.keys()];
  if (listed.length !== namespaces.length || listed.some((label, i) => label !== namespaces[i])) {
    throw new Error(`directory root: the namespaces ${JSON.stringify(listed)} are not manifest.json's ${JSON.stringify(namespaces)}`);
  }
}

export class DirectoryReader {
  /**
   * @param {{ base: URL, member: { url: string, size: number, sha256: string }, namespaces: string[], loader: import('./shard_loader.js').ShardLoader, memoryBytes?: number }} options
   *   `member` is manifest.json's `directory`; the loader gives the fetch, Web Crypto and store
   */
  constructor({ base, member, namespaces, loader, memoryBytes = DIRECTORY_MEMORY_BYTES }) {
    this.base = base;
    this.member = member;
    this.namespaces = namespaces;
    this.loader = loader;
    this.memoryBytes = memoryBytes;
    this.loadingRoot = undefined;
    /** "sha256/size" -> { size, loading: Promise<{ url, page }> }, least recently used first. */
    this.pages = new Map();
    this.pageBytes = 0;
  }

  /**
   * The checked root, fetched on the first call (a root is named by its digest and never changes:
   * the HTTP cache may hold it). A failed read is tried again by a later call.
   * @returns {Promise<import('./directory.js').DirectoryRoot>}
   */
  root() {
    if (!this.loadingRoot) {
      const loading = this.loadRoot();
      this.loadingRoot = loading;
      loading.catch(() => {
        if (this.loadingRoot === loading) this.loadingRoot = undefined;
      });
    }
    return this.loadingRoot;
  }

  loadRoot() {
    const { url: path, size, sha256 } = this.member;
    const url = treeUrl(this.base, path);
    const { fetch, subtle } = this.loader;
    return faultsAt(url, async () => {
      const root = parseDirectoryRoot(await fetchChecked(fetch, subtle, url, { size, digest: sha256 }));
      checkNamespaces(root, this.namespaces);
      return root;
    });
  }

  /** The page `expected.ref` names, checked against what its parent expects of it. */
  async page(expected) {
    const { ref } = expected;
    const key = `${ref.sha256}/${ref.size}`;
    let held = this.pages.get(key);
    if (held) {
      this.pages.delete(key);
      this.pages.set(key, held);
    } else {
      held = { size: ref.size, loading: this.loadPage(ref) };
      this.remember(key, held);
    }
    const { url, page } = await held.loading;
    await faultsAt(url, () => checkPageFits(page, expected));
    return page;
  }

  remember(key, held) {
    this.pages.set(key, held);
    this.pageBytes += held.size;
    held.loading.catch(() => this.forget(key, held));
    for (const [oldest, entry] of this.pages) {
      if (this.pageBytes <= this.memoryBytes || entry === held) break;
      this.forget(oldest, entry);
    }
  }

  forget(key, held) {
    if (this.pages.get(key) !== held) return;
    this.pages.delete(key);
    this.pageBytes -= held.size;
  }

  // A page from the store, or else from the host past the HTTP cache while the store works (the
  // store is its cache); kept in the store once it has passed its own checks.
  loadPage(ref) {
    const url = treeUrl(this.base, `directory/${ref.sha256}.page`);
    const file = { digest: ref.sha256, size: ref.size };
    const { fetch, subtle, store } = this.loader;
    return faultsAt(url, async () => {
      const stored = await store?.lookup(file);
      const bytes = stored ?? (await fetchChecked(fetch, subtle, url, file, this.loader.fetchInit()));
      const page = parseDirectoryPage(bytes);
      if (!stored) store?.keep(file, bytes);
      return { url, page };
    });
  }

  // The leaves below `refs` of pages at `level` whose ranges hold one of `keys`, in key order.
  async descend(refs, level, tree, label, keys) {
    const found = await Promise.all(refsHolding(refs, keys).map(async ([ref, inside]) => {
      const page = await this.page({ tree, level, label, ref });
      return level === 0 ? [page] : this.descend(page.refs, level - 1, tree, label, inside);
    }));
    return found.flat();
  }

  leaves({ depth, refs }, tree, label, keys) {
    return depth === 0 ? Promise.resolve([]) : this.descend(refs, depth - 1, tree, label, keys);
  }

  /**
   * The entry of (namespace, id) (see LeafEntries.at), or undefined when the bake has no such
   * resource. Rejects with a DirectoryError when a file on the way cannot be used.
   */
  async find(namespace, id) {
    const tree = (await this.root()).namespaces.get(namespace);
    if (!tree) return undefined;
    const [leaf] = await this.leaves(tree, 'resource', namespace, [id]);
    return leaf?.entries.find(namespace, id);
  }

  /**
   * Every resource the area around `landblock` needs: the union of its landblocks' lists, each
   * resource once, the landblock's own list first, then its neighbours' in landblock order. Each
   * is an entry (see LeafEntries.at) with the `landblock` whose list named it first.
   */
  async area(landblock) {
    const { area } = await this.root();
    const blocks = areaLandblocks(landblock);
    const codes = blocks.map(zOrderCode);
    const leaves = await this.leaves(area, 'area', '', [...codes].sort((a, b) => a - b));
    const seen = new Set();
    const resources = [];
    blocks.forEach((block, n) => {
      for (const leaf of leaves) {
        for (const position of leaf.positionsOf(codes[n])) {
          const entry = leaf.entries.at(position);
          const key = shardKey(entry.namespace, entry.id);
          if (seen.has(key)) continue;
          seen.add(key);
          resources.push({ ...entry, landblock: block });
        }
      }
    });
    return resources;
  }
}
