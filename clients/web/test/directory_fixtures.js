// The paged directory for the tests: an encoder of the root and of each kind of page, written from
// the format's tables, and a builder that adds a directory to a bake made by bakeFiles (and
// addPacks), with the leaf sizes and depths a test asks for.

import { bytesOf, encodeLeb128, sha256 } from './fixtures.js';

const hexBytes = (hex) => hex.match(/../g).map((pair) => parseInt(pair, 16));

// A label: its text, or its bytes as given.
function label(text) {
  const bytes = typeof text === 'string' ? [...bytesOf(text)] : [...text];
  return [bytes.length, ...bytes];
}

/** A page list: `refs` ({ first, last, size, sha256 }) as given, keys as deltas. */
export function pageList(refs) {
  const out = encodeLeb128(refs.length);
  let previous = 0;
  for (const { first, last, size, sha256: digest } of refs) {
    out.push(...encodeLeb128(first - previous), ...encodeLeb128(last - first), ...encodeLeb128(size), ...hexBytes(digest));
    previous = last;
  }
  return out;
}

/**
 * A root: `area` { depth, refs } and `namespaces` [{ label, depth, refs }], written in the order
 * given; `header` replaces the 8 header bytes.
 */
export function encodeRoot({ area, namespaces }, { header = [0x57, 0x43, 0x44, 0x52, 1, 0, 0, 0] } = {}) {
  const out = [...header, area.depth, ...pageList(area.refs), ...encodeLeb128(namespaces.length)];
  for (const tree of namespaces) out.push(...label(tree.label), tree.depth, ...pageList(tree.refs));
  return new Uint8Array(out);
}

function pageHeader(kind) {
  return [0x57, 0x43, 0x44, 0x50, 1, kind, 0, 0];
}

/** An index page: { tree: 'area' or 'resource', level, label (namespace trees), refs }. */
export function encodeIndexPage({ tree, level, label: text, refs }) {
  const out = [...pageHeader(1), tree === 'area' ? 0 : 1, level];
  if (tree !== 'area') out.push(...label(text));
  return new Uint8Array([...out, ...pageList(refs)]);
}

/**
 * The entries of a leaf: `packs` [{ sha256, size }] and `namespaces` [{ label, entries: [{ id,
 * digest (32 hex), size, pack (position in `packs`, or undefined for the shard), offset }] }],
 * written as given.
 */
function entries({ packs, namespaces }) {
  const out = [namespaces.length];
  for (const names of namespaces) out.push(...label(names.label));
  out.push(...encodeLeb128(packs.length));
  for (const pack of packs) out.push(...hexBytes(pack.sha256), ...encodeLeb128(pack.size));
  for (const names of namespaces) {
    out.push(...encodeLeb128(names.entries.length));
    let previous = 0;
    for (const { id, digest, size, pack, offset } of names.entries) {
      out.push(...encodeLeb128(id - previous), ...hexBytes(digest), ...encodeLeb128(size));
      out.push(...(pack === undefined ? [0] : [...encodeLeb128(pack + 1), ...encodeLeb128(offset)]));
      previous = id;
    }
  }
  return out;
}

export function encodeResourceLeaf(leaf) {
  return new Uint8Array([...pageHeader(3), ...entries(leaf)]);
}

/** An area leaf: entries, then `landblocks` [{ code, positions }] as given. */
export function encodeAreaLeaf(leaf) {
  const out = [...pageHeader(2), ...entries(leaf), ...encodeLeb128(leaf.landblocks.length)];
  let previousCode = 0;
  for (const { code, positions } of leaf.landblocks) {
    out.push(...encodeLeb128(code - previousCode), ...encodeLeb128(positions.length));
    positions.forEach((position, i) => out.push(...encodeLeb128(i === 0 ? position : position - positions[i - 1])));
    previousCode = code;
  }
  return new Uint8Array(out);
}

/** The Z-order code of landblock 0xXXYY, computed apart from the reader's. */
export function zCode(landblock) {
  const x = landblock >> 8;
  const y = landblock & 0xff;
  let code = 0;
  for (let bit = 7; bit >= 0; bit--) code = (code << 2) | (((x >> bit) & 1) << 1) | ((y >> bit) & 1);
  return code;
}

