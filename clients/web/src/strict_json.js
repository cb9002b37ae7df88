// JSON read as hostile input, as the C++ reader reads a release record: nesting is bounded before
// anything is built, and a member named twice in one object is refused (JSON.parse would keep the
// last one silently, while another reader might keep the first: two readers must never see two
// different values).

/**
 * The deepest nesting of objects and arrays in `text`, and the first member name repeated within
 * one object (undefined when none is). Meaningful for valid JSON; on other text it only has to
 * stop.
 */
function scan(text) {
  const frames = [];
  let deepest = 0;
  let repeated;
  for (let at = 0; at < text.length; at += 1) {
    const c = text[at];
    if (c === '"') {
      const end = stringEnd(text, at);
      const frame = frames.at(-1);
      if (frame?.expectKey) {
        const name = decodeString(text.slice(at, end + 1));
        if (frame.names.has(name)) repeated ??= name;
        frame.names.add(name);
        frame.expectKey = false;
      }
      at = end;
    } else if (c === '{' || c === '[') {
      frames.push(c === '{' ? { names: new Set(), expectKey: true } : undefined);
      deepest = Math.max(deepest, frames.length);
    } else if (c === '}' || c === ']') {
      frames.pop();
    } else if (c === ',' && frames.at(-1)) {
      frames.at(-1).expectKey = true;
    }
  }
  return { deepest, repeated };
}

// The index of the quote that closes the string opening at `start` (or the text's end).
function stringEnd(text, start) {
  for (let at = start + 1; at < text.length; at += 1) {
    if (text[at] === '\\') at += 1;
    else if (text[at] === '"') return at;
  }
  return text.length;
}

function decodeString(literal) {
  try {
    return JSON.parse(literal);
  } catch {
    return literal;
  }
}

/**
 * Parses `text` as JSON nested at most `maxDepth` levels, without repeated member names. `what`
 * names the document in messages: "payload is JSON nested deeper than 6 levels", "record repeats
 * the member \"payload\"", "record is not JSON: ...".
 */
export function parseStrictJson(text, what, maxDepth) {
  const { deepest, repeated } = scan(text);
  if (deepest > maxDepth) throw new Error(`${what} is JSON nested deeper than ${maxDepth} levels`);
  let value;
  try {
    value = JSON.parse(text);
  } catch (error) {
    throw new Error(`${what} is not JSON: ${error.message}`, { cause: error });
  }
  if (repeated !== undefined) throw new Error(`${what} repeats the member ${JSON.stringify(repeated)}`);
  return value;
}
