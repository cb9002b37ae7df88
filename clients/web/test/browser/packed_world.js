// Packed bakes of a generated world, made by the real bake (`packsplit --packs`), and what a test
// or a benchmark needs to know about them: every resource (`packsplit ls`), the pack index, the
// resources the bake packed for the 3 x 3 landblocks around a point, and a second release that
// changes every 100th resource, baked over the first.

import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { parsePackIndex } from '../../src/pack_index.js';
import { writeArchive } from '../fixtures.js';

const packsplitOf = (bin) => join(bin, 'apps/tools/packsplit');
const CELL = 'eor/cell';
const RECORDS = 0xffff;
const INFO = 0xfffe;

function run(program, args) {
  return execFileSync(program, args, { stdio: ['ignore', 'pipe', 'inherit'], maxBuffer: 1 << 30 }).toString();
}

/** The three DAT files `sample-world` writes into `world`, as options of the bake. */
export function worldInputs(world) {
  return ['--eor-portal', join(world, 'client_portal.dat'), '--eor-cell', join(world, 'client_cell_1.dat'),
    '--eor-local', join(world, 'client_local_English.dat')];
}

/** Generates a sample world into `world` (seed 7). */
export function generateWorld(bin, world, { resources, bytes }) {
  run(join(bin, 'tools/sample-world'), ['--output', world, '--seed', '7', '--resources', String(resources), '--bytes', bytes]);
}

/**
 * Bakes `inputs` (options naming the input) into `output` with packs, over what is there;
 * `options` are more options of the bake (such as `--directory`).
 */
export function bakePacked(bin, inputs, output, options = []) {
  run(packsplitOf(bin), [...inputs, '--packs', ...options, '--output', output]);
}

/** Every resource of a bake: [{ namespace, id, size, digest }] in `packsplit ls` order. */
export function listResources(bin, tree) {
  return run(packsplitOf(bin), ['ls', tree]).split('\n').filter(Boolean).map((line) => {
    const [namespace, id, size, digest] = line.split('\t');
    return { namespace, id: Number(id), size: Number(size), digest };
  });
}

/** The parsed pack index the bake's manifest names, and the manifest. */
export function readPacked(tree) {
  const manifest = JSON.parse(readFileSync(join(tree, 'manifest.json'), 'utf8'));
  return { manifest, index: parsePackIndex(readFileSync(join(tree, manifest.packs.url))) };
}

/**
 * A directory beside `tree` that serves the same bake without the manifest's `member`: its
 * manifest.json has no such member, everything else links to the tree. Returns the member.
 */
export function withoutMember(tree, directory, member) {
  mkdirSync(directory, { recursive: true });
  const { [member]: removed, ...manifest } = JSON.parse(readFileSync(join(tree, 'manifest.json'), 'utf8'));
  for (const name of readdirSync(tree)) if (name !== 'manifest.json') symlinkSync(join(tree, name), join(directory, name));
  writeFileSync(join(directory, 'manifest.json'), JSON.stringify(manifest, null, 2));
  return removed;
}

/** The same bake without packs (see withoutMember): the per-shard path of the same bytes. */
export function withoutPacks(tree, directory) {
  return withoutMember(tree, directory, 'packs');
}

const landblockOf = (id) => id >>> 16;

/**
 * The resources the bake packed for the 3 x 3 landblocks around `center` (key 0xXXYY): the pack
 * lays areas out one after the other, each starting with its landblock's records, so an area's
 * contents are those from its records' offset to the next area's records (or the pack's end).
 * Contents placed with an earlier area, and those only the boot pack holds, are not in it.
 * Returns one item per resource whose content lies there, in pack order.
 */
