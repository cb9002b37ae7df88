// A bake with packs published to the loopback object store (Swift with its S3 API, which answers
// one byte range per request) and read through its public URL by headless Chromium, the page
// reaching the store from its own origin (nginx passes /store/ on). Prints the request count.
//
// Needs the release build, /usr/bin/chromium, nginx and the Swift host's programs
// (scripts/setup.sh), as signed_publish.test.js does.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { planRanges } from '../../src/pack_reader.js';
import {
  areaItems, bakePacked, centerAwayFrom, generateWorld, listResources, readPacked, worldInputs,
} from './packed_world.js';
import { bin, harnessCall, scratch, skipReason as sessionSkipReason, startSession } from './session.js';
import { ACCESS_KEY, SECRET_KEY, startSwift, SWIFT_PROGRAMS } from './swift.js';

const BOOT_LANDBLOCK = 0xa9b4;
const BUCKET = 'packed';

function skipReason() {
  const missing = SWIFT_PROGRAMS.filter((path) => !existsSync(path));
  if (missing.length > 0 && process.env.CI) throw new Error(`publish test needs ${missing.join(', ')}`);
  return sessionSkipReason() || (missing.length > 0 ? `missing ${missing.join(', ')}` : false);
}

const skip = skipReason();
const keyOf = ({ namespace, id }) => `${namespace}:0x${id.toString(16).toUpperCase().padStart(8, '0')}`;

describe('a packed bake published to an object store', { skip }, () => {
  let directories;
  let swift;
  let session;
  let tree;
  let resources;
  let index;

  before(async () => {
    directories = scratch('bake-packed-publish-work-', 'bake-packed-publish-root-');
    const [work, root] = directories.directories;
    generateWorld(bin, join(work, 'world'), { resources: 2_000, bytes: '4M' });
    tree = join(work, 'tree');
    bakePacked(bin, worldInputs(join(work, 'world')), tree);
    resources = listResources(bin, tree);
    ({ index } = readPacked(tree));
    swift = await startSwift();
    await swift.createBucket(BUCKET);
    // The reader goes through the catalogs and the packs, never the convention links: without
    // them the store has a third of the objects to write.
    execFileSync(join(bin, 'apps/tools/packsplit'), ['publish', '--endpoint', swift.endpoint, '--links', 'none', tree, `s3://${BUCKET}`], {
      stdio: ['ignore', 'ignore', 'inherit'],
      env: { ...process.env, AWS_ACCESS_KEY_ID: ACCESS_KEY, AWS_SECRET_ACCESS_KEY: SECRET_KEY, AWS_SESSION_TOKEN: '', AWS_REGION: 'us-east-1' },
    });
    session = await startSession(root, { proxies: { '/store/': `${swift.endpoint}/v1/AUTH_test/` } });
  });

  after(async () => {
    await session?.stop();
    await swift?.stop();
    directories?.remove();
  });

  it('reads an area with one range per request, as the index predicts', async () => {
    const center = centerAwayFrom(resources, index, BOOT_LANDBLOCK);
    const area = areaItems(resources, index, center);
    const shards = [...new Map(area.map(({ digest, size }) => [digest, { digest, size }])).values()];
    const predicted = planRanges(index, shards, shards.map((_, position) => position)).ranges.length;
    await session.host.requests();
    const read = await harnessCall(session.page, 'loadMany', `/store/${BUCKET}/`, area.map(({ namespace, id }) => ({ namespace, id })), { open: { cache: false } });
    assert.deepEqual(read.errors, {});
    assert.deepEqual(read.packFaults, []);
    const sha = new Map(resources.map((r) => [keyOf(r), r.digest]));
    for (const [key, digest] of Object.entries(read.digests)) assert.ok(digest.startsWith(sha.get(key)), key);
    assert.equal(Object.keys(read.digests).length, area.length);
    const requests = (await session.host.requests()).filter((r) => r.path.startsWith(`/store/${BUCKET}/`));
    const ranges = requests.filter((r) => r.path.endsWith('.pack'));
    assert.deepEqual(requests.filter((r) => r.path.includes('/shards/')), [], 'no shard request');
    assert.equal(ranges.length, predicted);
    assert.ok(ranges.every((r) => r.status === 206), JSON.stringify(ranges));
    console.log(`object store: area around 0x${center.toString(16)}, ${area.length} resources (${shards.length} contents) ` +
      `in ${ranges.length} range requests, ${requests.length} requests in all (manifest, catalogs, index, ranges)`);
  });
});
