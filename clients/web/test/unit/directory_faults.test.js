// A directory file that cannot be used: on a signed release the load rejects with the URL and the
// fault; on an unsigned tree get and getMany read the catalogs instead and report the fault,
// while loadArea, which cannot learn an area from the catalogs, rejects.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { openBake } from '../../src/index.js';
import { addDirectory, areaWorld, encodeAreaLeaf, encodeResourceLeaf, putRoot, zCode } from '../directory_fixtures.js';
import { addPacks, bakeFiles, bytesOf, collect, sha256, staticHost } from '../fixtures.js';
import { addRelease, opensslKey } from '../release_fixtures.js';

const BASE = 'http://127.0.0.1:9/bake/';
const AREA = 0x1121;
const CODE = zCode(AREA);
const KEY = opensslKey();

const flipped = (bytes) => Uint8Array.from(bytes, (byte, i) => (i === bytes.length - 1 ? byte ^ 1 : byte));

// The world baked with one pack of its contents and a directory whose root names the leaves
// (depth 1), 4 entries a resource leaf.
function faultyBake() {
  const world = areaWorld();
  const files = bakeFiles(BASE, world.resources);
  const contents = new Map(world.resources.filter((r) => r.bytes.length > 0).map((r) => [sha256(r.bytes), r.bytes]));
  const packed = addPacks(BASE, files, [[...contents.values()]]);
  const directory = addDirectory(BASE, files, world.resources, { packed, areas: world.areas, resourceLeaf: 4, depth: 1 });
  const wanted = world.cell(AREA);
  const cells = directory.namespaces.get('eor/cell');
  const resourceAt = cells.refs.findIndex((ref) => ref.first <= wanted.id && wanted.id <= ref.last);
  const areaAt = directory.area.refs.findIndex((ref) => ref.first <= CODE && CODE <= ref.last);
  const trees = { area: directory.area, namespaces: [...directory.namespaces.values()] };
  return {
    world, files, directory, wanted,
    root: directory.root.url,
    resourceLeaf: cells.levels[0][resourceAt],
    areaLeaf: directory.area.levels[0][areaAt],
    // A root whose ref to the wanted resource's leaf (or to AREA's leaf) names `bytes` instead.
    resourceRefTo(bytes, changes = {}) {
      const refs = cells.refs.map((ref, i) => (i === resourceAt ? { ...ref, size: bytes.length, sha256: sha256(bytes), ...changes } : ref));
      return this.put({ ...trees, namespaces: trees.namespaces.map((tree) => (tree === cells ? { ...tree, refs } : tree)) }, bytes);
    },
    areaRefTo(bytes, changes = {}) {
      const refs = directory.area.refs.map((ref, i) => (i === areaAt ? { ...ref, size: bytes.length, sha256: sha256(bytes), ...changes } : ref));
      return this.put({ ...trees, area: { ...directory.area, refs } }, bytes);
    },
    put(rootTrees, page) {
      const url = `${BASE}directory/${sha256(page)}.page`;
      files.set(url, page);
      this.root = putRoot(BASE, files, rootTrees).url;
      return url;
    },
  };
}

// Signs the bake as the baker does: release.json names manifest.json, the catalogs and boot.wca.
function sign(files) {
  const named = new Map([...files].filter(([url]) => /^(manifest\.json|boot\.wca|manifest\/.*)$/.test(url.slice(BASE.length)))
    .map(([url, body]) => [url.slice(BASE.length), typeof body === 'string' ? bytesOf(body) : body]));
  addRelease(files, BASE, named, KEY);
}

