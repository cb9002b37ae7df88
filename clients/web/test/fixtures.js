// Builders of the bake's files for the tests: catalogs, WCA archives, manifests, and an in-memory
// static host behind a fetch function.

import { createHash } from 'node:crypto';
import { closeSync, openSync, writeSync } from 'node:fs';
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

const ARCHIVE_HEADER_BYTES = 24;
const ARCHIVE_INDEX_ENTRY_BYTES = 60;

// The parts of a WCA archive around its data region, for `entries` ({ namespace, id, size,
// storedSize, flags }) in index order, whose stored bytes follow each other in the data region:
// the header, the metadata (the namespaces' runs of the index) and the index.
function archiveFrame(entries) {
  const index = new Uint8Array(entries.length * ARCHIVE_INDEX_ENTRY_BYTES);
  const view = new DataView(index.buffer);
  let dataLength = 0;
  entries.forEach(({ namespace, id, size, storedSize, flags }, i) => {
    const at = i * ARCHIVE_INDEX_ENTRY_BYTES;
    index.set(labelField(namespace), at);
    view.setUint32(at + 32, id, true);
    view.setBigUint64(at + 40, BigInt(ARCHIVE_HEADER_BYTES + dataLength), true);
    view.setUint32(at + 48, size, true);
    view.setUint32(at + 52, storedSize, true);
    index[at + 56] = flags;
    dataLength += storedSize;
  });
  const spans = [];
  entries.forEach(({ namespace }, i) => {
    const last = spans.at(-1);
    if (last?.namespace === namespace) last.count++;
    else spans.push({ namespace, start: i, count: 1 });
  });
  const metadata = [...u32(spans.length)];
  for (const { namespace, start, count } of spans) metadata.push(...labelField(namespace), ...u32(start), ...u32(count));
  const indexOffset = ARCHIVE_HEADER_BYTES + dataLength + metadata.length;
  const header = [0x57, 0x43, 0x41, 0, ...u32(2), ...u32(entries.length), ...u64(indexOffset), ...u32(metadata.length)];
  return { header: Uint8Array.from(header), metadata: Uint8Array.from(metadata), index };
}

/**
 * A WCA archive of `entries` ({ namespace, id, bytes, stored?, flags? }), given in index order:
 * `stored` (default `bytes`) is what the data region holds.
 */
export function buildArchive(entries) {
  const { header, metadata, index } = archiveFrame(entries.map(({ namespace, id, bytes, stored = bytes, flags = 0 }) => ({
    namespace, id, size: bytes.length, storedSize: stored.length, flags,
  })));
  // The data region is gathered as a list of byte arrays: spreading megabytes into one array of
  // numbers takes minutes.
  const parts = [header, ...entries.map(({ bytes, stored = bytes }) => Uint8Array.from(stored)), metadata, index];
  const archive = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  parts.reduce((at, part) => (archive.set(part, at), at + part.length), 0);
  return archive;
}

/**
 * Writes a WCA archive of uncompressed `entries` ({ namespace, id, size, read }) to `path`, in
 * index order, asking each for its bytes (`read()`, `size` of them) only as it writes them: an
 * archive of a whole large world without its bytes in memory at once.
 */
export function writeArchive(path, entries) {
  const { header, metadata, index } = archiveFrame(entries.map(({ namespace, id, size }) => ({ namespace, id, size, storedSize: size, flags: 0 })));
  const file = openSync(path, 'w');
  try {
    writeSync(file, header);
    for (const entry of entries) {
      const bytes = entry.read();
      if (bytes.length !== entry.size) throw new Error(`${entry.namespace} 0x${entry.id.toString(16)}: ${bytes.length} bytes, ${entry.size} expected`);
      writeSync(file, bytes);
    }
    writeSync(file, metadata);
    writeSync(file, index);
  } finally {
    closeSync(file);
  }
}

// The first and last byte of a `Range: bytes=N-M` header, or undefined.
function askedRange(init) {
  const match = /^bytes=(\d+)-(\d+)$/.exec(init?.headers?.Range ?? '');
  return match ? [Number(match[1]), Number(match[2])] : undefined;
}

/**
 * A fetch over a map of absolute URLs to bodies (Uint8Array or text). Unknown URLs answer 404; a
 * single `Range: bytes=N-M` gets a 206 with those bytes (416 past the end). `requests` records
 * every URL asked for, `ranges` every range request as "url N-M".
 */
