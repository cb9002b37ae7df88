// Writes the conformance cases of bakes with a paged directory (cases/directory-*): valid trees
// (leaves right below the root; index pages below it; a landblock whose list goes on in a second
// leaf) and trees that break one rule each of the directory's manifest member, its root or one
// page. The files it writes are what the tests read; run it again after changing this script,
// and review the diff:
//
//   node testing/conformance/directory_cases.mjs
//
// Every tree is a bake with packs of two namespaces and thirteen resources: manifest.json (with
// "packs" and "directory"), the catalogs, the shards, the pack index and its two packs, the
// directory's root and pages as commented .hex files, and expect.json. Its world is four
// landblocks: 0x1020, 0x1021 and 0x1120 side by side, and 0xFF40 at the east edge.

import { zCode } from '../../clients/web/test/directory_fixtures.js';
import { pageItems, rootItems } from './directory_encoding.mjs';
import {
  caseWriter, catalogFile, concat, expectText, hexFile, key, manifestText, packIndexFile, sha256, shardPath,
  text, withDigest,
} from './tree_files.mjs';

const CELL = 'eor/cell';
const PORTAL = 'eor/portal';
const NAMESPACES = [CELL, PORTAL];
const A = 0x1020;
const B = 0x1021;
const C = 0x1120;
const D = 0xff40;

const resource = (namespace, id, words) => withDigest({ namespace, id, bytes: text(`${words}\n`) });
const RESOURCES = [
  resource(CELL, 0x10200100, 'cell 0x0100 of landblock 0x1020: the gatehouse floor'),
  resource(CELL, 0x1020fffe, 'landblock info 0x1020: places the gate'),
  resource(CELL, 0x1020ffff, 'landblock 0x1020: terrain'),
  resource(CELL, 0x1021fffe, 'landblock info 0x1021: places nothing'),
  resource(CELL, 0x1021ffff, 'landblock 0x1021: terrain'),
  resource(CELL, 0x1120fffe, 'landblock info 0x1120: places the gate'),
  resource(CELL, 0x1120ffff, 'landblock 0x1120: terrain'),
  resource(CELL, 0xff40fffe, 'landblock info 0xFF40: places the tower'),
  resource(CELL, 0xff40ffff, 'landblock 0xFF40: terrain'),
  resource(PORTAL, 0x01000010, 'gate model: 2 parts'),
  resource(PORTAL, 0x02000007, 'tower setup: 3 parts'),
  resource(PORTAL, 0x08000005, 'surface of the gate'),
  resource(PORTAL, 0x0e00000c, 'never placed: read from its shard'),
];
const find = (namespace, id) => RESOURCES.find((r) => r.namespace === namespace && r.id === id);
const shardKey = ({ namespace, id }) => `${namespace}:${key(id)}`;
const byKey = (a, b) => (a.namespace === b.namespace ? a.id - b.id : (a.namespace < b.namespace ? -1 : 1));

// What each landblock needs: its records and cells, then the models its info places.
const LISTS = new Map([
  [A, [[CELL, 0x1020ffff], [CELL, 0x1020fffe], [CELL, 0x10200100], [PORTAL, 0x01000010], [PORTAL, 0x08000005]]],
  [B, [[CELL, 0x1021ffff], [CELL, 0x1021fffe]]],
  [C, [[CELL, 0x1120ffff], [CELL, 0x1120fffe], [PORTAL, 0x01000010], [PORTAL, 0x08000005]]],
  [D, [[CELL, 0xff40ffff], [CELL, 0xff40fffe], [PORTAL, 0x02000007]]],
].map(([landblock, list]) => [landblock, list.map(([namespace, id]) => find(namespace, id))]));

