// Where the resources a load asks for lie: through the directory when the bake has one, without a
// catalog or the pack index; else through the catalogs. On an unsigned tree, resources whose
// directory files cannot be used are looked up in the catalogs instead, and the fault reported; on
// a signed release such a resource fails with the fault.

import { DirectoryError } from './directory_reader.js';
import { checkFileId, shardKey } from './hex.js';

// Items a lookup can be made for; checkItem refuses the others with their own error.
function wellFormed(item) {
  if (typeof item?.namespace !== 'string') return false;
  try {
    checkFileId(item.id);
    return true;
  } catch {
    return false;
  }
}

// The catalogs the items' namespaces need, fetched together; each item's shard, or its error.
async function catalogLocator(bake, items) {
  const namespaces = [...new Set(items.map((item) => item?.namespace))].filter((n) => typeof n === 'string');
  const loaded = await Promise.allSettled(namespaces.map((namespace) => bake.catalog(namespace)));
  const catalogs = new Map(namespaces.map((namespace, index) => [namespace, loaded[index]]));
  return ({ namespace, id }) => {
    const catalog = catalogs.get(namespace);
    if (catalog.status === 'rejected') throw catalog.reason;
    return bake.locate(catalog.value, namespace, id);
  };
}

// The directory's lookups of the well-formed items of the bake's namespaces, each once: shard key
// to its settled outcome (an entry, undefined when the bake lacks it, or a DirectoryError).
async function lookUp(bake, items) {
  const lookups = new Map();
  for (const item of items) {
    if (!wellFormed(item) || !bake.manifest.namespaces.includes(item.namespace)) continue;
    const key = shardKey(item.namespace, item.id);
    if (!lookups.has(key)) lookups.set(key, bake.directory.find(item.namespace, item.id));
  }
  const outcomes = await Promise.allSettled(lookups.values());
  return new Map([...lookups.keys()].map((key, i) => [key, outcomes[i]]));
}

// The directory's entries for the items; on an unsigned tree, those whose lookup met a fault go to
// the catalogs, and each distinct fault is reported once.
async function directoryLocator(bake, items) {
  const outcomes = await lookUp(bake, items);
  const outcomeOf = (item) => outcomes.get(shardKey(item.namespace, item.id));
  const failed = items.filter((item) => wellFormed(item) && outcomeOf(item)?.status === 'rejected');
  const faults = new Map();
  for (const { reason } of failed.map(outcomeOf)) {
    if (!(reason instanceof DirectoryError)) throw reason;
    faults.set(`${reason.url} ${reason.message}`, { url: reason.url, message: reason.message });
  }
  let catalogs;
  if (!bake.signed && failed.length > 0) {
    faults.forEach((fault) => bake.reportDirectoryFault(fault));
    catalogs = await catalogLocator(bake, failed);
  }
  return (item) => {
    bake.checkNamespace(item.namespace);
    const outcome = outcomeOf(item);
    if (outcome.status === 'rejected') {
      if (catalogs) return catalogs(item);
      throw outcome.reason;
    }
    if (!outcome.value) throw bake.notInBake(item.namespace, item.id);
    return bake.directoryShard(outcome.value);
  };
}

/**
 * Resolves, once what the items need is read, to a function that gives an item's shard
 * `{ digest, size, url }` (with `pack` and `offset` where the directory gave them) or throws the
 * item's error. Items must pass checkItem before the function is called with them.
 *
 * @param {import('./bake.js').Bake} bake
 * @param {{ namespace: string, id: number }[]} items
 */
export function locator(bake, items) {
  return bake.directory ? directoryLocator(bake, items) : catalogLocator(bake, items);
}
