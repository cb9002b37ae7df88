import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { readArchiveIndex } from '../../src/wca.js';
import { buildArchive, bytesOf } from '../fixtures.js';

const ENTRIES = [
  { namespace: 'eor/cell', id: 5, bytes: bytesOf('cell five') },
  { namespace: 'eor/portal', id: 1, bytes: bytesOf('portal one') },
  { namespace: 'eor/portal', id: 2, bytes: bytesOf('portal two') },
];

function u32At(bytes, offset, value) {
  new DataView(bytes.buffer).setUint32(offset, value, true);
  return bytes;
}

describe('archive index', () => {
  it('reads an archive of 28 bytes without entries', () => {
    const bytes = buildArchive([]);
    assert.equal(bytes.length, 28);
    assert.deepEqual(readArchiveIndex(bytes), []);
  });

  it('reads the entries in index order with their places', () => {
    const entries = readArchiveIndex(buildArchive(ENTRIES));
    assert.deepEqual(entries.map((e) => [e.namespace, e.id, e.offset, e.size, e.storedSize, e.flags]), [
      ['eor/cell', 5, 24, 9, 9, 0],
      ['eor/portal', 1, 33, 10, 10, 0],
      ['eor/portal', 2, 43, 10, 10, 0],
    ]);
  });

  // Offsets: header 0-23, data 24-52, metadata 53-136 (count, two records), index from 137.
  const INDEX = 137;
  const broken = [
    ['a cut header', () => buildArchive(ENTRIES).subarray(0, 20), /too short for the 24-byte header/],
    ['a bad magic', () => { const b = buildArchive(ENTRIES); b[3] = 1; return b; }, /bad magic/],
    ['version 1', () => u32At(buildArchive(ENTRIES), 4, 1), /unsupported version 1/],
    ['an index past the end', () => buildArchive(ENTRIES).slice(0, -1), /index of 3 entries at offset 137 ends past/],
    ['a metadata size over the data', () => u32At(buildArchive(ENTRIES), 20, 120), /overlaps the header/],
    ['entries out of order', () => u32At(buildArchive(ENTRIES), INDEX + 60 * 2 + 32, 1), /index entry 2: not in ascending/],
    ['stored bytes past the end', () => u32At(buildArchive(ENTRIES), INDEX + 52, 10000), /index entry 0: 10000 stored bytes at offset 24 end past/],
    ['raw bytes of another size', () => u32At(buildArchive(ENTRIES), INDEX + 48, 8), /uncompressed, yet 9 bytes stored for 8/],
    ['a label without zero padding', () => { const b = buildArchive(ENTRIES); b[INDEX + 20] = 0x41; return b; }, /index entry 0: the namespace field is not a zero-padded label/],
    ['a label that is not UTF-8', () => { const b = buildArchive(ENTRIES); b[INDEX] = 0xff; return b; }, /index entry 0: the namespace label is not valid UTF-8/],
    ['a namespace span that is off by one', () => u32At(buildArchive(ENTRIES), 53 + 4 + 36, 2), /namespace record 0 \(eor\/cell\) does not match the index/],
    ['a namespace count that disagrees with the block', () => u32At(buildArchive(ENTRIES), 53, 1), /does not hold 1 namespace records/],
  ];
  for (const [name, bytes, message] of broken) {
    it(`refuses ${name}`, () => assert.throws(() => readArchiveIndex(bytes()), message));
  }
});
