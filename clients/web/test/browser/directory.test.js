// The paged directory in a real browser: a small generated world baked with
// `packsplit --packs --directory`, read by headless Chromium from nginx through the library.
// What each load should fetch is predicted in Node from the tree's files with the reader's own
// parser (directory_tree.js): the root, the pages whose ranges hold the keys asked for, and the
// pack ranges planned over the entries found. nginx's access log is the witness of every request.
//
// Needs the release build, /usr/bin/chromium and nginx, as browser.test.js does.

import assert from 'node:assert/strict';
import { cpSync, renameSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { keyOf, plannedDownloads, TreeDirectory } from './directory_tree.js';
import { keygen } from './keys.js';
import { bakePacked, bakeRelease2, generateWorld, listResources, worldInputs } from './packed_world.js';
import { bin, harnessCall, scratch, skipReason, startSession } from './session.js';
import { digestsOnDisk, flipByte } from './trees.js';

const skip = skipReason();
// Landblocks run 0xA5B0 to 0xACB7 in this world; the boot landblock is 0xA9B4. The area around
// CHANGED is the one release 2 changes; another area whose pages it keeps is found in the bake.
const CENTER = 0xa6b2;
const CHANGED = 0xabb5;
const INFO = 0xfffe;

// Every request of a tree under the host's root, by what it fetched.
function classify(requests, tree) {
  const prefix = `/${tree}/`;
  const mine = requests.filter((r) => r.path.startsWith(prefix)).map((r) => ({ ...r, path: r.path.slice(prefix.length) }));
  const of = (test) => mine.filter((r) => test(r.path));
  return {
    all: mine,
    directory: of((p) => p.startsWith('directory/')).map((r) => r.path).sort(),
    catalogs: of((p) => p.startsWith('manifest/')),
    index: of((p) => p.endsWith('.index')),
    ranges: of((p) => p.endsWith('.pack')).map((r) => `${r.path} ${r.bytes}`).sort(),
    shards: of((p) => p.startsWith('shards/')).map((r) => r.path).sort(),
  };
}

// What the predicted files and downloads look like in the log: paths, and "pack bytes" per range.
const pathsOf = (files) => files.map((f) => f.path).sort();
const rangesOf = (ranges) => ranges.map((r) => `packs/${r.pack}.pack ${r.end - r.start + 1}`).sort();

describe('the paged directory in headless Chromium', { skip }, () => {
  let directories;
  let root;
  let work;
  let session;
  let host;
  let page;
  let resources;
  let digests; // shard key -> SHA-256 of release 1
  let release1;
  let key;
  const tree = (name) => join(root, name);
  const call = (name, ...args) => harnessCall(page, name, ...args);
  const requestsOf = async (name) => classify(await host.requests(), name);
  const expectedOf = (entries, byKey = digests) => Object.fromEntries(entries.map((entry) => [keyOf(entry), byKey[keyOf(entry)]]));
  const serve = (name, target) => symlinkSync(target, tree(name));

  before(async () => {
    directories = scratch('bake-directory-root-', 'bake-directory-work-');
    [root, work] = directories.directories;
    const world = join(work, 'world');
    generateWorld(bin, world, { resources: 2_000, bytes: '4M' });
    bakePacked(bin, worldInputs(world), join(work, 'r1'), ['--directory']);
    resources = listResources(bin, join(work, 'r1'));
    digests = Object.assign({}, ...['eor/cell', 'eor/local', 'eor/portal'].map((namespace) => digestsOnDisk(join(work, 'r1'), namespace)));
    release1 = new TreeDirectory(join(work, 'r1'));
    // Each test reads the tree under a URL of its own, which the browser's HTTP cache has not seen.
    for (const name of ['cold', 'worker', 'abort', 'one', 'live']) serve(name, join(work, 'r1'));
    cpSync(join(work, 'r1'), tree('tampered'), { recursive: true, verbatimSymlinks: true });
    key = keygen(join(work, 'studio.key'));
    bakePacked(bin, worldInputs(world), tree('signed'), ['--directory', '--sign-key', key.path]);
    session = await startSession(root);
    ({ host, page } = session);
  });

  after(async () => {
    await session?.stop();
    directories?.remove();
  });

  it('loads an area cold with the root, its pages and the ranges they predict, no catalog nor index; again with no request', async () => {
    const { files, entries } = release1.area(CENTER);
    const { ranges, shards } = plannedDownloads(entries);
    assert.ok(ranges.length >= 2, `the area lies in ${ranges.length} ranges`);
    await call('clearStore');
    await host.requests();
    await call('hold', 'cold', '/cold/');
    const cold = await call('loadArea', null, CENTER, { held: 'cold', worker: false });
    assert.equal(cold.error, undefined);
    assert.deepEqual(cold.digests, expectedOf(entries));
    assert.deepEqual(cold.keys, Object.keys(cold.digests).sort(), 'the Map is in shard key order');
    const seen = await requestsOf('cold');
    assert.deepEqual(seen.directory, pathsOf(files));
    assert.deepEqual(seen.ranges, rangesOf(ranges));
    assert.deepEqual(seen.shards, [...shards].sort());
    assert.deepEqual([...seen.catalogs, ...seen.index], [], 'no catalog, no pack index');
    assert.equal(seen.all.length, 1 + files.length + ranges.length + shards.length, 'manifest.json and nothing else');
    assert.equal(cold.progress.requests, ranges.length + shards.length, 'progress counts the resources\' requests only');

    const again = await call('loadArea', null, CENTER, { held: 'cold', worker: false });
    assert.deepEqual(again.digests, cold.digests);
    assert.deepEqual((await requestsOf('cold')).all, [], 'the second load makes no request');
  });

  it('loads an area in the loader worker with the same requests', async () => {
    const { files, entries } = release1.area(CENTER);
    const { ranges, shards } = plannedDownloads(entries);
    await call('clearStore');
    await host.requests();
    const read = await call('loadArea', '/worker/', CENTER, { worker: true });
    assert.equal(read.error, undefined);
    assert.deepEqual(read.digests, expectedOf(entries));
    const seen = await requestsOf('worker');
    assert.deepEqual(seen.directory, pathsOf(files));
    assert.deepEqual(seen.ranges, rangesOf(ranges));
    assert.deepEqual(seen.shards, [...shards].sort());
  });

  it('stops an aborted loadArea: it rejects with the signal\'s reason and starts no request after it', async () => {
    const { entries } = release1.area(CENTER);
    const { ranges, shards } = plannedDownloads(entries);
    await call('clearStore');
    await host.requests();
    // One request in flight: the abort comes while the first range's resources are handed out.
    const read = await call('loadArea', '/abort/', CENTER, { worker: false, concurrency: 1, abortAfter: 1 });
    assert.match(read.error ?? '', /^AbortError/);
    const seen = await requestsOf('abort');
    assert.equal(seen.ranges.length + seen.shards.length, 1, `of ${ranges.length + shards.length} downloads`);
  });

  it('gets one resource cold with at most 3 requests below manifest.json and its own download', async () => {
    // A resource of the busiest namespace, in the middle of its id order.
    const cell = resources.filter((r) => r.namespace === 'eor/cell' && r.size > 0);
    const item = cell[cell.length >> 1];
    const { files, entry } = release1.resource(item.namespace, item.id);
    const { ranges, shards } = plannedDownloads([entry]);
    await call('clearStore');
    await host.requests();
    const read = await call('readItems', '/one/', [item]);
    assert.deepEqual(read.digests, expectedOf([item]));
    const seen = await requestsOf('one');
    assert.deepEqual(seen.directory, pathsOf(files));
    assert.ok(files.length <= 3, `${files.length} directory files`);
    assert.deepEqual([...seen.catalogs, ...seen.index], [], 'no catalog, no pack index');
    assert.deepEqual(seen.ranges, rangesOf(ranges));
    assert.deepEqual(seen.shards, shards);
  });

  it('reloads an area after a release that changed another with manifest.json and the root; the changed one with its new pages and ranges', async () => {
    const unchangedCandidates = [0xa5b0, 0xa5b7, 0xacb0, CENTER];
    await call('clearStore');
    for (const center of [...unchangedCandidates, CHANGED]) {
      const read = await call('loadArea', '/live/', center, { worker: false });
      assert.equal(read.error, undefined, read.error);
    }
    // Release 2 changes the cells of the landblock CHANGED, which only its own list names.
    const changed = bakeRelease2(bin, join(work, 'r1'), resources, join(work, 'r2'), work, {
      picked: (r) => r.namespace === 'eor/cell' && r.id >>> 16 === CHANGED && (r.id & 0xffff) !== INFO, options: ['--directory'],
    });
    assert.ok(changed.length > 0);
    const release2 = new TreeDirectory(join(work, 'r2'));
    const kept = (center) => pathsOf(release2.area(center).files.slice(1)).join() === pathsOf(release1.area(center).files.slice(1)).join();
    const unchanged = unchangedCandidates.find(kept);
    assert.ok(unchanged !== undefined, 'an area whose pages release 2 keeps');
    assert.ok(!kept(CHANGED), 'release 2 changes the pages of the area around CHANGED');
    symlinkSync(join(work, 'r2'), tree('live-next'));
    renameSync(tree('live-next'), tree('live'));
    const digests2 = Object.assign({}, ...['eor/cell', 'eor/local', 'eor/portal'].map((namespace) => digestsOnDisk(join(work, 'r2'), namespace)));

    await host.requests();
    await call('hold', 'returning', '/live/');
    const same = await call('loadArea', null, unchanged, { held: 'returning', worker: false });
    assert.deepEqual(same.digests, expectedOf(release2.area(unchanged).entries, digests2));
    assert.deepEqual((await requestsOf('live')).all.map((r) => r.path), ['manifest.json', release2.rootFile.path]);

    const before = release1.area(CHANGED);
    const after = release2.area(CHANGED);
    const known = new Set(before.files.map((f) => f.path));
    const { ranges, shards } = plannedDownloads(after.entries, new Set(before.entries.map((e) => e.digest)));
    assert.ok(ranges.length > 0 && shards.length === 0, 'the changed contents lie in the new pack');
    const moved = await call('loadArea', null, CHANGED, { held: 'returning', worker: false });
    assert.deepEqual(moved.digests, expectedOf(after.entries, digests2));
    const seen = await requestsOf('live');
    assert.deepEqual(seen.directory, pathsOf(after.files.filter((f) => !known.has(f.path) && f !== after.files[0])));
    assert.deepEqual(seen.ranges, rangesOf(ranges));
    assert.deepEqual([...seen.shards, ...seen.catalogs, ...seen.index], []);
  });

  it('refuses a tampered page on a signed release, naming it; on an unsigned tree get and getMany read the catalogs past it and report it', async () => {
    // One byte changed in the area leaf of CENTER's landblock and in the leaf of one resource.
    const item = resources.find((r) => r.namespace === 'eor/portal' && r.size > 0);
    const tamper = (name) => {
      const directory = new TreeDirectory(tree(name));
      const leaves = { area: directory.area(CENTER).files[1].path, resource: directory.resource(item.namespace, item.id).files.at(-1).path };
      for (const path of Object.values(leaves)) flipByte(join(tree(name), path), 20);
      return leaves;
    };
    const signed = tamper('signed');
    const unsigned = tamper('tampered');
    const open = { publicKey: key.publicKey, cache: false };
    const cases = [
      ['signed loadArea', '/signed/', 'loadArea', open, signed.area],
      ['signed get', '/signed/', 'get', open, signed.resource],
      ['unsigned loadArea', '/tampered/', 'loadArea', { cache: false }, unsigned.area],
    ];
    for (const [what, base, operation, options, path] of cases) {
      const read = operation === 'loadArea'
        ? await call('loadArea', base, CENTER, { open: options, worker: false })
        : await call('readItems', base, [item], { open: options });
      const url = `${host.origin}${base}${path}`;
      assert.ok(read.error?.startsWith(`Error: GET ${url}: SHA-256 mismatch`), `${what}: ${read.error}`);
      assert.equal(read.url, url, what);
    }
    for (const many of [false, true]) {
      await host.requests();
      const read = await call('readItems', '/tampered/', [item], { open: { cache: false }, many });
      assert.equal(read.error, undefined, read.error);
      assert.deepEqual(read.digests, expectedOf([item]));
      assert.equal(read.directoryFaults.length, 1);
      assert.equal(read.directoryFaults[0].url, `${host.origin}/tampered/${unsigned.resource}`);
      assert.match(read.directoryFaults[0].message, /SHA-256/);
      const seen = await requestsOf('tampered');
      assert.deepEqual(seen.catalogs.map((r) => r.path), [`manifest/${item.namespace.replace('/', '-')}.bin`], 'the catalog read instead');
    }
  });
});
