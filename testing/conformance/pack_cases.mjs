// Writes the conformance cases of bakes with area packs (cases/packs-*): one valid tree and trees
// that break one rule each of the pack index, its manifest member, or a pack's bytes. The files it
// writes are what the tests read; run it again after changing this script, and review the diff:
//
//   node testing/conformance/pack_cases.mjs
//
// Each tree holds manifest.json (with "packs"), one catalog (eor/portal), the shards of its four
// resources, the index and its packs as commented .hex files, and expect.json.

import { createHash } from 'node:crypto';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { crc32 } from '../../clients/web/src/crc32.js';
import { CASES_DIR } from './cases.mjs';

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const text = (value) => new TextEncoder().encode(value);

// The resources of every case; the last one is left out of the packs.
const RESOURCES = [
  { id: 0x0e000002, bytes: text('palette: 8 colours, red to violet\n') },
  { id: 0x0e000005, bytes: text('surface texture of the north gate\n') },
  { id: 0x0e000009, bytes: text('gate model: 2 parts\n') },
  { id: 0x0e00000c, bytes: text('never placed: read from its shard\n') },
].map((resource) => ({ ...resource, digest: sha256(resource.bytes).slice(0, 32) }));
const PACKED = RESOURCES.slice(0, 3);
// Bytes an earlier release packed that the index no longer names: the reader must skip them.
const STALE = text('an earlier release\'s bytes\n');

