// A signed bake: release.json checked with the page's public key before anything else is read,
// then manifest.json, the catalogs and boot.wca read from the copies the record names by digest
// (snapshots/<sha256>), never from their fixed names. A reader holding one record therefore reads
// exactly one release, even while the host is half-way through publishing the next.

import { sha256Hex } from './digest.js';
import { fetchBytes } from './fetch.js';
import { namespaceSlug } from './manifest.js';
import { checkFreshness, importReleaseKey, MAX_RECORD_BYTES, MAX_RELEASE_NUMBER, openReleaseRecord, formatUtcTime } from './release_record.js';
import { fillTemplate, isInsidePath, treeUrl } from './tree_path.js';

export const RELEASE_RECORD_PATH = 'release.json';
const MANIFEST_PATH = 'manifest.json';
// The record names the current release: fetched whole from the host every time, past the HTTP
// cache. Revalidating a cached copy is not enough: a host that answers If-Modified-Since in whole
// seconds even when If-None-Match names another version (the object store the tests run does)
// confirms a record that was replaced within the same second as the cached one.
const RECORD_FETCH = { cache: 'no-store' };

/** Throws a RangeError unless `minVersion` is absent or a release version. */
export function checkMinVersion(minVersion) {
  if (minVersion === undefined) return;
  if (!Number.isSafeInteger(minVersion) || minVersion < 1 || minVersion > MAX_RELEASE_NUMBER) {
    throw new RangeError(`minVersion must be a whole number from 1 to ${MAX_RELEASE_NUMBER}, got ${String(minVersion)}`);
  }
}

// The clock read in seconds; a clock returning anything but a finite number would let every
// record pass as unexpired.
function nowSeconds(now) {
  const ms = now();
  if (!Number.isFinite(ms)) throw new TypeError(`now() must return milliseconds since 1970, returned ${String(ms)}`);
  return ms / 1000;
}

export class SignedRelease {
  /** @private use openRelease */
  constructor(base, payload, settings) {
    this.base = base;
    this.url = new URL(RELEASE_RECORD_PATH, base);
    this.payload = payload;
    this.files = new Map(payload.files.map((file) => [file.path, file]));
    this.fetch = settings.fetch;
    this.subtle = settings.subtle;
  }

  /** What the page may know of the accepted record. */
  get record() {
    const { version, expires, keyid } = this.payload;
    return { version, expires: expires === undefined ? undefined : formatUtcTime(expires), keyid };
  }

  /**
   * The bytes of the named file `path`, read from its copy snapshots/<sha256>: cut off past the
   * size the record gives, and checked against its SHA-256.
   */
  async read(path) {
    const file = this.files.get(path);
    if (!file) {
      const listed = path === MANIFEST_PATH ? '' : `, which ${MANIFEST_PATH} lists`;
      throw new Error(`${this.url}: does not name ${path}${listed}`);
    }
    const url = treeUrl(this.base, `snapshots/${file.sha256}`);
    const bytes = await fetchBytes(this.fetch, url, { size: file.size });
    const sha256 = await sha256Hex(this.subtle, bytes);
    if (sha256 !== file.sha256) {
      throw new Error(`GET ${url}: SHA-256 ${sha256} does not match ${RELEASE_RECORD_PATH}'s ${file.sha256} for ${path}`);
    }
    return bytes;
  }

  /**
   * Throws unless the record names exactly the files `manifest` makes a reader read before any
   * shard: manifest.json, the boot pack and, in version 2, every catalog inside the tree.
   */
  checkCoverage(manifest) {
    const listed = new Set([MANIFEST_PATH, manifest.bootPack.url]);
    if (manifest.version === 2) {
      for (const namespace of manifest.namespaces) {
        const path = fillTemplate(manifest.catalogUrlTemplate, { namespace_slug: namespaceSlug(namespace) });
        if (isInsidePath(path)) listed.add(path);
      }
    }
    const missing = [...listed].filter((path) => !this.files.has(path)).sort();
    if (missing.length > 0) throw new Error(`${this.url}: does not name ${missing[0]}, which ${MANIFEST_PATH} lists`);
    const extra = [...this.files.keys()].filter((path) => !listed.has(path));
    if (extra.length > 0) throw new Error(`${this.url}: names ${extra[0]}, which ${MANIFEST_PATH} does not list`);
  }
}

/**
 * Fetches and opens the record of the bake at `base` with `settings.publicKey`, and checks it
 * against `settings.minVersion`, the highest version the store has accepted for this bake (by any
 * spelling of its URL) and the clock. Resolves to the SignedRelease; the caller remembers the
 * version in the store (acceptVersion) once it has read the manifest through it.
 */
export async function openRelease(base, settings) {
  const trusted = await importReleaseKey(settings.subtle, settings.publicKey);
  const url = new URL(RELEASE_RECORD_PATH, base);
  let bytes;
  try {
    bytes = await fetchBytes(settings.fetch, url, { limit: MAX_RECORD_BYTES }, RECORD_FETCH);
  } catch (error) {
    if (error.status !== 404) throw error;
    throw new Error(`${url}: missing: the bake is not signed (${error.message})`, { cause: error });
  }
  // Read here, outside what blames the record: a wrong clock is the page's fault, not the host's.
  const now = nowSeconds(settings.now);
  let payload;
  try {
    payload = await openReleaseRecord(settings.subtle, bytes, trusted);
    const accepted = await settings.store?.acceptedVersion(base.href);
    checkFreshness(payload, { minVersion: settings.minVersion, accepted, nowSeconds: now });
  } catch (error) {
    throw new Error(`${url}: ${error.message}`, { cause: error });
  }
  return new SignedRelease(base, payload, settings);
}
