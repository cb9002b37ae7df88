// The pack index (packs/<sha256>.index): for each content it covers, the pack, offset and length
// of its bytes. Binary, little-endian: a 16-byte header, 40 bytes per pack, 28 bytes per entry
// (version 2: 32-bit offset and length) or 36 (version 1, still read: 64-bit ones).
// The whole index is refused on any broken rule; the reader then reads shards one by one.

import { toHex } from './hex.js';

const MAGIC = [0x57, 0x43, 0x50, 0x58]; // "WCPX"
const HEADER_SIZE = 16;
const PACK_RECORD_SIZE = 40;
// Per version: an entry's size and the width of its offset and length fields.
const ENTRY_LAYOUTS = new Map([[1, { size: 36, width: 8 }], [2, { size: 28, width: 4 }]]);
const SHORT_DIGEST_SIZE = 16;

function fail(what) {
  throw new Error(`pack index: ${what}`);
}

// A little-endian 64-bit field as a number, or -1 past 2^53 - 1: offsets and sizes that large are
// refused, as every size a reader accepts is.
function u64(view, at) {
  const value = view.getUint32(at, true) + view.getUint32(at + 4, true) * 2 ** 32;
  return Number.isSafeInteger(value) ? value : -1;
}

// u64, failing with `what` (a function, so that no message is built for a sound field).
function checkedU64(view, at, what) {
  const value = u64(view, at);
  if (value < 0) fail(`${what()} is larger than 2^53 - 1`);
  return value;
}

// An entry's offset or length field: 4 or 8 bytes as the version's layout gives.
function field(view, at, width, what) {
  return width === 4 ? view.getUint32(at, true) : checkedU64(view, at, what);
}

// -1, 0 or 1: the `words` big-endian 32-bit words at `a` of `left` against those at `b` of
// `right` (DataViews), which is how `words * 4` digest bytes compare.
function compareWords(left, a, right, b, words) {
  for (let i = 0; i < 4 * words; i += 4) {
    const x = left.getUint32(a + i);
    const y = right.getUint32(b + i);
    if (x !== y) return x < y ? -1 : 1;
  }
  return 0;
}

// The entries are read in place: checking 100,000 of them and looking one up then costs no copy
// and no object per entry, which a large index on a slow device would feel.
export class PackIndex {
  /** @private use parsePackIndex */
  constructor(packs, view, entriesAt, entryCount, layout) {
    /** [{ sha256 (64 hex), size }] in table order. */
    this.packs = packs;
    this.view = view;
    this.entriesAt = entriesAt;
    this.count = entryCount;
    this.layout = layout;
  }

  get entryCount() {
    return this.count;
  }

  /**
   * The entry of a content by its short digest text (the first 32 hexadecimal digits of its
   * SHA-256, or more): { pack, offset, length }, or undefined.
   */
  find(digest) {
    const wanted = new DataView(new ArrayBuffer(SHORT_DIGEST_SIZE));
    for (let i = 0; i < SHORT_DIGEST_SIZE / 4; i++) wanted.setUint32(4 * i, parseInt(digest.slice(8 * i, 8 * i + 8), 16));
    const { size } = this.layout;
    let low = 0;
    let high = this.count;
    while (low < high) {
      const middle = (low + high) >>> 1;
      const order = compareWords(this.view, this.entriesAt + middle * size, wanted, 0, SHORT_DIGEST_SIZE / 4);
      if (order === 0) return this.entryAt(this.entriesAt + middle * size);
      if (order < 0) low = middle + 1;
      else high = middle;
    }
    return undefined;
  }

  // The fields were checked by parsePackIndex, so reading them cannot fail.
  entryAt(at) {
    const { view, layout: { width } } = this;
    return { pack: view.getUint32(at + 16, true), offset: field(view, at + 20, width), length: field(view, at + 20 + width, width) };
  }
}

function readPacks(bytes, view, count) {
  const packs = [];
  for (let i = 0, at = HEADER_SIZE; i < count; i++, at += PACK_RECORD_SIZE) {
    if (i > 0 && compareWords(view, at - PACK_RECORD_SIZE, view, at, 8) >= 0) {
      fail(`pack ${i}: digests are not strictly ascending`);
    }
    packs.push({ sha256: toHex(bytes.subarray(at, at + 32)), size: checkedU64(view, at + 32, () => `pack ${i}: the size`) });
  }
  return packs;
}

/**
 * Checks and reads the bytes of a pack index. Throws an Error naming the first broken rule.
 * @param {Uint8Array} bytes
 * @returns {PackIndex}
 */
export function parsePackIndex(bytes) {
  if (bytes.length < HEADER_SIZE) fail(`${bytes.length} bytes cannot hold the 16-byte header`);
  if (!MAGIC.every((byte, i) => bytes[i] === byte)) fail('not a pack index (bad magic)');
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const version = view.getUint32(4, true);
  const layout = ENTRY_LAYOUTS.get(version);
  if (!layout) fail(`unknown pack index version ${version}, this reader knows ${[...ENTRY_LAYOUTS.keys()].join(' and ')}`);
  const { size: entrySize, width } = layout;
  const packCount = view.getUint32(8, true);
  const entryCount = view.getUint32(12, true);
  const expected = HEADER_SIZE + PACK_RECORD_SIZE * packCount + entrySize * entryCount;
  if (bytes.length !== expected) {
    fail(`${bytes.length} bytes, but ${packCount} packs and ${entryCount} entries take ${expected}`);
  }
  const packs = readPacks(bytes, view, packCount);
  const sizes = Float64Array.from(packs, (pack) => pack.size);
  const named = new Uint8Array(packCount);
  const entriesAt = HEADER_SIZE + PACK_RECORD_SIZE * packCount;
  for (let i = 0, at = entriesAt; i < entryCount; i++, at += entrySize) {
    if (i > 0 && compareWords(view, at - entrySize, view, at, SHORT_DIGEST_SIZE / 4) >= 0) {
      fail(`entry ${i}: digests are not strictly ascending`);
    }
    const pack = view.getUint32(at + 16, true);
    if (pack >= packCount) fail(`entry ${i}: pack ${pack} does not exist (${packCount} packs)`);
    const offset = field(view, at + 20, width, () => `entry ${i}: the offset`);
    const length = field(view, at + 20 + width, width, () => `entry ${i}: the length`);
    const size = sizes[pack];
    if (length === 0 || offset > size || length > size - offset) {
      fail(`entry ${i}: bytes ${offset}+${length} do not lie inside pack ${pack} (${size} bytes)`);
    }
    named[pack] = 1;
  }
  const unnamed = named.indexOf(0);
  if (unnamed >= 0) fail(`pack ${unnamed} holds no entry`);
  return new PackIndex(packs, view, entriesAt, entryCount, layout);
}
