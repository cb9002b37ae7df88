// A signed release published over another to the loopback object store, and killed with SIGKILL
// part-way: readers fetching from the store itself never see a mixture of two releases. A reader
// that opened release N before the publish reads only N's files (its catalogs come from N's
// snapshots, its shards by digest); a reader opening meanwhile reads N or N+1, whole; once the
// publish is run again to its end, a new reader reads N+1. The readers are the library in Node
// (its fetch and Web Crypto), each with a store of its own, as fresh pages would have.
//
// Needs the release build and the Swift host's programs (scripts/setup.sh).

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';
import { MemoryStore, openBake } from '../../src/index.js';
import { buildArchive, bytesOf, sha256 } from '../fixtures.js';
import { bin, scratch } from './session.js';
import { ACCESS_KEY, SECRET_KEY, startSwift, SWIFT_PROGRAMS } from './swift.js';

const PACKSPLIT = join(bin, 'apps/tools/packsplit');
const NAMESPACES = ['game/a', 'game/b'];
const COUNT = 60;

function skipReason() {
  const missing = [PACKSPLIT, ...SWIFT_PROGRAMS].filter((path) => !existsSync(path));
  if (missing.length > 0 && process.env.CI) throw new Error(`publish test needs ${missing.join(', ')}`);
  return missing.length > 0 ? `missing ${missing.join(', ')}` : false;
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

// Shard key to SHA-256 of every resource of a release.
function digestsOf(release) {
  return Object.fromEntries(resourcesOf(release).map(({ namespace, id, bytes }) => [`${namespace}:${id}`, sha256(bytes)]));
}

function packsplit(args, env = {}) {
  return execFileSync(PACKSPLIT, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, ...env } });
}

// Every resource the bake lists, read through it: shard key to SHA-256.
async function readAll(bake) {
  const digests = {};
  for (const namespace of bake.namespaces()) {
    for (const { id } of await bake.list(namespace)) digests[`${namespace}:${id}`] = sha256(await bake.get(namespace, id));
  }
  return digests;
}

describe('a signed release published over another, killed part-way', { skip }, () => {
  let directories;
  let work;
  let swift;
  let publicKey;
  const trees = {};
  const expected = { 1: digestsOf(1), 2: digestsOf(2) };

  const publishEnv = () => ({
    AWS_ACCESS_KEY_ID: ACCESS_KEY, AWS_SECRET_ACCESS_KEY: SECRET_KEY, AWS_SESSION_TOKEN: '', AWS_REGION: 'us-east-1',
  });
  const publishArgs = (release, bucket) => ['publish', '--endpoint', swift.endpoint, trees[release], `s3://${bucket}`];
  const publish = (release, bucket) => packsplit(publishArgs(release, bucket), publishEnv());
  const open = (bucket) => openBake(swift.publicUrl(bucket), { publicKey, cache: new MemoryStore() });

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
    directories = scratch('bake-publish-work-');
    [work] = directories.directories;
    const keygen = packsplit(['keygen', join(work, 'studio.key')]);
    publicKey = /^public key \(base64 of the raw 32 bytes\): (\S+)$/m.exec(keygen)[1];
    for (const release of [1, 2]) {
      const input = join(work, `release-${release}.wca`);
      writeFileSync(input, buildArchive(resourcesOf(release)));
      trees[release] = join(work, `tree-${release}`);
      packsplit(['--input', input, '--output', trees[release], '--sign-key', join(work, 'studio.key'), '--release-version', String(release)],
        { SOURCE_DATE_EPOCH: String(1_700_000_000 + release * 86_400) });
    }
    swift = await startSwift();
  });

  after(async () => {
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
      const holder = await open(bucket);
      assert.equal(holder.release.version, 1);
      endings.push(await publishKilledAfter(bucket, writes));

      assert.deepEqual(await readAll(holder), expected[1], `after ${writes} writes, the reader holding release 1`);
      const fresh = await open(bucket);
      seen.push(fresh.release.version);
      assert.deepEqual(await readAll(fresh), expected[fresh.release.version], `after ${writes} writes, a new reader of release ${fresh.release.version}`);

      publish(2, bucket);
      const done = await open(bucket);
      assert.equal(done.release.version, 2);
      assert.deepEqual(await readAll(done), expected[2], `after ${writes} writes and a complete publish`);
      assert.deepEqual(await readAll(holder), expected[1], 'the reader holding release 1, after the complete publish');
    }
    console.log(`publish of release 2: ${total} object writes; killed after ${points.join(', ')}: ended by ${endings.join(', ')}; `
      + `new readers read release ${seen.join(', ')}`);
    assert.equal(endings[0], 'SIGKILL', `the first publish was killed (endings: ${endings.join(', ')})`);
  });
});
