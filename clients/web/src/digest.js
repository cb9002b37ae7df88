// SHA-256 through Web Crypto (browsers in a secure context, Node >= 20).

import { fetchBytes } from './fetch.js';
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

/**
 * GETs `url`, whose body must be exactly `size` bytes long (the download stops past it) and have
 * a SHA-256 starting with `digest`; rejects like fetchBytes and checkDigest otherwise.
 * @returns {Promise<Uint8Array>}
 */
export async function fetchChecked(fetchFn, subtle, url, { size, digest }, init) {
  const bytes = await fetchBytes(fetchFn, url, { size }, init);
  await checkDigest(subtle, bytes, digest, url);
  return bytes;
}
