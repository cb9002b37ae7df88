// The packs benchmark (run by scripts/bench-web-packs.sh, not by the test suite): headless
// Chromium reads a bake made with `packsplit --packs` from nginx, cold, with the store on, page's
// thread, the same concurrency each way: 5,000 resources drawn from the bake (fixed seed) and the
// resources of one area (3 x 3 landblocks), once one shard per request (the same bake served
// without its `packs` member) and once through the packs; on loopback and with 40 ms of round-trip
// time emulated. Prints resources/s, requests per resource and bytes sent over bytes asked.
//
//   node test/browser/bench_packs.js TREE [BUILD_DIR]

import { mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { areaItems, listResources, readPacked, withoutPacks } from './packed_world.js';
import { bin as defaultBin, harnessCall, startSession } from './session.js';

const [treeArgument, binArgument] = process.argv.slice(2);
if (!treeArgument) {
  console.error('usage: bench_packs.js TREE [BUILD_DIR]');
  process.exit(2);
}
const tree = resolve(treeArgument);
const bin = resolve(binArgument ?? defaultBin);
const DRAWN = 5_000;
const CONCURRENCY = 16;
const LATENCY_MS = 40;
const CENTER = 0xa3af;

// A deterministic draw of `count` distinct positions below `length`.
function draw(length, count) {
  let state = 0x2545f491;
  const chosen = new Set();
  while (chosen.size < Math.min(count, length)) {
    state = (Math.imul(state, 1_103_515_245) + 12_345) >>> 0;
    chosen.add(state % length);
  }
  return [...chosen];
}

// One resource per content for `count` contents that follow `first`'s in its pack: the areas
// after it, as a player walking on would load them.
function inPackOrder(resources, index, first, count) {
  const start = index.find(first.digest);
  const placed = resources.map((resource) => ({ resource, entry: index.find(resource.digest) }))
    .filter(({ entry }) => entry?.pack === start.pack && entry.offset >= start.offset)
    .sort((a, b) => a.entry.offset - b.entry.offset);
  const chosen = new Map();
  for (const { resource } of placed) if (chosen.size < count && !chosen.has(resource.digest)) chosen.set(resource.digest, resource);
  return [...chosen.values()];
}

const root = mkdtempSync(join(process.env.BAKE_READER_SCRATCH ?? (tmpdir()), 'bench-web-packs-'));
symlinkSync(tree, join(root, 'packed'));
withoutPacks(tree, join(root, 'plain'));
const resources = listResources(bin, tree).filter((resource) => resource.size > 0);
const { index } = readPacked(tree);
const area = areaItems(resources, index, CENTER);
const sets = [
  [`${DRAWN} drawn at random`, draw(resources.length, DRAWN).map((position) => resources[position])],
  [`${DRAWN} in pack order`, inPackOrder(resources, index, area[0], DRAWN)],
  ['an area (3 x 3 landblocks)', area],
];
const session = await startSession(root);
const { host, page } = session;
const call = (name, ...args) => harnessCall(page, name, ...args);
const cdp = await page.createCDPSession();
await cdp.send('Network.enable');
const rows = [];
let runs = 0;
try {
  for (const latency of [0, LATENCY_MS]) {
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency, downloadThroughput: -1, uploadThroughput: -1 });
    for (const [what, chosen] of sets) {
      const items = chosen.map(({ namespace, id }) => ({ namespace, id }));
      // Resources that share a content share its download: bytes asked count each content once.
      const asked = [...new Map(chosen.map(({ digest, size }) => [digest, size])).values()].reduce((sum, size) => sum + size, 0);
      const figures = {};
      // The index as a new player pays for it, and as loaded before (like the catalogs, which
      // every run loads before the clock starts).
      for (const [name, tree, indexFirst] of [['plain', 'plain', false], ['packed', 'packed', false], ['indexed', 'packed', true]]) {
        // Each packed run under a URL of its own, so that its index does not come from the
        // browser's HTTP cache (shards and ranges bypass it while the store works).
        const url = tree === 'packed' ? `packed-${runs++}` : tree;
        if (url !== tree) symlinkSync(join(root, 'packed'), join(root, url));
        await call('clearStore');
        await host.requests();
        const run = await call('timeLoad', `/${url}/`, items, { concurrency: CONCURRENCY, worker: false, indexFirst });
        if (run.failed > 0) throw new Error(`${name}: ${run.failed} of ${items.length} failed`);
        // Bytes of the shards and packs read by the load (the index too when the load fetched it,
        // not when readPackIndex did before the clock started).
        const read = (await host.requests()).filter((r) => /\/(shards|packs)\//.test(r.path) && !(indexFirst && r.path.endsWith('.index')));
        const sent = read.reduce((sum, r) => sum + r.bytes, 0);
        figures[name] = {
          rate: items.length / (run.ms / 1000), toLast: items.length / (run.lastResultMs / 1000),
          perResource: run.requests / items.length, transferred: sent / asked,
        };
      }
      rows.push({ latency, what, count: `${items.length} (${new Set(chosen.map((r) => r.digest)).size} contents)`, ...figures });
    }
  }
} finally {
  await session.stop();
  rmSync(root, { recursive: true, force: true });
}

const fixed = (value, digits) => value.toFixed(digits);
const ratio = (a, b) => `${fixed(a / b, 1)}x`;
console.log(`bench-web-packs: ${resources.length} resources, ${index.packs.length} packs, index ${index.entryCount} entries; ` +
  `${CONCURRENCY} in flight, cold, page's thread, store on; resources/s to the end of getMany (everything stored)`);
console.log('| RTT | load | resources | per-shard /s | packs /s (ratio) | packs, index loaded before /s (ratio) | ' +
  'to the last result /s: per-shard, packs (ratio), packs with the index loaded before (ratio) | requests per resource: per-shard, packs | bytes sent / asked: per-shard, packs, packs without the index |');
console.log('|---|---|---|---|---|---|---|---|---|');
for (const { latency, what, count, plain, packed, indexed } of rows) {
  console.log(`| ${latency} ms | ${what} | ${count} | ${Math.round(plain.rate)} | ${Math.round(packed.rate)} (${ratio(packed.rate, plain.rate)}) | ` +
    `${Math.round(indexed.rate)} (${ratio(indexed.rate, plain.rate)}) | ` +
    `${Math.round(plain.toLast)}, ${Math.round(packed.toLast)} (${ratio(packed.toLast, plain.toLast)}), ` +
    `${Math.round(indexed.toLast)} (${ratio(indexed.toLast, plain.toLast)}) | ` +
    `${fixed(plain.perResource, 3)}, ${fixed(packed.perResource, 4)} | ${fixed(plain.transferred, 2)}, ${fixed(packed.transferred, 2)}, ${fixed(indexed.transferred, 2)} |`);
}