export function areaItems(resources, index, center) {
  const entryOf = (digest) => index.find(digest);
  const starts = new Map(); // pack -> sorted offsets where an area begins
  const recordsOf = new Map(); // landblock -> its records' entry
  for (const resource of resources) {
    if (resource.namespace !== CELL || (resource.id & 0xffff) !== RECORDS) continue;
    const entry = entryOf(resource.digest);
    if (!entry) continue;
    recordsOf.set(landblockOf(resource.id), entry);
    starts.set(entry.pack, [...(starts.get(entry.pack) ?? []), entry.offset]);
  }
  for (const offsets of starts.values()) offsets.sort((a, b) => a - b);
  const spans = [];
  const [x, y] = [center >>> 8, center & 0xff];
  for (let dx = -1; dx <= 1; dx++) {
    for (let dy = -1; dy <= 1; dy++) {
      const entry = recordsOf.get(((x + dx) << 8) | (y + dy));
      if (!entry) throw new Error(`landblock 0x${(((x + dx) << 8) | (y + dy)).toString(16)} has no packed records`);
      const next = starts.get(entry.pack).find((offset) => offset > entry.offset) ?? index.packs[entry.pack].size;
      spans.push({ pack: entry.pack, start: entry.offset, end: next });
    }
  }
  const inArea = (entry) => entry && spans.some((s) => s.pack === entry.pack && entry.offset >= s.start && entry.offset < s.end);
  const items = [];
  for (const resource of resources) {
    const entry = entryOf(resource.digest);
    if (inArea(entry)) items.push({ resource, at: [entry.pack, entry.offset] });
  }
  items.sort((a, b) => a.at[0] - b.at[0] || a.at[1] - b.at[1]);
  return items.map(({ resource }) => resource);
}

/**
 * The first landblock (in key order) whose 3 x 3 landblocks all have packed records and do not
 * include `boot`.
 */
export function centerAwayFrom(resources, index, boot) {
  const packed = new Set(resources.filter((r) => r.namespace === CELL && (r.id & 0xffff) === RECORDS && index.find(r.digest))
    .map((r) => landblockOf(r.id)));
  const near = (a, b) => Math.abs((a >>> 8) - (b >>> 8)) <= 1 && Math.abs((a & 0xff) - (b & 0xff)) <= 1;
  const around = (center) => [-1, 0, 1].flatMap((dx) => [-1, 0, 1].map((dy) => (((center >>> 8) + dx) << 8) | ((center & 0xff) + dy)));
  const center = [...packed].sort((a, b) => a - b).find((c) => !near(c, boot) && around(c).every((l) => packed.has(l)));
  if (center === undefined) throw new Error('no 3 x 3 landblocks with packed records away from the boot landblock');
  return center;
}

/** Whether changing the bytes of this resource may change what the bake's walk reaches. */
function placesModels(resource) {
  return resource.namespace === CELL && (resource.id & 0xffff) === INFO;
}

/**
 * Release 2 of a bake: every resource of `tree` (read through its convention links), every
 * `every`-th of them (in `ls` order), or those `picked(resource)` chooses, with its last byte
 * changed (not the landblock infos, which decide the walk, nor empty ones), baked with packs and
 * `options` over a copy of `tree` into `output`, from an archive written to `work`. On the file
 * system of `tree` the copy links its files (the bake replaces a file it rewrites, never writing
 * into it), and the archive is written one resource at a time, so that a large world costs
 * neither twice its bytes in files nor its bytes in memory. Returns the changed resources.
 */
export function bakeRelease2(bin, tree, resources, output, work, { every = 100, picked, options = [] } = {}) {
  rmSync(output, { recursive: true, force: true });
  const linked = statSync(tree).dev === statSync(dirname(output)).dev;
  execFileSync('cp', [linked ? '-al' : '-a', tree, output]);
  const changed = [];
  const chosen = picked ?? ((_, position) => position % every === every / 2);
  const entries = resources.map((resource, position) => {
    const link = join(tree, 'shards', resource.namespace.replaceAll('/', '-'), `0x${resource.id.toString(16).toUpperCase().padStart(8, '0')}.bin`);
    const change = chosen(resource, position) && resource.size > 0 && !placesModels(resource);
    if (change) changed.push(resource);
    const read = () => {
      const bytes = readFileSync(link);
      if (change) bytes[bytes.length - 1] ^= 0x01;
      return bytes;
    };
    return { namespace: resource.namespace, id: resource.id, size: resource.size, read };
  });
  const archive = join(work, 'release-2.wca');
  writeArchive(archive, entries);
  bakePacked(bin, ['--input', archive], output, options);
  return changed;
}
