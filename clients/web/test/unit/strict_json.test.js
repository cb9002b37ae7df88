// The strict JSON reader of release records: what it gives for each form a number or a string may
// take, and what it refuses, with the first fault in the text reported as the C++ reader reports
// it (the conformance cases check the two readers against each other on whole records).

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { JsonNumber, parseStrictJson } from '../../src/strict_json.js';

const parse = (text) => parseStrictJson(text, 'payload', 6);

describe('the strict JSON reader', () => {
  it('gives a number written as a JSON integer as a number, any other number as a JsonNumber', () => {
    assert.deepEqual(parse('{"v": 7, "big": 9007199254740993, "zero": 0}'), { v: 7, big: 9007199254740992, zero: 0 });
    for (const [text, value] of [['7.0', 7], ['7e0', 7], ['7E+1', 70], ['-0', -0], ['-7', -7], ['0.5', 0.5], ['1e-400', 0]]) {
      const number = parse(`[${text}]`)[0];
      assert.ok(number instanceof JsonNumber, text);
      assert.deepEqual({ text: number.text, value: number.value }, { text, value });
    }
  });

  it('reads strings, escapes and surrogate pairs as JSON.parse does', () => {
    const texts = ['"\\ud83c\\udf32"', '"\\uD83C\\uDF32"', '"\\u00e9\\n\\t\\/\\\\\\"\\b\\f\\r"', '"é ~ \u007f"', '""', '"\\u0000"'];
    for (const text of texts) assert.equal(parse(text), JSON.parse(text), text);
    assert.deepEqual(parse(' [true, false, null, {}, [], "a"] '), [true, false, null, {}, [], 'a']);
  });

  it('keeps "__proto__" as a member, not the prototype', () => {
    const value = parse('{"__proto__": {"polluted": 1}}');
    assert.ok(Object.hasOwn(value, '__proto__'));
    assert.equal(Object.getPrototypeOf(value), Object.prototype);
    assert.equal(value.polluted, undefined);
  });

  it('refuses what the C++ reader refuses, saying where', () => {
    const cases = [
      ['{"note": "\\ud800"}', 'payload is not JSON: a string holds an unpaired surrogate escape \\ud800 at line 1, column 11'],
      ['"\\udc00"', 'payload is not JSON: a string holds an unpaired surrogate escape \\udc00 at line 1, column 2'],
      ['"\\udc00\\ud800"', 'payload is not JSON: a string holds an unpaired surrogate escape \\udc00 at line 1, column 2'],
      ['"\\ud800\\u0041"', 'payload is not JSON: a string holds an unpaired surrogate escape \\ud800 at line 1, column 2'],
      ['"\\ud800\\ud800"', 'payload is not JSON: a string holds an unpaired surrogate escape \\ud800 at line 1, column 2'],
      ['"\\ud800x"', 'payload is not JSON: a string holds an unpaired surrogate escape \\ud800 at line 1, column 2'],
      ['{"\\udbff": 1}', 'payload is not JSON: a string holds an unpaired surrogate escape \\udbff at line 1, column 3'],
      ['{\n  "note": 1e400\n}', 'payload is not JSON: the number 1e400 is out of range at line 2, column 11'],
      ['-1e400', 'payload is not JSON: the number -1e400 is out of range at line 1, column 1'],
      ['9'.repeat(400), `payload is not JSON: the number ${'9'.repeat(400)} is out of range at line 1, column 1`],
      ['{"a": 1, "\\u0061": 2}', 'payload repeats the member "a"'],
      ['', 'payload is not JSON: unexpected end of text'],
      ['{"a": 1,}', 'payload is not JSON: unexpected "}" at line 1, column 9'],
      ['[1,]', 'payload is not JSON: unexpected "]" at line 1, column 4'],
      ['01', 'payload is not JSON: unexpected "1" at line 1, column 2'],
      ['1.', 'payload is not JSON: unexpected "." at line 1, column 2'],
      ['-', 'payload is not JSON: unexpected "-" at line 1, column 1'],
      ['.5', 'payload is not JSON: unexpected "." at line 1, column 1'],
      ['tru', 'payload is not JSON: unexpected "t" at line 1, column 1'],
      ['{} {}', 'payload is not JSON: unexpected "{" at line 1, column 4'],
      ['7\f', 'payload is not JSON: unexpected "\\f" at line 1, column 2'],
      ['\u00a07', 'payload is not JSON: unexpected "\u00a0" at line 1, column 1'],
      ['{"a": 7}\u0000{"a": 8}', 'payload is not JSON: unexpected "\\u0000" at line 1, column 9'],
      ['"a\nb"', 'payload is not JSON: a string holds the control character U+000A unescaped at line 1, column 3'],
      ['"\\x"', 'payload is not JSON: invalid escape "\\\\x\\"" at line 1, column 2'],
      ['"\\u12"', 'payload is not JSON: invalid escape "\\\\u12\\"" at line 1, column 2'],
      ['"open', 'payload is not JSON: unexpected end of text'],
      ['[[[[[[[]]]]]]]', 'payload is JSON nested deeper than 6 levels'],
    ];
    for (const [text, message] of cases) assert.throws(() => parse(text), { message }, JSON.stringify(text));
  });

  it('reports the first fault in the text, after the nesting over the whole text', () => {
    assert.throws(() => parse('{"a": 1, "a": 2, }'), { message: 'payload repeats the member "a"' });
    assert.throws(() => parse('{"b": , "a": 1, "a": 2}'), { message: 'payload is not JSON: unexpected "," at line 1, column 7' });
    assert.throws(() => parse('{"a": "\\ud800", "a": 1}'), /unpaired surrogate escape/);
    assert.throws(() => parse('{"a": 1, "a": [[[[[[[]]]]]]]}'), { message: 'payload is JSON nested deeper than 6 levels' });
    // Brackets inside strings are not nesting.
    assert.deepEqual(parse('{"x": "[[[[[[[[\\"[["}'), { x: '[[[[[[[["[[' });
  });
});
