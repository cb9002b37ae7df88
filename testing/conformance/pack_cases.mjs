// Writes the conformance cases of bakes with area packs (cases/packs-*): one valid tree and trees
// that break one rule each of the pack index, its manifest member, or a pack's bytes. The files it
// writes are what the tests read; run it again after changing this script, and review the diff:
//
//   node testing/conformance/pack_cases.mjs
//
// Each tree holds manifest.json (with "packs"), one catalog (eor/portal), the shards of its four
// resources, the index and its packs as commented .hex files, and expect.json.

import {
  caseWriter, catalogFile, expectText, hexBytes, hexFile, key, le, manifestText, packIndexFile, sha256, shardPath, text,
  withDigest,
} from './tree_files.mjs';

// The resources of every case; the last one is left out of the packs.
const RESOURCES = [
  { id: 0x0e000002, bytes: text('palette: 8 colours, red to violet\n') },
  { id: 0x0e000005, bytes: text('surface texture of the north gate\n') },
  { id: 0x0e000009, bytes: text('gate model: 2 parts\n') },
  { id: 0x0e00000c, bytes: text('never placed: read from its shard\n') },
].map(withDigest);
const PACKED = RESOURCES.slice(0, 3);
// Bytes an earlier release packed that the index no longer names: the reader must skip them.
const STALE = text('an earlier release\'s bytes\n');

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
  const index = packIndexFile(tree.model);
  const file = `packs/${sha256(index.bytes)}.index`;
  tree.member = { url: file, size: index.bytes.length, sha256: sha256(index.bytes) };
  changeMember(tree.member);

  const write = caseWriter(name);
  write('manifest.json', manifestText({ namespaces: ['eor/portal'], packs: tree.member }));
  write('manifest/eor-portal.bin.hex', catalogFile(RESOURCES).text);
  for (const { digest, bytes } of RESOURCES) write(shardPath(digest), bytes);
  write(`${file}.hex`, index.text);
  for (const { sha256: digest, file } of tree.packList) write(`packs/${digest}.pack.hex`, file.text);

  const refusal = problems(tree);
  const expect = { about, problems: refusal, resources: refusal.length > 0 ? [] : listing };
  if (outcome) expect.packs = outcome(tree);
  write('expect.json', expectText(expect));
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
