// Reads the conformance cases of this directory for the JavaScript tests, and, run as a program,
// prints the CRC-32 a catalog written as hex needs, or signs a case's tree with a test key:
//
//   node testing/conformance/cases.mjs crc cases/<case>/manifest/<slug>.bin.hex
//   node testing/conformance/cases.mjs sign cases/<case> VERSION [EXPIRES|-] [KEY.pem]
//   node testing/conformance/cases.mjs payload cases/<case> VERSION [EXPIRES|-]
//   node testing/conformance/cases.mjs sign-payload cases/<case> [KEY.pem]
//
// `sign` writes release.json (a record naming manifest.json, boot.wca and every catalog under
// manifest/, signed with keys/test.pem unless KEY.pem is given) and the copies snapshots/<sha256>
// (a copy of a .hex file is a .hex file too). `payload` writes the payload `sign` would sign to
// the case's payload.json instead, to be spelled by hand; `sign-payload` then signs payload.json
// (or the bytes payload.json.hex spells) byte for byte and writes the copies and release.json as
// `sign` does. Like expect.json, payload.json is not part of the case's tree.
// The file format is described in README.md beside this file.

import { createHash, createPrivateKey, createPublicKey, sign } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join, relative, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { crc32 } from '../../clients/web/src/crc32.js';

export const CASES_DIR = fileURLToPath(new URL('cases/', import.meta.url));
// The files of a case that are not part of its tree.
const NOT_IN_TREE = new Set(['expect.json', 'payload.json']);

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
  const expect = JSON.parse(readFileSync(join(root, 'expect.json'), 'utf8'));
  return { name, files: readTree(root), expect };
}

// The files of the tree in `root` (see readCase).
function readTree(root) {
  const files = new Map();
  for (const path of filesUnder(root)) {
    const treePath = relative(root, path).split(sep).join('/');
    if (NOT_IN_TREE.has(treePath.replace(/\.hex$/, ''))) continue;
    if (treePath.endsWith('.hex')) files.set(treePath.slice(0, -4), parseHex(readFileSync(path, 'utf8'), path));
    else files.set(treePath, new Uint8Array(readFileSync(path)));
  }
  return files;
}

/** Every case, in name order. */
export function readCases() {
  return readdirSync(CASES_DIR).sort().map(readCase);
}

function hex32(value) {
  return [0, 8, 16, 24].map((shift) => ((value >>> shift) & 0xff).toString(16).toUpperCase().padStart(2, '0')).join(' ');
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const RELEASE_TYPE = 'application/vnd.wendlecrow.release+json';

// The files a record names: manifest.json, boot.wca and the catalogs, as the baker names them.
function namedFiles(files) {
  const named = [...files].filter(([path]) => path === 'manifest.json' || path === 'boot.wca' || path.startsWith('manifest/'));
  return named.sort(([a], [b]) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
}

// The payload naming the case's files, as the baker writes it.
function payloadOf(files, version, expires) {
  return JSON.stringify({
    release_version: Number(version),
    ...(expires && expires !== '-' ? { expires } : {}),
    files: namedFiles(files).map(([path, bytes]) => ({ path, size: bytes.length, sha256: sha256(bytes) })),
  }, null, 2);
}

// Writes the snapshot copies of the files the record names and release.json around `payload`
// (bytes, signed as they are).
function signPayload(dir, payload, keyFile = join(CASES_DIR, '..', 'keys', 'test.pem')) {
  const files = readTree(dir);
  for (const [path, bytes] of namedFiles(files)) {
    const hex = statSync(join(dir, path), { throwIfNoEntry: false }) === undefined;
    mkdirSync(join(dir, 'snapshots'), { recursive: true });
    if (hex) writeFileSync(join(dir, 'snapshots', `${sha256(bytes)}.hex`), readFileSync(join(dir, `${path}.hex`)));
    else writeFileSync(join(dir, 'snapshots', sha256(bytes)), bytes);
  }
  const key = createPrivateKey(readFileSync(keyFile));
  const raw = createPublicKey(key).export({ format: 'der', type: 'spki' }).subarray(-32);
  const signed = Buffer.concat([Buffer.from(`DSSEv1 ${RELEASE_TYPE.length} ${RELEASE_TYPE} ${payload.length} `), payload]);
  const record = {
    payloadType: RELEASE_TYPE,
    payload: payload.toString('base64'),
    signatures: [{ keyid: sha256(raw), sig: sign(null, signed, key).toString('base64') }],
  };
  writeFileSync(join(dir, 'release.json'), `${JSON.stringify(record, null, 2)}\n`);
}

function signCase(dir, version, expires, keyFile) {
  signPayload(dir, Buffer.from(payloadOf(readTree(dir), version, expires)), keyFile);
}

function writePayload(dir, version, expires) {
  writeFileSync(join(dir, 'payload.json'), payloadOf(readTree(dir), version, expires));
}

// The case's payload.json, or the bytes its payload.json.hex spells.
function writtenPayload(dir) {
  const hex = join(dir, 'payload.json.hex');
  if (statSync(hex, { throwIfNoEntry: false }) === undefined) return readFileSync(join(dir, 'payload.json'));
  return Buffer.from(parseHex(readFileSync(hex, 'utf8'), hex));
}

function signWrittenPayload(dir, keyFile) {
  signPayload(dir, writtenPayload(dir), keyFile);
}

function printCrc(file) {
  const bytes = parseHex(readFileSync(file, 'utf8'), file);
  // A whole catalog ends in its CRC and "SNCW"; without them the CRC covers every byte given.
  const sealed = bytes.length >= 8 && String.fromCharCode(...bytes.subarray(-4)) === 'SNCW';
  const body = sealed ? bytes.subarray(0, -8) : bytes;
  console.log(`${hex32(crc32(body))}  # CRC-32 of bytes 0x00-0x${(body.length - 1).toString(16).toUpperCase()}`);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [command, ...args] = process.argv.slice(2);
  if (command === 'crc' && args.length === 1) printCrc(args[0]);
  else if (command === 'sign' && args.length >= 2) signCase(...args);
  else if (command === 'payload' && args.length >= 2) writePayload(...args);
  else if (command === 'sign-payload' && args.length >= 1) signWrittenPayload(...args);
  else {
    console.error([
      'usage: node cases.mjs crc FILE.hex',
      '       node cases.mjs sign CASE_DIR VERSION [EXPIRES|-] [KEY.pem]',
      '       node cases.mjs payload CASE_DIR VERSION [EXPIRES|-]',
      '       node cases.mjs sign-payload CASE_DIR [KEY.pem]',
    ].join('\n'));
    process.exit(2);
  }
}
