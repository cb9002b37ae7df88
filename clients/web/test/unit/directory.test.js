// The paged directory's files: the root and each kind of page read back from the encoder's bytes,
// every rule of the format refused one at a time, pages checked against their parent's ref, and
// lookups through trees of depth 1 to 3.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { checkPageFits, parseDirectoryPage, parseDirectoryRoot, zOrderCode } from '../../src/directory.js';
import { openBake } from '../../src/index.js';
import { addDirectory, encodeAreaLeaf, encodeIndexPage, encodeResourceLeaf, encodeRoot, zCode } from '../directory_fixtures.js';
import { bakeFiles, bytesOf, encodeLeb128, staticHost } from '../fixtures.js';

const BASE = 'http://127.0.0.1:9/bake/';
const digest64 = (byte) => byte.repeat(32);
const ref = (first, last, byte = '11', size = 40) => ({ first, last, size, sha256: digest64(byte) });

// The area tree's second ref begins at the first one's last key: a landblock continued.
const ROOT = {
  area: { depth: 1, refs: [ref(0, 3), ref(3, 7, '12')] },
  namespaces: [
    { label: 'a', depth: 2, refs: [ref(5, 9, '21'), ref(10, 0xffffffff, '22')] },
    { label: 'b/c', depth: 1, refs: [ref(0, 0, '31', 8)] },
  ],
};
const P0 = { sha256: digest64('22'), size: 12 };
const P1 = { sha256: digest64('33'), size: 100 };
const RESOURCE_LEAF = {
  packs: [P0],
  namespaces: [{ label: 'a', entries: [{ id: 5, digest: 'aa'.repeat(16), size: 3 }, { id: 6, digest: 'bb'.repeat(16), size: 5, pack: 0, offset: 7 }] }],
};
const AREA_LEAF = {
  packs: [P0, P1],
  namespaces: [
    { label: 'a', entries: [{ id: 1, digest: '01'.repeat(16), size: 4, pack: 0, offset: 0 }, { id: 9, digest: '09'.repeat(16), size: 0 }] },
    { label: 'b', entries: [{ id: 2, digest: '02'.repeat(16), size: 50, pack: 1, offset: 50 }] },
  ],
  landblocks: [{ code: 1, positions: [0, 2] }, { code: 3, positions: [1, 2] }],
};
const INDEX_PAGE = { tree: 'resource', level: 2, label: 'a', refs: [ref(5, 6), ref(7, 9, '12')] };

