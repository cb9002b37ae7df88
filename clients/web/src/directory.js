// The paged directory's files (directory/<sha256>.root and directory/<sha256>.page): what an area
// of the world needs and where one resource lies, in a root of at most 16 KiB and pages of at most
// 64 KiB, each named by its SHA-256. Integers are little-endian or unsigned LEB128 (varint); there
// is no padding.
//
//   root        "WCDR" 01 00 00 00, the area tree (a depth byte, a page list), a varint count of
//               namespace trees, each: label, depth byte, page list (ascending by label)
//   page        "WCDP" 01 kind 00 00, then by kind:
//     1 index          tree byte (0 area, 1 namespace), level byte (1 to 3), the label of a
//                      namespace tree, a page list of at least one ref
//     2 area leaf      entries, a varint count of landblocks, each: varint code delta, varint
//                      count, positions (the first, then deltas of at least 1)
//     3 resource leaf  entries of one namespace
//   page list   varint count, refs: varint first key delta, varint span, varint size (8 to
//               65536), 32-byte SHA-256
//   entries     namespace count byte, the labels (ascending), varint pack count, packs (32-byte
//               SHA-256, varint size; ascending), then per namespace a varint count (at least 1)
//               and entries: varint id delta, 16-byte short digest, varint size, varint location
//               (0 the shard; p + 1 pack p, then a varint offset)
//   label       a length byte (1 to 32), then that many UTF-8 bytes, none of them zero
//
// Every rule a file keeps on its own is checked, and a refusal names the item and where it lies
// ("entry 12 of "eor/cell": file id 0x00010005 at offset 300 does not ascend"). Counts are checked
// against the bytes left before anything is read, and what is kept grows with the bytes read, so a
// forged count or size allocates nothing.

import { binarySearch } from './catalog.js';
import { formatFileId, toHex } from './hex.js';
import { readLeb128 } from './leb128.js';

export const DIRECTORY_ROOT_MAX_BYTES = 16384;
export const DIRECTORY_PAGE_MAX_BYTES = 65536;
/** Requests below the root to a leaf, at most. */
export const DIRECTORY_MAX_DEPTH = 4;

const ROOT_MAGIC = [0x57, 0x43, 0x44, 0x52]; // "WCDR"
const PAGE_MAGIC = [0x57, 0x43, 0x44, 0x50]; // "WCDP"
const VERSION = 1;
const HEADER_SIZE = 8;
const LABEL_MAX_BYTES = 32;
const SHA256_SIZE = 32;
const SHORT_DIGEST_SIZE = 16;
const MAX_SIZE = Number.MAX_SAFE_INTEGER;
const KIND_INDEX = 1;
const KIND_AREA_LEAF = 2;
const KIND_RESOURCE_LEAF = 3;
const AREA_LEAF_NAMESPACES_MAX = 255;
const INDEX_LEVEL_MAX = DIRECTORY_MAX_DEPTH - 1;
// The fewest bytes an item takes, to check a count against what is left.
const MIN_REF_BYTES = 3 + SHA256_SIZE;
const MIN_TREE_BYTES = 2 + 1 + 1 + MIN_REF_BYTES;
const MIN_PACK_BYTES = SHA256_SIZE + 1;
const MIN_ENTRY_BYTES = 1 + SHORT_DIGEST_SIZE + 1 + 1;
const MIN_LANDBLOCK_BYTES = 3;

/** The two kinds of tree: 'area', keyed by Z-order code, and 'resource', one per namespace. */
const TREES = {
  area: { number: 0, max: 0xffff, keyText: (key) => '0x' + key.toString(16).toUpperCase().padStart(4, '0') },
  resource: { number: 1, max: 0xffffffff, keyText: formatFileId },
};

const utf8 = new TextDecoder('utf-8', { fatal: true });
const NO_POSITIONS = new Uint32Array(0);

function fail(what) {
  throw new Error(what);
}

function quoted(label) {
  return JSON.stringify(label);
}

/** The Z-order code of landblock 0xXXYY: X's bit i at bit 2i + 1, Y's bit i at bit 2i. */
export function zOrderCode(landblock) {
  let code = 0;
  for (let bit = 0; bit < 8; bit++) {
    code |= ((landblock >> (8 + bit)) & 1) << (2 * bit + 1);
    code |= ((landblock >> bit) & 1) << (2 * bit);
  }
  return code;
}

