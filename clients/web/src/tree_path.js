// Paths inside a bake's directory, as manifest.json gives them (the boot pack's url, version-1
// shard urls, the URL templates filled with a digest or a namespace slug). Such a path is a file's name relative to the directory,
// not a URL reference: it is checked to stay inside the directory, then every byte outside
// A-Z a-z 0-9 - . _ ~ / is percent-encoded, so "%2e%2e", "\", "?", "#" or a scheme in a manifest
// name a file of that literal name instead of leading the reader elsewhere.

/**
 * Whether `path` stays inside the directory: '/'-separated segments, none of them empty, "." or
 * "..", and no zero character.
 * @param {string} path
 */
export function isInsidePath(path) {
  if (path === '' || path.includes('\0')) return false;
  return path.split('/').every((segment) => segment !== '' && segment !== '.' && segment !== '..');
}

// encodeURIComponent leaves these five unencoded; a path keeps only A-Z a-z 0-9 - . _ ~ as they are.
const SUB_DELIMS = /[!'()*]/g;

function escapeSegment(segment) {
  return encodeURIComponent(segment).replace(SUB_DELIMS, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
}

/**
 * `path` with every byte of its UTF-8 form outside A-Z a-z 0-9 - . _ ~ / percent-encoded.
 * @param {string} path
 */
export function escapePath(path) {
  return path.split('/').map(escapeSegment).join('/');
}

/**
 * `template` with each {name} that `values` has replaced by its value; other braces stay as
 * they are.
 * @param {string} template
 * @param {Record<string, string>} values
 */
export function fillTemplate(template, values) {
  return template.replace(/\{(\w+)\}/g, (whole, name) => (Object.hasOwn(values, name) ? values[name] : whole));
}

/**
 * The URL of the file at `path` inside the directory `base` (a URL ending in "/").
 * @param {URL} base
 * @param {string} path a path that passed isInsidePath
 */
export function treeUrl(base, path) {
  return new URL(escapePath(path), base);
}
