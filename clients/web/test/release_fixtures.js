// Signed bakes for the tests: Ed25519 keys made by openssl, release records signed with Node's
// crypto over the same pre-authentication encoding the baker signs, and the snapshot copies.

import { execFileSync } from 'node:child_process';
import { createPrivateKey, createPublicKey, sign } from 'node:crypto';
import { bakeFiles, bytesOf, sha256 } from './fixtures.js';

export const PAYLOAD_TYPE = 'application/vnd.wendlecrow.release+json';

/**
 * A new key pair from `openssl genpkey -algorithm ed25519`: `{ privateKey (KeyObject), publicKey
 * (base64 of the raw 32 bytes, the form a page embeds), keyid }`.
 */
export function opensslKey() {
  const pem = execFileSync('openssl', ['genpkey', '-algorithm', 'ed25519'], { encoding: 'utf8' });
  return keyOf(pem);
}

export function keyOf(privatePem) {
  const privateKey = createPrivateKey(privatePem);
  const raw = createPublicKey(privateKey).export({ format: 'der', type: 'spki' }).subarray(-32);
  return { privateKey, publicKey: raw.toString('base64'), keyid: sha256(raw) };
}

function pae(type, payload) {
  return Buffer.concat([Buffer.from(`DSSEv1 ${Buffer.byteLength(type)} ${type} ${payload.length} `), payload]);
}

/**
 * A record's text around `payload` (text or bytes) signed by `key`; `envelope` replaces members
 * of the envelope after signing.
 */
export function signRecord(payload, key, { type = PAYLOAD_TYPE, keyid = key.keyid, envelope = {} } = {}) {
  const bytes = Buffer.from(typeof payload === 'string' ? bytesOf(payload) : payload);
  const sig = sign(null, pae(type, bytes), key.privateKey).toString('base64');
  return JSON.stringify({ payloadType: type, payload: bytes.toString('base64'), signatures: [{ keyid, sig }], ...envelope });
}

/** The payload naming `named` (a map of tree path to bytes), as the baker writes it. */
export function releasePayload(named, { version = 7, expires } = {}) {
  const files = [...named].sort(([a], [b]) => Buffer.compare(Buffer.from(a), Buffer.from(b)))
    .map(([path, bytes]) => ({ path, size: bytes.length, sha256: sha256(bytes) }));
  return JSON.stringify({ release_version: version, ...(expires ? { expires } : {}), files }, null, 2);
}

const bodyBytes = (body) => (typeof body === 'string' ? bytesOf(body) : body);

/**
 * The files of a signed bake under `base` (see bakeFiles): release.json names manifest.json, the
 * catalogs and boot.wca, each copied to snapshots/<sha256>.
 */
export function signedBakeFiles(base, resources, key, { version, expires, bake } = {}) {
  const files = bakeFiles(base, resources, bake);
  const named = new Map();
  for (const [url, body] of files) {
    const path = url.slice(base.length);
    if (path === 'manifest.json' || path === 'boot.wca' || path.startsWith('manifest/')) named.set(path, bodyBytes(body));
  }
  addRelease(files, base, named, key, { version, expires });
  return files;
}

/** Adds the snapshot copies of `named` and a record naming them to `files`. */
export function addRelease(files, base, named, key, options) {
  for (const bytes of named.values()) files.set(`${base}snapshots/${sha256(bytes)}`, bytes);
  files.set(`${base}release.json`, signRecord(releasePayload(named, options), key));
}