/**
 * The landblocks of the area around `landblock` (0xXXYY): X ± 1 and Y ± 1, those inside 0 to 255
 * on each axis, `landblock` first, then the others ascending.
 */
export function areaLandblocks(landblock) {
  const x = landblock >> 8;
  const y = landblock & 0xff;
  const around = [];
  for (let dx = -1; dx <= 1; dx++) {
    for (let dy = -1; dy <= 1; dy++) {
      const [ax, ay] = [x + dx, y + dy];
      if ((dx !== 0 || dy !== 0) && ax >= 0 && ax <= 0xff && ay >= 0 && ay <= 0xff) around.push((ax << 8) | ay);
    }
  }
  return [landblock, ...around];
}

// A cursor over a file's bytes whose reads say, when they fail, what was read and where: `where`
// is a function naming the item's owner ("ref 3 of the area tree"), called only then.
class Cursor {
  constructor(bytes, endName) {
    this.bytes = bytes;
    this.offset = HEADER_SIZE;
    this.end = bytes.length;
    this.endName = endName;
  }

  get remaining() {
    return this.end - this.offset;
  }

  take(count, where, item) {
    if (count > this.remaining) fail(`${where()}: ${item} at offset ${this.offset} needs ${count} bytes, ${this.remaining} left`);
    const taken = this.bytes.subarray(this.offset, this.offset + count);
    this.offset += count;
    return taken;
  }

  byte(where, item) {
    return this.take(1, where, item)[0];
  }

  // A varint of at most `max` (at most 2^53 - 1).
  varint(where, item, max) {
    const at = this.offset;
    let value;
    try {
      value = readLeb128(this, item);
    } catch (error) {
      fail(`${where()}: ${error.message}`);
    }
    if (value > max) fail(`${where()}: ${item} ${value} at offset ${at} is above ${max}`);
    return value;
  }

  // A count of items of at least `minBytes` each, which must fit in the bytes left.
  count(where, items, minBytes) {
    const at = this.offset;
    const count = this.varint(where, 'count', 0xffffffff);
    if (count > Math.floor(this.remaining / minBytes)) {
      fail(`${where()}: ${count} ${items} at offset ${at} cannot fit in the ${this.remaining} bytes left`);
    }
    return count;
  }

  // A byte of length (1 to 32), then that many bytes of UTF-8, none of them zero.
  label(where) {
    const at = this.offset;
    const length = this.byte(where, 'label length');
    if (length === 0 || length > LABEL_MAX_BYTES) fail(`${where()}: label length ${length} at offset ${at} is not 1 to ${LABEL_MAX_BYTES}`);
    const bytes = this.take(length, where, 'label');
    let label;
    try {
      label = utf8.decode(bytes);
    } catch {
      fail(`${where()}: label at offset ${at} is not UTF-8`);
    }
    if (bytes.includes(0)) fail(`${where()}: label ${quoted(label)} at offset ${at} holds a zero byte`);
    return { label, bytes };
  }

  // Nothing may follow a file's last item.
  close() {
    if (this.remaining > 0) fail(`${this.remaining} unexpected bytes after the end at offset ${this.offset}`);
  }
}

function compareBytes(a, b) {
  const length = Math.min(a.length, b.length);
  for (let i = 0; i < length; i++) if (a[i] !== b[i]) return a[i] - b[i];
  return a.length - b.length;
}

// A label that must come strictly after `previous` (the last one read, or undefined) in byte
// order: `{ label, bytes }`.
function nextLabel(cursor, previous, where) {
  const next = cursor.label(where);
  if (previous && compareBytes(previous.bytes, next.bytes) >= 0) {
    fail(`${where()}: label ${quoted(next.label)} does not ascend after ${quoted(previous.label)}`);
  }
  return next;
}

// The 8 bytes every file begins with (magic, version, then bytes from `reservedFrom` on that are
// 0), and the file's length limit.
function checkHeader(bytes, magic, reservedFrom, file, maxBytes) {
  if (bytes.length < HEADER_SIZE) fail(`${bytes.length} bytes cannot hold the ${HEADER_SIZE}-byte header`);
  if (!magic.every((byte, i) => bytes[i] === byte)) fail(`not a directory ${file} (bad magic)`);
  if (bytes[4] !== VERSION) fail(`unknown directory version ${bytes[4]}, this reader reads ${VERSION}`);
  if (bytes.subarray(reservedFrom, HEADER_SIZE).some((byte) => byte !== 0)) fail('reserved header bytes are not zero');
  if (bytes.length > maxBytes) fail(`${bytes.length} bytes, more than the ${maxBytes} a ${file} may have`);
}

