// Functions the browser test calls in the page through the library, as a web client would.

import { openBake } from '/lib/index.js';

async function sha256(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(digest, (byte) => byte.toString(16).padStart(2, '0')).join('');
}

// Runs `task` over `items` with at most `width` at a time.
async function pool(items, width, task) {
  let next = 0;
  const worker = async () => {
    while (next < items.length) await task(items[next++]);
  };
  await Promise.all(Array.from({ length: width }, worker));
}

window.harness = {
  /** SHA-256 of every resource of `namespaces`, read with `width` requests in flight. */
  async readNamespaces(base, namespaces, width) {
    const started = performance.now();
    const bake = await openBake(base);
    const digests = {};
    let bytes = 0;
    for (const namespace of namespaces) {
      const entries = await bake.list(namespace);
      await pool(entries, width, async ({ id }) => {
        const body = await bake.get(namespace, id);
        bytes += body.length;
        digests[`${namespace}:0x${id.toString(16).toUpperCase().padStart(8, '0')}`] = await sha256(body);
      });
    }
    return { schemaVersion: bake.schemaVersion, namespaces: bake.namespaces(), digests, bytes, ms: performance.now() - started };
  },

  /** SHA-256 of every boot pack resource by shard key. */
  async bootPack(base) {
    const pack = await (await openBake(base)).bootPack();
    const digests = {};
    for (const [key, bytes] of pack) digests[key] = await sha256(bytes);
    return digests;
  },

  /** The message of the error a read rejects with, or null. */
  async errorOf(base, operation, namespace, id) {
    try {
      const bake = await openBake(base);
      await (operation === 'get' ? bake.get(namespace, id) : bake.list(namespace));
      return null;
    } catch (error) {
      return `${error.constructor.name}: ${error.message}`;
    }
  },

  /** Time to open a bake and load one catalog, then lookups per second in it. */
  async catalogFigures(base, namespace, lookups) {
    const started = performance.now();
    const bake = await openBake(base);
    const opened = performance.now();
    const catalog = await bake.catalog(namespace);
    const loaded = performance.now();
    const ids = catalog.ids;
    let found = 0;
    const lookupStart = performance.now();
    for (let i = 0; i < lookups; i++) {
      if (catalog.find(ids[(i * 7919) % ids.length]) !== undefined) found++;
    }
    const lookupMs = performance.now() - lookupStart;
    return { entries: catalog.length, openMs: opened - started, catalogMs: loaded - opened, found, lookupsPerSecond: lookups / (lookupMs / 1000) };
  },
};
window.harnessReady = true;
