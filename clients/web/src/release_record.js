// The release record (release.json): a DSSE envelope around a payload that names every file a
// reader needs before any shard by size and SHA-256, with a release version that only increases
// and an optional expiry. Read as hostile input, with the C++ reader's rules and messages:
//
//   {"payloadType": RELEASE_PAYLOAD_TYPE, "payload": base64(P),
//    "signatures": [{"keyid": SHA-256 hex of the raw public key, "sig": base64(64 bytes)}]}
//
// The Ed25519 signature (Web Crypto) covers PAE(payloadType, P) =
// "DSSEv1" SP len(type) SP type SP len(P) SP P; P is parsed only once it verified.

import { decodeBase64 } from './base64.js';
import { sha256Hex } from './digest.js';
import { compareLabels } from './manifest.js';
import { isInsidePath } from './tree_path.js';
import { parseStrictJson } from './strict_json.js';

export const RELEASE_PAYLOAD_TYPE = 'application/vnd.wendlecrow.release+json';
/** A record is a few hundred bytes per named file; this bounds what a reader takes in. */
export const MAX_RECORD_BYTES = 1024 * 1024;
/** Versions and sizes stay below 2^53 so that every reader holds them exactly. */
export const MAX_RELEASE_NUMBER = Number.MAX_SAFE_INTEGER;
// The deepest a record or its payload nests is 3 ({"files": [{...}]}); a little room is left.
const MAX_DEPTH = 6;
const LOWER_HEX_64 = /^[0-9a-f]{64}$/;
const UTC_TIME = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})Z$/;
const utf8 = new TextDecoder('utf-8', { fatal: true });
const encoder = new TextEncoder();

function isObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function member(object, where, name) {
  if (!isObject(object)) throw new Error(`${where} is not an object`);
  if (!Object.hasOwn(object, name)) throw new Error(`${where}.${name} is missing`);
  return object[name];
}

function textMember(object, where, name) {
  const value = member(object, where, name);
  if (typeof value !== 'string') throw new Error(`${where}.${name} is not a string`);
  return value;
}

// A whole number is written as a JSON integer: the strict reader gives a number written with a
// sign, a fraction or an exponent (-0, 7.0, 7e0) as a JsonNumber, which is no safe integer.
function numberMember(object, where, name, min, max) {
  const value = member(object, where, name);
  if (!Number.isSafeInteger(value) || value < min || value > max) {
    throw new Error(`${where}.${name} is not a whole number from ${min} to ${max}`);
  }
  return value;
}

function hexMember(object, where, name) {
  const value = textMember(object, where, name);
  if (!LOWER_HEX_64.test(value)) throw new Error(`${where}.${name} is not 64 lower-case hexadecimal digits`);
  return value;
}

function base64Member(object, where, name) {
  const bytes = decodeBase64(textMember(object, where, name));
  if (!bytes) throw new Error(`${where}.${name} is not base64 text`);
  return bytes;
}

function parseText(bytes, what) {
  let text;
  try {
    text = utf8.decode(bytes);
  } catch (error) {
    throw new Error(`${what} is not JSON: not UTF-8 text`, { cause: error });
  }
  return parseStrictJson(text, what, MAX_DEPTH);
}

/** Seconds since 1970 of a "YYYY-MM-DDTHH:MM:SSZ" text naming a real instant, else undefined. */
export function parseUtcTime(text) {
  const fields = typeof text === 'string' ? UTC_TIME.exec(text) : null;
  if (!fields) return undefined;
  const [year, month, day, hour, minute, second] = fields.slice(1).map(Number);
  const date = new Date(Date.UTC(year, month - 1, day, hour, minute, second));
  date.setUTCFullYear(year);
  return formatUtcTime(date.getTime() / 1000) === text ? date.getTime() / 1000 : undefined;
}

/** "YYYY-MM-DDTHH:MM:SSZ" of seconds since 1970. */
export function formatUtcTime(seconds) {
  return new Date(seconds * 1000).toISOString().replace(/\.\d{3}Z$/, 'Z');
}

/**
 * The key a page trusts: `publicKey` is the base64 text of the 32 raw bytes of an Ed25519 public
 * key, as `packsplit keygen` prints it. Resolves to `{ key, keyid }`, keyid the SHA-256 hex of the
 * raw bytes.
 */
export async function importReleaseKey(subtle, publicKey) {
  const raw = decodeBase64(publicKey);
  if (!raw || raw.length !== 32) {
    throw new TypeError('publicKey is not an Ed25519 public key: expected the base64 text of its 32 raw bytes');
  }
  let key;
  try {
    key = await subtle.importKey('raw', raw, { name: 'Ed25519' }, false, ['verify']);
  } catch (error) {
    throw new Error(`this Web Crypto cannot verify Ed25519 signatures: ${error?.message ?? error}`, { cause: error });
  }
  return { key, keyid: await sha256Hex(subtle, raw) };
}