/**
 * A page list: refs `{ first, last, size, sha256 }` ascending by key range, each inside the
 * tree's keys. In a namespace tree the ranges do not touch; in the area tree a ref may begin at
 * the previous one's last key (a landblock continued in the next leaf).
 */
function readPageList(cursor, tree, list) {
  const { max, keyText } = TREES[tree];
  const count = cursor.count(list, 'refs', MIN_REF_BYTES);
  const refs = [];
  let previousLast = 0;
  for (let i = 0; i < count; i++) {
    const where = () => `ref ${i} of ${list()}`;
    const at = cursor.offset;
    const delta = cursor.varint(where, 'first key', max);
    if (delta > max - previousLast) fail(`${where()}: first key ${keyText(previousLast)} + ${delta} at offset ${at} is above ${keyText(max)}`);
    const first = previousLast + delta;
    if (i > 0 && delta === 0 && tree === 'resource') {
      fail(`${where()}: first key ${keyText(first)} at offset ${at} is not above the previous ref's last`);
    }
    const spanAt = cursor.offset;
    const span = cursor.varint(where, 'key span', max);
    if (span > max - first) fail(`${where()}: last key ${keyText(first)} + ${span} at offset ${spanAt} is above ${keyText(max)}`);
    const sizeAt = cursor.offset;
    const size = cursor.varint(where, 'size', DIRECTORY_PAGE_MAX_BYTES);
    if (size < HEADER_SIZE) fail(`${where()}: size ${size} at offset ${sizeAt} is below ${HEADER_SIZE}`);
    const sha256 = toHex(cursor.take(SHA256_SIZE, where, 'digest'));
    previousLast = first + span;
    refs.push({ first, last: previousLast, size, sha256 });
  }
  return refs;
}

// A tree of the root: a byte of depth, then its page list; depth 0 exactly when it has no refs.
function readTree(cursor, tree, minDepth, where) {
  const at = cursor.offset;
  const depth = cursor.byte(where, 'depth');
  if (depth < minDepth || depth > DIRECTORY_MAX_DEPTH) fail(`${where()}: depth ${depth} at offset ${at} is not ${minDepth} to ${DIRECTORY_MAX_DEPTH}`);
  const refs = readPageList(cursor, tree, where);
  if ((depth === 0) !== (refs.length === 0)) fail(`${where()}: depth ${depth} with ${refs.length} refs`);
  return { depth, refs };
}

/**
 * A checked root: `area` and, in `namespaces` (a Map in label order), each namespace's tree, as
 * `{ depth, refs }`; a list of depth d names pages of level d - 1 (0: leaves).
 */
export class DirectoryRoot {
  constructor(area, namespaces) {
    this.area = area;
    this.namespaces = namespaces;
  }
}

/**
 * Checks and reads the bytes of a directory root. Throws an Error naming the first broken rule.
 * @param {Uint8Array} bytes
 * @returns {DirectoryRoot}
 */
export function parseDirectoryRoot(bytes) {
  try {
    checkHeader(bytes, ROOT_MAGIC, 5, 'root', DIRECTORY_ROOT_MAX_BYTES);
    const cursor = new Cursor(bytes, 'the root');
    const area = readTree(cursor, 'area', 0, () => 'the area tree');
    const count = cursor.count(() => 'the root', 'namespaces', MIN_TREE_BYTES);
    const namespaces = new Map();
    let previous;
    for (let i = 0; i < count; i++) {
      previous = nextLabel(cursor, previous, () => `namespace ${i}`);
      const { label } = previous;
      namespaces.set(label, readTree(cursor, 'resource', 1, () => `the tree of ${quoted(label)}`));
    }
    cursor.close();
    return new DirectoryRoot(area, namespaces);
  } catch (error) {
    throw new Error(`directory root: ${error.message}`, { cause: error });
  }
}

/**
 * The entries of a leaf, kept in typed arrays: position p (counted across the namespaces in label
 * order) has its file id, short digest, size and location (a pack of `packs` and an offset, or
 * the shard).
 */
