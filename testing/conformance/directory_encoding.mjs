// An encoder of the paged directory's files (docs/format.md, "The paged directory"), for the
// conformance cases: the root and the pages from plain objects shaped like the C++ records of
// libs/manifest/include/wendlecrow/manifest/directory.hpp, with camel-case names and digests as
// lower-case hexadecimal text:
//
//   PageRef        { first, last, size, sha256 }
//   PageList       { depth, refs: [PageRef] }
//   root           { area: PageList, namespaces: [{ label, pages: PageList }] }
//   index page     { kind: 'index', tree: 'area' | 'resource', level, label, refs: [PageRef] }
//   area leaf      { kind: 'area', entries, landblocks: [{ code, positions: [n] }] }
//   resource leaf  { kind: 'resource', entries }
//   entries        { packs: [{ sha256, size }], namespaces: [{ label, entries: [entry] }] }
//   entry          { fileId, digest, size, pack, offset }  (pack: a position in packs, or undefined
//                                                           for the shard)
//
// Like the C++ writer, it writes what it is given: the orders and bounds the readers check are
// the caller's, so a case can break them. Only what the encoding cannot hold (a key below the one
// before it) throws. `rootItems` and `pageItems` give the file as [bytes, comment] items, one per
// field, for the commented .hex files; `encodeRoot` and `encodePage` give the bytes.

import { concat, fromHex, leb128, text } from './tree_files.mjs';

const ROOT_MAGIC = text('WCDR');
const PAGE_MAGIC = text('WCDP');
const VERSION = 1;
const PAGE_KINDS = { index: 1, area: 2, resource: 3 };
const TREES = { area: 0, resource: 1 };

const hex4 = (value) => `0x${value.toString(16).toUpperCase().padStart(4, '0')}`;
const hex8 = (value) => `0x${value.toString(16).toUpperCase().padStart(8, '0')}`;
const keyText = (tree, value) => (tree === 'area' ? hex4(value) : hex8(value));

function delta(value, previous, what) {
  if (value < previous) throw new RangeError(`${what} ${value} is below the previous ${previous}`);
  return value - previous;
}

function labelItem(label, what) {
  const bytes = text(label);
  return [Uint8Array.from([bytes.length, ...bytes]), `${what}: label "${label}"`];
}

function pageListItems(refs, tree, owner) {
  const items = [[leb128(refs.length), `${owner}: ref count ${refs.length}`]];
  let previousLast = 0;
  refs.forEach(({ first, last, size, sha256 }, i) => {
    items.push([leb128(delta(first, previousLast, 'first key')), `ref ${i}: first key ${keyText(tree, first)}`]);
    items.push([leb128(delta(last, first, 'last key')), `ref ${i}: last key ${keyText(tree, last)}`]);
    items.push([leb128(size), `ref ${i}: size ${size}`]);
    items.push([fromHex(sha256), `ref ${i}: SHA-256`]);
    previousLast = last;
  });
  return items;
}

function treeItems({ depth, refs }, tree, owner) {
  return [[Uint8Array.of(depth), `${owner}: depth ${depth}`], ...pageListItems(refs, tree, owner)];
}

function header(magic, kind, what) {
  return [[magic, `magic "${String.fromCharCode(...magic)}"`], [Uint8Array.of(VERSION, kind, 0, 0), what]];
}

/** The root as [bytes, comment] items. */
export function rootItems({ area, namespaces }) {
  return [
    ...header(ROOT_MAGIC, 0, `version ${VERSION}, 3 reserved bytes`),
    ...treeItems(area, 'area', 'the area tree'),
    [leb128(namespaces.length), `namespace count ${namespaces.length}`],
    ...namespaces.flatMap(({ label, pages }) => [
      labelItem(label, 'namespace'),
      ...treeItems(pages, 'resource', `the tree of "${label}"`),
    ]),
  ];
}

function entryItems({ fileId, digest, size, pack, offset }, previous, where) {
  const items = [
    [leb128(delta(fileId, previous, 'file id')), `${where}: file id ${hex8(fileId)}`],
    [fromHex(digest), `${where}: digest`],
    [leb128(size), `${where}: size ${size}`],
  ];
  if (pack === undefined) return [...items, [leb128(0), `${where}: in its shard`]];
  return [...items, [leb128(pack + 1), `${where}: in pack ${pack}`], [leb128(offset), `${where}: at offset ${offset}`]];
}

function entriesItems({ packs, namespaces }) {
  const items = [[Uint8Array.of(namespaces.length), `namespace count ${namespaces.length}`]];
  namespaces.forEach(({ label }, i) => items.push(labelItem(label, `namespace ${i}`)));
  items.push([leb128(packs.length), `pack count ${packs.length}`]);
  packs.forEach(({ sha256, size }, i) => {
    items.push([fromHex(sha256), `pack ${i}: SHA-256`]);
    items.push([leb128(size), `pack ${i}: size ${size}`]);
  });
  let position = 0;
  for (const { label, entries } of namespaces) {
    items.push([leb128(entries.length), `"${label}": entry count ${entries.length}`]);
    let previous = 0;
    for (const entry of entries) {
      items.push(...entryItems(entry, previous, `entry ${position++} ("${label}")`));
      previous = entry.fileId;
    }
  }
  return items;
}

function landblockItems(landblocks) {
  const items = [[leb128(landblocks.length), `landblock count ${landblocks.length}`]];
  let previousCode = 0;
  for (const { code, positions } of landblocks) {
    items.push([leb128(delta(code, previousCode, 'code')), `landblock ${hex4(code)}`]);
    items.push([leb128(positions.length), `landblock ${hex4(code)}: position count ${positions.length}`]);
    let previous = 0;
    positions.forEach((position, i) => {
      items.push([leb128(delta(position, previous, 'position')), `landblock ${hex4(code)}: entry ${position}`]);
      previous = position;
    });
    previousCode = code;
  }
  return items;
}

function indexItems({ tree, level, label, refs }) {
  const items = [
    [Uint8Array.of(TREES[tree]), tree === 'area' ? 'the area tree' : 'a namespace tree'],
    [Uint8Array.of(level), `level ${level}`],
  ];
  if (tree === 'resource') items.push(labelItem(label, 'namespace'));
  return [...items, ...pageListItems(refs, tree, 'the index page')];
}

/** A page as [bytes, comment] items. */
export function pageItems(page) {
  const kind = PAGE_KINDS[page.kind];
  const head = header(PAGE_MAGIC, kind, `version ${VERSION}, kind ${kind} (${page.kind === 'index' ? 'index page' : `${page.kind} leaf`}), 2 reserved bytes`);
  if (page.kind === 'index') return [...head, ...indexItems(page)];
  if (page.kind === 'area') return [...head, ...entriesItems(page.entries), ...landblockItems(page.landblocks)];
  return [...head, ...entriesItems(page.entries)];
}

export const encodeRoot = (root) => concat(rootItems(root).map(([bytes]) => bytes));
export const encodePage = (page) => concat(pageItems(page).map(([bytes]) => bytes));
