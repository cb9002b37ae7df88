// The trees the browser test serves: a generated world baked with manifest versions 1 and 2, a
// bake of 100,000 tiny resources, and two copies of the version-2 bake with one byte changed.

import { execFileSync } from 'node:child_process';
import { cpSync, readdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { buildArchive, bytesOf, sha256 } from '../fixtures.js';

export const MANY_NAMESPACE = 'perf/tiny';
export const MANY_COUNT = 100_000;

function run(program, args) {
  execFileSync(program, args, { stdio: ['ignore', 'ignore', 'inherit'] });
}

function bake(packsplit, world, output, version) {
  run(packsplit, ['--eor-portal', join(world, 'client_portal.dat'), '--eor-cell', join(world, 'client_cell_1.dat'),
    '--eor-local', join(world, 'client_local_English.dat'), '--manifest-version', String(version), '--output', output]);
}

// 100,000 resources with ids 1 to 1999 apart (one- and two-byte deltas) and 4096 distinct
// contents, so the bake makes 100,000 links but only 4096 shard files.
function writeManyArchive(path) {
  const entries = [];
  for (let i = 0; i < MANY_COUNT; i++) {
    const id = 0x01000000 + i * 1000 + ((i * 7919) % 1000);
    entries.push({ namespace: MANY_NAMESPACE, id, bytes: bytesOf(`tiny resource ${i % 4096}`) });
  }
  writeFileSync(path, buildArchive(entries));
}

/**
 * Makes every tree under `root` with the built programs in `bin` (the release build directory).
 * @returns {{ v1: string, v2: string, many: string, tamperedShard: string, tamperedCatalog: string }}
 */
export function makeTrees(root, work, bin) {
  const packsplit = join(bin, 'apps/tools/packsplit');
  const world = join(work, 'world');
  run(join(bin, 'tools/sample-world'), ['--output', world, '--seed', '7', '--resources', '1500', '--bytes', '3M']);
  const trees = {
    v1: join(root, 'v1'), v2: join(root, 'v2'), many: join(root, 'many'),
    tamperedShard: join(root, 'tampered-shard'), tamperedCatalog: join(root, 'tampered-catalog'),
  };
  bake(packsplit, world, trees.v1, 1);
  bake(packsplit, world, trees.v2, 2);
  writeManyArchive(join(work, 'many.wca'));
  run(packsplit, ['--input', join(work, 'many.wca'), '--output', trees.many]);
  for (const copy of [trees.tamperedShard, trees.tamperedCatalog]) {
    cpSync(trees.v2, copy, { recursive: true, verbatimSymlinks: true });
  }
  return trees;
}

/** Changes one byte of a file. */
export function flipByte(path, offset) {
  const bytes = readFileSync(path);
  bytes[offset] ^= 0x01;
  writeFileSync(path, bytes);
}

/**
 * The SHA-256 of every resource of a namespace, read from disk through the convention links of a
 * version-2 bake: shard key to digest.
 */
export function digestsOnDisk(tree, namespace) {
  const directory = join(tree, 'shards', namespace.replaceAll('/', '-'));
  const digests = {};
  for (const name of readdirSync(directory).sort()) {
    digests[`${namespace}:${name.slice(0, -'.bin'.length)}`] = sha256(readFileSync(join(directory, name)));
  }
  return digests;
}

/** The shard file a convention link of a version-2 bake points to. */
export function shardOfLink(tree, namespace, linkName) {
  return realpathSync(join(tree, 'shards', namespace.replaceAll('/', '-'), linkName));
}
