import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { compareLabels, namespaceSlug, readManifest } from '../../src/manifest.js';
import { BOOT_PACK, manifestV1, manifestV2 } from '../fixtures.js';

const DIGEST = 'a'.repeat(64);
const BOOT = BOOT_PACK;

function shard(digest, size) {
  return { sha256: digest, size, url: `shards/${digest}.bin` };
}

describe('manifest version 1', () => {
  // Keys as the bake sorts them: "a/b:..." before "a:..." because "/" sorts before ":".
  const document = manifestV1({
    'a/b:0x00000002': shard('1'.repeat(64), 5),
    'a:0x00000010': shard('2'.repeat(64), 0),
    'a:0x0000000F': shard('3'.repeat(64), 7),
    'x:y:0xFFFFFFFF': shard('1'.repeat(64), 5),
  }, ['a:0x0000000F']);

  it('groups the shards by namespace, each ascending by file id', () => {
    const manifest = readManifest(document);
    assert.equal(manifest.version, 1);
    assert.deepEqual(manifest.namespaces, ['a', 'a/b', 'x:y']);
    assert.deepEqual(manifest.shards.get('a').map((e) => [e.id, e.size, e.digest[0], e.url]), [
      [0x0f, 7, '3', `shards/${'3'.repeat(64)}.bin`],
      [0x10, 0, '2', `shards/${'2'.repeat(64)}.bin`],
    ]);
    assert.equal(manifest.shards.get('x:y')[0].id, 0xffffffff);
    assert.deepEqual(manifest.covers, ['a:0x0000000F']);
    assert.deepEqual(manifest.bootPack, BOOT);
  });

  it('reads a bake with no resources', () => {
    const manifest = readManifest(manifestV1({}));
    assert.deepEqual(manifest.namespaces, []);
  });
});

describe('manifest version 2', () => {
  it('reads the namespaces and templates', () => {
    const manifest = readManifest(manifestV2(['eor/cell', 'eor/local', 'eor/portal']));
    assert.equal(manifest.version, 2);
    assert.deepEqual(manifest.namespaces, ['eor/cell', 'eor/local', 'eor/portal']);
    assert.equal(manifest.shardUrlTemplate, 'shards/{sha256_prefix2}/{sha256}.bin');
    assert.equal(manifest.catalogUrlTemplate, 'manifest/{namespace_slug}.bin');
    assert.equal(manifest.packs, undefined);
  });

  it('reads the pack index member', () => {
    const packs = { url: `packs/${DIGEST}.index`, size: 52, sha256: DIGEST };
    assert.deepEqual(readManifest(manifestV2([], { packs })).packs, packs);
  });

  it('reads the directory member, whose root may have 16384 bytes', () => {
    const directory = { url: `directory/${DIGEST}.root`, size: 16384, sha256: DIGEST };
    assert.deepEqual(readManifest(manifestV2([], { directory })).directory, directory);
    assert.equal(readManifest(manifestV2([])).directory, undefined);
  });
});

describe('malformed manifests', () => {
  const cases = [
    ['a list', [], /must be a JSON object/],
    ['version 3', { ...manifestV2([]), version: 3 }, /unsupported schema version 3/],
    ['version "2"', { ...manifestV2([]), version: '2' }, /unsupported schema version "2"/],
    ['no boot pack', { ...manifestV2([]), boot_pack: undefined }, /boot_pack must be an object/],
    ['a negative boot size', manifestV2([], { boot_pack: { ...BOOT, size: -1 } }), /boot_pack.size must be a non-negative integer/],
    ['an upper-case digest', manifestV2([], { boot_pack: { ...BOOT, sha256: 'A'.repeat(64) } }), /boot_pack.sha256 must be 64 lower-case/],
    ['catalog version 2', manifestV2([], { catalog_version: 2 }), /catalog_version 2 is not supported/],
    ['a namespace that is no string', manifestV2([7]), /namespaces must be a list of non-empty strings/],
    ['a shard template without digest', manifestV2([], { shard_url_template: 'shards/x.bin' }), /lacks \{sha256\}/],
    ['a catalog template that is a number', manifestV2([], { catalog_url_template: 1 }), /catalog_url_template must be a string/],
    ['a null catalog template', manifestV2([], { catalog_url_template: null }), /catalog_url_template must be a string/],
    ['a v1 key in lower case', manifestV1({ 'a:0x0000000f': shard(DIGEST, 1) }), /shard key "a:0x0000000f"/],
    ['a v1 key without namespace', manifestV1({ ':0x0000000F': shard(DIGEST, 1) }), /shard key/],
    ['a v1 shard without size', manifestV1({ 'a:0x0000000F': { sha256: DIGEST, url: 'u' } }), /shards\["a:0x0000000F"\].size/],
    ['packs that are a string', manifestV2([], { packs: 'packs/x.index' }), /packs must be an object/],
    ['packs that are null', manifestV2([], { packs: null }), /packs must be an object/],
    ['a packs url outside the bake', manifestV2([], { packs: { url: '../x.index', size: 1, sha256: DIGEST } }), /packs.url "..\/x.index" is not a path inside/],
    ['a packs url that is absolute', manifestV2([], { packs: { url: 'https://elsewhere/x.index', size: 1, sha256: DIGEST } }), /packs.url .* is not a path inside/],
    ['a packs size above 2^53 - 1', manifestV2([], { packs: { url: 'p.index', size: 2 ** 53, sha256: DIGEST } }), /packs.size must be a non-negative integer/],
    ['a packs digest of 32 digits', manifestV2([], { packs: { url: 'p.index', size: 1, sha256: DIGEST.slice(32) } }), /packs.sha256 must be 64/],
    ['a directory that is a string', manifestV2([], { directory: 'directory/x.root' }), /directory must be an object/],
    ['a directory url outside the bake', manifestV2([], { directory: { url: '/x.root', size: 9, sha256: DIGEST } }), /directory.url "\/x.root" is not a path inside/],
    ['a directory root of 16385 bytes', manifestV2([], { directory: { url: 'x.root', size: 16385, sha256: DIGEST } }), /directory.size 16385 is above 16384, the most a directory root may have/],
    ['a directory size that is no integer', manifestV2([], { directory: { url: 'x.root', size: '9', sha256: DIGEST } }), /directory.size must be a non-negative integer/],
    ['a directory digest in upper case', manifestV2([], { directory: { url: 'x.root', size: 9, sha256: DIGEST.toUpperCase() } }), /directory.sha256 must be 64 lower-case/],
    ['v1 covers missing', { ...manifestV1({}), boot_pack: BOOT }, /boot_pack.covers must be a list/],
  ];
  for (const [name, document, message] of cases) {
    it(`refuses ${name}`, () => assert.throws(() => readManifest(document), message));
  }
});

describe('labels', () => {
  it('sorts byte-wise, which differs from UTF-16 order above U+FFFF', () => {
    const labels = ['b', 'a/b', '\u{10000}', 'a', '\uffff', 'a:'];
    assert.deepEqual([...labels].sort(compareLabels), ['a', 'a/b', 'a:', 'b', '\uffff', '\u{10000}']);
  });

  it('slugs replace every slash', () => {
    assert.equal(namespaceSlug('a/b/c'), 'a-b-c');
    assert.equal(namespaceSlug('plain'), 'plain');
  });
});
