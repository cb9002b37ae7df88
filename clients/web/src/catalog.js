// Namespace catalogs: for every file id of one namespace, the short digest (first 16 bytes of
// SHA-256) and the size of its content. Layout, little-endian:
//
//   0   4  magic "WCNS"          8   4  entry count N
//   4   1  version 1             12  4  reserved, 0
//   5   1  flags                 16  N entries: LEB128 file id delta, 16 digest bytes, LEB128 size
//   6   2  reserved, 0           then 4 bytes CRC-32 of everything before it, then "SNCW"
//
// The parsed catalog keeps the entries in three typed arrays and finds a file id by binary search.

import { crc32 } from './crc32.js';
import { formatFileId, toHex } from './hex.js';
import { readLeb128 } from './leb128.js';

export const CATALOG_VERSION = 1;
export const CATALOG_FLAG_FULL_SHA256 = 0x01;
export const SHORT_DIGEST_SIZE = 16;
const MAGIC = [0x57, 0x43, 0x4e, 0x53]; // "WCNS"
const TRAILER = [0x53, 0x4e, 0x43, 0x57]; // "SNCW"
const HEADER_SIZE = 16;
const TRAILER_SIZE = 8;
const MIN_ENTRY_SIZE = 1 + SHORT_DIGEST_SIZE + 1;

/** One catalog entry; `digest` is the 32-character lower-case text of the short digest. */
export class CatalogEntry {
  constructor(id, size, digest) {
    this.id = id;
    this.size = size;
    this.digest = digest;
  }
}

/**
 * Position of `id` in the ascending `ids`, or -1.
 * @param {Uint32Array|Uint16Array} ids
 * @param {number} id
 */
export function binarySearch(ids, id) {
  let low = 0;
  let high = ids.length - 1;
  while (low <= high) {
    const middle = (low + high) >>> 1;
    const found = ids[middle];
    if (found < id) low = middle + 1;
    else if (found > id) high = middle - 1;
    else return middle;
  }
  return -1;
}

export class Catalog {
  /**
   * @param {Uint32Array} ids ascending file ids
   * @param {Uint8Array} digests 16 bytes per entry
   * @param {Float64Array} sizes
   */
  constructor(ids, digests, sizes) {
    this.ids = ids;
    this.digests = digests;
    this.sizes = sizes;
  }

  get length() {
    return this.ids.length;
  }

  /** Position of `id` in the catalog, or -1. */
  indexOf(id) {
    return binarySearch(this.ids, id);
  }

  /** @returns {CatalogEntry} */
  at(index) {
    const digest = toHex(this.digests, index * SHORT_DIGEST_SIZE, SHORT_DIGEST_SIZE);
    return new CatalogEntry(this.ids[index], this.sizes[index], digest);
  }

  /** The entry of `id`, or undefined. */
  find(id) {
    const index = this.indexOf(id);
    return index < 0 ? undefined : this.at(index);
  }

  /** Every entry in ascending file id order. */
  entries() {
    return Array.from({ length: this.length }, (_, index) => this.at(index));
  }
}

function readU32(bytes, offset) {
  return (bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) | (bytes[offset + 3] << 24)) >>> 0;
}

function hexBytes(bytes) {
  return Array.from(bytes, (byte) => byte.toString(16).toUpperCase().padStart(2, '0')).join(' ');
}

function checkMarker(bytes, offset, expected, what) {
  const found = bytes.subarray(offset, offset + 4);
  if (expected.every((byte, i) => found[i] === byte)) return;
  const text = String.fromCharCode(...expected);
  throw new Error(`bad catalog ${what} at offset ${offset}: expected "${text}", found ${hexBytes(found)}`);
}