// The packs: the common run and the three neighbours in one, the edge's area in the other; each
// starts with bytes of an earlier release that nothing names. 0x0E00000C is in neither.
const PACK_CONTENTS = [
  ['an earlier release\'s bytes\n', [...LISTS.get(A).slice(3), ...LISTS.get(A).slice(0, 3), ...LISTS.get(B), ...LISTS.get(C).slice(0, 2)]],
  ['bytes of a release before that\n', LISTS.get(D)],
];
const PACKS = PACK_CONTENTS.map(([stale, contents]) => {
  const lines = [[text(stale), 'stale bytes: nothing names them']];
  const offsets = new Map();
  let at = stale.length;
  for (const r of contents) {
    lines.push([r.bytes, `${shardKey(r)} (${r.digest}), ${r.bytes.length} bytes`]);
    offsets.set(r.digest, at);
    at += r.bytes.length;
  }
  const file = hexFile(lines);
  return { file, offsets, sha256: sha256(file.bytes), size: file.bytes.length };
}).sort((a, b) => (a.sha256 < b.sha256 ? -1 : 1));
const packOf = (r) => PACKS.find((pack) => pack.offsets.has(r.digest));
const packPath = (pack) => `packs/${pack.sha256}.pack`;

function packIndex() {
  const entries = [];
  PACKS.forEach((pack, i) => {
    for (const r of RESOURCES) {
      if (pack.offsets.has(r.digest)) entries.push({ resource: r, pack: i, offset: pack.offsets.get(r.digest), length: r.bytes.length });
    }
  });
  entries.sort((a, b) => (a.resource.digest < b.resource.digest ? -1 : 1));
  const file = packIndexFile({ magic: text('WCPX'), version: 2, packs: PACKS.map(({ sha256: digest, size }) => ({ digest, size })), entries });
  const digest = sha256(file.bytes);
  return { file, member: { url: `packs/${digest}.index`, size: file.bytes.length, sha256: digest } };
}
const INDEX = packIndex();

// --- The directory's model ---------------------------------------------------------------------

// The entries of `resources` (each once) and the packs they lie in; `extraPacks` are listed too.
function leafEntries(resources, extraPacks = []) {
  const unique = [...new Set(resources)].sort(byKey);
  const packs = [...new Set([...unique.map(packOf).filter(Boolean), ...extraPacks])].sort((a, b) => (a.sha256 < b.sha256 ? -1 : 1));
  const namespaces = NAMESPACES.map((label) => ({
    label,
    entries: unique.filter((r) => r.namespace === label).map((r) => {
      const pack = packOf(r);
      return { fileId: r.id, digest: r.digest, size: r.bytes.length, pack: pack && packs.indexOf(pack), offset: pack?.offsets.get(r.digest) ?? 0 };
    }),
  })).filter(({ entries }) => entries.length > 0);
  return { packs: packs.map(({ sha256: digest, size }) => ({ sha256: digest, size })), namespaces, order: unique };
}

// An area leaf of [landblock, resources] parts.
function areaLeaf(parts) {
  const { order, ...entries } = leafEntries(parts.flatMap(([, list]) => list));
  const landblocks = parts.map(([landblock, list]) => ({
    code: zCode(landblock),
    positions: list.map((r) => order.indexOf(r)).sort((a, b) => a - b),
  })).sort((a, b) => a.code - b.code);
  return { kind: 'area', entries, landblocks };
}

// A resource leaf of `resources`, listing `extraPacks` beside the packs they lie in.
function resourceLeaf(resources, extraPacks = []) {
  const { order, ...entries } = leafEntries(resources, extraPacks);
  return { kind: 'resource', entries };
}

// A node of a tree: a leaf, or an index page over `children`; `role` names it in the cases.
const leaf = (role, page, held) => ({ role, page, held });
const index = (role, tree, label, children) => ({ role, tree, label, children });

const portal = (ids) => ids.map((id) => find(PORTAL, id));
const LEAVES = {
  area0: () => leaf('area:0', areaLeaf([A, B, C].map((lb) => [lb, LISTS.get(lb)])), [A, B, C]),
  area1: () => leaf('area:1', areaLeaf([[D, LISTS.get(D)]]), [D]),
  cell0: () => leaf('cell:0', resourceLeaf(RESOURCES.filter((r) => r.namespace === CELL))),
  portal0: () => leaf('portal:0', resourceLeaf(portal([0x01000010, 0x02000007]))),
  portal1: () => leaf('portal:1', resourceLeaf(portal([0x08000005, 0x0e00000c]))),
};

