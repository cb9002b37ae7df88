// The files of a version-2 tree as the case generators write them (pack_cases.mjs,
// directory_cases.mjs): manifest.json, catalogs and pack indexes as commented .hex files, and the
// little helpers they are made with. A .hex file is built from [bytes, comment] lines; each
// comment is led by the line's offset in the file.

import { createHash } from 'node:crypto';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { crc32 } from '../../clients/web/src/crc32.js';
import { CASES_DIR } from './cases.mjs';

export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
export const text = (value) => new TextEncoder().encode(value);
export const shardPath = (digest) => `shards/${digest.slice(0, 2)}/${digest}.bin`;
/** A file id as the listings show it: "0x" and eight upper-case digits. */
export const key = (id) => `0x${id.toString(16).toUpperCase().padStart(8, '0')}`;
export const fromHex = (digits) => Uint8Array.from(digits.match(/../g), (pair) => parseInt(pair, 16));
export const hexBytes = (bytes) => [...bytes].map((b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ');
/** A resource with its short digest, the first 32 hexadecimal digits of its SHA-256. */
export const withDigest = (resource) => ({ ...resource, digest: sha256(resource.bytes).slice(0, 32) });

export function le(value, size) {
  const bytes = new Uint8Array(size);
  let rest = BigInt(value);
  for (let i = 0; i < size; i++, rest >>= 8n) bytes[i] = Number(rest & 0xffn);
  return bytes;
}

export function leb128(value) {
  const out = [];
  do {
    out.push((value & 0x7f) | (value >= 0x80 ? 0x80 : 0));
    value = Math.floor(value / 0x80);
  } while (value > 0);
  return Uint8Array.from(out);
}

export function concat(parts) {
  const all = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  parts.reduce((offset, part) => (all.set(part, offset), offset + part.length), 0);
  return all;
}

/** A .hex file of [bytes, comment] lines: its text and the bytes it spells. */
export function hexFile(lines) {
  let at = 0;
  const out = lines.map(([bytes, comment]) => {
    const line = `${hexBytes(bytes)}  # 0x${at.toString(16).toUpperCase().padStart(2, '0')} ${comment}`;
    at += bytes.length;
    return line;
  });
  return { text: `${out.join('\n')}\n`, bytes: concat(lines.map(([bytes]) => bytes)) };
}

/** The catalog of `resources` ({ id, digest, bytes }, ascending by id). */
export function catalogFile(resources) {
  const lines = [[Uint8Array.from([...text('WCNS'), 1, 0, ...le(0, 2), ...le(resources.length, 4), ...le(0, 4)]),
    `header: "WCNS", version 1, flags 0, N = ${resources.length}`]];
  let previous = 0;
  resources.forEach(({ id, digest, bytes }, i) => {
    lines.push([leb128(id - previous), `entry ${i}: file id delta ${id - previous}`]);
    lines.push([fromHex(digest), 'digest']);
    lines.push([leb128(bytes.length), `size ${bytes.length}`]);
    previous = id;
  });
  const body = hexFile(lines).bytes;
  lines.push([le(crc32(body), 4), `CRC-32 0x${crc32(body).toString(16).toUpperCase().padStart(8, '0')} of bytes 0x00-0x${(body.length - 1).toString(16).toUpperCase()}`]);
  lines.push([text('SNCW'), '"SNCW"']);
  return hexFile(lines);
}

/**
 * A pack index: `packs` are { digest, size }, `entries` { resource: { id, digest }, pack, offset,
 * length }, in the order the file holds them; `trailer` (optional) is bytes past the last entry.
 */
export function packIndexFile({ magic, version, packs, entries, trailer }) {
  const lines = [
    [magic, `magic "${String.fromCharCode(...magic)}"`],
    [le(version, 4), `version ${version}`],
    [le(packs.length, 4), `pack count ${packs.length}`],
    [le(entries.length, 4), `entry count ${entries.length}`],
  ];
  packs.forEach(({ digest, size }, i) => {
    lines.push([fromHex(digest), `pack ${i}: SHA-256`]);
    lines.push([le(size, 8), `pack ${i}: size ${size}`]);
  });
  // Version 1 stores offsets and lengths in 8 bytes, later versions in 4.
  const width = version === 1 ? 8 : 4;
  entries.forEach(({ resource, pack, offset, length }, i) => {
    lines.push([fromHex(resource.digest), `entry ${i}: short digest of ${key(resource.id)}`]);
    lines.push([le(pack, 4), `entry ${i}: pack ${pack}`]);
    lines.push([le(offset, width), `entry ${i}: offset ${offset}`]);
    lines.push([le(length, width), `entry ${i}: length ${length}`]);
  });
  if (trailer) lines.push([trailer, 'bytes past the last entry']);
  return hexFile(lines);
}

/**
 * manifest.json of a version-2 bake of `namespaces`, with the members `packs` and `directory`
 * where they are given.
 */
export function manifestText({ namespaces, packs, directory }) {
  return `${JSON.stringify({
    version: 2,
    generated_at: '2026-12-14T02:54:38Z',
    source: { portal_dat_iteration: 2079, cell_dat_iteration: 989, local_dat_iteration: 1460 },
    boot_pack: { url: 'boot.wca', size: 28, sha256: 'a'.repeat(64) },
    catalog_version: 1,
    namespaces,
    shard_url_template: 'shards/{sha256_prefix2}/{sha256}.bin',
    catalog_url_template: 'manifest/{namespace_slug}.bin',
    packs,
    directory,
  }, null, 2)}\n`;
}

/** Empties the directory of case `name` and returns a writer of its files by tree path. */
export function caseWriter(name) {
  const dir = join(CASES_DIR, name);
  rmSync(dir, { recursive: true, force: true });
  return (path, content) => {
    mkdirSync(join(dir, path, '..'), { recursive: true });
    writeFileSync(join(dir, path), content);
  };
}

/** expect.json's text. */
export const expectText = (expect) => `${JSON.stringify(expect, null, 2)}\n`;