function decodeEnvelope(bytes) {
  if (bytes.length > MAX_RECORD_BYTES) {
    throw new Error(`${bytes.length} bytes, more than the ${MAX_RECORD_BYTES} a release record may have`);
  }
  const document = parseText(bytes, 'record');
  const type = textMember(document, 'record', 'payloadType');
  if (type !== RELEASE_PAYLOAD_TYPE) {
    throw new Error(`record.payloadType is ${JSON.stringify(type)}, expected ${JSON.stringify(RELEASE_PAYLOAD_TYPE)}`);
  }
  const payload = base64Member(document, 'record', 'payload');
  const signatures = member(document, 'record', 'signatures');
  if (!Array.isArray(signatures) || signatures.length !== 1) {
    throw new Error('record.signatures is not a list of exactly one signature');
  }
  const keyid = hexMember(signatures[0], 'record.signatures[0]', 'keyid');
  const signature = base64Member(signatures[0], 'record.signatures[0]', 'sig');
  if (signature.length !== 64) throw new Error('record.signatures[0].sig is not the base64 text of 64 bytes');
  return { payload, keyid, signature };
}

/** The bytes a record's signature covers. */
export function preAuthenticationEncoding(type, payload) {
  const typeBytes = encoder.encode(type);
  const head = encoder.encode(`DSSEv1 ${typeBytes.length} ${type} ${payload.length} `);
  const out = new Uint8Array(head.length + payload.length);
  out.set(head);
  out.set(payload, head.length);
  return out;
}

function decodeFiles(document) {
  const files = member(document, 'payload', 'files');
  if (!Array.isArray(files)) throw new Error('payload.files is not a list');
  return files.map((entry, index, all) => {
    const where = `payload.files[${index}]`;
    const path = textMember(entry, where, 'path');
    if (!isInsidePath(path)) throw new Error(`${where}.path ${JSON.stringify(path)} is not a path inside the tree`);
    const size = numberMember(entry, where, 'size', 0, MAX_RELEASE_NUMBER);
    const sha256 = hexMember(entry, where, 'sha256');
    const previous = index > 0 ? all[index - 1].path : undefined;
    if (previous !== undefined && compareLabels(path, previous) <= 0) {
      throw new Error(`${where}.path ${JSON.stringify(path)} does not come after ${JSON.stringify(previous)}: paths ascend, each once`);
    }
    return { path, size, sha256 };
  });
}

function decodePayload(bytes) {
  const document = parseText(bytes, 'payload');
  const version = numberMember(document, 'payload', 'release_version', 1, MAX_RELEASE_NUMBER);
  let expires;
  if (isObject(document) && Object.hasOwn(document, 'expires')) {
    expires = parseUtcTime(document.expires);
    if (expires === undefined) throw new Error('payload.expires is not a UTC time YYYY-MM-DDTHH:MM:SSZ');
  }
  return { version, expires, files: decodeFiles(document) };
}

/**
 * The payload of a record signed by `trusted` ({ key, keyid } from importReleaseKey): the
 * envelope decoded, its key id compared with the trusted key's, the signature verified over
 * exactly the payload's bytes, and only then the payload decoded. Throws an Error whose message
 * says what is wrong (without the URL).
 *
 * @returns {Promise<{ version: number, expires?: number, keyid: string,
 *   files: { path: string, size: number, sha256: string }[] }>} expires in seconds since 1970
 */
export async function openReleaseRecord(subtle, bytes, trusted) {
  const envelope = decodeEnvelope(bytes);
  if (envelope.keyid !== trusted.keyid) {
    throw new Error(`signed by key ${envelope.keyid}, not by the given key ${trusted.keyid}`);
  }
  const signed = preAuthenticationEncoding(RELEASE_PAYLOAD_TYPE, envelope.payload);
  if (!(await subtle.verify({ name: 'Ed25519' }, trusted.key, envelope.signature, signed))) {
    throw new Error(`signature does not verify with key ${trusted.keyid}`);
  }
  return { ...decodePayload(envelope.payload), keyid: envelope.keyid };
}

/**
 * Throws unless a verified payload may be used now: its version at least `minVersion` and the
 * highest accepted before (`accepted`, undefined without history), its expiry after `nowSeconds`.
 */
export function checkFreshness(payload, { minVersion, accepted, nowSeconds }) {
  if (minVersion !== undefined && payload.version < minVersion) {
    throw new Error(`release version ${payload.version} is below the minimum ${minVersion}`);
  }
  if (accepted !== undefined && payload.version < accepted) {
    throw new Error(`release version ${payload.version} is below the highest accepted ${accepted}`);
  }
  if (payload.expires !== undefined && payload.expires <= nowSeconds) {
    throw new Error(`expired at ${formatUtcTime(payload.expires)}`);
  }
}
