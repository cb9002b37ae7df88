import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { parseCatalog } from '../../src/catalog.js';
import { buildCatalog, catalogBody, sealCatalog } from '../fixtures.js';

const DIGEST_A = '000102030405060708090a0b0c0d0e0f';
const DIGEST_B = 'ffeeddccbbaa99887766554433221100';
const ENTRIES = [
  { id: 0x0e000002, digest: DIGEST_A, size: 300 },
  { id: 0x0e000007, digest: DIGEST_B, size: 0 },
  { id: 0xffffffff, digest: DIGEST_A, size: 2 ** 40 },
];

describe('catalog parsing', () => {
  it('reads the bytes of a hand-written catalog', () => {
    const body = new Uint8Array([
      0x57, 0x43, 0x4e, 0x53, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,
      0x82, 0x80, 0x80, 0x70, ...Array.from({ length: 16 }, (_, i) => i), 0xac, 0x02,
      0x05, ...Array.from({ length: 16 }, (_, i) => 0xff - 0x11 * i), 0x00,
    ]);
    const catalog = parseCatalog(sealCatalog(body));
    assert.deepEqual(catalog.entries().map((e) => ({ ...e })), ENTRIES.slice(0, 2));
  });

  it('reads an empty catalog of 24 bytes', () => {
    const bytes = buildCatalog([]);
    assert.equal(bytes.length, 24);
    assert.equal(parseCatalog(bytes).length, 0);
    // The full-digest flag is harmless without entries.
    assert.equal(parseCatalog(buildCatalog([], { flags: 1 })).length, 0);
  });

  it('refuses every truncation of a catalog', () => {
    const bytes = buildCatalog(ENTRIES);
    for (let length = 0; length < bytes.length; length++) {
      assert.throws(() => parseCatalog(bytes.subarray(0, length)), Error, `prefix of ${length} bytes`);
    }
  });

  it('refuses a change of any single byte', () => {
    const bytes = buildCatalog(ENTRIES);
    for (let at = 0; at < bytes.length; at++) {
      const changed = bytes.slice();
      changed[at] ^= 0x10;
      assert.throws(() => parseCatalog(changed), Error, `byte ${at} changed`);
    }
  });

  it('names the CRC mismatch and its offset', () => {
    const bytes = buildCatalog(ENTRIES);
    bytes[20] ^= 1;
    assert.throws(() => parseCatalog(bytes), /catalog CRC mismatch at offset 83: stored 0x[0-9A-F]{8}, computed/);
  });

  // Catalogs whose CRC is right but whose layout is not.
  const malformed = [
    ['a wrong magic', () => { const b = catalogBody(ENTRIES); b[0] = 0x58; return b; }, /bad catalog magic at offset 0/],
    ['version 2', () => { const b = catalogBody(ENTRIES); b[4] = 2; return b; }, /unsupported catalog version 2/],
    ['reserved bytes set', () => { const b = catalogBody(ENTRIES); b[13] = 1; return b; }, /reserved header bytes/],
    ['full digests with entries', () => catalogBody(ENTRIES, { flags: 1 }), /full SHA-256 digests are not supported/],
    ['a count beyond the bytes', () => catalogBody(ENTRIES, { count: 4 }), /entry count 4 at offset 8 does not fit/],
    ['a count below the entries', () => catalogBody(ENTRIES, { count: 2 }), /unexpected bytes after the last entry/],
    ['a file id past 32 bits', () => catalogBody([{ id: 2 ** 32, digest: DIGEST_A, size: 1 }]), /past 0xFFFFFFFF/],
    ['a repeated file id', () => catalogBody([ENTRIES[0], ENTRIES[0]]), /file id 0x0E000002 at offset 38 repeats/],
    ['a size past 2^53', () => catalogBody([{ id: 1, digest: DIGEST_A, size: 2n ** 60n }]), /entry 0: the size at offset 33 exceeds/],
    ['a digest cut short', () => catalogBody([ENTRIES[0]]).subarray(0, 25), /entry count 1 at offset 8 does not fit/],
    ['a size running into the trailer', () => {
      const b = catalogBody([ENTRIES[0]]);
      b[b.length - 1] |= 0x80; // the size's last byte now says "more follows"
      return b;
    }, /entry 0: the size at offset 36 runs past the end/],
  ];
  for (const [name, body, message] of malformed) {
    it(`refuses ${name}`, () => assert.throws(() => parseCatalog(sealCatalog(body())), message));
  }
});

describe('catalog lookup', () => {
  const ids = [0, 1, 127, 128, 300, 0x0e000002, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff];
  const catalog = parseCatalog(buildCatalog(ids.map((id, i) => ({ id, digest: DIGEST_A, size: i }))));

  it('finds every file id at its position', () => {
    ids.forEach((id, index) => {
      assert.equal(catalog.indexOf(id), index);
      assert.deepEqual({ ...catalog.find(id) }, { id, size: index, digest: DIGEST_A });
    });
  });

  it('misses ids between, before and after the entries', () => {
    for (const id of [2, 126, 129, 0x0e000001, 0x0e000003, 0xfffffffd]) assert.equal(catalog.indexOf(id), -1);
    const sparse = parseCatalog(buildCatalog([{ id: 10, digest: DIGEST_A, size: 0 }]));
    for (const id of [0, 9, 11, 0xffffffff]) assert.equal(sparse.find(id), undefined);
    assert.equal(parseCatalog(buildCatalog([])).find(0), undefined);
  });
});