// Each case: how the bake is spoilt (returning the URL of the file at fault), the fault's message
// after that URL, and which read meets it: 'root' (every read), 'resource' (the wanted
// resource's leaf) or 'area' (the leaf of AREA's landblock).
const CASES = [
  ['a root that is not there', (bake) => { bake.files.delete(bake.root); return bake.root; }, / HTTP 404 Not Found$/, 'root'],
  ['a root with a flipped byte', (bake) => { bake.files.set(bake.root, flipped(bake.files.get(bake.root))); return bake.root; }, /: SHA-256 mismatch: expected [0-9a-f]{64}, got [0-9a-f]{64}$/, 'root'],
  ['a root cut short', (bake) => { bake.files.set(bake.root, bake.files.get(bake.root).slice(0, -1)); return bake.root; }, /: body ends after \d+ bytes, \d+ promised$/, 'root'],
  ['a root naming other namespaces', (bake) => {
    const trees = { area: bake.directory.area, namespaces: [...bake.directory.namespaces.values()].slice(1) };
    bake.root = putRoot(BASE, bake.files, trees).url;
    return bake.root;
  }, /: directory root: the namespaces \["eor\/local","eor\/portal"\] are not manifest.json's \["eor\/cell","eor\/local","eor\/portal"\]$/, 'root'],
  ['a leaf that is not there', (bake) => { bake.files.delete(bake.resourceLeaf); return bake.resourceLeaf; }, / HTTP 404 Not Found$/, 'resource'],
  ['a leaf with a flipped byte', (bake) => { bake.files.set(bake.resourceLeaf, flipped(bake.files.get(bake.resourceLeaf))); return bake.resourceLeaf; }, /: SHA-256 mismatch/, 'resource'],
  ['a leaf longer than its ref says', (bake) => { bake.files.set(bake.resourceLeaf, new Uint8Array([...bake.files.get(bake.resourceLeaf), 0])); return bake.resourceLeaf; }, /: body of \d+ bytes is longer than the \d+ bytes promised$/, 'resource'],
  ['a leaf that breaks a rule of its kind', (bake) => bake.resourceRefTo(encodeResourceLeaf({ packs: [], namespaces: [{ label: 'eor/cell', entries: [{ id: bake.wanted.id, digest: sha256(bake.wanted.bytes).slice(0, 32), size: bake.wanted.bytes.length, pack: 0, offset: 0 }] }] })),
    /: directory page: entry 0 of "eor\/cell": location 1 at offset \d+ names pack 0, but the leaf has 0$/, 'resource'],
  ['a ref naming an area leaf', (bake) => bake.resourceRefTo(bake.files.get(bake.areaLeaf)), /: the page is an area leaf, its parent's ref names a resource leaf of "eor\/cell"$/, 'resource'],
  ['an area leaf that is not there', (bake) => { bake.files.delete(bake.areaLeaf); return bake.areaLeaf; }, / HTTP 404 Not Found$/, 'area'],
  ['an area leaf holding other landblocks than its ref', (bake) => bake.areaRefTo(encodeAreaLeaf({
    packs: [], namespaces: [{ label: 'eor/cell', entries: [{ id: bake.wanted.id, digest: sha256(bake.wanted.bytes).slice(0, 32), size: bake.wanted.bytes.length }] }],
    landblocks: [{ code: CODE - 1, positions: [0] }, { code: CODE, positions: [0] }],
  })), /: the page holds keys 0x0602 to 0x0603, its parent's ref says 0x0603 to 0x0603$/, 'area'],
];

// Checks that `error` names `url` and ends with the fault.
const fault = (url, message) => (error) => {
  assert.ok(error.message.includes(url), error.message);
  assert.match(error.message, message);
  return true;
};

describe('directory faults', () => {
  for (const [name, spoil, message, meets] of CASES) {
    if (meets !== 'area') {
      it(`on an unsigned tree, reads the catalogs past ${name} and reports it`, async () => {
        const bake = faultyBake();
        const url = spoil(bake);
        const host = staticHost(bake.files);
        const reported = [];
        const opened = await openBake(BASE, { fetch: host.fetch, cache: false, onDirectoryFault: (f) => reported.push(f) });
        assert.deepEqual(await opened.get('eor/cell', bake.wanted.id), bake.wanted.bytes);
        const items = [bake.wanted, bake.world.cell(0x1122)].map(({ namespace, id }) => ({ namespace, id }));
        for (const result of await collect(opened.getMany(items))) assert.ok(result.bytes, result.error?.message);
        // Through the catalog and the pack index: a range, no shard.
        assert.ok(host.requests.includes(`${BASE}manifest/eor-cell.bin`));
        assert.ok(host.requests.some((at) => at.endsWith('.index')));
        assert.ok(host.ranges.length > 0);
        assert.deepEqual(host.requests.filter((at) => at.includes('/shards/')), []);
        assert.equal(reported.length, 2, 'one for get, one for getMany');
        for (const { url: at, message: text } of reported) {
          assert.equal(at, url);
          fault(url, message)({ message: text });
        }
        assert.deepEqual(opened.directoryFaults, reported);
      });

      it(`on a signed release, rejects a get past ${name} with the URL and the fault`, async () => {
        const bake = faultyBake();
        const url = spoil(bake);
        sign(bake.files);
        const host = staticHost(bake.files);
        const opened = await openBake(BASE, { fetch: host.fetch, cache: false, publicKey: KEY.publicKey });
        await assert.rejects(opened.get('eor/cell', bake.wanted.id), fault(url, message));
        const [result] = await collect(opened.getMany([{ namespace: 'eor/cell', id: bake.wanted.id }]));
        fault(url, message)(result.error);
        assert.deepEqual(opened.directoryFaults, []);
        assert.ok(!host.requests.some((at) => at.includes('/manifest/')), 'a catalog was read');
      });
    }

    if (meets !== 'resource') {
      for (const signed of [false, true]) {
        it(`rejects a loadArea past ${name}${signed ? ' on a signed release' : ''}`, async () => {
          const bake = faultyBake();
          const url = spoil(bake);
          if (signed) sign(bake.files);
          const host = staticHost(bake.files);
          const opened = await openBake(BASE, { fetch: host.fetch, cache: false, ...(signed && { publicKey: KEY.publicKey }) });
          await assert.rejects(opened.loadArea(AREA), fault(url, message));
        });
      }
    }
  }

  it('reads a directory file that failed again on a later call', async () => {
    const bake = faultyBake();
    const leaf = bake.files.get(bake.resourceLeaf);
    bake.files.delete(bake.resourceLeaf);
    sign(bake.files);
    const host = staticHost(bake.files);
    const opened = await openBake(BASE, { fetch: host.fetch, cache: false, publicKey: KEY.publicKey });
    await assert.rejects(opened.get('eor/cell', bake.wanted.id), /HTTP 404/);
    bake.files.set(bake.resourceLeaf, leaf);
    assert.deepEqual(await opened.get('eor/cell', bake.wanted.id), bake.wanted.bytes);
  });

  it('refuses a directory member whose root is larger than 16384 bytes without a request', async () => {
    const bake = faultyBake();
    const document = JSON.parse(bake.files.get(BASE + 'manifest.json'));
    document.directory.size = 16385;
    bake.files.set(BASE + 'manifest.json', JSON.stringify(document));
    const host = staticHost(bake.files);
    await assert.rejects(openBake(BASE, { fetch: host.fetch }), { message: `${BASE}manifest.json: manifest: directory.size 16385 is above 16384, the most a directory root may have` });
    assert.deepEqual(host.requests, [`${BASE}manifest.json`]);
  });
});
