// The paged directory's benchmark (run by scripts/bench-web-directory.sh, not by the test suite):
// headless Chromium reads a bake made with `packsplit --packs --directory` from nginx on
// loopback, throttled with the DevTools protocol to 40 ms of round trip and 20 Mbit/s down, on the
// page's thread (where the throttling applies), each run in a fresh browser context (a new
// player: empty store, empty HTTP cache). The same bake is served twice: as baked, read through
// the directory, and without its `directory` member, read as today (the catalogs of the
// namespaces and the pack index, then getMany). Prints one table:
//
// - new player, the area around a landblock three landblocks away from spawn (so that its area
//   shares no landblock with the boot pack's): loadArea against today's path to the same
//   resources, runs alternating: time from openBake to the last resource, metadata bytes beyond
//   manifest.json (the root and pages; the catalogs and the index), requests, and the area's
//   budget (64,000 bytes + 48 per resource); and the same load by a new player who has read the
//   boot pack first (unthrottled, not timed), as one who starts at spawn has: the boot pack keeps
//   its resources in the store, so neither way fetches the shared models it holds;
// - a single resource cold (`get`): requests below manifest.json and metadata bytes;
// - a returning player after release 2, which changes 1% of the resources spread over the world:
//   an area whose pages release 2 keeps, and one it changes, each loaded by a player whose store
//   holds both areas of release 1 (loaded unthrottled before), against today's path;
// - sizes of the directory (root, pages) against the catalogs and the pack index.
//
// Release 2 is release 1's resources with 1% of them changed in their last byte (bakeRelease2 of
// packed_world.js: an archive of every resource, baked with --packs --directory over a linked
// copy of release 1). The changed ones are drawn evenly, in `packsplit ls` order, among the
// resources that at most one landblock lists (its records and cells; the models that many
// landblocks place would change every area that shows them, which a 1% content update of a real
// world does not do), as the bake's own directory tests draw them.
//
//   node test/browser/bench_directory.js TREE WORK [BUILD_DIR]
//     TREE: release 1; WORK: where release 2 and its archive are written (twice the world's size;
//     a copy of TREE where it is not on TREE's file system)

import { mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join, resolve } from 'node:path';
import { areaLandblocks, zOrderCode } from '../../src/directory.js';
import { keyOf, TreeDirectory } from './directory_tree.js';
import { bakeRelease2, listResources, withoutMember } from './packed_world.js';
import { bin as defaultBin, harnessCall, openHarness, startSession } from './session.js';

const [treeArgument, workArgument, binArgument] = process.argv.slice(2);
if (!treeArgument || !workArgument) {
  console.error('usage: bench_directory.js TREE WORK [BUILD_DIR]');
  process.exit(2);
}
const tree = resolve(treeArgument);
const work = resolve(workArgument);
const bin = resolve(binArgument ?? defaultBin);
const RUNS = Number(process.env.BENCH_RUNS ?? 5);
const BOOT = 0xa9b4;
const THROTTLE = { offline: false, latency: 40, downloadThroughput: 2.5e6, uploadThroughput: -1 };
const BUDGET_BYTES = 64_000;
const BUDGET_PER_RESOURCE = 48;
const INFO = 0xfffe;

const itemsOf = (entries) => entries.map(({ namespace, id }) => ({ namespace, id }));
const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];
const hex = (landblock) => `0x${landblock.toString(16).toUpperCase().padStart(4, '0')}`;
const LANDBLOCK_OF_CODE = new Uint16Array(0x10000);
for (let landblock = 0; landblock < 0x10000; landblock++) LANDBLOCK_OF_CODE[zOrderCode(landblock)] = landblock;

// 1% of the resources, drawn evenly in `ls` order among those at most one landblock lists.
function onePercent(resources, lists) {
  const listedBy = new Map();
  for (const keys of lists.values()) for (const key of keys) listedBy.set(key, (listedBy.get(key) ?? 0) + 1);
  const candidates = resources.filter((r) => r.size > 0 && (r.id & 0xffff) !== INFO && (listedBy.get(keyOf(r)) ?? 0) <= 1);
  const count = Math.round(resources.length / 100);
  const step = candidates.length / count;
  return new Set(Array.from({ length: count }, (_, k) => keyOf(candidates[Math.floor(k * step)])));
}

