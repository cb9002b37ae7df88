// Unsigned LEB128: seven bits per byte, least significant group first, bit 7 set on every byte
// but the last.

/** A 64-bit value takes at most ten LEB128 bytes. */
export const LEB128_MAX_BYTES = 10;

/**
 * Reads one unsigned LEB128 value at `reader.offset`, moving the offset past it. Values beyond
 * 2^53 - 1 cannot be held exactly by a JavaScript number and are refused like malformed ones.
 *
 * @param {{ bytes: Uint8Array, offset: number, end: number, endName?: string }} reader `endName`
 *   names what `end` closes in error messages (default "the entries")
 * @param {string} what names the value in error messages
 * @returns {number}
 */
export function readLeb128(reader, what) {
  const { bytes, end } = reader;
  const start = reader.offset;
  if (start < end && bytes[start] < 0x80) {
    reader.offset = start + 1;
    return bytes[start];
  }
  let value = 0;
  let scale = 1;
  for (let at = start; at < end && at - start < LEB128_MAX_BYTES; at++) {
    const byte = bytes[at];
    value += (byte & 0x7f) * scale;
    if ((byte & 0x80) === 0) {
      if (at - start === LEB128_MAX_BYTES - 1 && byte > 1) break;  // more than 64 bits
      if (value > Number.MAX_SAFE_INTEGER) {
        throw new Error(`${what} at offset ${start} exceeds 2^53 - 1`);
      }
      reader.offset = at + 1;
      return value;
    }
    scale *= 128;
  }
  if (end - start < LEB128_MAX_BYTES && !hasLastByte(bytes, start, end)) {
    throw new Error(`${what} at offset ${start} runs past the end of ${reader.endName ?? 'the entries'}`);
  }
  throw new Error(`${what} at offset ${start} is a LEB128 value over 64 bits`);
}

function hasLastByte(bytes, start, end) {
  for (let at = start; at < end; at++) if ((bytes[at] & 0x80) === 0) return true;
  return false;
}
