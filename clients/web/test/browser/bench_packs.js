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

const root = mkdtempSync(join(process.env.BAKE_READER_SCRATCH ?? (tmpdir()), 'bench-web-packs-'));
symlinkSync(tree, join(root, 'packed'));
withoutPacks(tree, join(root, 'plain'));
const resources = listResources(bin, tree).filter((resource) => resource.size > 0);
const { index } = readPacked(tree);
const sets = [
  [`${DRAWN} drawn`, draw(resources.length, DRAWN).map((position) => resources[position])],
  ['an area', areaItems(resources, index, CENTER)],
];
const session = await startSession(root);
const { host, page } = session;
const call = (name, ...args) => harnessCall(page, name, ...args);
const cdp = await page.createCDPSession();
await cdp.send('Network.enable');
const rows = [];
try {
  for (const latency of [0, LATENCY_MS]) {
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency, downloadThroughput: -1, uploadThroughput: -1 });
    for (const [what, chosen] of sets) {
      const items = chosen.map(({ namespace, id }) => ({ namespace, id }));
      const figures = {};
      for (const name of ['plain', 'packed']) {
        await call('clearStore');
        await host.requests();
        const run = await call('timeLoad', `/${name}/`, items, { concurrency: CONCURRENCY, worker: false });
        if (run.failed > 0) throw new Error(`${name}: ${run.failed} of ${items.length} failed`);
        const sent = (await host.requests()).filter((r) => /\/(shards|packs)\//.test(r.path)).reduce((sum, r) => sum + r.bytes, 0);
        figures[name] = {
          rate: items.length / (run.ms / 1000), toLast: items.length / (run.lastResultMs / 1000),
          perResource: run.requests / items.length, transferred: sent / run.bytesTotal,
        };
      }
      rows.push({ latency, what, count: items.length, ...figures });
    }
  }
} finally {
  await session.stop();
  rmSync(root, { recursive: true, force: true });
}

const fixed = (value, digits) => value.toFixed(digits);
console.log(`bench-web-packs: ${resources.length} resources, ${index.packs.length} packs, ${CONCURRENCY} in flight, cold, ` +
  'page\'s thread, store on; rate to the end of getMany (stored) and to its last result');
console.log('| RTT | load | resources | per-shard /s | packs /s | ratio | to last result: per-shard, packs, ratio | requests per resource (shard / packs) | bytes sent / asked (shard / packs) |');
console.log('|---|---|---|---|---|---|---|---|---|');
for (const { latency, what, count, plain, packed } of rows) {
  console.log(`| ${latency} ms | ${what} | ${count} | ${Math.round(plain.rate)} | ${Math.round(packed.rate)} | ${fixed(packed.rate / plain.rate, 1)}x | ` +
    `${Math.round(plain.toLast)}, ${Math.round(packed.toLast)}, ${fixed(packed.toLast / plain.toLast, 1)}x | ` +
    `${fixed(plain.perResource, 3)} / ${fixed(packed.perResource, 4)} | ${fixed(plain.transferred, 2)} / ${fixed(packed.transferred, 2)} |`);
}