// The trees of each layout: depth and nodes of the area tree and of each namespace's tree.
const LAYOUTS = {
  flat: () => ({
    area: { depth: 1, nodes: [LEAVES.area0(), LEAVES.area1()] },
    namespaces: [
      { label: CELL, depth: 1, nodes: [LEAVES.cell0()] },
      { label: PORTAL, depth: 1, nodes: [LEAVES.portal0(), LEAVES.portal1()] },
    ],
  }),
  indexed: () => ({
    area: { depth: 2, nodes: [index('area-index', 'area', '', [LEAVES.area0(), LEAVES.area1()])] },
    namespaces: [
      { label: CELL, depth: 1, nodes: [LEAVES.cell0()] },
      { label: PORTAL, depth: 2, nodes: [index('portal-index', 'resource', PORTAL, [LEAVES.portal0(), LEAVES.portal1()])] },
    ],
  }),
  // 0x1021's list is cut in two: its first resource in the first leaf, the other in the next.
  split: () => {
    const [first, ...rest] = LISTS.get(B);
    return {
      area: {
        depth: 1,
        nodes: [
          leaf('area:0', areaLeaf([[A, LISTS.get(A)], [B, [first]]]), [A, B]),
          leaf('area:0b', areaLeaf([[B, rest], [C, LISTS.get(C)]]), [B, C]),
          LEAVES.area1(),
        ],
      },
      namespaces: LAYOUTS.flat().namespaces,
    };
  },
};

// The keys a page holds: a leaf's first and last, an index page's first child's to last child's.
function heldKeys(page) {
  if (page.kind === 'area') return [page.landblocks[0].code, page.landblocks.at(-1).code];
  if (page.kind === 'resource') {
    const { entries } = page.entries.namespaces[0];
    return [entries[0].fileId, entries.at(-1).fileId];
  }
  return [page.refs[0].first, page.refs.at(-1).last];
}

// --- Writing a directory -----------------------------------------------------------------------

// Encodes the tree of `layout` bottom up: each page's bytes name it, and its parent's ref gives
// its range, size and digest. The hooks of a case change one thing on the way:
//   page(role, page)    the page before it is encoded (its ref keeps the range it had)
//   items(role, items)  the encoded items, "root" for the root's
//   ref(role, ref)      the ref its parent writes; the page is stored under the ref's digest
//   member(member)      the manifest's "directory" member
// The result: the files (path to .hex text), the member, and each node's ref and path by role.
function writeDirectory(layout, hooks) {
  const files = new Map();
  const nodes = new Map();
  const store = (items) => {
    const file = hexFile(items);
    return { file, sha256: sha256(file.bytes) };
  };
  const encode = (node, level) => {
    let page = node.page;
    if (node.children) {
      const refs = node.children.map((child) => encode(child, level - 1));
      page = { kind: 'index', tree: node.tree, level, label: node.label, refs };
    }
    const [first, last] = heldKeys(page);
    page = hooks.page?.(node.role, page) ?? page;
    const items = pageItems(page);
    hooks.items?.(node.role, items);
    const { file, sha256: digest } = store(items);
    const ref = { first, last, size: file.bytes.length, sha256: digest };
    hooks.ref?.(node.role, ref);
    const path = `directory/${ref.sha256}.page`;
    files.set(path, file.text);
    nodes.set(node.role, { ...node, page, ref, path });
    return ref;
  };
  const tree = ({ depth, nodes: list }) => ({ depth, refs: list.map((node) => encode(node, depth - 1)) });
  const root = {
    area: tree(layout.area),
    namespaces: layout.namespaces.map(({ label, ...pages }) => ({ label, pages: tree(pages) })),
  };
  const items = rootItems(root);
  hooks.items?.('root', items);
  const { file, sha256: digest } = store(items);
  const member = { url: `directory/${digest}.root`, size: file.bytes.length, sha256: digest };
  files.set(member.url, file.text);
  hooks.member?.(member);
  return { files, member, nodes };
}

// The offset of the first item of `items` whose comment starts with `comment`.
function offsetOf(items, comment) {
  let at = 0;
  for (const [bytes, note] of items) {
    if (note.startsWith(comment)) return at;
    at += bytes.length;
  }
  throw new Error(`no item "${comment}"`);
}

// --- What the readers find ---------------------------------------------------------------------

// A resource as a location: its range of its pack, or its shard.
function location(r) {
  const pack = packOf(r);
  if (!pack) return shardPath(r.digest);
  const start = pack.offsets.get(r.digest);
  return `${packPath(pack)} bytes=${start}-${start + r.bytes.length - 1}`;
}