export class LeafEntries {
  constructor(packs, namespaces, ids, digests, sizes, locations, offsets) {
    /** [{ sha256 (64 hex), size }], ascending by digest. */
    this.packs = packs;
    /** [{ label, start, end }]: the positions of each namespace's entries, end excluded. */
    this.namespaces = namespaces;
    this.ids = ids;
    this.digests = digests;
    this.sizes = sizes;
    this.locations = locations;
    this.offsets = offsets;
  }

  get length() {
    return this.ids.length;
  }

  /**
   * The entry at `position`: `{ namespace, id, digest (32 hex), size, pack, offset }`, `pack`
   * being `{ sha256, size }` of the pack that holds its bytes at `offset`, or null for its shard.
   */
  at(position) {
    const { label } = this.namespaces.find(({ end }) => position < end);
    const location = this.locations[position];
    return {
      namespace: label,
      id: this.ids[position],
      digest: toHex(this.digests, position * SHORT_DIGEST_SIZE, SHORT_DIGEST_SIZE),
      size: this.sizes[position],
      pack: location < 0 ? null : this.packs[location],
      offset: location < 0 ? 0 : this.offsets[position],
    };
  }

  /** The entry of (namespace, id), or undefined. */
  find(namespace, id) {
    const span = this.namespaces.find(({ label }) => label === namespace);
    const position = span ? binarySearch(this.ids.subarray(span.start, span.end), id) : -1;
    return position < 0 ? undefined : this.at(span.start + position);
  }
}

function readPacks(cursor) {
  const leaf = () => 'the leaf';
  const count = cursor.count(leaf, 'packs', MIN_PACK_BYTES);
  const packs = [];
  let previous;
  for (let i = 0; i < count; i++) {
    const where = () => `pack ${i}`;
    const at = cursor.offset;
    const digest = cursor.take(SHA256_SIZE, where, 'digest');
    if (previous && compareBytes(previous, digest) >= 0) fail(`${where()}: digest at offset ${at} does not ascend`);
    previous = digest;
    packs.push({ sha256: toHex(digest), size: cursor.varint(where, 'size', MAX_SIZE) });
  }
  return packs;
}

// The entries of one namespace, appended to `into` (plain arrays, which grow with the bytes read).
function readNamespaceEntries(cursor, label, packs, named, into) {
  const names = () => `namespace ${quoted(label)}`;
  const countAt = cursor.offset;
  const count = cursor.count(names, 'entries', MIN_ENTRY_BYTES);
  if (count === 0) fail(`${names()}: no entries at offset ${countAt}`);
  let previous;
  for (let i = 0; i < count; i++) {
    const where = () => `entry ${i} of ${quoted(label)}`;
    const at = cursor.offset;
    const delta = cursor.varint(where, 'file id', 0xffffffff);
    const base = previous ?? 0;
    if (delta > 0xffffffff - base) fail(`${where()}: file id ${formatFileId(base)} + ${delta} at offset ${at} is above 0xFFFFFFFF`);
    const id = base + delta;
    if (previous !== undefined && delta === 0) fail(`${where()}: file id ${formatFileId(id)} at offset ${at} does not ascend`);
    previous = id;
    into.digests.push(cursor.take(SHORT_DIGEST_SIZE, where, 'digest'));
    const size = cursor.varint(where, 'size', MAX_SIZE);
    const locationAt = cursor.offset;
    const location = cursor.varint(where, 'location', 0xffffffff);
    let offset = 0;
    if (location > packs.length) {
      fail(`${where()}: location ${location} at offset ${locationAt} names pack ${location - 1}, but the leaf has ${packs.length}`);
    }
    if (location > 0) {
      offset = cursor.varint(where, 'offset', MAX_SIZE);
      const pack = packs[location - 1];
      if (size === 0 || offset > pack.size || size > pack.size - offset) {
        fail(`${where()}: bytes ${offset}+${size} do not lie inside pack ${location - 1} (${pack.size} bytes)`);
      }
      named[location - 1] = 1;
    }
    into.ids.push(id);
    into.sizes.push(size);
    into.locations.push(location - 1);
    into.offsets.push(offset);
  }
}

