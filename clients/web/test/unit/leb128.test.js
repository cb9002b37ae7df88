import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { crc32 } from '../../src/crc32.js';
import { readLeb128 } from '../../src/leb128.js';
import { bytesOf, encodeLeb128 } from '../fixtures.js';

function read(bytes) {
  const reader = { bytes: new Uint8Array(bytes), offset: 0, end: bytes.length };
  const value = readLeb128(reader, 'value');
  return { value, used: reader.offset };
}

describe('LEB128', () => {
  const cases = [
    [0, [0x00]],
    [127, [0x7f]],
    [128, [0x80, 0x01]],
    [300, [0xac, 0x02]],
    [16384, [0x80, 0x80, 0x01]],
    [0x0e000002, [0x82, 0x80, 0x80, 0x70]],
    [0xffffffff, [0xff, 0xff, 0xff, 0xff, 0x0f]],
    [2 ** 32, [0x80, 0x80, 0x80, 0x80, 0x10]],
    [Number.MAX_SAFE_INTEGER, [0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f]],
  ];
  for (const [value, bytes] of cases) {
    it(`reads ${value} from ${bytes.length} bytes and stops after them`, () => {
      assert.deepEqual(encodeLeb128(value), bytes); // the test encoder agrees with the table
      assert.deepEqual(read([...bytes, 0x7f]), { value, used: bytes.length });
    });
  }

  it('reads a value that starts inside the buffer', () => {
    const reader = { bytes: new Uint8Array([0xff, 0xac, 0x02, 0x05]), offset: 1, end: 4 };
    assert.equal(readLeb128(reader, 'v'), 300);
    assert.equal(readLeb128(reader, 'v'), 5);
    assert.equal(reader.offset, 4);
  });

  const refused = [
    ['an empty buffer', [], /value at offset 0 runs past the end/],
    ['a continuation byte at the end', [0x80], /runs past the end/],
    ['nine continuation bytes at the end', Array(9).fill(0xff), /runs past the end/],
    ['ten continuation bytes', [...Array(10).fill(0x80), 0x00], /over 64 bits/],
    ['a tenth byte above 1', [...Array(9).fill(0x80), 0x02], /over 64 bits/],
    ['2^53', [0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10], /exceeds 2\^53 - 1/],
    ['2^64 - 1', [...Array(9).fill(0xff), 0x01], /exceeds 2\^53 - 1/],
  ];
  for (const [name, bytes, message] of refused) {
    it(`refuses ${name}`, () => assert.throws(() => read(bytes), message));
  }

  it('stops at the reader end, not at the buffer end', () => {
    const reader = { bytes: new Uint8Array([0x80, 0x01]), offset: 0, end: 1 };
    assert.throws(() => readLeb128(reader, 'size'), /size at offset 0 runs past the end/);
  });
});

describe('CRC-32', () => {
  it('matches the check values of CRC-32/ISO-HDLC', () => {
    assert.equal(crc32(bytesOf('123456789')), 0xcbf43926);
    assert.equal(crc32(new Uint8Array(0)), 0);
    assert.equal(crc32(new Uint8Array([0])), 0xd202ef8d);
  });
});