// The requests that read `resources`: the neighbours of one pack in one range, the others their
// shards (no gap between them here comes near the reader's limit for reading through).
function contentRequests(resources) {
  const requests = [];
  for (const pack of PACKS) {
    const inPack = resources.filter((r) => packOf(r) === pack);
    if (inPack.length === 0) continue;
    const start = Math.min(...inPack.map((r) => pack.offsets.get(r.digest)));
    const end = Math.max(...inPack.map((r) => pack.offsets.get(r.digest) + r.bytes.length)) - 1;
    requests.push(`${packPath(pack)} bytes=${start}-${end}`);
  }
  return [...requests, ...resources.filter((r) => !packOf(r)).map((r) => shardPath(r.digest))];
}

// A resource read after the directory failed: its namespace's catalog, then, when the catalog
// lists it, as the pack index says (one range of its pack, or its shard).
const catalogPath = (namespace) => `manifest/${namespace.replace(/\//g, '-')}.bin`;
const fallbackRequests = (namespace, r) => [catalogPath(namespace), ...(r ? [INDEX.member.url, location(r)] : [])];

const sorted = (list) => [...new Set(list)].sort();

// The landblocks of the area around `landblock`: X ± 1 and Y ± 1 within 0 to 255.
function areaOf(landblock) {
  const x = landblock >> 8;
  const y = landblock & 0xff;
  const out = [];
  for (let dx = -1; dx <= 1; dx++) {
    for (let dy = -1; dy <= 1; dy++) {
      if (x + dx >= 0 && x + dx <= 255 && y + dy >= 0 && y + dy <= 255) out.push(((x + dx) << 8) | (y + dy));
    }
  }
  return out;
}

// The walks the readers make, over the directory as written: `fault` is the role of the page a
// reader refuses (or "root"), where a walk ends.
class Reading {
  constructor(directory, layout, fault) {
    this.directory = directory;
    this.layout = layout;
    this.fault = fault;
  }

  node(role) {
    return this.directory.nodes.get(role);
  }

  // The leaves below `list` whose ranges hold `keyValue`, and the pages fetched to find them;
  // `refused` once a page on the way is the faulty one.
  descend(list, keyValue, out) {
    for (const node of list) {
      const { ref, path } = this.node(node.role);
      if (keyValue < ref.first || keyValue > ref.last) continue;
      out.pages.push(path);
      if (node.role === this.fault) {
        out.refused = true;
        return;
      }
      if (node.children) this.descend(node.children, keyValue, out);
      else out.leaves.push(this.node(node.role));
      if (out.refused) return;
    }
  }

  area(landblock) {
    const root = this.directory.member.url;
    if (this.fault === 'root') return { landblock: key16(landblock), outcome: 'refused', requests: [root] };
    const out = { pages: [], leaves: [], refused: false };
    for (const lb of areaOf(landblock)) {
      this.descend(this.layout.area.nodes, zCode(lb), out);
      if (out.refused) break;
    }
    if (out.refused) return { landblock: key16(landblock), outcome: 'refused', requests: sorted([root, ...out.pages]) };
    const found = new Set();
    for (const lb of areaOf(landblock)) {
      for (const { held, page } of out.leaves) {
        if (!held.includes(lb)) continue;
        const listed = page.landblocks.find(({ code }) => code === zCode(lb));
        const all = page.entries.namespaces.flatMap(({ label, entries }) => entries.map((e) => find(label, e.fileId)));
        for (const position of listed.positions) found.add(all[position]);
      }
    }
    const resources = [...found].sort(byKey);
    return {
      landblock: key16(landblock),
      outcome: 'accepted',
      keys: resources.map(shardKey),
      requests: sorted([root, ...out.pages, ...contentRequests(resources)]),
    };
  }

