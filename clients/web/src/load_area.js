// Bake.loadArea: every resource of the 3 x 3 landblocks around one, found through the directory
// (the root and the area's leaves, no catalog and no pack index) and loaded like getMany: the
// store first, then the packs' ranges the entries locate, coalesced, and the shards of the rest.

import { getMany } from './get_many.js';
import { shardKey } from './hex.js';
import { compareLabels } from './manifest.js';

function checkLandblock(landblock) {
  if (!Number.isInteger(landblock) || landblock < 0 || landblock > 0xffff) {
    throw new RangeError(`landblock must be an integer from 0 to 0xFFFF (0xXXYY), got ${String(landblock)}`);
  }
}

// The results by shard key, namespaces byte-wise and ids ascending within each: an order that
// depends on the area alone, not on when each resource arrived.
function byKey(results) {
  results.sort((a, b) => compareLabels(a.namespace, b.namespace) || a.id - b.id);
  return new Map(results.map(({ namespace, id, bytes }) => [shardKey(namespace, id), bytes]));
}

/**
 * See Bake.loadArea. The directory is read on the page's thread; the resources are loaded where
 * getMany would load them (the loader worker, where the bake may and `worker` allows).
 *
 * @param {import('./bake.js').Bake} bake
 * @param {number} landblock 0xXXYY
 * @param {import('./index.js').LoadAreaOptions} options
 */
export async function loadArea(bake, landblock, options) {
  checkLandblock(landblock);
  const { signal, onProgress, priority, concurrency, worker } = options;
  if (priority !== undefined && typeof priority !== 'function') {
    throw new TypeError(`priority must be a function of a resource { namespace, id, landblock }, got ${String(priority)}`);
  }
  if (!bake.directory) throw new Error(`the bake at ${bake.base} has no directory (baked without --directory)`);
  signal?.throwIfAborted();
  const resources = await bake.directory.area(landblock);
  signal?.throwIfAborted();
  const shards = new Map(resources.map((entry) => [shardKey(entry.namespace, entry.id), bake.directoryShard(entry)]));
  const items = resources.map(({ namespace, id, landblock: block }) => ({
    namespace, id, ...(priority && { priority: priority({ namespace, id, landblock: block }) }),
  }));
  const located = async () => (item) => shards.get(shardKey(item.namespace, item.id));
  const loading = getMany(bake, items, bake.manyOptions({ signal, onProgress, concurrency, worker }), located);
  const results = [];
  for await (const result of loading) {
    if (result.error !== undefined) {
      await loading.return();
      const key = shardKey(result.namespace, result.id);
      throw new Error(`${key} of the area around landblock 0x${landblock.toString(16).toUpperCase().padStart(4, '0')}: ${result.error.message}`, { cause: result.error });
    }
    results.push(result);
  }
  return byKey(results);
}
