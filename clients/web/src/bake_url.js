// The URL of a bake's directory: the one the reader fetches from, as the page gives it, and the
// one the release history knows the bake by, the same for every spelling a host serves alike.

/** A-Z a-z 0-9 - . _ ~: the characters a percent-escape never needs to stand for. */
const UNRESERVED = /^[A-Za-z0-9\-._~]$/;

/**
 * The directory `baseUrl` names (absolute, or relative to the page), the URL the reader fetches
 * the bake's files under: with a final "/", without query or fragment.
 * @param {string|URL} baseUrl
 */
export function directoryUrl(baseUrl) {
  const url = new URL(String(baseUrl), globalThis.location?.href);
  if (!url.pathname.endsWith('/')) url.pathname += '/';
  url.search = '';
  url.hash = '';
  return url;
}

/**
 * The key the release history keeps the bake at `base` under (`base` absolute, a URL or its text):
 * its directory URL as the URL parser writes it (scheme and host in lower case, no default port,
 * "." and ".." segments resolved, one final "/", no query or fragment), with every run of "/" in
 * the path made one, every percent-escape of A-Z a-z 0-9 - . _ ~ decoded and the hex digits of the
 * others in upper case: "http://h/t/roll", "HTTP://h:80/t//roll/?v=2" and "http://h/t/%72oll/"
 * are all "http://h/t/roll/". A static host serves these spellings as one directory, so a page
 * reaching its bake by another one still refuses a replay. An object store keeps "//" in a key:
 * there "t//roll/" and "t/roll/" can be two bakes, which then share one history (the higher
 * version of the two is the floor of both: a refusal too many, never a replay let through).
 * @param {string|URL} base
 */
export function historyKey(base) {
  const url = directoryUrl(new URL(String(base)));
  url.pathname = url.pathname.replace(/\/{2,}/g, '/').replace(/%[0-9A-Fa-f]{2}/g, (escape) => {
    const c = String.fromCharCode(parseInt(escape.slice(1), 16));
    return UNRESERVED.test(c) ? c : escape.toUpperCase();
  });
  return url.href;
}