// The leaf contents of `entries` ({ namespace, id, digest, size, pack: { sha256, size } | undefined,
// offset }): its namespaces and its packs, each entry's pack as a position among them.
function leafContents(list) {
  const packs = [...new Map(list.filter((e) => e.pack).map((e) => [e.pack.sha256, e.pack])).values()]
    .sort((a, b) => (a.sha256 < b.sha256 ? -1 : 1));
  const labels = [...new Set(list.map((e) => e.namespace))].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  const namespaces = labels.map((text) => ({
    label: text,
    entries: list.filter((e) => e.namespace === text).sort((a, b) => a.id - b.id)
      .map((e) => ({ ...e, pack: e.pack ? packs.findIndex((p) => p.sha256 === e.pack.sha256) : undefined })),
  }));
  return { packs, namespaces };
}

const chunks = (list, size) => Array.from({ length: Math.ceil(list.length / size) }, (_, i) => list.slice(i * size, (i + 1) * size));

/**
 * Levels of a tree above its leaves ({ first, last, bytes } each): index pages of `fanout` refs
 * until the tree has `depth` levels. Writes every page into `files`; returns { depth, refs, levels },
 * `levels[0]` being the leaves' URLs, `levels[n]` those of the index pages of level n.
 */
function buildTree(base, files, leaves, { tree, label: text = '', fanout, depth }) {
  const write = ({ first, last, bytes }) => {
    const digest = sha256(bytes);
    const url = `${base}directory/${digest}.page`;
    files.set(url, bytes);
    return { ref: { first, last, size: bytes.length, sha256: digest }, url };
  };
  let written = leaves.map(write);
  const levels = [written.map((page) => page.url)];
  for (let level = 1; level < depth; level++) {
    written = chunks(written, fanout).map((group) => write({
      first: group[0].ref.first, last: group.at(-1).ref.last,
      bytes: encodeIndexPage({ tree, level, label: text, refs: group.map((page) => page.ref) }),
    }));
    levels.push(written.map((page) => page.url));
  }
  return { depth: leaves.length === 0 ? 0 : depth, refs: written.map((page) => page.ref), levels };
}

/**
 * Adds a directory to the bake `files` under `base` (bakeFiles of `resources`; `packed`, what
 * addPacks returned, when the bake has packs). `areas` maps landblocks (0xXXYY) to the shard keys
 * they need; `areaLeaves` optionally cuts them: a list of leaves, each a list of [landblock, keys]
 * (a landblock may go on in the next leaf). Resource leaves hold `resourceLeaf` entries; trees get
 * index pages of `fanout` refs up to `depth` (`areaDepth` for the area tree). Writes the pages, the
 * root and the manifest's member; returns { root: { url, bytes }, area, namespaces } with each
 * tree's levels of page URLs (see buildTree).
 */
