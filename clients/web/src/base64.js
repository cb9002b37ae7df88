// Base64 as release records and public keys carry it: the standard alphabet with padding and
// nothing else (no whitespace, no URL-safe letters, no bits set past the last byte), so that one
// byte string has exactly one text.

const CANONICAL_SHAPE = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

/**
 * The bytes `text` encodes, or undefined when it is not strict base64.
 * @param {string} text
 * @returns {Uint8Array|undefined}
 */
export function decodeBase64(text) {
  if (typeof text !== 'string' || !CANONICAL_SHAPE.test(text)) return undefined;
  const binary = atob(text);
  // Unused bits in the last group make a second text of the same bytes.
  if (btoa(binary) !== text) return undefined;
  return Uint8Array.from(binary, (c) => c.charCodeAt(0));
}
