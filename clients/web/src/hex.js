// Hexadecimal texts as the bake writes them: digests in lower case, file ids as eight upper-case
// digits.

const BYTE_HEX = Array.from({ length: 256 }, (_, n) => n.toString(16).padStart(2, '0'));

/**
 * Lower-case hexadecimal text of `length` bytes of `bytes` from `offset`.
 * @param {Uint8Array} bytes
 */
export function toHex(bytes, offset = 0, length = bytes.length - offset) {
  let text = '';
  for (let i = offset; i < offset + length; i++) text += BYTE_HEX[bytes[i]];
  return text;
}

/** "0x" and the file id as exactly eight upper-case hexadecimal digits. */
export function formatFileId(id) {
  return '0x' + id.toString(16).toUpperCase().padStart(8, '0');
}

/** The shard key of a resource: "namespace:0xXXXXXXXX". */
export function shardKey(namespace, id) {
  return `${namespace}:${formatFileId(id)}`;
}

/** Throws a TypeError unless `id` is an integer from 0 to 0xFFFFFFFF. */
export function checkFileId(id) {
  if (!Number.isInteger(id) || id < 0 || id > 0xffffffff) {
    throw new TypeError(`file id must be an integer from 0 to 0xFFFFFFFF, got ${String(id)}`);
  }
}
