// The trees of the store test: a small game baked as release 1 and as release 2, which changes a
// known 1% of the resources of the two namespaces the page loads, and a bake of tiny resources for
// the throughput figures (100,000 with BAKE_READER_FIGURES=1, else 20,000). Inputs are WCA archives built here, so that every content,
// and so every shard, is known.

import { execFileSync } from 'node:child_process';
import { lstatSync, lutimesSync, readdirSync, realpathSync, writeFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { buildArchive, bytesOf, sha256 } from '../fixtures.js';
import { FULL_FIGURES } from './session.js';

export const LOADED = ['game/a', 'game/b'];
export const SPARE = 'game/c';
const COUNTS = { 'game/a': 1000, 'game/b': 1000, 'game/c': 200 };
export const FIGURES_NAMESPACE = 'perf/tiny';
export const FIGURES_COUNT = FULL_FIGURES ? 100_000 : 20_000;
/** The first this many resources of the figures bake have distinct contents; the rest repeat them. */
export const FIGURES_DISTINCT = FIGURES_COUNT / 4;

/** The file id of the `index`-th resource of a namespace. */
export function idOf(index) {
  return 0x0a000000 + index * 3;
}

/** Release 2 changes resources 0, 50, 100, … of game/a: 20 of the 2,000 loaded, 1%. */
export const CHANGED = Array.from({ length: 20 }, (_, k) => ({ namespace: 'game/a', id: idOf(k * 50) }));

/** Two resources of game/c with the same content. */
export const TWINS = [{ namespace: SPARE, id: idOf(0) }, { namespace: SPARE, id: idOf(1) }];

// Sizes from 64 bytes to about 2 KiB; every 50th resource of game/b repeats the one before it,
// and so does the second of game/c.
function contentOf(namespace, index, release) {
  const twin = (namespace === 'game/b' && index % 50 === 49) || (namespace === SPARE && index === 1);
  const source = twin ? index - 1 : index;
  const changed = release === 2 && namespace === 'game/a' && source % 50 === 0;
  const head = `${namespace} resource ${source}${changed ? ' of release 2' : ''}\n`;
  return bytesOf(head.padEnd(64 + ((source * 37) % 2000), '0123456789abcdef'));
}

function releaseArchive(release) {
  const entries = [];
  for (const [namespace, count] of Object.entries(COUNTS)) {
    for (let index = 0; index < count; index++) entries.push({ namespace, id: idOf(index), bytes: contentOf(namespace, index, release) });
  }
  return buildArchive(entries);
}

function packsplit(bin, args, epoch) {
  const env = { ...process.env, SOURCE_DATE_EPOCH: String(epoch) };
  execFileSync(join(bin, 'apps/tools/packsplit'), args, { stdio: ['ignore', 'ignore', 'inherit'], env });
}

/**
 * Bakes release 1 or 2 into `output`, over whatever an earlier bake left there. Each release has
 * its own fixed date, so that its manifest differs from the other's. `options` are more options of
 * the bake (such as `--sign-key KEY`).
 */
export function bakeRelease(bin, work, release, output, options = []) {
  const input = join(work, `release-${release}.wca`);
  writeFileSync(input, releaseArchive(release));
  packsplit(bin, ['--input', input, '--output', output, ...options], 1_700_000_000 + release * 86_400);
}

/** Bakes the FIGURES_COUNT resources of the figures into `output`. */
export function bakeFigures(bin, work, output) {
  const entries = Array.from({ length: FIGURES_COUNT }, (_, index) => ({
    namespace: FIGURES_NAMESPACE, id: idOf(index), bytes: bytesOf(`tiny resource ${index % FIGURES_DISTINCT}`),
  }));
  const input = join(work, 'figures.wca');
  writeFileSync(input, buildArchive(entries));
  packsplit(bin, ['--input', input, '--output', output], 1_700_000_000);
}

/** Sets the modification time of everything under `tree` (links too) `days` days back. */
export function setDatesBack(tree, days) {
  const date = new Date(Date.now() - days * 86_400_000);
  const visit = (path) => {
    lutimesSync(path, date, date);
    if (lstatSync(path).isDirectory()) for (const name of readdirSync(path)) visit(join(path, name));
  };
  visit(tree);
}

/** The path of a resource's shard under the host's root, from the tree's convention link. */
export function shardPath(root, tree, { namespace, id }) {
  const link = join(tree, 'shards', namespace.replaceAll('/', '-'), `0x${id.toString(16).toUpperCase().padStart(8, '0')}.bin`);
  return '/' + relative(root, realpathSync(link));
}

/** The bytes of a resource in a release, as the baker was given them. */
export function resourceBytes({ namespace, id }, release) {
  return contentOf(namespace, (id - idOf(0)) / 3, release);
}

/** The SHA-256 of a resource in a release. */
export function digestOf(item, release) {
  return sha256(resourceBytes(item, release));
}

/** The items of every resource of `namespaces`. */
export function itemsOf(namespaces) {
  return namespaces.flatMap((namespace) => Array.from({ length: COUNTS[namespace] }, (_, index) => ({ namespace, id: idOf(index) })));
}