  get(namespace, id) {
    const r = find(namespace, id);
    const item = { namespace, id: key(id) };
    if (this.fault === 'root') return { ...item, outcome: 'refused', requests: sorted([this.directory.member.url, ...fallbackRequests(namespace, r)]) };
    const tree = this.layout.namespaces.find(({ label }) => label === namespace);
    const out = { pages: [], leaves: [], refused: false };
    this.descend(tree.nodes, id, out);
    const requests = [this.directory.member.url, ...out.pages];
    if (out.refused) return { ...item, outcome: 'refused', requests: sorted([...requests, ...fallbackRequests(namespace, r)]) };
    if (!r) return { ...item, outcome: 'absent', requests: sorted(requests) };
    return { ...item, outcome: 'found', location: location(r), requests: sorted([...requests, location(r)]) };
  }

  // What getMany of `resources` fetches once the catalogs are read, with the pack index asked for
  // after it: the leaves on the way to each resource, then the resources the directory located,
  // in ranges by where it says they lie, and apart from them those it could not, by the index.
  getMany(resources) {
    const index = INDEX.member.url;
    if (this.fault === 'root') return sorted([index, this.directory.member.url, ...contentRequests(resources)]);
    const pages = [];
    const located = [];
    const fallen = [];
    for (const r of resources) {
      const out = { pages, leaves: [], refused: false };
      this.descend(this.layout.namespaces.find(({ label }) => label === r.namespace).nodes, r.id, out);
      (out.refused ? fallen : located).push(r);
    }
    return sorted([index, this.directory.member.url, ...pages, ...contentRequests(located), ...contentRequests(fallen)]);
  }

  // Every file of the directory as the C++ walk lists them: the root, then depth first in ref
  // order, each once.
  files() {
    const out = [this.directory.member.url];
    const visit = (list) => {
      for (const node of list) {
        const { path } = this.node(node.role);
        if (!out.includes(path)) out.push(path);
        if (node.children) visit(node.children);
      }
    };
    visit(this.layout.area.nodes);
    for (const { nodes } of this.layout.namespaces) visit(nodes);
    return out;
  }
}

const key16 = (landblock) => `0x${landblock.toString(16).toUpperCase().padStart(4, '0')}`;

// Resources the gets ask for beyond the tree's: between two leaves of eor/portal, and inside the
// range of eor/cell's leaf.
const ABSENT = [{ namespace: CELL, id: 0x10200200 }, { namespace: PORTAL, id: 0x05000000 }];
// What the cases get, in listing order.
const LOOKUPS = [...RESOURCES, ...ABSENT].sort(byKey);

// --- The cases ----------------------------------------------------------------------------------

const listing = [...RESOURCES].sort(byKey).map(({ namespace, id, bytes, digest }) => ({
  namespace, id: key(id), size: bytes.length, digest, shard: shardPath(digest),
}));

// A case: `layout` names its trees, `hooks` change one thing (see writeDirectory), `fault` is
// the role of what the readers refuse with `refusal(directory)` ({ cpp, js }), `areas` the
// landblocks loadArea is asked for; `problems` (of the manifest) replace the directory's outcome.
function writeCase(name, about, { layout = 'flat', hooks = {}, fault, refusal, areas = [B], problems }) {
  const trees = LAYOUTS[layout]();
  const directory = writeDirectory(trees, hooks);
  const write = caseWriter(name);
  write('manifest.json', manifestText({ namespaces: NAMESPACES, packs: INDEX.member, directory: directory.member }));
  for (const label of NAMESPACES) {
    write(`${catalogPath(label)}.hex`, catalogFile(RESOURCES.filter((r) => r.namespace === label)).text);
  }
  for (const { digest, bytes } of RESOURCES) write(shardPath(digest), bytes);
  write(`${INDEX.member.url}.hex`, INDEX.file.text);
  for (const pack of PACKS) write(`${packPath(pack)}.hex`, pack.file.text);
  for (const [path, hexText] of directory.files) write(`${path}.hex`, hexText);

  const refused = problems?.(directory) ?? [];
  const expect = { about, problems: refused, resources: refused.length > 0 ? [] : listing };
  if (refused.length === 0) {
    const reading = new Reading(directory, trees, fault);
    expect.packs = {
      index: 'accepted',
      packed: RESOURCES.filter(packOf).map((r) => shardPath(r.digest)).sort(),
      requests: reading.getMany(RESOURCES),
      faults: [],
    };
    const message = refusal?.(directory);
    expect.directory = {
      root: fault === 'root' ? message : 'accepted',
      ...(fault === 'root' ? {} : { pages: fault ? message : 'accepted' }),
      ...(fault ? {} : { files: reading.files() }),
      areas: areas.map((landblock) => reading.area(landblock)),
      get: LOOKUPS.map(({ namespace, id }) => reading.get(namespace, id)),
    };
  }
  write('expect.json', expectText(expect));
}