// The entries of a leaf: its namespaces' labels, its packs, then each namespace's entries.
function readEntries(cursor, kind) {
  const at = cursor.offset;
  const count = cursor.byte(() => 'the leaf', 'namespace count');
  const max = kind === KIND_RESOURCE_LEAF ? 1 : AREA_LEAF_NAMESPACES_MAX;
  if (count === 0 || count > max) fail(`the leaf: namespace count ${count} at offset ${at} is not ${max === 1 ? '1' : `1 to ${max}`}`);
  const labels = [];
  for (let i = 0, previous; i < count; i++) {
    previous = nextLabel(cursor, previous, () => `namespace ${i}`);
    labels.push(previous.label);
  }
  const packs = readPacks(cursor);
  const named = new Uint8Array(packs.length);
  const into = { ids: [], digests: [], sizes: [], locations: [], offsets: [] };
  const namespaces = labels.map((label) => {
    const start = into.ids.length;
    readNamespaceEntries(cursor, label, packs, named, into);
    return { label, start, end: into.ids.length };
  });
  const unnamed = named.indexOf(0);
  if (unnamed >= 0) fail(`pack ${unnamed} is named by no entry`);
  const digests = new Uint8Array(into.digests.length * SHORT_DIGEST_SIZE);
  into.digests.forEach((digest, i) => digests.set(digest, i * SHORT_DIGEST_SIZE));
  return new LeafEntries(packs, namespaces, Uint32Array.from(into.ids), digests, Float64Array.from(into.sizes),
    Int32Array.from(into.locations), Float64Array.from(into.offsets));
}

/** An index page: `refs` of pages one level below, of the area tree or of namespace `label`. */
export class IndexPage {
  constructor(tree, level, label, refs) {
    this.kind = 'index';
    /** 'area' or 'resource'. */
    this.tree = tree;
    this.level = level;
    /** The namespace of a namespace tree; '' in the area tree. */
    this.label = label;
    this.refs = refs;
  }
}

/** An area leaf: the entries its landblocks need, and which of them each landblock needs. */
export class AreaLeaf {
  constructor(entries, codes, positions) {
    this.kind = 'area';
    this.tree = 'area';
    this.level = 0;
    this.label = '';
    /** @type {LeafEntries} */
    this.entries = entries;
    /** The Z-order codes of its landblocks, ascending. */
    this.codes = codes;
    /** Per landblock, the positions of its entries, ascending (a Uint32Array each). */
    this.positions = positions;
  }

  /** The positions of the entries the landblock of `code` needs; none when it does not hold it. */
  positionsOf(code) {
    const at = binarySearch(this.codes, code);
    return at < 0 ? NO_POSITIONS : this.positions[at];
  }
}

/** A resource leaf: entries of one namespace. */
export class ResourceLeaf {
  constructor(entries) {
    this.kind = 'resource';
    this.tree = 'resource';
    this.level = 0;
    this.label = entries.namespaces[0].label;
    /** @type {LeafEntries} */
    this.entries = entries;
  }
}

function readIndexPage(cursor) {
  const page = () => 'the index page';
  const treeAt = cursor.offset;
  const number = cursor.byte(page, 'tree');
  const tree = Object.keys(TREES).find((name) => TREES[name].number === number);
  if (tree === undefined) fail(`the index page: tree ${number} at offset ${treeAt} is neither 0 (the area tree) nor 1 (a namespace tree)`);
  const levelAt = cursor.offset;
  const level = cursor.byte(page, 'level');
  if (level < 1 || level > INDEX_LEVEL_MAX) fail(`the index page: level ${level} at offset ${levelAt} is not 1 to ${INDEX_LEVEL_MAX}`);
  const label = tree === 'resource' ? cursor.label(page).label : '';
  const list = () => (tree === 'area' ? 'the index page' : `the index page of ${quoted(label)}`);
  const refs = readPageList(cursor, tree, list);
  if (refs.length === 0) fail(`${list()}: no refs`);
  return new IndexPage(tree, level, label, refs);
}

function readPositions(cursor, entryCount, named, where) {
  const countAt = cursor.offset;
  const count = cursor.count(where, 'positions', 1);
  if (count === 0) fail(`${where()}: no positions at offset ${countAt}`);
  if (count > entryCount) fail(`${where()}: ${count} positions at offset ${countAt}, but the leaf has ${entryCount} entries`);
  const positions = [];
  for (let i = 0; i < count; i++) {
    const at = cursor.offset;
    const delta = cursor.varint(where, 'position', 0xffffffff);
    if (i > 0 && delta === 0) fail(`${where()}: position ${positions.at(-1)} at offset ${at} does not ascend`);
    const position = (i > 0 ? positions.at(-1) : 0) + delta;
    if (position >= entryCount) fail(`${where()}: position ${position} at offset ${at} is not below the entry count ${entryCount}`);
    positions.push(position);
    named[position] = 1;
  }
  return Uint32Array.from(positions);
}

