// The WCA archive of the boot pack. Layout, little-endian, no padding:
//
//   header (24 bytes)    "WCA\0", u32 version 2, u32 entry count, u64 index offset,
//                        u32 metadata size
//   data                 the stored bytes of every entry, from offset 24
//   namespace metadata   u32 count n, then n records of 40 bytes: 32-byte zero-padded label,
//                        u32 first index position, u32 entry count
//   index                at the index offset, 60 bytes per entry, sorted by (label bytes, file id):
//                        32-byte label, u32 file id, u32 type id, u64 offset, u32 size,
//                        u32 stored size, u8 flags, u8 storage id, u16 reserved
//
// Flag 0x01: the stored bytes are one zstd frame of exactly `size` bytes; flag 0x04: left out of
// listings.

export const WCA_FLAG_COMPRESSED = 0x01;
export const WCA_FLAG_EXCLUDED_FROM_LISTINGS = 0x04;
const HEADER_SIZE = 24;
const NAMESPACE_RECORD_SIZE = 40;
const INDEX_RECORD_SIZE = 60;
const LABEL_SIZE = 32;
const utf8 = new TextDecoder('utf-8', { fatal: true });

function fail(what) {
  throw new Error(`boot pack archive: ${what}`);
}

function view(bytes) {
  return new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
}

// The label of a 32-byte namespace field: non-empty UTF-8, then only zero bytes.
function readLabel(bytes, offset, where) {
  const field = bytes.subarray(offset, offset + LABEL_SIZE);
  let length = field.indexOf(0);
  if (length < 0) length = LABEL_SIZE;
  if (length === 0 || field.subarray(length).some((byte) => byte !== 0)) {
    fail(`${where}: the namespace field is not a zero-padded label`);
  }
  try {
    return utf8.decode(field.subarray(0, length));
  } catch {
    return fail(`${where}: the namespace label is not valid UTF-8`);
  }
}

function compareFields(bytes, a, b) {
  for (let i = 0; i < LABEL_SIZE; i++) {
    const difference = bytes[a + i] - bytes[b + i];
    if (difference !== 0) return difference;
  }
  return 0;
}

function readHeader(bytes) {
  if (bytes.length < HEADER_SIZE) fail(`${bytes.length} bytes are too short for the 24-byte header`);
  const data = view(bytes);
  if (data.getUint32(0, false) !== 0x57434100) fail('bad magic, expected "WCA\\0"');
  const version = data.getUint32(4, true);
  if (version !== 2) fail(`unsupported version ${version}, expected 2`);
  const entryCount = data.getUint32(8, true);
  const indexOffset = Number(data.getBigUint64(12, true));
  const metadataSize = data.getUint32(20, true);
  if (indexOffset + INDEX_RECORD_SIZE * entryCount > bytes.length) {
    fail(`the index of ${entryCount} entries at offset ${indexOffset} ends past the file's ${bytes.length} bytes`);
  }
  if (metadataSize > indexOffset || indexOffset - metadataSize < HEADER_SIZE) {
    fail(`the metadata block of ${metadataSize} bytes before offset ${indexOffset} overlaps the header`);
  }
  return { entryCount, indexOffset, metadataStart: indexOffset - metadataSize, metadataSize };
}

/**
 * Reads the index of an archive and checks it: header, bounds, index order, the namespace table.
 *
 * @param {Uint8Array} bytes the whole archive
 * @returns {{ namespace: string, id: number, offset: number, size: number, storedSize: number,
 *             flags: number }[]} the entries in index order
 */
export function readArchiveIndex(bytes) {
  const header = readHeader(bytes);
  const data = view(bytes);
  const entries = [];
  for (let i = 0; i < header.entryCount; i++) {
    const at = header.indexOffset + i * INDEX_RECORD_SIZE;
    const where = `index entry ${i}`;
    const entry = {
      namespace: readLabel(bytes, at, where),
      id: data.getUint32(at + 32, true),
      offset: Number(data.getBigUint64(at + 40, true)),
      size: data.getUint32(at + 48, true),
      storedSize: data.getUint32(at + 52, true),
      flags: bytes[at + 56],
    };
    if (entry.offset + entry.storedSize > bytes.length) {
      fail(`${where}: ${entry.storedSize} stored bytes at offset ${entry.offset} end past the file`);
    }
    if (!(entry.flags & WCA_FLAG_COMPRESSED) && entry.storedSize !== entry.size) {
      fail(`${where}: uncompressed, yet ${entry.storedSize} bytes stored for ${entry.size}`);
    }
    if (i > 0) {
      const order = compareFields(bytes, at - INDEX_RECORD_SIZE, at) || entries[i - 1].id - entry.id;
      if (order >= 0) fail(`${where}: not in ascending (namespace, file id) order`);
    }
    entries.push(entry);
  }
  checkNamespaceTable(bytes, header, entries);
  return entries;
}

// The namespace table splits the index into one contiguous span per namespace, in index order.
function checkNamespaceTable(bytes, header, entries) {
  const data = view(bytes);
  const count = data.getUint32(header.metadataStart, true);
  if (header.metadataSize !== 4 + NAMESPACE_RECORD_SIZE * count) {
    fail(`the metadata block of ${header.metadataSize} bytes does not hold ${count} namespace records`);
  }
  let next = 0;
  for (let k = 0; k < count; k++) {
    const at = header.metadataStart + 4 + k * NAMESPACE_RECORD_SIZE;
    const label = readLabel(bytes, at, `namespace record ${k}`);
    const start = data.getUint32(at + 32, true);
    const length = data.getUint32(at + 36, true);
    const span = entries.slice(start, start + length);
    if (start !== next || start + length > entries.length || span.some((entry) => entry.namespace !== label)) {
      fail(`namespace record ${k} (${label}) does not match the index`);
    }
    next = start + length;
  }
  if (next !== entries.length) fail(`the namespace records cover ${next} of ${entries.length} entries`);
}
