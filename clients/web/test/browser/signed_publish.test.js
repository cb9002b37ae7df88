// A signed release published over another to the loopback object store, and killed with SIGKILL
// part-way: readers in headless Chromium never see a mixture of two releases. A page that opened
// release N before the publish keeps that bake open and reads only N's files through it (its
// catalogs come from N's snapshots, its shards by digest); a page opening meanwhile reads N or N+1,
// whole; once the publish is run again to its end, a new page reads N+1. The pages reach the store
// from their own origin (nginx passes /store/ on to the store's public-read URLs) and go through
// Chromium's HTTP cache as a player's would. New pages open both in the profile of the page holding
// release N (its HTTP cache and stored shards warm, as a returning player's) and in a new browser
// context each (as a new visitor's).
//
// Needs the release build, /usr/bin/chromium and nginx, as browser.test.js does, and the Swift
// host's programs (scripts/setup.sh).

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';
import { buildArchive, bytesOf, sha256 } from '../fixtures.js';
import { keygen } from './keys.js';
import { bin, harnessCall, openHarness, scratch, skipReason as sessionSkipReason, startSession } from './session.js';
import { ACCESS_KEY, SECRET_KEY, startSwift, SWIFT_PROGRAMS } from './swift.js';

const PACKSPLIT = join(bin, 'apps/tools/packsplit');
const NAMESPACES = ['game/a', 'game/b'];
const COUNT = 20;

function skipReason() {
  const missing = SWIFT_PROGRAMS.filter((path) => !existsSync(path));
  if (missing.length > 0 && process.env.CI) throw new Error(`publish test needs ${missing.join(', ')}`);
  return sessionSkipReason() || (missing.length > 0 ? `missing ${missing.join(', ')}` : false);
}

const skip = skipReason();

// Release 2 changes every third resource of both namespaces, so both catalogs and many shards
// change.
function resourcesOf(release) {
  return NAMESPACES.flatMap((namespace) => Array.from({ length: COUNT }, (_, index) => {
    const changed = release === 2 && index % 3 === 0;
    const text = `${namespace} resource ${index}${changed ? ' of release 2' : ''} `.padEnd(100 + index * 13, 'x');
    return { namespace, id: 0x0a000000 + index, bytes: bytesOf(text) };
  }));
}

// Shard key to SHA-256 of every resource of a release, keyed as the test page keys them.
function digestsOf(release) {
  return Object.fromEntries(resourcesOf(release).map(({ namespace, id, bytes }) =>
    [`${namespace}:0x${id.toString(16).toUpperCase().padStart(8, '0')}`, sha256(bytes)]));
}

function packsplit(args, env = {}) {
  return execFileSync(PACKSPLIT, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, ...env } });
}

