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
