// Reads the conformance cases of this directory for the JavaScript tests, and, run as a program,
// prints the CRC-32 a catalog written as hex needs:
//
//   node testing/conformance/cases.mjs crc cases/<case>/manifest/<slug>.bin.hex
//
// The file format is described in README.md beside this file.

import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { crc32 } from '../../clients/web/src/crc32.js';

export const CASES_DIR = fileURLToPath(new URL('cases/', import.meta.url));

/** The bytes a .hex file spells: pairs of hex digits, whitespace between, "#" to line end ignored. */
export function parseHex(text, where = 'hex') {
  const digits = text.replace(/#.*$/gm, '').replace(/\s+/g, '');
  if (!/^([0-9A-Fa-f]{2})*$/.test(digits)) throw new Error(`${where}: not pairs of hexadecimal digits`);
  return Uint8Array.from(digits.match(/../g) ?? [], (pair) => parseInt(pair, 16));
}

function filesUnder(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? filesUnder(path) : [path];
  });
}

/**
 * One case: `files` maps each path of its tree ('/'-separated) to the file's bytes (a `.hex` file
 * gives the bytes of the file named without `.hex`); `expect` is its expect.json.
 */
export function readCase(name) {
  const root = join(CASES_DIR, name);
  const files = new Map();
  for (const path of filesUnder(root)) {
    const treePath = relative(root, path).split(sep).join('/');
    if (treePath === 'expect.json') continue;
    if (treePath.endsWith('.hex')) files.set(treePath.slice(0, -4), parseHex(readFileSync(path, 'utf8'), path));
    else files.set(treePath, new Uint8Array(readFileSync(path)));
  }
  const expect = JSON.parse(readFileSync(join(root, 'expect.json'), 'utf8'));
  return { name, files, expect };
}

/** Every case, in name order. */
export function readCases() {
  return readdirSync(CASES_DIR).sort().map(readCase);
}

function hex32(value) {
  return [0, 8, 16, 24].map((shift) => ((value >>> shift) & 0xff).toString(16).toUpperCase().padStart(2, '0')).join(' ');
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [command, file] = process.argv.slice(2);
  if (command !== 'crc' || !file) {
    console.error('usage: node cases.mjs crc FILE.hex');
    process.exit(2);
  }
  const bytes = parseHex(readFileSync(file, 'utf8'), file);
  // A whole catalog ends in its CRC and "SNCW"; without them the CRC covers every byte given.
  const sealed = bytes.length >= 8 && String.fromCharCode(...bytes.subarray(-4)) === 'SNCW';
  const body = sealed ? bytes.subarray(0, -8) : bytes;
  console.log(`${hex32(crc32(body))}  # CRC-32 of bytes 0x00-0x${(body.length - 1).toString(16).toUpperCase()}`);
}
