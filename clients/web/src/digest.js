// SHA-256 through Web Crypto (browsers in a secure context, Node >= 20).

import { toHex } from './hex.js';

/**
 * @param {SubtleCrypto} subtle
 * @param {Uint8Array} bytes
 * @returns {Promise<string>} the digest as 64 lower-case hexadecimal characters
 */
export async function sha256Hex(subtle, bytes) {
  return toHex(new Uint8Array(await subtle.digest('SHA-256', bytes)));
}

/**
 * Rejects unless the SHA-256 of `bytes` starts with `expected`: the full 64-character digest text
 * of a version-1 manifest, or the 32-character short digest of a catalog.
 */
export async function checkDigest(subtle, bytes, expected, url) {
  const actual = await sha256Hex(subtle, bytes);
  if (!actual.startsWith(expected)) {
    throw new Error(`GET ${url}: SHA-256 mismatch: expected ${expected}, got ${actual.slice(0, expected.length)}`);
  }
}
