// The pack index (packs/<sha256>.index): for each content it covers, the pack, offset and length
// of its bytes. Binary, little-endian: a 16-byte header, 40 bytes per pack, 36 bytes per entry.
// The whole index is refused on any broken rule; the reader then reads shards one by one.

import { toHex } from './hex.js';

const MAGIC = [0x57, 0x43, 0x50, 0x58]; // "WCPX"
const VERSION = 1;
const HEADER_SIZE = 16;
const PACK_RECORD_SIZE = 40;
const ENTRY_SIZE = 36;
const SHORT_DIGEST_SIZE = 16;

function fail(what) {
  throw new Error(`pack index: ${what}`);
}

// A little-endian 64-bit field as a number; offsets and sizes past 2^53 - 1 are refused, as every
// size a reader accepts is.
function u64(view, at, what) {
  const value = view.getUint32(at, true) + view.getUint32(at + 4, true) * 2 ** 32;
  if (!Number.isSafeInteger(value)) fail(`${what} is larger than 2^53 - 1`);
  return value;
}

// -1, 0 or 1: the `length` bytes at `a` of `left` against those at `b` of `right`.
function compareBytes(left, a, right, b, length) {
  for (let i = 0; i < length; i++) {
    const difference = left[a + i] - right[b + i];
    if (difference !== 0) return difference < 0 ? -1 : 1;
  }
  return 0;
}

export class PackIndex {
  /** @private use parsePackIndex */
  constructor(packs, digests, pack, offset, length) {
    /** [{ sha256 (64 hex), size }] in table order. */
    this.packs = packs;
    this.digests = digests;
    this.pack = pack;
    this.offset = offset;
    this.length = length;
  }

  get entryCount() {
    return this.pack.length;
  }

  /**
   * The entry of a content by its short digest text (the first 32 hexadecimal digits of its
   * SHA-256, or more): { pack, offset, length }, or undefined.
   */
  find(digest) {
    const wanted = new Uint8Array(SHORT_DIGEST_SIZE);
    for (let i = 0; i < SHORT_DIGEST_SIZE; i++) wanted[i] = parseInt(digest.slice(2 * i, 2 * i + 2), 16);
    let low = 0;
    let high = this.entryCount;
    while (low < high) {
      const middle = (low + high) >>> 1;
      const order = compareBytes(this.digests, middle * SHORT_DIGEST_SIZE, wanted, 0, SHORT_DIGEST_SIZE);
      if (order === 0) return { pack: this.pack[middle], offset: this.offset[middle], length: this.length[middle] };
      if (order < 0) low = middle + 1;
      else high = middle;
    }
    return undefined;
  }
}

function readPacks(bytes, view, count) {
  const packs = [];
  for (let i = 0, at = HEADER_SIZE; i < count; i++, at += PACK_RECORD_SIZE) {
    if (i > 0 && compareBytes(bytes, at - PACK_RECORD_SIZE, bytes, at, 32) >= 0) {
      fail(`pack ${i}: digests are not strictly ascending`);
    }
    packs.push({ sha256: toHex(bytes.subarray(at, at + 32)), size: u64(view, at + 32, `pack ${i}: the size`) });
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
  if (version !== VERSION) fail(`unknown pack index version ${version}, this reader knows ${VERSION}`);
  const packCount = view.getUint32(8, true);
  const entryCount = view.getUint32(12, true);
  const expected = HEADER_SIZE + PACK_RECORD_SIZE * packCount + ENTRY_SIZE * entryCount;
  if (bytes.length !== expected) {
    fail(`${bytes.length} bytes, but ${packCount} packs and ${entryCount} entries take ${expected}`);
  }
  const packs = readPacks(bytes, view, packCount);
  const digests = new Uint8Array(SHORT_DIGEST_SIZE * entryCount);
  const pack = new Uint32Array(entryCount);
  const offset = new Float64Array(entryCount);
  const length = new Float64Array(entryCount);
  const named = new Uint8Array(packCount);
  for (let i = 0, at = HEADER_SIZE + PACK_RECORD_SIZE * packCount; i < entryCount; i++, at += ENTRY_SIZE) {
    digests.set(bytes.subarray(at, at + SHORT_DIGEST_SIZE), i * SHORT_DIGEST_SIZE);
    if (i > 0 && compareBytes(digests, (i - 1) * SHORT_DIGEST_SIZE, digests, i * SHORT_DIGEST_SIZE, SHORT_DIGEST_SIZE) >= 0) {
      fail(`entry ${i}: digests are not strictly ascending`);
    }
    pack[i] = view.getUint32(at + 16, true);
    if (pack[i] >= packCount) fail(`entry ${i}: pack ${pack[i]} does not exist (${packCount} packs)`);
    offset[i] = u64(view, at + 20, `entry ${i}: the offset`);
    length[i] = u64(view, at + 28, `entry ${i}: the length`);
    const size = packs[pack[i]].size;
    if (length[i] === 0 || offset[i] > size || length[i] > size - offset[i]) {
      fail(`entry ${i}: bytes ${offset[i]}+${length[i]} do not lie inside pack ${pack[i]} (${size} bytes)`);
    }
    named[pack[i]] = 1;
  }
  const unnamed = named.indexOf(0);
  if (unnamed >= 0) fail(`pack ${unnamed} holds no entry`);
  return new PackIndex(packs, digests, pack, offset, length);
}
