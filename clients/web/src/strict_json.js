// JSON read as hostile input, by the rules of the C++ reader of the same documents (the release
// record), so that the two readers refuse exactly the same texts:
//
// - nesting is bounded before anything is parsed;
// - a member named twice in one object is refused (JSON.parse would keep the last one silently,
//   while another reader might keep the first: two readers must never see two different values);
// - a \u escape must name a character: a surrogate escape only as the first half of a pair
//   followed by the second (JSON.parse would make a string no UTF-8 text can hold);
// - a number must be finite as a double (JSON.parse would read 1e400 as Infinity);
// - a number is a JS number only when written as a JSON integer without a sign, the one form the
//   C++ reader holds as an unsigned integer; any other number (a sign, a fraction or an exponent:
//   -0, 7.0, 7e0) is a JsonNumber, so that a check for a whole number cannot take it for one.
//
// The first fault in the text is the one reported, as the C++ reader reports it; nesting is
// checked first, over the whole text.

/** A number written with a sign, a fraction or an exponent: its text and its value. */
export class JsonNumber {
  constructor(text, value) {
    this.text = text;
    this.value = value;
  }
}

// A fault of the text, with its position: the caller names the document.
class NotJson extends Error {}

class RepeatedMember extends Error {
  constructor(name) {
    super(name);
    this.member = name;
  }
}