export function addDirectory(base, files, resources, { packed, areas = new Map(), areaLeaves, resourceLeaf = 4, fanout = 2, depth = 1, areaDepth = depth } = {}) {
  const located = new Map(resources.map(({ namespace, id, bytes }) => {
    const digest = sha256(bytes).slice(0, 32);
    const pack = packed?.packs.find((p) => p.entries.some((e) => e.digest === digest));
    const offset = pack?.entries.find((e) => e.digest === digest).offset ?? 0;
    const key = `${namespace}:0x${id.toString(16).toUpperCase().padStart(8, '0')}`;
    return [key, { namespace, id, digest, size: bytes.length, pack: pack && { sha256: pack.sha256, size: pack.bytes.length }, offset }];
  }));
  const namespaces = [...new Set(resources.map((r) => r.namespace))].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  const trees = namespaces.map((text) => {
    const list = [...located.values()].filter((e) => e.namespace === text).sort((a, b) => a.id - b.id);
    const leaves = chunks(list, resourceLeaf).map((part) => ({ first: part[0].id, last: part.at(-1).id, bytes: encodeResourceLeaf(leafContents(part)) }));
    return { label: text, ...buildTree(base, files, leaves, { tree: 'resource', label: text, fanout, depth }) };
  });
  const cut = areaLeaves ?? [...areas].sort(([a], [b]) => zCode(a) - zCode(b)).map((landblock) => [landblock]);
  const areaPages = cut.map((leaf) => {
    const list = [...new Set(leaf.flatMap(([, keys]) => keys))].map((key) => located.get(key));
    const contents = leafContents(list);
    const order = contents.namespaces.flatMap((names) => names.entries.map((e) => `${e.namespace}:0x${e.id.toString(16).toUpperCase().padStart(8, '0')}`));
    const landblocks = leaf.map(([landblock, keys]) => ({ code: zCode(landblock), positions: keys.map((key) => order.indexOf(key)).sort((a, b) => a - b) }));
    return { first: landblocks[0].code, last: landblocks.at(-1).code, bytes: encodeAreaLeaf({ ...contents, landblocks }) };
  });
  const area = buildTree(base, files, areaPages, { tree: 'area', fanout, depth: areaDepth });
  return { root: putRoot(base, files, { area, namespaces: trees }), area, namespaces: new Map(trees.map((tree) => [tree.label, tree])) };
}

/**
 * Writes the root of `trees` (what encodeRoot takes) into the bake `files` under `base` and names
 * it in manifest.json's `directory` member; returns { url, bytes }.
 */
export function putRoot(base, files, trees) {
  const bytes = encodeRoot(trees);
  const url = `${base}directory/${sha256(bytes)}.root`;
  files.set(url, bytes);
  const document = JSON.parse(files.get(base + 'manifest.json'));
  document.directory = { url: url.slice(base.length), size: bytes.length, sha256: sha256(bytes) };
  files.set(base + 'manifest.json', JSON.stringify(document, null, 2));
  return { url, bytes };
}

/** The shard key of (namespace, id). */
export const keyOf = (namespace, id) => `${namespace}:0x${id.toString(16).toUpperCase().padStart(8, '0')}`;

/**
 * A small world for area loads: the 4 x 4 landblocks 0x1020 to 0x1323 and six at the corners of
 * the map (0x0000, 0x0001, 0x0101, 0x00FF, 0xFF00, 0xFFFF). Each landblock needs its record
 * `eor/cell` 0xXXYYFFFF and one of three shared models; 0x1121 also needs an empty resource and
 * two resources of one content. `eor/local` 1 is in no area.
 */
export function areaWorld() {
  const square = [];
  for (let x = 0x10; x <= 0x13; x++) for (let y = 0x20; y <= 0x23; y++) square.push((x << 8) | y);
  const landblocks = [...square, 0x0000, 0x0001, 0x0101, 0x00ff, 0xff00, 0xffff];
  const cell = (landblock) => ({ namespace: 'eor/cell', id: ((landblock << 16) | 0xffff) >>> 0, bytes: bytesOf(`cell ${landblock}`.padEnd(100 + (landblock % 50), '.')) });
  const models = [0, 1, 2].map((k) => ({ namespace: 'eor/portal', id: 0x02000000 + k, bytes: bytesOf(`model ${k}`.padEnd(200, '~')) }));
  const modelOf = (landblock) => models[((landblock >> 8) + (landblock & 0xff)) % 3];
  const empty = { namespace: 'eor/portal', id: 0x0e000000, bytes: new Uint8Array(0) };
  const twins = [0x02000010, 0x02000011].map((id) => ({ namespace: 'eor/portal', id, bytes: bytesOf('twin content') }));
  const local = { namespace: 'eor/local', id: 1, bytes: bytesOf('local') };
  const resources = [...landblocks.map(cell), ...models, empty, ...twins, local];
  const key = (resource) => keyOf(resource.namespace, resource.id);
  const areas = new Map(landblocks.map((landblock) => [landblock, [key(cell(landblock)), key(modelOf(landblock))]]));
  areas.get(0x1121).push(key(empty), ...twins.map(key));
  return { resources, areas, cell, models, empty, twins, local, square, key };
}