// The landblocks whose area is whole (all nine landblocks have a list), nearest to `from` first
// (by the larger of the two axes' distances), then by key.
function wholeAreas(lists, from) {
  const whole = (center) => {
    const blocks = areaLandblocks(center);
    return blocks.length === 9 && blocks.every((block) => lists.has(zOrderCode(block)));
  };
  const distance = (a) => Math.max(Math.abs((a >>> 8) - (from >>> 8)), Math.abs((a & 0xff) - (from & 0xff)));
  return [...lists.keys()].map((code) => LANDBLOCK_OF_CODE[code]).filter(whole).sort((a, b) => distance(a) - distance(b) || a - b);
}

// A run's requests of the tree served under `name`: metadata (the directory's files, or the
// catalogs and the pack index), resources (pack ranges and shards, also counted apart) and
// manifest.json, with their bytes.
function tally(requests, name) {
  const prefix = `/${name}/`;
  const figures = { metadata: { count: 0, bytes: 0 }, resources: { count: 0, bytes: 0, shards: 0 }, manifest: { count: 0, bytes: 0 } };
  for (const { path, bytes } of requests) {
    if (!path.startsWith(prefix)) continue;
    const rest = path.slice(prefix.length);
    const kind = rest === 'manifest.json' ? 'manifest'
      : rest.startsWith('directory/') || rest.startsWith('manifest/') || rest.endsWith('.index') ? 'metadata' : 'resources';
    figures[kind].count++;
    figures[kind].bytes += bytes;
    if (rest.startsWith('shards/')) figures.resources.shards++;
  }
  return figures;
}

const scratchRoot = mkdtempSync(join(process.env.BAKE_READER_SCRATCH ?? tmpdir(), 'bench-web-directory-'));
// Beside its archive: a million-resource release needs more files than tmpfs may hold twice.
const release2Tree = join(work, 'release-2');
const resources = listResources(bin, tree);
const release1 = new TreeDirectory(tree);
const lists = release1.lists();
console.error(`bench-web-directory: baking release 2 (1% of ${resources.length} resources changed) into ${release2Tree}`);
const picked = onePercent(resources, lists);
bakeRelease2(bin, tree, resources, release2Tree, work, { picked: (r) => picked.has(keyOf(r)), options: ['--directory'] });
const release2 = new TreeDirectory(release2Tree);

// The served trees: "d" read through the directory, "p" without it; 1 and 2 the releases.
const served = { d1: tree, d2: release2Tree };
for (const [name, target] of Object.entries(served)) symlinkSync(target, join(scratchRoot, name));
withoutMember(tree, join(scratchRoot, 'p1'), 'directory');
withoutMember(release2Tree, join(scratchRoot, 'p2'), 'directory');

// Every area measured shares no landblock with the boot pack's (three landblocks or more away).
const areas = wholeAreas(lists, BOOT).filter((c) => Math.max(Math.abs((c >>> 8) - (BOOT >>> 8)), Math.abs((c & 0xff) - (BOOT & 0xff))) >= 3);
const center = areas[0];
const newArea = release1.area(center);
const changesIn = (c) => release2.area(c).entries.filter((e) => picked.has(keyOf(e))).length;
// The area whose pages release 2 keeps, or, in a world where every area has changed resources,
// the one with the fewest new pages (then the fewest changes).
const pagesOf = (directory, c) => directory.area(c).files.slice(1).map((f) => f.path);
const newPages = (c) => {
  const old = new Set(pagesOf(release1, c));
  return pagesOf(release2, c).filter((path) => !old.has(path)).length;
};
const rank = new Map(areas.map((c) => [c, [newPages(c), changesIn(c)]]));
const kept = [...areas].sort((a, b) => rank.get(a)[0] - rank.get(b)[0] || rank.get(a)[1] - rank.get(b)[1])[0];
const changed = areas.find((c) => changesIn(c) > 0 && c !== kept);
if (center === undefined || changed === undefined) throw new Error(`no area to measure: new ${center}, changed ${changed}`);
const keptLabel = rank.get(kept)[0] === 0 ? 'pages kept'
  : `no area keeps its pages: fewest new, ${rank.get(kept)[0]} of ${pagesOf(release2, kept).length}, ${rank.get(kept)[1]} resources changed`;