const flipFirstDigit = (digest) => (parseInt(digest[0], 16) ^ 1).toString(16) + digest.slice(1);
// The path of a page by role, once the directory is written.
const pagePath = (directory, role) => directory.nodes.get(role).path;
const root = (directory) => directory.member.url;
// A refusal whose C++ message is `cpp` after the file's path and whose JS message says `js`.
const refusedFile = (path, cpp, js = cpp) => ({ cpp: `${path}: ${cpp}`, js });

const CASES = [
  ['directory-valid', 'Leaves right below the root: the area around 0x1021 is read from one area leaf and one range, the area around 0xFE41 from the other, nothing around 0x0040 (the area does not wrap to 0xFF40); each resource from its namespace\'s leaf.', {
    areas: [B, 0xfe41, 0x0040],
  }],
  ['directory-valid-index', 'The area tree and the tree of eor/portal have an index page between the root and their leaves (depth 2).', {
    layout: 'indexed',
    areas: [B, 0xfe41],
  }],
  ['directory-valid-landblock-split', 'The list of 0x1021 begins in one area leaf and goes on in the next, whose ref begins at the code the first ends with: the area reads both.', {
    layout: 'split',
  }],
  ['directory-url-outside', 'A directory url leading out of the tree.', {
    hooks: { member: (member) => { member.url = `../${member.url}`; } },
    problems: ({ member }) => [{
      path: 'manifest.json',
      cpp: `directory.url "${member.url}" is not a path inside the tree`,
      js: `directory.url "${member.url}" is not a path inside the bake`,
    }],
  }],
  ['directory-root-size-over-limit', 'The manifest gives the root 16385 bytes, more than a root may have.', {
    hooks: { member: (member) => { member.size = 16385; } },
    problems: () => [{
      path: 'manifest.json',
      cpp: 'directory.size is not an unsigned number up to 16384',
      js: 'directory.size',
    }],
  }],
  ['directory-root-sha256-differs', 'The manifest names a digest other than the root\'s.', {
    hooks: { member: (member) => { member.sha256 = flipFirstDigit(member.sha256); } },
    fault: 'root',
    refusal: (directory) => refusedFile(root(directory), 'SHA-256 differs from the manifest\'s', 'SHA-256 mismatch'),
  }],
  ['directory-root-shorter', 'A root shorter than the size the manifest gives it.', {
    hooks: { member: (member) => { member.size += 3; } },
    fault: 'root',
    refusal: ({ member }) => refusedFile(member.url, `${member.size - 3} bytes, the manifest says ${member.size}`, `body ends after ${member.size - 3} bytes, ${member.size} promised`),
  }],
  ['directory-root-bad-magic', 'A root that begins with the magic of a page, "WCDP".', {
    hooks: { items: (role, items) => { if (role === 'root') items[0] = [text('WCDP'), 'magic "WCDP", a page\'s']; } },
    fault: 'root',
    refusal: (directory) => refusedFile(root(directory), 'not a directory root (bad magic)'),
  }],
  ['directory-page-sha256-differs', 'The root names the first area leaf by a digest other than its own (the file is stored under the name the root gives).', {
    hooks: { ref: (role, ref) => { if (role === 'area:0') ref.sha256 = flipFirstDigit(ref.sha256); } },
    fault: 'area:0',
    refusal: (directory) => refusedFile(pagePath(directory, 'area:0'), 'SHA-256 differs from its parent\'s', 'SHA-256 mismatch'),
  }],
  ['directory-page-wrong-kind', 'The area tree\'s first ref names a resource leaf of eor/portal (with the range of the area leaf it replaces).', {
    hooks: { page: (role, page) => (role === 'area:0' ? LEAVES.portal0().page : undefined) },
    fault: 'area:0',
    refusal: (directory) => refusedFile(pagePath(directory, 'area:0'), 'the page is a resource leaf of "eor/portal", its parent\'s ref names an area leaf'),
  }],
  ['directory-page-wrong-level', 'The root gives the tree of eor/portal depth 3, but its index page is of level 1.', {
    layout: 'indexed',
    hooks: { items: (role, items) => { if (role === 'root') raiseDepth(items, 'the tree of "eor/portal"'); } },
    fault: 'portal-index',
    refusal: (directory) => refusedFile(pagePath(directory, 'portal-index'), 'the page is an index page of level 1 of the tree of "eor/portal", its parent\'s ref names an index page of level 2 of the tree of "eor/portal"'),
  }],
  ['directory-page-range-differs', 'The root\'s ref of the leaf of eor/cell ends one id after the leaf\'s last entry.', {
    hooks: { ref: (role, ref) => { if (role === 'cell:0') ref.last += 1; } },
    fault: 'cell:0',
    refusal: (directory) => refusedFile(pagePath(directory, 'cell:0'), 'the page holds keys 0x10200100 to 0xFF40FFFF, its parent\'s ref says 0x10200100 to 0xFF410000'),
  }],
  ['directory-leaf-ids-not-ascending', 'The second leaf of eor/portal repeats its first file id (a delta of 0).', {
    hooks: { page: (role, page) => (role === 'portal:1' ? repeatFirstId(page) : undefined) },
    fault: 'portal:1',
    refusal: (directory) => {
      const at = offsetOf(pageItems(directory.nodes.get('portal:1').page), 'entry 1 ');
      return refusedFile(pagePath(directory, 'portal:1'), `entry 1 of "eor/portal": file id 0x08000005 at offset ${at} does not ascend`, 'does not ascend');
    },
  }],
  ['directory-entry-outside-pack', 'An entry of the first area leaf whose last byte lies one past the end of its pack.', {
    hooks: { page: (role, page) => (role === 'area:0' ? moveLastPacked(page) : undefined) },
    fault: 'area:0',
    refusal: (directory) => {
      const { page } = directory.nodes.get('area:0');
      const { position, entry } = lastPacked(page);
      const pack = page.entries.packs[entry.pack];
      return refusedFile(pagePath(directory, 'area:0'), `${entryName(page, position)}: bytes ${entry.offset}+${entry.size} do not lie inside pack ${entry.pack} (${pack.size} bytes)`, 'do not lie inside pack');
    },
  }],
  ['directory-pack-unnamed', 'The second leaf of eor/portal lists a pack none of its entries lies in.', {
    hooks: { page: (role, page) => (role === 'portal:1' ? resourceLeaf(portal([0x08000005, 0x0e00000c]), PACKS) : undefined) },
    fault: 'portal:1',
    refusal: (directory) => {
      const unnamed = directory.nodes.get('portal:1').page.entries.packs.findIndex(({ sha256: digest }) => !packUsed(digest, portal([0x08000005, 0x0e00000c])));
      return refusedFile(pagePath(directory, 'portal:1'), `pack ${unnamed} is named by no entry`);
    },
  }],
  ['directory-landblock-position-out-of-range', 'The last landblock of the first area leaf names an entry one past the leaf\'s last.', {
    hooks: { page: (role, page) => (role === 'area:0' ? positionPastEnd(page) : undefined) },
    fault: 'area:0',
    refusal: (directory) => {
      const { page } = directory.nodes.get('area:0');
      const items = pageItems(page);
      const count = page.entries.namespaces.reduce((sum, { entries }) => sum + entries.length, 0);
      const last = page.landblocks.at(-1);
      const at = offsetOf(items, `landblock 0x${last.code.toString(16).toUpperCase().padStart(4, '0')}: entry ${count}`);
      return refusedFile(pagePath(directory, 'area:0'), `landblock ${page.landblocks.length - 1}: position ${count} at offset ${at} is not below the entry count ${count}`, 'is not below the entry count');
    },
  }],
  ['directory-page-trailing-bytes', 'The leaf of eor/cell has two bytes after its last entry.', {
    hooks: { items: (role, items) => { if (role === 'cell:0') items.push([Uint8Array.of(0, 0), 'bytes after the last entry']); } },
    fault: 'cell:0',
    refusal: (directory) => {
      const at = directory.nodes.get('cell:0').ref.size - 2;
      return refusedFile(pagePath(directory, 'cell:0'), `2 unexpected bytes after the end at offset ${at}`, 'unexpected bytes');
    },
  }],
  ['directory-varint-not-shortest', 'The leaf of eor/cell writes its first entry\'s size in two bytes where one holds it.', {
    hooks: { items: (role, items) => { if (role === 'cell:0') longSize(items, 'entry 0 ("eor/cell"): size'); } },
    fault: 'cell:0',
    refusal: (directory) => {
      const at = offsetOf(pageItems(directory.nodes.get('cell:0').page), 'entry 0 ("eor/cell"): size');
      return refusedFile(pagePath(directory, 'cell:0'), `entry 0 of "eor/cell": size at offset ${at} is not in its shortest form`);
    },
  }],
  ['directory-label-not-utf8', 'The first area leaf names its second namespace "eor/porta" and the byte FF, which is not UTF-8.', {
    hooks: { items: (role, items) => { if (role === 'area:0') breakLabel(items, 'namespace 1: label'); } },
    fault: 'area:0',
    refusal: (directory) => {
      const at = offsetOf(pageItems(directory.nodes.get('area:0').page), 'namespace 1: label');
      return refusedFile(pagePath(directory, 'area:0'), `namespace 1: label "eor/porta\\xFF" at offset ${at} is not UTF-8`, `label at offset ${at} is not UTF-8`);
    },
  }],
];

