// Builders of the bake's files for the tests: catalogs, WCA archives, manifests, and an in-memory
// static host behind a fetch function.

import { createHash } from 'node:crypto';
import { crc32 } from '../src/crc32.js';

export function sha256(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

export function bytesOf(text) {
  return new TextEncoder().encode(text);
}

export function encodeLeb128(value) {
  const out = [];
  let rest = BigInt(value);
  while (rest >= 128n) {
    out.push(Number(rest % 128n) | 0x80);
    rest /= 128n;
  }
  out.push(Number(rest));
  return out;
}

function u32(value) {
  return [value & 0xff, (value >>> 8) & 0xff, (value >>> 16) & 0xff, (value >>> 24) & 0xff];
}

function u64(value) {
  return [...u32(value % 2 ** 32), ...u32(Math.floor(value / 2 ** 32))];
}

function hexToBytes(hex) {
  return hex.match(/../g).map((pair) => parseInt(pair, 16));
}

/** Header and entries of a catalog; `entries` are { id, digest (32 hex), size } in file order. */
export function catalogBody(entries, { flags = 0, count = entries.length } = {}) {
  const out = [0x57, 0x43, 0x4e, 0x53, 1, flags, 0, 0, ...u32(count), 0, 0, 0, 0];
  let previous = 0;
  for (const { id, digest, size } of entries) {
    out.push(...encodeLeb128(id - previous), ...hexToBytes(digest), ...encodeLeb128(size));
    previous = id;
  }
  return new Uint8Array(out);
}

/** A whole catalog file: the body sealed with its CRC-32 and the trailer. */
export function sealCatalog(body) {
  return new Uint8Array([...body, ...u32(crc32(body)), 0x53, 0x4e, 0x43, 0x57]);
}

export function buildCatalog(entries, options) {
  return sealCatalog(catalogBody(entries, options));
}

function labelField(label) {
  const field = new Uint8Array(32);
  field.set(bytesOf(label));
  return [...field];
}

/**
 * A WCA archive of `entries` ({ namespace, id, bytes, stored?, flags? }), given in index order:
 * `stored` (default `bytes`) is what the data region holds.
 */
export function buildArchive(entries) {
  const data = [];
  const index = [];
  for (const { namespace, id, bytes, stored = bytes, flags = 0 } of entries) {
    index.push([...labelField(namespace), ...u32(id), ...u32(0), ...u64(24 + data.length),
      ...u32(bytes.length), ...u32(stored.length), flags, 0, 0, 0]);
    data.push(...stored);
  }
  const spans = [];
  entries.forEach(({ namespace }, i) => {
    const last = spans.at(-1);
    if (last?.namespace === namespace) last.count++;
    else spans.push({ namespace, start: i, count: 1 });
  });
  const metadata = [...u32(spans.length)];
  for (const { namespace, start, count } of spans) metadata.push(...labelField(namespace), ...u32(start), ...u32(count));
  const indexOffset = 24 + data.length + metadata.length;
  const header = [0x57, 0x43, 0x41, 0, ...u32(2), ...u32(entries.length), ...u64(indexOffset), ...u32(metadata.length)];
  return new Uint8Array([...header, ...data, ...metadata, ...index.flat()]);
}

/**
 * A fetch over a map of absolute URLs to bodies (Uint8Array or text). Unknown URLs answer 404.
 * `requests` records every URL asked for.
 */
export function staticHost(files) {
  const requests = [];
  const fetch = async (url) => {
    requests.push(url);
    const body = files.get(url);
    if (body === undefined) return new Response('not found', { status: 404, statusText: 'Not Found' });
    return new Response(typeof body === 'string' ? bytesOf(body) : body, { status: 200 });
  };
  return { fetch, requests };
}

/** A one-frame zstd encoding of ZSTD_TEXT, made by the zstd program at level 3. */
export const ZSTD_TEXT = 'hello hello hello hello hello hello wendle wendle wendle\n';
export const ZSTD_FRAME = new Uint8Array(hexToBytes(
  '28b52ffd0458ad00006868656c6c6f2077656e646c650a02002a7289588a37890400'));

/** A boot pack record for manifests whose boot pack is not read. */
export const BOOT_PACK = { url: 'boot.wca', size: 28, sha256: 'a'.repeat(64) };

/** A version-1 manifest document. */
export function manifestV1(shards, covers = [], bootPack = BOOT_PACK) {
  return {
    version: 1,
    generated_at: '2026-01-01T00:00:00Z',
    source: { portal_dat_iteration: 0, cell_dat_iteration: 0, local_dat_iteration: 0 },
    boot_pack: { ...bootPack, covers },
    shards,
  };
}

/** A version-2 manifest document; `changes` replace members. */
export function manifestV2(namespaces, changes = {}) {
  return {
    version: 2,
    generated_at: '2026-01-01T00:00:00Z',
    source: { portal_dat_iteration: 1, cell_dat_iteration: 2, local_dat_iteration: 3 },
    boot_pack: BOOT_PACK,
    catalog_version: 1,
    namespaces,
    shard_url_template: 'shards/{sha256_prefix2}/{sha256}.bin',
    catalog_url_template: 'manifest/{namespace_slug}.bin',
    ...changes,
  };
}

/**
 * The files of a bake of `resources` ({ namespace, id, bytes }) as a map from absolute URL under
 * `base` to body, laid out like the baker's output of manifest `version` 1 or 2.
 */
export function bakeFiles(base, resources, { version = 2, boot = buildArchive([]), covers = [] } = {}) {
  const files = new Map([[base + 'boot.wca', boot]]);
  const bootPack = { url: 'boot.wca', size: boot.length, sha256: sha256(boot) };
  const sorted = [...resources].sort((a, b) => (a.namespace < b.namespace ? -1 : a.namespace > b.namespace ? 1 : a.id - b.id));
  const shards = {};
  const catalogs = new Map();
  for (const { namespace, id, bytes } of sorted) {
    const digest = sha256(bytes);
    if (version === 1) {
      const url = `shards/${digest}.bin`;
      shards[`${namespace}:0x${id.toString(16).toUpperCase().padStart(8, '0')}`] = { sha256: digest, size: bytes.length, url };
      files.set(base + url, bytes);
    } else {
      const short = digest.slice(0, 32);
      files.set(base + `shards/${short.slice(0, 2)}/${short}.bin`, bytes);
      catalogs.set(namespace, [...(catalogs.get(namespace) ?? []), { id, digest: short, size: bytes.length }]);
    }
  }
  for (const [namespace, entries] of catalogs) {
    files.set(base + `manifest/${namespace.replaceAll('/', '-')}.bin`, buildCatalog(entries));
  }
  const document = version === 1
    ? manifestV1(shards, covers, bootPack)
    : manifestV2([...catalogs.keys()], { boot_pack: bootPack });
  files.set(base + 'manifest.json', JSON.stringify(document, null, 2));
  return files;
}