// The single resource: the records of the new player's landblock.
const single = resources.find((r) => r.namespace === 'eor/cell' && r.id === ((center << 16) | 0xffff) >>> 0);

const session = await startSession(scratchRoot);
const { host, browser } = session;

// One run in a fresh browser context: `prepare` unthrottled (a returning player's earlier
// visit), then `measure` throttled. Returns what `measure` returned, with the requests it made.
async function inFreshContext(measure, prepare = async () => {}) {
  const context = await browser.createBrowserContext();
  try {
    const page = await openHarness(context, host.origin);
    const call = (name, ...args) => harnessCall(page, name, ...args);
    await prepare(call);
    const cdp = await page.createCDPSession();
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', THROTTLE);
    await host.requests();
    const result = await measure(call);
    if (result.failed > 0) throw new Error(`${result.failed} resources failed`);
    return { ...result, requests: await host.requests() };
  } finally {
    await context.close();
  }
}

const directoryRead = (landblock) => (call) => call('timeColdRead', '/d1/', 'area', { landblock });
const packedRead = (base, entries) => (call) => call('timeColdRead', base, 'packed', { items: itemsOf(entries) });

// Medians over RUNS runs of each way, alternating which goes first.
async function compare(ways) {
  const runs = Object.fromEntries(Object.keys(ways).map((name) => [name, []]));
  for (let run = 0; run < RUNS; run++) {
    const order = Object.keys(ways);
    if (run % 2 === 1) order.reverse();
    for (const name of order) {
      const { tree: servedAs, measure, prepare } = ways[name];
      const result = await inFreshContext(measure, prepare);
      runs[name].push({ ms: result.ms, count: result.count, ...tally(result.requests, servedAs) });
    }
  }
  return Object.fromEntries(Object.entries(runs).map(([name, list]) => [name, {
    ms: median(list.map((r) => r.ms)), count: list[0].count, metadata: list[0].metadata, resources: list[0].resources, manifest: list[0].manifest,
  }]));
}

let figures;
try {
  const newPlayer = await compare({
    directory: { tree: 'd1', measure: directoryRead(center) },
    today: { tree: 'p1', measure: packedRead('/p1/', newArea.entries) },
  });
  const bootRead = (base) => (call) => call('readBootPack', base);
  const afterBoot = await compare({
    directory: { tree: 'd1', prepare: bootRead('/d1/'), measure: directoryRead(center) },
    today: { tree: 'p1', prepare: bootRead('/p1/'), measure: packedRead('/p1/', newArea.entries) },
  });
  const one = await compare({
    directory: { tree: 'd1', measure: (call) => call('timeColdRead', '/d1/', 'get', { items: [single] }) },
    today: { tree: 'p1', measure: packedRead('/p1/', [single]) },
  });
  // A returning player: both areas of release 1 loaded before, then one area of release 2.
  const returning = {};
  for (const [what, landblock] of [['kept', kept], ['changed', changed]]) {
    const earlier = async (call) => {
      for (const around of [kept, changed]) await call('timeColdRead', '/d1/', 'area', { landblock: around });
    };
    const earlierToday = async (call) => {
      for (const around of [kept, changed]) await call('timeColdRead', '/p1/', 'packed', { items: itemsOf(release1.area(around).entries) });
    };
    returning[what] = await compare({
      directory: { tree: 'd2', prepare: earlier, measure: (call) => call('timeColdRead', '/d2/', 'area', { landblock }) },
      today: { tree: 'p2', prepare: earlierToday, measure: packedRead('/p2/', release2.area(landblock).entries) },
    });
  }
  figures = { newPlayer, afterBoot, one, returning };
} finally {
  await session.stop();
  rmSync(scratchRoot, { recursive: true, force: true });
}