// --- Changes the cases make ----------------------------------------------------------------------

function raiseDepth(items, owner) {
  const at = items.findIndex(([, comment]) => comment === `${owner}: depth 2`);
  items[at] = [Uint8Array.of(3), `${owner}: depth 3`];
}

function repeatFirstId(page) {
  const [names] = page.entries.namespaces;
  const entries = names.entries.map((entry, i) => (i === 1 ? { ...entry, fileId: names.entries[0].fileId } : entry));
  return { ...page, entries: { ...page.entries, namespaces: [{ ...names, entries }] } };
}

// The packed entry that lies last in its pack, and its position in the leaf.
function lastPacked(page) {
  const all = page.entries.namespaces.flatMap(({ entries }) => entries);
  let best;
  all.forEach((entry, position) => {
    if (entry.pack === undefined) return;
    const end = entry.offset + entry.size;
    if (!best || end > best.entry.offset + best.entry.size) best = { position, entry };
  });
  return best;
}

function entryName(page, position) {
  for (const { label, entries } of page.entries.namespaces) {
    if (position < entries.length) return `entry ${position} of "${label}"`;
    position -= entries.length;
  }
  throw new Error('no such entry');
}

function mapEntries(page, change) {
  let position = 0;
  const namespaces = page.entries.namespaces.map((names) => ({
    ...names, entries: names.entries.map((entry) => change(entry, position++)),
  }));
  return { ...page, entries: { ...page.entries, namespaces } };
}

