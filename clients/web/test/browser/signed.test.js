// Signed bakes in headless Chromium: bakes signed with a key from `packsplit keygen`, served by
// nginx, opened with the public key. Tampered copies are each refused with their own message; a
// replayed older record is refused once the profile has accepted a newer one (the history lives in
// the page's IndexedDB), and a fresh profile accepts it unless its minimum version says otherwise.
//
// Needs the release build, /usr/bin/chromium and nginx, as browser.test.js does.

import assert from 'node:assert/strict';
import { copyFileSync, cpSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { sha256 } from '../fixtures.js';
import { keygen } from './keys.js';
import { bakeRelease, CHANGED, digestOf, LOADED } from './releases.js';
import { bin, harnessCall, loadHarness, scratch, skipReason, startSession } from './session.js';
import { flipByte } from './trees.js';

const skip = skipReason();
const ITEM = CHANGED[0];
const ITEM_KEY = `${ITEM.namespace}:0x${ITEM.id.toString(16).toUpperCase().padStart(8, '0')}`;

function recordOf(tree) {
  return JSON.parse(readFileSync(join(tree, 'release.json'), 'utf8'));
}

// The digest name of the file `path` the tree's record names.
function snapshotOf(tree, path) {
  const payload = JSON.parse(Buffer.from(recordOf(tree).payload, 'base64'));
  const file = payload.files.find((entry) => entry.path === path);
  assert.ok(file, `${path} is not named in ${tree}'s record`);
  return { file: join(tree, 'snapshots', file.sha256), sha256: file.sha256 };
}

// Rewrites one base64 member of the tree's record with one byte of its bytes changed.
function flipRecordByte(tree, pick, at) {
  const record = recordOf(tree);
  const holder = pick(record);
  const bytes = Buffer.from(holder.value, 'base64');
  bytes[at] ^= 0x01;
  holder.set(bytes.toString('base64'));
  writeFileSync(join(tree, 'release.json'), JSON.stringify(record));
}

describe('signed bakes in headless Chromium', { skip }, () => {
  let directories;
  let root;
  let work;
  let session;
  let host;
  let browser;
  let page;
  let key;
  let otherKey;
  const tree = (name) => join(root, name);
  const call = (name, ...args) => harnessCall(page, name, ...args);

  before(async () => {
    directories = scratch('bake-signed-root-', 'bake-signed-work-');
    [root, work] = directories.directories;
    key = keygen(join(work, 'studio.key'));
    otherKey = keygen(join(work, 'other.key'));
    bakeRelease(bin, work, 1, tree('signed'), ['--sign-key', key.path, '--expires', '30d']);
    copyFileSync(join(tree('signed'), 'release.json'), join(work, 'release-1.json'));
    bakeRelease(bin, work, 2, tree('signed'), ['--sign-key', key.path, '--expires', '30d']);
    for (const copy of ['catalog', 'manifest', 'boot', 'payload', 'signature']) {
      cpSync(tree('signed'), tree(`tampered-${copy}`), { recursive: true, verbatimSymlinks: true });
    }
    bakeRelease(bin, work, 2, tree('other-key'), ['--sign-key', otherKey.path]);
    session = await startSession(root);
    ({ host, browser, page } = session);
  });

  after(async () => {
    await session?.stop();
    directories?.remove();
  });

  it('opens a signed bake with its key and reads only the files its record names', async () => {
    await host.requests();
    const read = await call('readSigned', '/signed/', { publicKey: key.publicKey }, [ITEM]);
    assert.equal(read.error, undefined);
    assert.equal(read.release.version, 2);
    assert.equal(read.release.keyid, key.keyid);
    assert.match(read.release.expires, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assert.equal(read.digests[ITEM_KEY], digestOf(ITEM, 2));
    const paths = (await host.requests()).map((request) => request.path);
    assert.equal(paths[0], '/signed/release.json');
    assert.ok(paths.some((path) => path.startsWith('/signed/snapshots/')));
    for (const fixed of ['/signed/manifest.json', '/signed/manifest/game-a.bin']) assert.ok(!paths.includes(fixed), fixed);
  });

  it('refuses each tampering with its own message', async () => {
    const changes = {
      catalog: { path: 'manifest/game-a.bin', operation: 'list' },
      manifest: { path: 'manifest.json', operation: 'open' },
      boot: { path: 'boot.wca', operation: 'bootPack' },
    };
    const expected = {};
    for (const [name, { path, operation }] of Object.entries(changes)) {
      const { file, sha256 } = snapshotOf(tree(`tampered-${name}`), path);
      flipByte(file, 10);
      expected[name] = { operation, message: new RegExp(`/snapshots/${sha256}: SHA-256 [0-9a-f]{64} does not match release.json's ${sha256} for ${path}$`) };
    }
    flipRecordByte(tree('tampered-payload'), (r) => ({ value: r.payload, set: (v) => { r.payload = v; } }), 30);
    flipRecordByte(tree('tampered-signature'), (r) => ({ value: r.signatures[0].sig, set: (v) => { r.signatures[0].sig = v; } }), 7);
    const signature = new RegExp(`/release.json: signature does not verify with key ${key.keyid}$`);
    expected.payload = { operation: 'open', message: signature };
    expected.signature = { operation: 'open', message: signature };
    for (const [name, { operation, message }] of Object.entries(expected)) {
      const base = `/tampered-${name}/`;
      assert.equal(await call('signedErrorOf', '/signed/', key.publicKey, operation, LOADED[0]), null, 'the untouched tree reads');
      assert.match(await call('signedErrorOf', base, key.publicKey, operation, LOADED[0]), message, name);
    }
    assert.match(await call('signedErrorOf', '/other-key/', key.publicKey, 'open'),
      new RegExp(`/release.json: signed by key ${otherKey.keyid}, not by the given key ${key.keyid}$`));
  });

  it('refuses a replayed older record once a newer one was accepted; a fresh profile reads it unless its minimum says otherwise', async () => {
    const newer = await call('readSigned', '/signed/', { publicKey: key.publicKey }, [ITEM]);
    assert.equal(newer.release?.version, 2, newer.error);
    copyFileSync(join(work, 'release-1.json'), join(tree('signed'), 'release.json'));
    await loadHarness(page, host.origin);
    const replayed = await call('readSigned', '/signed/', { publicKey: key.publicKey }, [ITEM]);
    assert.match(replayed.error, /\/signed\/release.json: release version 1 is below the highest accepted 2$/);

    const context = await browser.createBrowserContext();
    try {
      const fresh = await context.newPage();
      await loadHarness(fresh, host.origin);
      await host.requests();
      // Release 1's record reads release 1's files by digest, though the fixed names hold release 2.
      const first = await harnessCall(fresh, 'readSigned', '/signed/', { publicKey: key.publicKey }, [ITEM]);
      assert.equal(first.release?.version, 1, first.error);
      assert.equal(first.digests[ITEM_KEY], digestOf(ITEM, 1));
      const paths = (await host.requests()).map((request) => request.path);
      assert.ok(!paths.includes('/signed/manifest.json') && !paths.includes('/signed/manifest/game-a.bin'), paths.join(' '));
      const floor = await harnessCall(fresh, 'readSigned', '/signed/', { publicKey: key.publicKey, minVersion: 2, cache: false });
      assert.match(floor.error, /\/signed\/release.json: release version 1 is below the minimum 2$/);
    } finally {
      await context.close();
    }
  });

  it('adds the release history to a database the first version of the library made, keeping its shards', async () => {
    const context = await browser.createBrowserContext();
    try {
      const old = await context.newPage();
      await loadHarness(old, host.origin);
      const stored = [...Buffer.from('a shard stored before')];
      const shardKey = sha256(Buffer.from(stored)).slice(0, 32);
      await harnessCall(old, 'makeFirstVersionDatabase', shardKey, stored);
      copyFileSync(join(work, 'release-1.json'), join(tree('signed'), 'release.json'));
      assert.equal((await harnessCall(old, 'readSigned', '/signed/', { publicKey: key.publicKey })).release?.version, 1);
      assert.deepEqual(await harnessCall(old, 'databaseLayout'), { version: 4, stores: ['groupUse', 'groups', 'releases', 'usage'] });
      assert.equal(await harnessCall(old, 'storedDigest', shardKey), sha256(Buffer.from(stored)));
    } finally {
      await context.close();
    }
  });

  it('refuses a replay by what a profile of the previous library version accepted under another spelling of the URL', async () => {
    const context = await browser.createBrowserContext();
    try {
      const old = await context.newPage();
      await loadHarness(old, host.origin);
      // The previous version kept each bake under its URL as the page spelled it (made a directory).
      const history = [[`${host.origin}/other-key/`, 5], [`${host.origin}/signed//`, 2]];
      await harnessCall(old, 'putReleaseHistory', history);
      copyFileSync(join(work, 'release-1.json'), join(tree('signed'), 'release.json'));
      for (const base of ['/signed/', '/signed', '/signed//', '/signed/?v=1']) {
        const replayed = await harnessCall(old, 'readSigned', base, { publicKey: key.publicKey });
        assert.match(replayed.error ?? `opened release ${replayed.release?.version}`, /\/signed\/+release.json: release version 1 is below the highest accepted 2$/, base);
      }
      assert.deepEqual(await harnessCall(old, 'releaseHistory'), history);
    } finally {
      await context.close();
    }
  });
});
