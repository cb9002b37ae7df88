// What a baked tree's paged directory says, read in Node from the tree's files with the reader's
// own parser: the directory files a load follows from the root, the entries it finds there, and
// the pack ranges and shards those entries cost a load that lacks them. The browser tests predict
// the requests of loadArea and get with it; the directory benchmark counts its bytes.

import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { areaLandblocks, parseDirectoryPage, parseDirectoryRoot, zOrderCode } from '../../src/directory.js';
import { planRanges } from '../../src/pack_reader.js';

const pagePath = (sha256) => `directory/${sha256}.page`;
const holdingOne = (keys) => (ref) => keys.some((key) => key >= ref.first && key <= ref.last);

/** The path of a content's shard in a version-2 tree, from its short digest. */
export const shardPath = (digest) => `shards/${digest.slice(0, 2)}/${digest}.bin`;

/** The shard key of a resource, as the reader's Maps and the harness name it. */
export const keyOf = ({ namespace, id }) => `${namespace}:0x${id.toString(16).toUpperCase().padStart(8, '0')}`;

/** The paged directory of the tree at `tree`, as its manifest.json names it. */
export class TreeDirectory {
  constructor(tree) {
    this.tree = tree;
    this.manifest = JSON.parse(readFileSync(join(tree, 'manifest.json'), 'utf8'));
    if (!this.manifest.directory) throw new Error(`${tree} has no directory`);
    const { url, size } = this.manifest.directory;
    /** The root's path and size, as manifest.json gives them. */
    this.rootFile = { path: url, size };
    this.root = parseDirectoryRoot(readFileSync(join(tree, url)));
    this.parsed = new Map();
  }

  page(ref) {
    if (!this.parsed.has(ref.sha256)) this.parsed.set(ref.sha256, parseDirectoryPage(readFileSync(join(this.tree, pagePath(ref.sha256)))));
    return this.parsed.get(ref.sha256);
  }

  // The pages below a tree's page list whose refs `wanted` takes, each once in the order reached
  // ([{ path, size }]), and the leaves among them.
  follow({ depth, refs }, wanted) {
    const files = new Map();
    const leaves = [];
    const visit = (list, level) => {
      for (const ref of list) {
        if (!wanted(ref) || files.has(ref.sha256)) continue;
        files.set(ref.sha256, { path: pagePath(ref.sha256), size: ref.size });
        const page = this.page(ref);
        if (level === 0) leaves.push(page);
        else visit(page.refs, level - 1);
      }
    };
    if (depth > 0) visit(refs, depth - 1);
    return { files: [...files.values()], leaves };
  }

  /**
   * What a load of the area around `landblock` reads: `files`, the root and the pages below it
   * ([{ path, size }]), and `entries`, every resource of the nine landblocks' lists, each once.
   */
  area(landblock) {
    const codes = areaLandblocks(landblock).map(zOrderCode);
    const { files, leaves } = this.follow(this.root.area, holdingOne(codes));
    const entries = new Map();
    for (const leaf of leaves) {
      for (const code of codes) {
        for (const position of leaf.positionsOf(code)) {
          const entry = leaf.entries.at(position);
          if (!entries.has(keyOf(entry))) entries.set(keyOf(entry), entry);
        }
      }
    }
    return { files: [this.rootFile, ...files], entries: [...entries.values()] };
  }

  /** What a lookup of one resource reads: the root and the pages to its leaf, and its entry. */
  resource(namespace, id) {
    const { files, leaves } = this.follow(this.root.namespaces.get(namespace), holdingOne([id]));
    return { files: [this.rootFile, ...files], entry: leaves[0]?.entries.find(namespace, id) };
  }

  /** Every landblock's list: Z-order code to the shard keys of its resources. */
  lists() {
    const lists = new Map();
    for (const leaf of this.follow(this.root.area, () => true).leaves) {
      for (const code of leaf.codes) {
        const list = lists.get(code) ?? [];
        for (const position of leaf.positionsOf(code)) list.push(keyOf(leaf.entries.at(position)));
        lists.set(code, list);
      }
    }
    return lists;
  }

  /** Bytes of the root, of the pages below it, and of the tree's catalogs and pack index. */
  sizes() {
    const trees = [this.root.area, ...this.root.namespaces.values()];
    const pages = trees.flatMap((tree) => this.follow(tree, () => true).files).reduce((sum, { size }) => sum + size, 0);
    const catalogs = this.manifest.namespaces.reduce((sum, namespace) => sum + statSync(join(this.tree, catalogPath(this.manifest, namespace))).size, 0);
    return { root: this.rootFile.size, pages, catalogs, index: this.manifest.packs?.size ?? 0 };
  }
}

/** The path of a namespace's catalog in a version-2 tree. */
export function catalogPath(manifest, namespace) {
  return manifest.catalog_url_template.replace('{namespace_slug}', namespace.replaceAll('/', '-'));
}

/**
 * The downloads a load of `entries` makes when it holds none of the contents in `held` (short
 * digests) and the rest are missing: its distinct contents, those in a pack coalesced into ranges
 * as the reader plans them, the others read from their shards. `ranges` are
 * { pack (its sha256), start, end (inclusive) }, `shards` are paths.
 */
export function plannedDownloads(entries, held = new Set()) {
  const contents = new Map();
  for (const { digest, size, pack, offset } of entries) {
    if (!held.has(digest) && !contents.has(digest)) contents.set(digest, { digest, size, pack, offset });
  }
  const shards = [...contents.values()];
  const { ranges, singles } = planRanges(undefined, shards, shards.map((_, position) => position));
  return {
    ranges: ranges.map(({ pack, start, end }) => ({ pack, start, end })),
    shards: singles.map((position) => shardPath(shards[position].digest)),
  };
}
