// manifest.json of both schema versions, checked and brought into one shape:
//
//   { version, bootPack: { url, size, sha256 }, namespaces, ...version-specific members }
//
// Version 1 lists every resource under `shards` by its shard key; version 2 names the namespaces
// and the URL templates of the catalogs and shards. Paths taken from the manifest must stay inside
// the bake's directory (see tree_path.js), so a hostile manifest cannot point the reader elsewhere.

import { DIRECTORY_ROOT_MAX_BYTES } from './directory.js';
import { fillTemplate, isInsidePath } from './tree_path.js';

const FULL_DIGEST = /^[0-9a-f]{64}$/;
const SHARD_KEY = /^(.+):0x([0-9A-F]{8})$/s;

function fail(what) {
  throw new Error(`manifest: ${what}`);
}

function isObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function text(record, name, where) {
  const value = record[name];
  if (typeof value !== 'string') fail(`${where}.${name} must be a string`);
  return value;
}

function count(record, name, where) {
  const value = record[name];
  if (!Number.isSafeInteger(value) || value < 0) fail(`${where}.${name} must be a non-negative integer`);
  return value;
}

function iteration(record, name, where) {
  const value = count(record, name, where);
  if (value > 0xffffffff) fail(`${where}.${name} must be an unsigned 32-bit integer`);
  return value;
}

function treePath(record, name, where) {
  const value = text(record, name, where);
  if (!isInsidePath(value)) fail(`${where}.${name} ${JSON.stringify(value)} is not a path inside the bake`);
  return value;
}

function fullDigest(record, name, where) {
  const value = text(record, name, where);
  if (!FULL_DIGEST.test(value)) fail(`${where}.${name} must be 64 lower-case hexadecimal digits`);
  return value;
}

// The members every version has besides the boot pack: when and from what the bake was made.
function checkOrigin(document) {
  text(document, 'generated_at', 'manifest');
  const source = document.source;
  if (!isObject(source)) fail('source must be an object');
  for (const name of ['portal_dat_iteration', 'cell_dat_iteration', 'local_dat_iteration']) iteration(source, name, 'source');
}

// A file the manifest names by path, size and full digest (the boot pack, the pack index, the
// directory's root).
function fileRef(document, name) {
  const record = document[name];
  if (!isObject(record)) fail(`${name} must be an object`);
  return {
    url: treePath(record, 'url', name),
    size: count(record, 'size', name),
    sha256: fullDigest(record, 'sha256', name),
  };
}

function bootPack(document) {
  return fileRef(document, 'boot_pack');
}

/**
 * Byte-wise order of UTF-8 texts (the order the bake sorts labels and keys in), which is the order
 * of code points; JavaScript's `<` compares UTF-16 units and differs above U+FFFF.
 */
export function compareLabels(a, b) {
  const left = a[Symbol.iterator]();
  const right = b[Symbol.iterator]();
  for (;;) {
    const x = left.next();
    const y = right.next();
    if (x.done || y.done) return (x.done ? 0 : 1) - (y.done ? 0 : 1);
    const difference = x.value.codePointAt(0) - y.value.codePointAt(0);
    if (difference !== 0) return difference;
  }
}

function v1Shards(document) {
  const shards = document.shards;
  if (!isObject(shards)) fail('shards must be an object');
  /** @type {Map<string, {id: number, size: number, digest: string, url: string}[]>} */
  const byNamespace = new Map();
  for (const [key, record] of Object.entries(shards)) {
    const match = SHARD_KEY.exec(key);
    if (!match) fail(`shard key ${JSON.stringify(key)} is not "namespace:0xXXXXXXXX"`);
    if (!isObject(record)) fail(`shards[${JSON.stringify(key)}] must be an object`);
    const where = `shards[${JSON.stringify(key)}]`;
    const entry = {
      id: parseInt(match[2], 16),
      size: count(record, 'size', where),
      digest: fullDigest(record, 'sha256', where),
      url: treePath(record, 'url', where),
    };
    const list = byNamespace.get(match[1]) ?? [];
    list.push(entry);
    byNamespace.set(match[1], list);
  }
  for (const list of byNamespace.values()) list.sort((a, b) => a.id - b.id);
  return byNamespace;
}