function checkHeader(bytes) {
  if (bytes.length < HEADER_SIZE + TRAILER_SIZE) {
    throw new Error(`catalog truncated: ${bytes.length} bytes, a catalog has at least ${HEADER_SIZE + TRAILER_SIZE}`);
  }
  checkMarker(bytes, 0, MAGIC, 'magic');
  if (bytes[4] !== CATALOG_VERSION) {
    throw new Error(`unsupported catalog version ${bytes[4]} at offset 4, expected ${CATALOG_VERSION}`);
  }
  if (bytes[6] !== 0 || bytes[7] !== 0 || readU32(bytes, 12) !== 0) {
    throw new Error('catalog reserved header bytes (offsets 6 and 12) are not zero');
  }
}

// The trailer closes the file: the CRC-32 of every byte before it, then "SNCW".
function checkTrailer(bytes) {
  const crcAt = bytes.length - TRAILER_SIZE;
  checkMarker(bytes, crcAt + 4, TRAILER, 'trailer');
  const stored = readU32(bytes, crcAt);
  const computed = crc32(bytes.subarray(0, crcAt));
  if (stored !== computed) {
    throw new Error(`catalog CRC mismatch at offset ${crcAt}: stored 0x${hex32(stored)}, computed 0x${hex32(computed)}`);
  }
}

function hex32(value) {
  return value.toString(16).toUpperCase().padStart(8, '0');
}

/**
 * Parses and checks a whole catalog file: magic, version, reserved bytes, trailer, CRC, flags, the
 * entry count against the bytes present, every LEB128 value, strictly ascending 32-bit file ids
 * and no bytes left over. Errors name what failed and the byte offset.
 *
 * @param {Uint8Array} bytes
 * @returns {Catalog}
 */
export function parseCatalog(bytes) {
  checkHeader(bytes);
  checkTrailer(bytes);
  const flags = bytes[5];
  const count = readU32(bytes, 8);
  const end = bytes.length - TRAILER_SIZE;
  if ((flags & CATALOG_FLAG_FULL_SHA256) !== 0 && count !== 0) {
    throw new Error(`catalog flags 0x${flags.toString(16).padStart(2, '0')} at offset 5: entries with full SHA-256 digests are not supported`);
  }
  // Checked before allocating: a forged count must not make the reader allocate beyond the file.
  if (count * MIN_ENTRY_SIZE > end - HEADER_SIZE) {
    throw new Error(`catalog entry count ${count} at offset 8 does not fit in ${end - HEADER_SIZE} bytes of entries`);
  }
  return readEntries(bytes, count, end);
}

function readEntries(bytes, count, end) {
  const ids = new Uint32Array(count);
  const digests = new Uint8Array(count * SHORT_DIGEST_SIZE);
  const sizes = new Float64Array(count);
  const reader = { bytes, offset: HEADER_SIZE, end };
  let previous = -1;
  for (let index = 0; index < count; index++) {
    try {
      previous = readEntry(reader, previous, index, ids, digests, sizes);
    } catch (error) {
      throw new Error(`entry ${index}: ${error.message}`);
    }
  }
  if (reader.offset !== end) {
    throw new Error(`catalog has ${end - reader.offset} unexpected bytes after the last entry at offset ${reader.offset}`);
  }
  return new Catalog(ids, digests, sizes);
}

// Reads entry `index` into the arrays and returns its file id.
function readEntry(reader, previous, index, ids, digests, sizes) {
  const { bytes, end } = reader;
  const at = reader.offset;
  const delta = readLeb128(reader, 'the file id delta');
  const id = (previous < 0 ? 0 : previous) + delta;
  if (id > 0xffffffff) {
    throw new Error(`the file id delta ${delta} at offset ${at} takes the file id past 0xFFFFFFFF`);
  }
  if (id === previous) throw new Error(`file id ${formatFileId(id)} at offset ${at} repeats the previous entry's`);
  let from = reader.offset;
  if (end - from < SHORT_DIGEST_SIZE) throw new Error(`the digest at offset ${from} runs past the end of the entries`);
  for (let to = index * SHORT_DIGEST_SIZE, stop = to + SHORT_DIGEST_SIZE; to < stop; ) digests[to++] = bytes[from++];
  reader.offset = from;
  sizes[index] = readLeb128(reader, 'the size');
  ids[index] = id;
  return id;
}