// "entry 3 of "eor/cell"": the entry at `position`, counted across the leaf's namespaces.
function entryText(entries, position) {
  const { label, start } = entries.namespaces.find(({ end }) => position < end);
  return `entry ${position - start} of ${quoted(label)}`;
}

function readAreaLeaf(cursor) {
  const entries = readEntries(cursor, KIND_AREA_LEAF);
  const countAt = cursor.offset;
  const count = cursor.count(() => 'the area leaf', 'landblocks', MIN_LANDBLOCK_BYTES);
  if (count === 0) fail(`the area leaf: no landblocks at offset ${countAt}`);
  const codes = [];
  const positions = [];
  const named = new Uint8Array(entries.length);
  const { keyText } = TREES.area;
  for (let i = 0; i < count; i++) {
    const where = () => `landblock ${i}`;
    const at = cursor.offset;
    const delta = cursor.varint(where, 'code', 0xffff);
    const previous = i > 0 ? codes.at(-1) : 0;
    if (delta > 0xffff - previous) fail(`${where()}: code ${keyText(previous)} + ${delta} at offset ${at} is above 0xFFFF`);
    if (i > 0 && delta === 0) fail(`${where()}: code ${keyText(previous)} at offset ${at} does not ascend`);
    codes.push(previous + delta);
    positions.push(readPositions(cursor, entries.length, named, where));
  }
  const unnamed = named.indexOf(0);
  if (unnamed >= 0) fail(`${entryText(entries, unnamed)} is named by no landblock`);
  return new AreaLeaf(entries, Uint16Array.from(codes), positions);
}

function readPageBody(cursor, kind) {
  if (kind === KIND_INDEX) return readIndexPage(cursor);
  if (kind === KIND_AREA_LEAF) return readAreaLeaf(cursor);
  if (kind === KIND_RESOURCE_LEAF) return new ResourceLeaf(readEntries(cursor, KIND_RESOURCE_LEAF));
  return fail(`unknown page kind ${kind} at offset 5`);
}

/**
 * Checks and reads the bytes of a directory page: an IndexPage, AreaLeaf or ResourceLeaf. Throws
 * an Error naming the first broken rule.
 * @param {Uint8Array} bytes
 */
export function parseDirectoryPage(bytes) {
  try {
    checkHeader(bytes, PAGE_MAGIC, 6, 'page', DIRECTORY_PAGE_MAX_BYTES);
    const cursor = new Cursor(bytes, 'the page');
    const page = readPageBody(cursor, bytes[5]);
    cursor.close();
    return page;
  } catch (error) {
    throw new Error(`directory page: ${error.message}`, { cause: error });
  }
}

// The keys a page holds: its first and last landblock code, file id or child ref's key.
function keysOf(page) {
  if (page.kind === 'index') return [page.refs[0].first, page.refs.at(-1).last];
  if (page.kind === 'area') return [page.codes[0], page.codes.at(-1)];
  const { ids } = page.entries;
  return [ids[0], ids.at(-1)];
}

// What a page is, or what a ref expects, in the words of the messages.
function pageText({ tree, level, label }) {
  const ofTree = tree === 'area' ? 'the area tree' : `the tree of ${quoted(label)}`;
  if (level > 0) return `an index page of level ${level} of ${ofTree}`;
  return tree === 'area' ? 'an area leaf' : `a resource leaf of ${quoted(label)}`;
}

/**
 * Throws unless `page` is what its parent's ref expects: `expected` is `{ tree, level, label,
 * ref }`, level 0 for a leaf, label '' in the area tree; the page's keys must be exactly the
 * ref's range.
 */
export function checkPageFits(page, expected) {
  if (page.tree !== expected.tree || page.level !== expected.level || page.label !== expected.label) {
    fail(`the page is ${pageText(page)}, its parent's ref names ${pageText(expected)}`);
  }
  const [first, last] = keysOf(page);
  const { ref } = expected;
  if (first !== ref.first || last !== ref.last) {
    const { keyText } = TREES[page.tree];
    fail(`the page holds keys ${keyText(first)} to ${keyText(last)}, its parent's ref says ${keyText(ref.first)} to ${keyText(ref.last)}`);
  }
}