const ESCAPES = new Map([['"', '"'], ['\\', '\\'], ['/', '/'], ['b', '\b'], ['f', '\f'], ['n', '\n'], ['r', '\r'], ['t', '\t']]);
const LITERALS = [['true', true], ['false', false], ['null', null]];
const WHITESPACE = /[ \t\n\r]*/y;
const PLAIN = /[^"\\\u0000-\u001f]*/y;
const NUMBER = /-?(?:0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/y;
const HEX4 = /[0-9A-Fa-f]{4}/y;

const isHighSurrogate = (unit) => unit >= 0xd800 && unit <= 0xdbff;
const isLowSurrogate = (unit) => unit >= 0xdc00 && unit <= 0xdfff;

/**
 * The deepest nesting of objects and arrays in `text`, brackets inside strings not counted.
 * Meaningful for valid JSON; on other text it only has to stop.
 */
function nestingDepth(text) {
  let depth = 0;
  let deepest = 0;
  let inString = false;
  let escaped = false;
  for (const c of text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c === '\\') escaped = true;
      else if (c === '"') inString = false;
    } else if (c === '"') {
      inString = true;
    } else if (c === '[' || c === '{') {
      deepest = Math.max(deepest, ++depth);
    } else if ((c === ']' || c === '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

class Reader {
  constructor(text) {
    this.text = text;
    this.at = 0;
  }

  fail(what, at = this.at) {
    const before = this.text.slice(0, at);
    const line = before.split('\n').length;
    const column = at - before.lastIndexOf('\n');
    throw new NotJson(`${what} at line ${line}, column ${column}`);
  }

  unexpected() {
    if (this.at >= this.text.length) throw new NotJson('unexpected end of text');
    this.fail(`unexpected ${JSON.stringify(String.fromCodePoint(this.text.codePointAt(this.at)))}`);
  }

  // Moves past `pattern` (sticky) at the current position; returns what it matched, or null.
  take(pattern) {
    pattern.lastIndex = this.at;
    const match = pattern.exec(this.text);
    if (match) this.at = pattern.lastIndex;
    return match;
  }

  // Moves past `c` (after whitespace) if it comes next.
  skip(c) {
    this.take(WHITESPACE);
    if (this.text[this.at] !== c) return false;
    this.at += 1;
    return true;
  }

  expect(c) {
    if (!this.skip(c)) this.unexpected();
  }

  document() {
    const value = this.value();
    this.take(WHITESPACE);
    if (this.at < this.text.length) this.unexpected();
    return value;
  }

  value() {
    this.take(WHITESPACE);
    const c = this.text[this.at];
    if (c === '{') return this.object();
    if (c === '[') return this.array();
    if (c === '"') return this.string();
    if (c === '-' || (c >= '0' && c <= '9')) return this.number();
    for (const [word, value] of LITERALS) {
      if (this.text.startsWith(word, this.at)) {
        this.at += word.length;
        return value;
      }
    }
    return this.unexpected();
  }

  // Object.fromEntries makes every member an own property, "__proto__" too, as JSON.parse does.
  object() {
    this.at += 1;
    const entries = [];
    const names = new Set();
    if (this.skip('}')) return {};
    for (;;) {
      this.take(WHITESPACE);
      if (this.text[this.at] !== '"') this.unexpected();
      const name = this.string();
      if (names.has(name)) throw new RepeatedMember(name);
      names.add(name);
      this.expect(':');
      entries.push([name, this.value()]);
      if (this.skip('}')) return Object.fromEntries(entries);
      this.expect(',');
    }
  }

  array() {
    this.at += 1;
    const items = [];
    if (this.skip(']')) return items;
    for (;;) {
      items.push(this.value());
      if (this.skip(']')) return items;
      this.expect(',');
    }
  }

  string() {
    this.at += 1;
    let text = '';
    for (;;) {
      text += this.take(PLAIN)[0];
      const c = this.text[this.at];
      if (c === '"') {
        this.at += 1;
        return text;
      }
      if (c === undefined) this.unexpected();
      if (c !== '\\') {
        const code = c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0');
        this.fail(`a string holds the control character U+${code} unescaped`);
      }
      text += this.escape();
    }
  }

  // The UTF-16 code unit a \uXXXX at the current position names (moving past it), or undefined
  // (not moving) when no such escape is there.
  unitEscape() {
    if (!this.text.startsWith('\\u', this.at)) return undefined;
    HEX4.lastIndex = this.at + 2;
    const digits = HEX4.exec(this.text);
    if (!digits) return undefined;
    this.at += 6;
    return parseInt(digits[0], 16);
  }

  escape() {
    const start = this.at;
    const simple = ESCAPES.get(this.text[start + 1]);
    if (simple !== undefined) {
      this.at += 2;
      return simple;
    }
    const unit = this.unitEscape();
    if (unit === undefined) this.fail(`invalid escape ${JSON.stringify(this.text.slice(start, start + 6))}`, start);
    if (!isHighSurrogate(unit) && !isLowSurrogate(unit)) return String.fromCharCode(unit);
    const second = isHighSurrogate(unit) ? this.unitEscape() : undefined;
    if (second === undefined || !isLowSurrogate(second)) {
      this.fail(`a string holds an unpaired surrogate escape ${this.text.slice(start, start + 6)}`, start);
    }
    return String.fromCharCode(unit, second);
  }

  number() {
    const start = this.at;
    const match = this.take(NUMBER);
    if (!match) return this.unexpected();
    const [written, fraction, exponent] = match;
    const value = Number(written);
    if (!Number.isFinite(value)) this.fail(`the number ${written} is out of range`, start);
    return fraction || exponent || written.startsWith('-') ? new JsonNumber(written, value) : value;
  }
}

/**
 * Parses `text` (decoded from UTF-8) as JSON nested at most `maxDepth` levels, without repeated
 * member names, unpaired surrogate escapes or numbers beyond a double; numbers as the module
 * comment says. `what` names the document in messages: "payload is JSON nested deeper than 6
 * levels", "record repeats the member \"payload\"", "payload is not JSON: a string holds an
 * unpaired surrogate escape \ud800 at line 3, column 11".
 */
export function parseStrictJson(text, what, maxDepth) {
  if (nestingDepth(text) > maxDepth) throw new Error(`${what} is JSON nested deeper than ${maxDepth} levels`);
  try {
    return new Reader(text).document();
  } catch (error) {
    if (error instanceof RepeatedMember) throw new Error(`${what} repeats the member ${JSON.stringify(error.member)}`);
    if (error instanceof NotJson) throw new Error(`${what} is not JSON: ${error.message}`);
    throw error;
  }
}