// Strictly ascending in byte-wise order: sorted, without repeats.
function checkLabels(namespaces) {
  if (!Array.isArray(namespaces) || !namespaces.every((label) => typeof label === 'string' && label !== '')) {
    fail('namespaces must be a list of non-empty strings');
  }
  for (let i = 1; i < namespaces.length; i++) {
    if (compareLabels(namespaces[i - 1], namespaces[i]) >= 0) fail('namespaces must be sorted byte-wise without repeats');
  }
}

// A template must hold its placeholder and, filled with sample values, make a path inside the
// bake; the values a reader fills in (hex digits, a slug checked when it is used) cannot change that.
function template(document, name, placeholder, sample) {
  const value = text(document, name, 'manifest');
  if (!value.includes(`{${placeholder}}`)) fail(`${name} lacks {${placeholder}}`);
  if (!isInsidePath(fillTemplate(value, sample))) fail(`${name} does not make paths inside the bake`);
  return value;
}

// The optional pack index: where it lies, its size and digest, checked like the boot pack's.
function packsMember(document) {
  return Object.hasOwn(document, 'packs') ? fileRef(document, 'packs') : undefined;
}

// The optional directory: its root's path, size and digest, checked like the pack index's; a
// root is at most 16384 bytes, so a larger size is refused before any request.
function directoryMember(document) {
  if (!Object.hasOwn(document, 'directory')) return undefined;
  const root = fileRef(document, 'directory');
  if (root.size > DIRECTORY_ROOT_MAX_BYTES) fail(`directory.size ${root.size} is above ${DIRECTORY_ROOT_MAX_BYTES}, the most a directory root may have`);
  return root;
}

function v2Members(document) {
  if (document.catalog_version !== 1) {
    fail(`catalog_version ${JSON.stringify(document.catalog_version)} is not supported (only 1)`);
  }
  checkLabels(document.namespaces);
  const digest = '0'.repeat(32);
  return {
    namespaces: [...document.namespaces],
    shardUrlTemplate: template(document, 'shard_url_template', 'sha256', { sha256: digest, sha256_prefix2: '00' }),
    catalogUrlTemplate: template(document, 'catalog_url_template', 'namespace_slug', { namespace_slug: 'x' }),
    packs: packsMember(document),
    directory: directoryMember(document),
  };
}

const SURROGATE_ESCAPE = /\\u[dD][89a-fA-F]/;

function wellFormed(value) {
  if (typeof value === 'string') return value.isWellFormed();
  if (typeof value !== 'object' || value === null) return true;
  return Object.entries(value).every(([key, item]) => key.isWellFormed() && wellFormed(item));
}

/**
 * JSON.parse of manifest.json's text, refusing as well what a strict reader of UTF-8 JSON refuses:
 * a \u escape of an unpaired surrogate, which names no character.
 *
 * @param {string} text
 */
export function parseManifestText(text) {
  const document = JSON.parse(text);
  if (SURROGATE_ESCAPE.test(text) && !wellFormed(document)) {
    fail('not valid JSON: a string holds an unpaired surrogate escape');
  }
  return document;
}

/**
 * Checks a parsed manifest.json and returns its normalised form. Throws an Error naming the first
 * member that is missing or malformed.
 *
 * @param {unknown} document the value of JSON.parse
 */
export function readManifest(document) {
  if (!isObject(document)) fail('the document must be a JSON object');
  const version = document.version;
  if (version === 1 || version === 2) checkOrigin(document);
  if (version === 1) {
    const shards = v1Shards(document);
    const covers = document.boot_pack?.covers;
    if (!Array.isArray(covers) || !covers.every((key) => typeof key === 'string')) {
      fail('boot_pack.covers must be a list of strings');
    }
    const namespaces = [...shards.keys()].sort(compareLabels);
    return { version, bootPack: bootPack(document), covers, namespaces, shards };
  }
  if (version === 2) return { version, bootPack: bootPack(document), ...v2Members(document) };
  return fail(`unsupported schema version ${JSON.stringify(version)} (this reader knows 1 and 2)`);
}

/** The slug of a namespace label in catalog and link names: every "/" becomes "-". */
export function namespaceSlug(label) {
  return label.replaceAll('/', '-');
}