const number = (value) => Math.round(value).toLocaleString('en-US');
const ratio = (a, b) => `${(a / b).toFixed(1)}x`;
const requestCounts = (f) => `${f.metadata.count}, ${f.resources.count} (${f.resources.shards})`;
const row = (cells) => console.log(`| ${cells.join(' | ')} |`);
const sizes = release1.sizes();
console.log(`bench-web-directory: ${number(resources.length)} resources (${basename(tree)}), ${THROTTLE.latency} ms RTT, ` +
  `${THROTTLE.downloadThroughput * 8 / 1e6} Mbit/s down, a fresh browser context per run, page's thread, median of ${RUNS} runs`);
row(['load', 'way', 'resources', 'to the last resource', 'metadata beyond manifest.json', 'requests: metadata, resources (of them shards)', 'directory against today']);
row(['---', '---', '---', '---', '---', '---', '---']);
for (const [what, label] of [['newPlayer', 'new player'], ['afterBoot', 'new player who has read the boot pack']]) {
  const { directory: d, today: t } = figures[what];
  const budget = BUDGET_BYTES + BUDGET_PER_RESOURCE * d.count;
  row([`${label}, area around ${hex(center)}`, 'directory', number(d.count), `${number(d.ms)} ms`,
    `${number(d.metadata.bytes)} B (budget ${number(budget)} B: ${d.metadata.bytes <= budget ? 'pass' : 'FAIL'})`,
    requestCounts(d), `${ratio(t.ms, d.ms)} faster (target 2x: ${t.ms / d.ms >= 2 ? 'pass' : 'FAIL'}), ${ratio(t.metadata.bytes, d.metadata.bytes)} fewer bytes`]);
  row(['', 'catalogs + pack index', number(t.count), `${number(t.ms)} ms`, `${number(t.metadata.bytes)} B`, requestCounts(t), '']);
}
const { directory: od, today: ot } = figures.one;
row([`single resource cold (${keyOf(single)})`, 'directory', '1', `${number(od.ms)} ms`,
  `${number(od.metadata.bytes)} B`, `${od.metadata.count} (target 3: ${od.metadata.count <= 3 ? 'pass' : 'FAIL'}), ${od.resources.count} (${od.resources.shards})`, `${ratio(ot.ms, od.ms)} faster`]);
row(['', 'catalogs + pack index', '1', `${number(ot.ms)} ms`, `${number(ot.metadata.bytes)} B`, requestCounts(ot), '']);
for (const [what, landblock, label] of [['kept', kept, keptLabel], ['changed', changed, `${changesIn(changed)} of its resources changed`]]) {
  const { directory: rd, today: rt } = figures.returning[what];
  const all = (f) => f.manifest.bytes + f.metadata.bytes + f.resources.bytes;
  const target = what === 'kept' ? ` (target 32,768 B: ${all(rd) <= 32_768 ? 'pass' : 'FAIL'})` : '';
  row([`returning player after release 2, area around ${hex(landblock)} (${label})`, 'directory', number(rd.count), `${number(rd.ms)} ms`,
    `${number(rd.metadata.bytes)} B; ${number(all(rd))} B in all${target}`, requestCounts(rd), `${ratio(rt.ms, rd.ms)} faster`]);
  row(['', 'catalogs + pack index', number(rt.count), `${number(rt.ms)} ms`, `${number(rt.metadata.bytes)} B; ${number(all(rt))} B in all`, requestCounts(rt), '']);
}
const directoryBytes = sizes.root + sizes.pages;
row(['sizes', 'directory', '', '', `root ${number(sizes.root)} B, pages ${number(sizes.pages)} B, ${number(directoryBytes)} B in all`, '',
  `${(directoryBytes / (sizes.catalogs + sizes.index)).toFixed(2)}x (target 1.5x: ${directoryBytes <= 1.5 * (sizes.catalogs + sizes.index) ? 'pass' : 'FAIL'})`]);
row(['', 'catalogs + pack index', '', '', `catalogs ${number(sizes.catalogs)} B, index ${number(sizes.index)} B, ${number(sizes.catalogs + sizes.index)} B in all`, '', '']);