export function staticHost(files) {
  const requests = [];
  const ranges = [];
  const fetch = async (url, init) => {
    requests.push(url);
    const body = files.get(url);
    if (body === undefined) return new Response('not found', { status: 404, statusText: 'Not Found' });
    const bytes = typeof body === 'string' ? bytesOf(body) : body;
    const range = askedRange(init);
    if (!range) return new Response(bytes, { status: 200 });
    const [start, end] = range;
    ranges.push(`${url} ${start}-${end}`);
    if (start >= bytes.length || end < start) return new Response(null, { status: 416, statusText: 'Range Not Satisfiable' });
    const last = Math.min(end, bytes.length - 1);
    const headers = { 'content-range': `bytes ${start}-${last}/${bytes.length}` };
    return new Response(bytes.slice(start, last + 1), { status: 206, headers });
  };
  return { fetch, requests, ranges };
}

/**
 * A pack index file: `packs` ({ sha256 (64 hex), size }), `entries` ({ digest (32 hex), pack, offset, length }), as given;
 * offsets and lengths in 4 bytes (version 2) or 8 (version 1).
 */
export function encodePackIndex(packs, entries, { version = 2 } = {}) {
  const field = version === 1 ? u64 : u32;
  const out = [0x57, 0x43, 0x50, 0x58, ...u32(version), ...u32(packs.length), ...u32(entries.length)];
  for (const { sha256: digest, size } of packs) out.push(...hexToBytes(digest), ...u64(size));
  for (const { digest, pack, offset, length } of entries) out.push(...hexToBytes(digest), ...u32(pack), ...field(offset), ...field(length));
  return new Uint8Array(out);
}

/**
 * Adds area packs to the bake `files` under `base` (made by bakeFiles, version 2): `layout` lists
 * each pack's parts in order, a part being a content (Uint8Array) or a number of filler bytes
 * that no entry names. Writes the packs, their index and the manifest's `packs` member, and
 * returns { packs: [{ url, bytes, sha256 }] in table order, index: { url, bytes } }.
 */
export function addPacks(base, files, layout) {
  const packs = layout.map((parts) => {
    const chunks = parts.map((part) => (typeof part === 'number' ? new Uint8Array(part).fill(0xee) : part));
    const bytes = new Uint8Array(chunks.reduce((sum, chunk) => sum + chunk.length, 0));
    const entries = [];
    let at = 0;
    chunks.forEach((chunk, i) => {
      bytes.set(chunk, at);
      if (typeof parts[i] !== 'number') entries.push({ digest: sha256(chunk).slice(0, 32), offset: at, length: chunk.length });
      at += chunk.length;
    });
    return { bytes, sha256: sha256(bytes), entries };
  }).sort((a, b) => (a.sha256 < b.sha256 ? -1 : 1));
  const entries = packs.flatMap((pack, position) => pack.entries.map((entry) => ({ ...entry, pack: position })))
    .sort((a, b) => (a.digest < b.digest ? -1 : 1));
  const index = encodePackIndex(packs.map(({ sha256: digest, bytes }) => ({ sha256: digest, size: bytes.length })), entries);
  const indexPath = `packs/${sha256(index)}.index`;
  for (const pack of packs) {
    pack.url = `${base}packs/${pack.sha256}.pack`;
    files.set(pack.url, pack.bytes);
  }
  files.set(base + indexPath, index);
  const document = JSON.parse(files.get(base + 'manifest.json'));
  document.packs = { url: indexPath, size: index.length, sha256: sha256(index) };
  files.set(base + 'manifest.json', JSON.stringify(document, null, 2));
  return { packs, index: { url: base + indexPath, bytes: index } };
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

/** A module Worker whose script fails to load: it reports an error event and never answers. */
export class UnloadableWorker {
  constructor() {
    setTimeout(() => this.onerror?.({ message: 'the module script failed to load', preventDefault() {} }), 5);
  }

  postMessage() {}

  terminate() {}
}

/** Runs `run` with the globals `fetch` and `Worker` replaced by those given, then restores them. */
export async function withGlobals(replaced, run) {
  const saved = { fetch: globalThis.fetch, Worker: globalThis.Worker };
  Object.assign(globalThis, replaced);
  try {
    return await run();
  } finally {
    Object.assign(globalThis, saved);
  }
}

/** Every result of an async iterable, in order. */
export async function collect(iterable) {
  const results = [];
  for await (const result of iterable) results.push(result);
  return results;
}