describe('directory files', () => {
  it('reads a root: the area tree and each namespace\'s tree', () => {
    const root = parseDirectoryRoot(encodeRoot(ROOT));
    assert.deepEqual(root.area, ROOT.area);
    assert.deepEqual([...root.namespaces], ROOT.namespaces.map(({ label, depth, refs }) => [label, { depth, refs }]));
    const empty = parseDirectoryRoot(encodeRoot({ area: { depth: 0, refs: [] }, namespaces: [] }));
    assert.deepEqual([empty.area, empty.namespaces.size], [{ depth: 0, refs: [] }, 0]);
  });

  it('reads each kind of page', () => {
    const index = parseDirectoryPage(encodeIndexPage(INDEX_PAGE));
    assert.deepEqual({ ...index }, { kind: 'index', ...INDEX_PAGE });
    assert.equal(parseDirectoryPage(encodeIndexPage({ tree: 'area', level: 1, refs: [ref(0, 0)] })).label, '');

    const leaf = parseDirectoryPage(encodeResourceLeaf(RESOURCE_LEAF));
    assert.equal(leaf.kind, 'resource');
    assert.equal(leaf.label, 'a');
    assert.deepEqual(leaf.entries.find('a', 6), { namespace: 'a', id: 6, digest: 'bb'.repeat(16), size: 5, pack: P0, offset: 7 });
    assert.deepEqual(leaf.entries.find('a', 5), { namespace: 'a', id: 5, digest: 'aa'.repeat(16), size: 3, pack: null, offset: 0 });
    for (const [namespace, id] of [['a', 4], ['a', 7], ['b', 5]]) assert.equal(leaf.entries.find(namespace, id), undefined);

    const area = parseDirectoryPage(encodeAreaLeaf(AREA_LEAF));
    assert.equal(area.kind, 'area');
    const listOf = (code) => Array.from(area.positionsOf(code), (position) => area.entries.at(position));
    assert.deepEqual(listOf(1).map((e) => [e.namespace, e.id, e.pack?.sha256, e.offset]), [['a', 1, P0.sha256, 0], ['b', 2, P1.sha256, 50]]);
    assert.deepEqual(listOf(3).map((e) => [e.namespace, e.id, e.size, e.pack]), [['a', 9, 0, null], ['b', 2, 50, P1]]);
    assert.deepEqual(listOf(2), []);
  });

  it('computes the Z-order codes of the format', () => {
    const cases = [[0x0000, 0], [0x0100, 2], [0x0001, 1], [0x0203, 13], [0xffff, 65535], [0xa9b4, 0xcd92]];
    for (const [landblock, code] of cases) assert.equal(zOrderCode(landblock), code, landblock.toString(16));
    for (let landblock = 0; landblock <= 0xffff; landblock += 257) assert.equal(zOrderCode(landblock), zCode(landblock));
  });

  const withBytes = (bytes, change) => {
    const changed = Uint8Array.from(bytes);
    change(changed);
    return changed;
  };
  const root = (changes) => encodeRoot({ ...ROOT, ...changes });
  const tree = (changes) => ({ namespaces: [{ ...ROOT.namespaces[0], ...changes }] });
  const raw = (...parts) => new Uint8Array([0x57, 0x43, 0x44, 0x52, 1, 0, 0, 0, ...parts.flat()]);
  const refusedRoots = [
    ['a header of 7 bytes', encodeRoot(ROOT).slice(0, 7), '7 bytes cannot hold the 8-byte header'],
    ['a page\'s magic', withBytes(encodeRoot(ROOT), (b) => { b[3] = 0x50; }), 'not a directory root (bad magic)'],
    ['version 2', withBytes(encodeRoot(ROOT), (b) => { b[4] = 2; }), 'unknown directory version 2, this reader reads 1'],
    ['a reserved byte', withBytes(encodeRoot(ROOT), (b) => { b[7] = 1; }), 'reserved header bytes are not zero'],
    ['16385 bytes', (() => { const b = new Uint8Array(16385); b.set(encodeRoot(ROOT)); return b; })(), '16385 bytes, more than the 16384 a root may have'],
    ['an area tree deeper than 4', root({ area: { depth: 5, refs: ROOT.area.refs } }), 'the area tree: depth 5 at offset 8 is not 0 to 4'],
    ['an area tree of depth 0 with refs', root({ area: { depth: 0, refs: ROOT.area.refs } }), 'the area tree: depth 0 with 2 refs'],
    ['an area tree of depth 1 without refs', root({ area: { depth: 1, refs: [] } }), 'the area tree: depth 1 with 0 refs'],
    ['a namespace tree of depth 0', root(tree({ depth: 0 })), 'the tree of "a": depth 0 at offset 83 is not 1 to 4'],
    ['a namespace tree deeper than 4', root(tree({ depth: 5 })), 'the tree of "a": depth 5 at offset 83 is not 1 to 4'],
    ['a repeated label', root({ namespaces: [ROOT.namespaces[0], ROOT.namespaces[0]] }), /^namespace 1: label "a" does not ascend after "a"$/],
    ['labels out of order', root({ namespaces: [...ROOT.namespaces].reverse() }), /^namespace 1: label "a" does not ascend after "b\/c"$/],
    ['an empty label', root(tree({ label: '' })), 'namespace 0: label length 0 at offset 81 is not 1 to 32'],
    ['a label of 33 bytes', root(tree({ label: 'x'.repeat(33) })), 'namespace 0: label length 33 at offset 81 is not 1 to 32'],
    ['a label with a zero byte', root(tree({ label: 'a\0' })), 'namespace 0: label "a\\u0000" at offset 81 holds a zero byte'],
    ['a label that is not UTF-8', root(tree({ label: [0x61, 0xff] })), 'namespace 0: label at offset 81 is not UTF-8'],
    ['namespace refs that touch', root(tree({ refs: [ref(5, 9), ref(9, 12, '12')] })), /^ref 1 of the tree of "a": first key 0x00000009 at offset \d+ is not above the previous ref's last$/],
    ['a ref of 7 bytes', root({ area: { depth: 1, refs: [ref(0, 3, '11', 7)] } }), 'ref 0 of the area tree: size 7 at offset 12 is below 8'],
    ['a ref of 65537 bytes', root({ area: { depth: 1, refs: [ref(0, 3, '11', 65537)] } }), 'ref 0 of the area tree: size 65537 at offset 12 is above 65536'],
    ['an area key above 0xFFFF', root({ area: { depth: 1, refs: [ref(0xffff, 0x10000)] } }), /^ref 0 of the area tree: last key 0xFFFF \+ 1 at offset 13 is above 0xFFFF$/],
    ['a first area key above 0xFFFF', root({ area: { depth: 1, refs: [ref(0x10000, 0x10000)] } }), /^ref 0 of the area tree: first key 65536 at offset 10 is above 65535$/],
    ['a resource key above 0xFFFFFFFF', root(tree({ refs: [ref(0xffffffff, 0xffffffff), ref(2 ** 32, 2 ** 32, '12')] })), /^ref 1 of the tree of "a": first key 0xFFFFFFFF \+ 1 at offset \d+ is above 0xFFFFFFFF$/],
    ['more refs than bytes', raw(1, encodeLeb128(1000)), 'the area tree: 1000 refs at offset 9 cannot fit in the 0 bytes left'],
    ['more namespaces than bytes', raw(0, 0, 5, new Array(40).fill(0)), 'the root: 5 namespaces at offset 10 cannot fit in the 40 bytes left'],
    // Long varints in the first ref: the count fits the bytes, the second ref's digest does not.
    ['a digest cut short', encodeRoot({ area: { depth: 1, refs: [ref(0x1000, 0x2000, '11', 65536), ref(0x2000, 0x2001)] }, namespaces: [] }).slice(0, 80),
      'ref 1 of the area tree: digest at offset 52 needs 32 bytes, 28 left'],
    ['a varint cut short', raw(1, 0x80), 'the area tree: count at offset 9 runs past the end of the root'],
    ['a varint over 64 bits', raw(1, new Array(10).fill(0xff), 1), 'the area tree: count at offset 9 is a LEB128 value over 64 bits'],
    ['a byte after the end', new Uint8Array([...encodeRoot(ROOT), 0]), /^1 unexpected bytes after the end at offset \d+$/],
  ];
  // Whether `error` is the refusal `message` (exact text, or a pattern) after the file's prefix.
  const refusal = (prefix, message) => (error) => {
    assert.ok(error.message.startsWith(prefix), error.message);
    const text = error.message.slice(prefix.length);
    if (typeof message === 'string') assert.equal(text, message);
    else assert.match(text, message);
    return true;
  };
  for (const [name, bytes, message] of refusedRoots) {
    it(`refuses a root with ${name}`, () => assert.throws(() => parseDirectoryRoot(bytes), refusal('directory root: ', message)));
  }

  const resource = (entries, packs = [P0]) => encodeResourceLeaf({ packs, namespaces: [{ label: 'a', entries }] });
  const entry = (id, changes) => ({ id, digest: 'aa'.repeat(16), size: 3, ...changes });
  const area = (changes) => encodeAreaLeaf({ ...AREA_LEAF, ...changes });
  const refusedPages = [
    ['a header of 7 bytes', resource([entry(5)]).slice(0, 7), '7 bytes cannot hold the 8-byte header'],
    ['a root\'s magic', withBytes(resource([entry(5)]), (b) => { b[3] = 0x52; }), 'not a directory page (bad magic)'],
    ['version 0', withBytes(resource([entry(5)]), (b) => { b[4] = 0; }), 'unknown directory version 0, this reader reads 1'],
    ['kind 4', withBytes(resource([entry(5)]), (b) => { b[5] = 4; }), 'unknown page kind 4 at offset 5'],
    ['kind 0', withBytes(resource([entry(5)]), (b) => { b[5] = 0; }), 'unknown page kind 0 at offset 5'],
    ['a reserved byte', withBytes(resource([entry(5)]), (b) => { b[6] = 1; }), 'reserved header bytes are not zero'],
    ['65537 bytes', (() => { const b = new Uint8Array(65537); b.set(resource([entry(5)])); return b; })(), '65537 bytes, more than the 65536 a page may have'],
    ['an index page of tree 2', withBytes(encodeIndexPage(INDEX_PAGE), (b) => { b[8] = 2; }), 'the index page: tree 2 at offset 8 is neither 0 (the area tree) nor 1 (a namespace tree)'],
    ['an index page of level 0', encodeIndexPage({ ...INDEX_PAGE, level: 0 }), 'the index page: level 0 at offset 9 is not 1 to 3'],
    ['an index page of level 4', encodeIndexPage({ ...INDEX_PAGE, level: 4 }), 'the index page: level 4 at offset 9 is not 1 to 3'],
    ['an index page without refs', encodeIndexPage({ ...INDEX_PAGE, refs: [] }), 'the index page of "a": no refs'],
    ['an index page whose refs touch', encodeIndexPage({ ...INDEX_PAGE, refs: [ref(5, 6), ref(6, 9)] }), /^ref 1 of the index page of "a": first key 0x00000006 at offset \d+ is not above the previous ref's last$/],
    ['a resource leaf of two namespaces', encodeResourceLeaf({ packs: [], namespaces: [{ label: 'a', entries: [entry(1)] }, { label: 'b', entries: [entry(1)] }] }), 'the leaf: namespace count 2 at offset 8 is not 1'],
    ['an area leaf of no namespace', area({ namespaces: [] }), 'the leaf: namespace count 0 at offset 8 is not 1 to 255'],
    ['area leaf labels out of order', area({ namespaces: [...AREA_LEAF.namespaces].reverse() }), 'namespace 1: label "a" does not ascend after "b"'],
    ['packs out of order', resource([entry(5, { pack: 0, offset: 0 }), entry(6, { pack: 1, offset: 0 })], [P1, P0]), /^pack 1: digest at offset \d+ does not ascend$/],
    ['a repeated pack', resource([entry(5, { pack: 0, offset: 0 }), entry(6, { pack: 1, offset: 0 })], [P0, P0]), /^pack 1: digest at offset \d+ does not ascend$/],
    ['more packs than bytes', new Uint8Array([0x57, 0x43, 0x44, 0x50, 1, 3, 0, 0, 1, 1, 0x61, 9, ...new Array(40).fill(0)]), 'the leaf: 9 packs at offset 11 cannot fit in the 40 bytes left'],
    ['a namespace without entries', resource([], []), /^namespace "a": no entries at offset \d+$/],
    ['more entries than bytes', resource(new Array(3).fill(0).map((_, i) => entry(i)), []).slice(0, 40), /^namespace "a": 3 entries at offset \d+ cannot fit in the \d+ bytes left$/],
    ['a repeated file id', resource([entry(5), entry(5)], []), /^entry 1 of "a": file id 0x00000005 at offset \d+ does not ascend$/],
    ['a file id past 0xFFFFFFFF', resource([entry(0xffffffff), entry(2 ** 32)], []), /^entry 1 of "a": file id 0xFFFFFFFF \+ 1 at offset \d+ is above 0xFFFFFFFF$/],
    ['a size above 2^53 - 1', resource([entry(5, { size: 2 ** 53 })], []), /^entry 0 of "a": size at offset \d+ exceeds 2\^53 - 1$/],
    ['a location past the packs', resource([entry(5, { pack: 0, offset: 0 }), entry(6, { pack: 1, offset: 0 })]), /^entry 1 of "a": location 2 at offset \d+ names pack 1, but the leaf has 1$/],
    ['an entry past its pack', resource([entry(5, { size: 5, pack: 0, offset: 10 })]), 'entry 0 of "a": bytes 10+5 do not lie inside pack 0 (12 bytes)'],
    ['an entry starting past its pack', resource([entry(5, { size: 1, pack: 0, offset: 13 })]), 'entry 0 of "a": bytes 13+1 do not lie inside pack 0 (12 bytes)'],
    ['a packed empty entry', resource([entry(5, { size: 0, pack: 0, offset: 7 })]), 'entry 0 of "a": bytes 7+0 do not lie inside pack 0 (12 bytes)'],
    ['a pack no entry names', resource([entry(5)]), 'pack 0 is named by no entry'],
    ['an area leaf without landblocks', area({ landblocks: [] }), /^the area leaf: no landblocks at offset \d+$/],
    ['a repeated landblock', area({ landblocks: [{ code: 3, positions: [0, 2] }, { code: 3, positions: [1] }] }), /^landblock 1: code 0x0003 at offset \d+ does not ascend$/],
    ['a code above 0xFFFF', area({ landblocks: [{ code: 0xffff, positions: [0, 2] }, { code: 0x10000, positions: [1] }] }), /^landblock 1: code 0xFFFF \+ 1 at offset \d+ is above 0xFFFF$/],
    ['a landblock without positions', area({ landblocks: [{ code: 1, positions: [] }, { code: 3, positions: [0, 1, 2] }] }), /^landblock 0: no positions at offset \d+$/],
    ['more positions than entries', area({ landblocks: [{ code: 1, positions: [0, 1, 2, 3] }] }), /^landblock 0: 4 positions at offset \d+, but the leaf has 3 entries$/],
    ['a position past the entries', area({ landblocks: [{ code: 1, positions: [0, 1, 3] }] }), /^landblock 0: position 3 at offset \d+ is not below the entry count 3$/],
    ['a repeated position', area({ landblocks: [{ code: 1, positions: [0] }, { code: 3, positions: [1, 2, 2] }] }), /^landblock 1: position 2 at offset \d+ does not ascend$/],
    ['an entry no landblock names', area({ landblocks: [{ code: 1, positions: [0] }, { code: 3, positions: [2] }] }), 'entry 1 of "a" is named by no landblock'],
    ['a byte after the end', new Uint8Array([...area({}), 0]), /^1 unexpected bytes after the end at offset \d+$/],
  ];
  for (const [name, bytes, message] of refusedPages) {
    it(`refuses a page with ${name}`, () => assert.throws(() => parseDirectoryPage(bytes), refusal('directory page: ', message)));
  }
});

describe('a page against its parent\'s ref', () => {
  const leaf = parseDirectoryPage(encodeResourceLeaf(RESOURCE_LEAF));
  const index = parseDirectoryPage(encodeIndexPage(INDEX_PAGE));
  const areaLeaf = parseDirectoryPage(encodeAreaLeaf(AREA_LEAF));
  const fits = [
    [leaf, { tree: 'resource', level: 0, label: 'a', ref: ref(5, 6) }],
    [index, { tree: 'resource', level: 2, label: 'a', ref: ref(5, 9) }],
    [areaLeaf, { tree: 'area', level: 0, label: '', ref: ref(1, 3) }],
  ];
  for (const [page, expected] of fits) {
    it(`takes ${page.kind === 'index' ? 'an index page' : `a${page.kind === 'area' ? 'n area' : ' resource'} leaf`} that is what its ref names`, () => checkPageFits(page, expected));
  }
  const misfits = [
    ['another kind', leaf, { tree: 'area', level: 0, label: '', ref: ref(5, 6) }, 'the page is a resource leaf of "a", its parent\'s ref names an area leaf'],
    ['another namespace', leaf, { tree: 'resource', level: 0, label: 'b', ref: ref(5, 6) }, 'the page is a resource leaf of "a", its parent\'s ref names a resource leaf of "b"'],
    ['an index page for a leaf', index, { tree: 'resource', level: 0, label: 'a', ref: ref(5, 9) }, 'the page is an index page of level 2 of the tree of "a", its parent\'s ref names a resource leaf of "a"'],
    ['another level', index, { tree: 'resource', level: 1, label: 'a', ref: ref(5, 9) }, 'the page is an index page of level 2 of the tree of "a", its parent\'s ref names an index page of level 1 of the tree of "a"'],
    ['a leaf for an index page', areaLeaf, { tree: 'area', level: 1, label: '', ref: ref(1, 3) }, 'the page is an area leaf, its parent\'s ref names an index page of level 1 of the area tree'],
    ['keys beyond the ref', leaf, { tree: 'resource', level: 0, label: 'a', ref: ref(5, 5) }, 'the page holds keys 0x00000005 to 0x00000006, its parent\'s ref says 0x00000005 to 0x00000005'],
    ['keys short of the ref', index, { tree: 'resource', level: 2, label: 'a', ref: ref(4, 9) }, 'the page holds keys 0x00000005 to 0x00000009, its parent\'s ref says 0x00000004 to 0x00000009'],
    ['landblocks beyond the ref', areaLeaf, { tree: 'area', level: 0, label: '', ref: ref(2, 3) }, 'the page holds keys 0x0001 to 0x0003, its parent\'s ref says 0x0002 to 0x0003'],
  ];
  for (const [name, page, expected, message] of misfits) {
    it(`refuses a page of ${name}`, () => assert.throws(() => checkPageFits(page, expected), { message }));
  }
});

describe('lookups through the directory', () => {
  // 40 resources of one namespace at ids 10, 20, ..., 400 and two of another: with 3 entries per
  // leaf and 2 refs per index page, depth 3 names 4 index pages of level 2.
  const NAMESPACE = 'eor/portal';
  const RESOURCES = [
    ...Array.from({ length: 40 }, (_, i) => ({ namespace: NAMESPACE, id: 10 * (i + 1), bytes: bytesOf(`resource ${i}`) })),
    { namespace: 'eor/cell', id: 0xa9b4fffe, bytes: bytesOf('cell') },
    { namespace: 'eor/cell', id: 0xffffffff, bytes: bytesOf('last cell') },
  ];
  for (const depth of [1, 2, 3]) {
    it(`finds every resource through a tree of depth ${depth} with ${depth} page requests, and none that is not there`, async () => {
      const files = bakeFiles(BASE, RESOURCES);
      const directory = addDirectory(BASE, files, RESOURCES, { resourceLeaf: 3, fanout: 2, depth });
      const host = staticHost(files);
      const bake = await openBake(BASE, { fetch: host.fetch, cache: false });
      const pageRequests = () => host.requests.filter((url) => url.endsWith('.page'));
      for (const { namespace, id, bytes } of RESOURCES) {
        const before = pageRequests().length;
        // Each lookup on its own bake's memory would find pages read before: count on a fresh one.
        const fresh = await openBake(BASE, { fetch: host.fetch, cache: false });
        assert.deepEqual(await fresh.get(namespace, id), bytes);
        assert.equal(pageRequests().length - before, depth, `${namespace} ${id}`);
        assert.deepEqual(await bake.get(namespace, id), bytes);
      }
      // 14 leaves; 7 index pages of level 1; 4 of level 2.
      assert.equal(directory.namespaces.get(NAMESPACE).refs.length, [14, 7, 4][depth - 1]);
      for (const id of [0, 9, 15, 41, 401, 0xffffffff]) {
        await assert.rejects(bake.get(NAMESPACE, id), { message: `${NAMESPACE}:0x${id.toString(16).toUpperCase().padStart(8, '0')} is not in the bake at ${BASE}` });
      }
      await assert.rejects(bake.get('eor/local', 1), { message: `namespace "eor/local" is not in the bake at ${BASE}` });
      assert.deepEqual(host.requests.filter((url) => url.includes('/manifest/') || url.includes('/packs/')), []);
    });
  }

  it('shares one download of each page between concurrent lookups', async () => {
    const files = bakeFiles(BASE, RESOURCES);
    addDirectory(BASE, files, RESOURCES, { resourceLeaf: 3, fanout: 2, depth: 3 });
    const host = staticHost(files);
    const bake = await openBake(BASE, { fetch: host.fetch, cache: false });
    // 10, 20 and 30 share a leaf, 40 to 60 the next; both below one index page of each level.
    const loaded = await Promise.all([10, 20, 30, 40, 50, 60].map((id) => bake.get(NAMESPACE, id)));
    assert.deepEqual(loaded, [0, 1, 2, 3, 4, 5].map((i) => RESOURCES[i].bytes));
    const pages = host.requests.filter((url) => url.endsWith('.page'));
    assert.equal(pages.length, 4);
    assert.equal(new Set(pages).size, 4);
  });

  it('keeps at most its memory budget of pages, and reads an evicted page again', async () => {
    const files = bakeFiles(BASE, RESOURCES);
    // The four leaves of ids 10 to 120.
    const sizes = addDirectory(BASE, files, RESOURCES, { resourceLeaf: 3, depth: 1 }).namespaces.get(NAMESPACE).refs.slice(0, 4).map((ref) => ref.size);
    const host = staticHost(files);
    const bake = await openBake(BASE, { fetch: host.fetch, cache: false });
    // Room for two leaves, not three.
    bake.directory.memoryBytes = 2 * Math.max(...sizes);
    assert.ok(bake.directory.memoryBytes < 3 * Math.min(...sizes));
    for (const { id } of RESOURCES.slice(0, 12)) await bake.get(NAMESPACE, id);
    assert.ok(bake.directory.pageBytes <= bake.directory.memoryBytes, `${bake.directory.pageBytes} bytes kept`);
    assert.equal(bake.directory.pages.size, 2);
    const before = host.requests.filter((url) => url.endsWith('.page')).length;
    await bake.get(NAMESPACE, 10);
    await bake.get(NAMESPACE, 120);
    assert.equal(host.requests.filter((url) => url.endsWith('.page')).length - before, 1, 'the first leaf again, not the last one read');
  });
});
