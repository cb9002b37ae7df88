// The library in a real browser: headless Chromium loads a test page from an nginx host on
// 127.0.0.1 that also serves generated bakes, reads them through the library and hands digests
// back for comparison with what the baker wrote to disk. Prints performance figures.
//
// Needs the release build (packsplit, sample-world), /usr/bin/chromium and nginx; without them the
// test is skipped, except under CI, where it fails.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { bin, harnessCall, scratch, skipReason, startSession } from './session.js';
import { digestsOnDisk, flipByte, makeTrees, MANY_COUNT, MANY_NAMESPACE, shardOfLink } from './trees.js';

const skip = skipReason();

const READ_WIDTH = 8;

describe('the bake reader in headless Chromium', { skip }, () => {
  let directories;
  let trees;
  let session;
  let host;
  const call = (name, ...args) => harnessCall(session.page, name, ...args);

  before(async () => {
    directories = scratch('bake-reader-root-', 'bake-reader-work-');
    const [root, work] = directories.directories;
    trees = makeTrees(root, work, bin);
    session = await startSession(root);
    ({ host } = session);
  });

  after(async () => {
    await session?.stop();
    directories?.remove();
  });

  it('reads every resource of two namespaces of a version-2 bake as the baker wrote them', async (t) => {
    const namespaces = ['eor/cell', 'eor/portal'];
    const read = await call('readNamespaces', '/v2/', namespaces, READ_WIDTH);
    assert.equal(read.schemaVersion, 2);
    assert.deepEqual(read.namespaces, ['eor/cell', 'eor/local', 'eor/portal']);
    const expected = Object.assign({}, ...namespaces.map((namespace) => digestsOnDisk(trees.v2, namespace)));
    assert.deepEqual(read.digests, expected);
    const count = Object.keys(read.digests).length;
    t.diagnostic(`fetched ${count} resources (${(read.bytes / 2 ** 20).toFixed(1)} MiB) from the loopback host in ` +
      `${read.ms.toFixed(0)} ms with ${READ_WIDTH} requests in flight: ` +
      `${Math.round(count / (read.ms / 1000))} resources/s`);
  });

  it('reads a version-1 bake of the same world', async () => {
    const read = await call('readNamespaces', '/v1/', ['eor/local'], READ_WIDTH);
    assert.equal(read.schemaVersion, 1);
    assert.deepEqual(read.digests, digestsOnDisk(trees.v2, 'eor/local'));
  });

  it('reads the boot pack: every covered resource with the digest the version-1 manifest lists', async () => {
    const manifest = JSON.parse(readFileSync(join(trees.v1, 'manifest.json'), 'utf8'));
    const expected = Object.fromEntries(manifest.boot_pack.covers.map((key) => [key, manifest.shards[key].sha256]));
    assert.ok(manifest.boot_pack.covers.length > 0);
    for (const base of ['/v1/', '/v2/']) assert.deepEqual(await call('bootPack', base), expected, base);
  });

  it('keeps the boot pack\'s resources in the store: getMany of them after bootPack requests no shard, on the page\'s thread and in the worker', async () => {
    const manifest = JSON.parse(readFileSync(join(trees.v1, 'manifest.json'), 'utf8'));
    const expected = Object.fromEntries(manifest.boot_pack.covers.map((key) => [key, manifest.shards[key].sha256]));
    for (const worker of [false, true]) {
      await call('clearStore');
      await host.requests();
      const run = await call('bootPackThenMany', '/v2/', { worker });
      assert.deepEqual([run.errors, run.digests], [{}, expected], `worker: ${worker}`);
      assert.deepEqual(run.progress.store, { count: manifest.boot_pack.covers.length, bytes: run.progress.bytesTotal }, `worker: ${worker}`);
      assert.deepEqual((await host.requests()).filter((request) => request.path.includes('/shards/')), [], `worker: ${worker}`);
    }
  });

  it('rejects a shard with a changed byte', async () => {
    const link = Object.keys(digestsOnDisk(trees.v2, 'eor/portal'))[0].split(':')[1] + '.bin';
    const id = parseInt(link, 16);
    const shard = shardOfLink(trees.tamperedShard, 'eor/portal', link);
    flipByte(shard, 0);
    const message = await call('errorOf', '/tampered-shard/', 'get', 'eor/portal', id);
    const url = `${host.origin}/tampered-shard/${shard.slice(trees.tamperedShard.length + 1)}`;
    assert.match(message, /^Error: GET \S+: SHA-256 mismatch: expected [0-9a-f]{32}, got [0-9a-f]{32}$/);
    assert.ok(message.includes(url), `${message} names ${url}`);
  });

  it('rejects a catalog with a flipped byte', async () => {
    flipByte(join(trees.tamperedCatalog, 'manifest/eor-portal.bin'), 20);
    const message = await call('errorOf', '/tampered-catalog/', 'list', 'eor/portal');
    assert.equal(message?.replace(/0x[0-9A-F]{8}/g, 'CRC'),
      `Error: ${host.origin}/tampered-catalog/manifest/eor-portal.bin: catalog CRC mismatch at offset ` +
      `${readFileSync(join(trees.tamperedCatalog, 'manifest/eor-portal.bin')).length - 8}: stored CRC, computed CRC`);
  });

  it(`opens a bake with a ${MANY_COUNT}-entry catalog and looks ids up`, async (t) => {
    const lookups = 2_000_000;
    const runs = [];
    for (let run = 0; run < 3; run++) runs.push(await call('catalogFigures', '/many/', MANY_NAMESPACE, lookups));
    for (const figures of runs) {
      assert.equal(figures.entries, MANY_COUNT);
      assert.equal(figures.found, lookups);
    }
    const [cold, ...warm] = runs;
    const show = (f) => `open ${f.openMs.toFixed(1)} ms + catalog ${f.catalogMs.toFixed(1)} ms = ${(f.openMs + f.catalogMs).toFixed(1)} ms, ` +
      `${(f.lookupsPerSecond / 1e6).toFixed(2)} M lookups/s`;
    t.diagnostic(`${MANY_COUNT}-entry catalog, first load: ${show(cold)}`);
    for (const figures of warm) t.diagnostic(`${MANY_COUNT}-entry catalog, again (HTTP cache): ${show(figures)}`);
  });
});