function moveLastPacked(page) {
  const { position } = lastPacked(page);
  return mapEntries(page, (entry, at) => (at === position ? { ...entry, offset: entry.offset + 1 } : entry));
}

const packUsed = (digest, resources) => resources.some((r) => packOf(r)?.sha256 === digest);

function positionPastEnd(page) {
  const count = page.entries.namespaces.reduce((sum, { entries }) => sum + entries.length, 0);
  const landblocks = page.landblocks.map((lb, i) => (i === page.landblocks.length - 1 ? { ...lb, positions: [...lb.positions, count] } : lb));
  return { ...page, landblocks };
}

// The item's varint written with one more byte than it needs.
// The label's last byte replaced by FF, a byte no UTF-8 text holds.
function breakLabel(items, comment) {
  const at = items.findIndex(([, note]) => note.startsWith(comment));
  const [bytes, note] = items[at];
  items[at] = [concat([bytes.slice(0, -1), Uint8Array.of(0xff)]), `${note}, its last byte FF`];
}

function longSize(items, comment) {
  const at = items.findIndex(([, note]) => note.startsWith(comment));
  const [bytes, note] = items[at];
  const longer = concat([bytes.slice(0, -1), Uint8Array.of(bytes.at(-1) | 0x80, 0)]);
  items[at] = [longer, `${note}, in ${longer.length} bytes`];
}

for (const [name, about, options] of CASES) writeCase(name, about, options);