const shardPath = (digest) => `shards/${digest.slice(0, 2)}/${digest}.bin`;
const key = (id) => `0x${id.toString(16).toUpperCase().padStart(8, '0')}`;
const fromHex = (digits) => Uint8Array.from(digits.match(/../g), (pair) => parseInt(pair, 16));
const hexBytes = (bytes) => [...bytes].map((b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ');

function le(value, size) {
  const bytes = new Uint8Array(size);
  let rest = BigInt(value);
  for (let i = 0; i < size; i++, rest >>= 8n) bytes[i] = Number(rest & 0xffn);
  return bytes;
}

function leb128(value) {
  const out = [];
  do {
    out.push((value & 0x7f) | (value >= 0x80 ? 0x80 : 0));
    value = Math.floor(value / 0x80);
  } while (value > 0);
  return Uint8Array.from(out);
}

// A .hex file: [bytes, comment] lines, each comment led by the line's offset.
function hexFile(lines) {
  let at = 0;
  const out = lines.map(([bytes, comment]) => {
    const line = `${hexBytes(bytes)}  # 0x${at.toString(16).toUpperCase().padStart(2, '0')} ${comment}`;
    at += bytes.length;
    return line;
  });
  const all = new Uint8Array(at);
  lines.reduce((offset, [bytes]) => (all.set(bytes, offset), offset + bytes.length), 0);
  return { text: `${out.join('\n')}\n`, bytes: all };
}

function catalog() {
  const lines = [[Uint8Array.from([...text('WCNS'), 1, 0, ...le(0, 2), ...le(RESOURCES.length, 4), ...le(0, 4)]),
    `header: "WCNS", version 1, flags 0, N = ${RESOURCES.length}`]];
  let previous = 0;
  RESOURCES.forEach(({ id, digest, bytes }, i) => {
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

// The packs: the one the resources lie in (stale bytes first, then the resources in reverse
// digest order, so that entries and offsets run in different orders), and, for the case of a pack
// no entry names, a second one.
function packs(withUnnamed) {
  const lines = [[STALE, 'stale bytes: no entry names them']];
  const placed = [...PACKED].sort((a, b) => (a.digest < b.digest ? 1 : -1));
  const offsets = new Map();
  let at = STALE.length;
  for (const { id, digest, bytes } of placed) {
    lines.push([bytes, `${key(id)} (${digest}), ${bytes.length} bytes`]);
    offsets.set(digest, at);
    at += bytes.length;
  }
  const list = [{ file: hexFile(lines), offsets }];
  if (withUnnamed) list.push({ file: hexFile([[text('a pack the index names no entry in\n'), 'stale bytes only']]), offsets: new Map() });
  for (const pack of list) pack.sha256 = sha256(pack.file.bytes);
  return list.sort((a, b) => (a.sha256 < b.sha256 ? -1 : 1));
}

// The index's model: pack records and entries, in the order the file holds them.
function indexModel(packList) {
  const packRecords = packList.map(({ sha256: digest, file }) => ({ digest, size: file.bytes.length }));
  const entries = [];
  packList.forEach(({ offsets }, pack) => {
    for (const resource of PACKED) {
      if (offsets.has(resource.digest)) {
        entries.push({ resource, pack, offset: offsets.get(resource.digest), length: resource.bytes.length });
      }
    }
  });
  entries.sort((a, b) => (a.resource.digest < b.resource.digest ? -1 : 1));
  return { magic: text('WCPX'), version: 2, packs: packRecords, entries, trailer: undefined };
}

function indexFile({ magic, version, packs: packRecords, entries, trailer }) {
  const lines = [
    [magic, `magic "${String.fromCharCode(...magic)}"`],
    [le(version, 4), `version ${version}`],
    [le(packRecords.length, 4), `pack count ${packRecords.length}`],
    [le(entries.length, 4), `entry count ${entries.length}`],
  ];
  packRecords.forEach(({ digest, size }, i) => {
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

function manifest(packsMember) {
  return `${JSON.stringify({
    version: 2,
    generated_at: '2026-12-14T02:54:38Z',
    source: { portal_dat_iteration: 2079, cell_dat_iteration: 989, local_dat_iteration: 1460 },
    boot_pack: { url: 'boot.wca', size: 28, sha256: 'a'.repeat(64) },
    catalog_version: 1,
    namespaces: ['eor/portal'],
    shard_url_template: 'shards/{sha256_prefix2}/{sha256}.bin',
    catalog_url_template: 'manifest/{namespace_slug}.bin',
    packs: packsMember,
  }, null, 2)}\n`;
}

const listing = RESOURCES.map(({ id, bytes, digest }) => ({
  namespace: 'eor/portal', id: key(id), size: bytes.length, digest, shard: shardPath(digest),
}));

// A case: `change` alters the index model or the packs before they are written, `changeMember`
// the manifest's "packs" member; `outcome` gives expect.json's "packs" member, `problems` its
// problems.
function writeCase(name, about, { unnamedPack = false, change = () => {}, changeMember = () => {}, outcome, problems = () => [] }) {
  const tree = { packList: packs(unnamedPack) };
  tree.model = indexModel(tree.packList);
  change(tree);
  const index = indexFile(tree.model);
  const file = `packs/${sha256(index.bytes)}.index`;
  tree.member = { url: file, size: index.bytes.length, sha256: sha256(index.bytes) };
  changeMember(tree.member);

  const dir = join(CASES_DIR, name);
  rmSync(dir, { recursive: true, force: true });
  const write = (path, content) => {
    mkdirSync(join(dir, path, '..'), { recursive: true });
    writeFileSync(join(dir, path), content);
  };
  write('manifest.json', manifest(tree.member));
  write('manifest/eor-portal.bin.hex', catalog().text);
  for (const { digest, bytes } of RESOURCES) write(shardPath(digest), bytes);
  write(`${file}.hex`, index.text);
  for (const { sha256: digest, file } of tree.packList) write(`packs/${digest}.pack.hex`, file.text);

  const refusal = problems(tree);
  const expect = { about, problems: refusal, resources: refusal.length > 0 ? [] : listing };
  if (outcome) expect.packs = outcome(tree);
  write('expect.json', `${JSON.stringify(expect, null, 2)}\n`);
}

const indexRequest = (tree) => tree.member.url;
const mainPack = (tree) => tree.packList.find((pack) => pack.offsets.size > 0);
// The one range the JS reader reads `resources` of the main pack with (they lie close together).
const rangeRequest = (tree, resources = PACKED) => {
  const pack = mainPack(tree);
  const start = Math.min(...resources.map(({ digest }) => pack.offsets.get(digest)));
  const end = Math.max(...resources.map(({ digest, bytes }) => pack.offsets.get(digest) + bytes.length)) - 1;
  return `packs/${pack.sha256}.pack bytes=${start}-${end}`;
};
const shardRequests = (resources) => resources.map(({ digest }) => shardPath(digest));

// An index the readers refuse: the JS reader then reads every resource from its shard URL.
const refused = (cpp, js) => (tree) => ({
  index: { cpp, js },
  requests: [indexRequest(tree), ...shardRequests(RESOURCES)].sort(),
  faults: [js],
});

const CASES = [
  ['packs-valid', 'Three resources in one pack after bytes no entry names, one not packed: the packed ones come from one range of the pack, the other from its shard.', {
    outcome: (tree) => ({
      index: 'accepted',
      packed: shardPaths(PACKED),
      requests: [indexRequest(tree), rangeRequest(tree), ...shardRequests(RESOURCES.slice(3))].sort(),
      faults: [],
    }),
  }],
  ['packs-valid-version-1', 'The valid tree with an index of version 1 (offsets and lengths in 8 bytes), which readers still read.', {
    change: (tree) => { tree.model.version = 1; },
    outcome: (tree) => ({
      index: 'accepted',
      packed: shardPaths(PACKED),
      requests: [indexRequest(tree), rangeRequest(tree), ...shardRequests(RESOURCES.slice(3))].sort(),
      faults: [],
    }),
  }],
  ['packs-entry-bytes-wrong', 'A valid index over a pack with a flipped byte in one entry (the pack keeps its name): that resource comes from its shard, and the fault is reported.', {
    change: (tree) => {
      const pack = mainPack(tree);
      const at = pack.offsets.get(PACKED[1].digest);
      const lines = pack.file.text.split('\n');
      const bad = new Uint8Array(PACKED[1].bytes);
      bad[0] ^= 0x20;
      const line = lines.findIndex((l) => l.includes(PACKED[1].digest));
      lines[line] = `${hexBytes(bad)}  # 0x${at.toString(16).toUpperCase().padStart(2, '0')} ${key(PACKED[1].id)} (${PACKED[1].digest}), its first byte flipped`;
      pack.file = { text: lines.join('\n'), bytes: pack.file.bytes };
    },
    outcome: (tree) => ({
      index: 'accepted',
      packed: shardPaths(PACKED),
      requests: [indexRequest(tree), rangeRequest(tree), ...shardRequests([PACKED[1], RESOURCES[3]])].sort(),
      faults: ['1 of 3 resources do not match their digest'],
    }),
  }],
  ['packs-entry-length-differs', 'A valid index whose entry for one resource is a byte shorter than the catalog\'s size: that entry is not used, the resource comes from its shard, and the fault is reported.', {
    change: (tree) => { tree.model.entries[0].length -= 1; },
    outcome: (tree) => {
      const short = tree.model.entries[0].resource;
      const others = PACKED.filter((resource) => resource !== short);
      return {
        index: 'accepted',
        packed: shardPaths(PACKED),
        requests: [indexRequest(tree), rangeRequest(tree, others), ...shardRequests([short, RESOURCES[3]])].sort(),
        faults: [`the pack index gives a length other than the ${short.bytes.length} bytes of the catalog`],
      };
    },
  }],
  ['packs-index-sha256-differs', 'The manifest names a digest other than the index\'s.', {
    changeMember: (member) => { member.sha256 = (parseInt(member.sha256[0], 16) ^ 1).toString(16) + member.sha256.slice(1); },
    outcome: refused('SHA-256 differs from the manifest\'s', 'SHA-256 mismatch'),
  }],
  ['packs-index-shorter', 'An index shorter than the size the manifest gives it.', {
    changeMember: (member) => { member.size += 36; },
    outcome: ({ member }) => refused(`${member.size - 36} bytes, the manifest says ${member.size}`, `body ends after ${member.size - 36} bytes, ${member.size} promised`)({ member }),
  }],
  ['packs-index-bad-magic', 'An index that does not start with "WCPX".', {
    change: (tree) => { tree.model.magic = text('WCPY'); },
    outcome: refused('not a pack index (bad magic)', 'pack index: not a pack index (bad magic)'),
  }],
  ['packs-index-version', 'An index of a version this reader does not know.', {
    change: (tree) => { tree.model.version = 3; },
    outcome: refused('unknown pack index version 3, this build reads 1 and 2', 'pack index: unknown pack index version 3'),
  }],
  ['packs-index-length', 'An index 4 bytes longer than its counts make it.', {
    change: (tree) => { tree.model.trailer = le(0, 4); },
    outcome: (tree) => {
      const message = `${16 + 40 + 28 * 3 + 4} bytes, but 1 packs and 3 entries take ${16 + 40 + 28 * 3}`;
      return refused(message, `pack index: ${message}`)(tree);
    },
  }],
  ['packs-entries-unsorted', 'Two entries of the index out of digest order.', {
    change: (tree) => {
      const { entries } = tree.model;
      [entries[1], entries[2]] = [entries[2], entries[1]];
    },
    outcome: refused('entry 2: digests are not strictly ascending', 'pack index: entry 2: digests are not strictly ascending'),
  }],
  ['packs-entry-outside-pack', 'An entry whose last byte lies past the end of its pack.', {
    change: (tree) => { tree.model.entries[1].length += 1000; },
    outcome: (tree) => {
      const { offset, length } = tree.model.entries[1];
      const message = `entry 1: bytes ${offset}+${length} do not lie inside pack 0 (${tree.model.packs[0].size} bytes)`;
      return refused(message, `pack index: ${message}`)(tree);
    },
  }],
  ['packs-pack-unnamed', 'A pack table with a pack no entry names.', {
    unnamedPack: true,
    outcome: (tree) => {
      const unnamed = tree.packList.findIndex((pack) => pack.offsets.size === 0);
      return refused(`pack ${unnamed} holds no entry`, `pack index: pack ${unnamed} holds no entry`)(tree);
    },
  }],
  ['packs-url-outside', 'A pack index url leading out of the tree.', {
    changeMember: (member) => { member.url = `../${member.url}`; },
    problems: ({ member }) => [{
      path: 'manifest.json',
      cpp: `packs.url "${member.url}" is not a path inside the tree`,
      js: `packs.url "${member.url}" is not a path inside the bake`,
    }],
  }],
];

function shardPaths(resources) {
  return resources.map(({ digest }) => shardPath(digest)).sort();
}

for (const [name, about, options] of CASES) writeCase(name, about, options);