describe('a signed release published over another, killed part-way', { skip }, () => {
  let directories;
  let root;
  let work;
  let swift;
  let session;
  let publicKey;
  const trees = {};
  const expected = { 1: digestsOf(1), 2: digestsOf(2) };

  const publishEnv = () => ({
    AWS_ACCESS_KEY_ID: ACCESS_KEY, AWS_SECRET_ACCESS_KEY: SECRET_KEY, AWS_SESSION_TOKEN: '', AWS_REGION: 'us-east-1',
  });
  const publishArgs = (release, bucket) => ['publish', '--endpoint', swift.endpoint, trees[release], `s3://${bucket}`];
  const publish = (release, bucket) => packsplit(publishArgs(release, bucket), publishEnv());
  // The bucket's URL on the test page's origin.
  const baseOf = (bucket) => `/store/${bucket}/`;

  // A page of a new browser context (its own HTTP cache and database, as a new visitor's) opening
  // the bucket and reading every resource, closed after.
  async function newVisitorReads(bucket) {
    const context = await session.browser.createBrowserContext();
    try {
      return await harnessCall(await openHarness(context, session.host.origin), 'readWhole', baseOf(bucket), { publicKey });
    } finally {
      await context.close();
    }
  }

  // A new tab of the profile of the page holding release 1, opening the bucket and reading every
  // resource: it shares that page's HTTP cache and stored shards and release history.
  async function returningVisitorReads(bucket) {
    const page = await openHarness(session.browser, session.host.origin);
    try {
      return await harnessCall(page, 'readWhole', baseOf(bucket), { publicKey });
    } finally {
      await page.close();
    }
  }

  // A read is one whole release: no error, and exactly the files of the release it accepted
  // (`version` if given).
  function assertWhole(read, what, version = read.version) {
    assert.equal(read.error, undefined, what);
    assert.equal(read.version, version, what);
    assert.deepEqual(read.digests, expected[version], `${what}, reading release ${read.version}`);
  }

  // Publishes release 2 into `bucket` and kills the publish once the store has answered `writes`
  // more object writes. Resolves to how the publish ended.
  async function publishKilledAfter(bucket, writes) {
    const start = swift.puts(bucket);
    const child = spawn(PACKSPLIT, publishArgs(2, bucket), { stdio: 'ignore', env: { ...process.env, ...publishEnv() } });
    const ended = new Promise((done) => child.once('exit', (code, signal) => done(signal ?? code)));
    while (child.exitCode === null && child.signalCode === null && swift.puts(bucket) - start < writes) await sleep(2);
    child.kill('SIGKILL');
    return ended;
  }

  before(async () => {
    directories = scratch('bake-publish-root-', 'bake-publish-work-');
    [root, work] = directories.directories;
    ({ publicKey } = keygen(join(work, 'studio.key')));
    for (const release of [1, 2]) {
      const input = join(work, `release-${release}.wca`);
      writeFileSync(input, buildArchive(resourcesOf(release)));
      trees[release] = join(work, `tree-${release}`);
      packsplit(['--input', input, '--output', trees[release], '--sign-key', join(work, 'studio.key'), '--release-version', String(release)],
        { SOURCE_DATE_EPOCH: String(1_700_000_000 + release * 86_400) });
    }
    swift = await startSwift();
    session = await startSession(root, { proxies: { '/store/': `${swift.endpoint}/v1/AUTH_test/` } });
  });

  after(async () => {
    await session?.stop();
    await swift?.stop();
    directories?.remove();
  });

  it('shows each reader one whole release at every point of the publish', async () => {
    await swift.createBucket('measure');
    publish(1, 'measure');
    const before = swift.puts('measure');
    publish(2, 'measure');
    const total = swift.puts('measure') - before;
    assert.ok(total > 10, `${total} writes`);

    const points = [1, Math.ceil(total / 3), Math.ceil((2 * total) / 3), total - 1];
    const endings = [];
    const seen = [];
    for (const writes of points) {
      const bucket = `killed-after-${writes}`;
      await swift.createBucket(bucket);
      publish(1, bucket);
      const holder = await openHarness(session.browser, session.host.origin);
      assert.equal(await harnessCall(holder, 'hold', bucket, baseOf(bucket), { publicKey }), 1);
      endings.push(await publishKilledAfter(bucket, writes));

      const during = `after ${writes} writes`;
      assertWhole(await harnessCall(holder, 'readHeld', bucket), `${during}, the page holding release 1`, 1);
      const returning = await returningVisitorReads(bucket);
      assertWhole(returning, `${during}, a new page of the holder's profile`);
      const fresh = await newVisitorReads(bucket);
      assertWhole(fresh, `${during}, a new visitor's page`);
      seen.push(`${returning.version}/${fresh.version}`);

      publish(2, bucket);
      const done = `${during} and a complete publish`;
      assertWhole(await newVisitorReads(bucket), `${done}, a new visitor's page`, 2);
      assertWhole(await returningVisitorReads(bucket), `${done}, a new page of the holder's profile`, 2);
      assertWhole(await harnessCall(holder, 'readHeld', bucket), `${done}, the page holding release 1`, 1);
      await holder.close();
    }
    console.log(`publish of release 2: ${total} object writes; killed after ${points.join(', ')}: ended by ${endings.join(', ')}; `
      + `new pages (holder's profile/new visitor) read release ${seen.join(', ')}`);
    assert.equal(endings[0], 'SIGKILL', `the first publish was killed (endings: ${endings.join(', ')})`);
  });
});
