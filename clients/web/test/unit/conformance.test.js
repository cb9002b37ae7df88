// The conformance cases shared with the C++ tree reader (testing/conformance/): each case's tree is
// served from memory and read through openBake like a page would. The reader must refuse what the
// case refuses, list what it lists, and never ask for a URL outside the bake's directory. A case
// with "release" is opened with its key, minimum version and clock, and a store that remembers
// its previous version for the bake's URL. A case with "directory" has each of its loadArea and
// get calls made on a bake just opened over the whole tree.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { describe, it } from 'node:test';
import { readCases } from '../../../../testing/conformance/cases.mjs';
import { MemoryStore, openBake } from '../../src/index.js';

const BASE = 'http://127.0.0.1:9/bake/';

// Serves the case's files by path: a request URL is turned back into the path it names by
// decoding each segment, so a reader that resolves instead of encoding asks for the wrong file.
// A request with `Range: bytes=N-M` gets those bytes (206). `fetches` logs each request as its
// path, followed by its range if it has one.
function caseHost(files) {
  const requests = [];
  const fetches = [];
  const fetch = async (url, init = {}) => {
    requests.push(url);
    const inside = url.startsWith(BASE) && !/[?#]/.test(url);
    const path = inside ? url.slice(BASE.length).split('/').map(decodeURIComponent).join('/') : undefined;
    const range = init.headers?.Range;
    fetches.push(range ? `${path ?? url} ${range}` : (path ?? url));
    const body = files.get(path);
    if (body === undefined) return new Response('not found', { status: 404, statusText: 'Not Found' });
    if (!range) return new Response(body, { status: 200 });
    const [, start, end] = /^bytes=(\d+)-(\d+)$/.exec(range).map(Number);
    const headers = { 'content-range': `bytes ${start}-${end}/${body.length}` };
    return new Response(body.slice(start, end + 1), { status: 206, headers });
  };
  return { fetch, requests, fetches };
}

function treePathOf(url) {
  assert.ok(url.startsWith(BASE), `${url} is outside ${BASE}`);
  return url.slice(BASE.length).split('/').map(decodeURIComponent).join('/');
}

// Lists every namespace; a shard's path is the one the reader asks for when getting the resource
// (the case holds no shard files, so the get itself fails).
async function readBake(bake, requests) {
  const resources = [];
  const errors = [];
  for (const namespace of bake.namespaces()) {
    let entries;
    try {
      entries = await bake.list(namespace);
    } catch (error) {
      errors.push(error.message);
      continue;
    }
    for (const { id, size, digest } of entries) {
      await assert.rejects(bake.get(namespace, id), /HTTP 404/);
      const shard = treePathOf(requests.at(-1));
      resources.push({ namespace, id: '0x' + id.toString(16).toUpperCase().padStart(8, '0'), size, digest, shard });
    }
  }
  return { resources, errors };
}

// The options of openBake for a case's "release" member.
async function releaseOptions(release) {
  if (!release) return {};
  const cache = new MemoryStore();
  if (release.previousVersion !== undefined) await cache.writeRelease(BASE, release.previousVersion);
  const now = Date.parse(release.now);
  return { publicKey: release.key, minVersion: release.minVersion, now: () => now, cache };
}

// The listing is read from the tree without its shards and packs, so that each get fails on the
// shard URL the resource names (a pack range that fails falls back to that URL).
function withoutContents(files) {
  return new Map([...files].filter(([path]) => !path.startsWith('shards/') && !path.endsWith('.pack')));
}

async function readCase(files, release) {
  const { fetch, requests } = caseHost(withoutContents(files));
  let result;
  try {
    result = await readBake(await openBake(BASE, { fetch, ...(await releaseOptions(release)) }), requests);
  } catch (error) {
    if (error.code === 'ERR_ASSERTION') throw error;
    result = { resources: [], errors: [error.message] };
  }
  for (const url of requests) treePathOf(url);
  return result;
}

// A case with packs, read whole with getMany like a page entering an area: what it fetches once
// the catalogs are read, the pack faults it reports, the index's outcome and which shards the
// index covers. Every resource must come back with its own bytes, whatever the packs hold.
async function readPacks(files, expectedResources) {
  const { fetch, requests, fetches } = caseHost(files);
  const faults = [];
  const bake = await openBake(BASE, { fetch, cache: false, onPackFault: ({ message }) => faults.push(message) });
  const items = [];
  for (const namespace of bake.namespaces()) {
    for (const { id } of await bake.list(namespace)) items.push({ namespace, id });
  }
  fetches.length = 0;
  for await (const { namespace, id, bytes, error } of bake.getMany(items)) {
    assert.equal(error, undefined, `${namespace} ${id}: ${error?.message}`);
    const digest = createHash('sha256').update(bytes).digest('hex');
    assert.ok(expectedResources.some((r) => r.namespace === namespace && Number(r.id) === id && digest.startsWith(r.digest)));
  }
  for (const url of requests) treePathOf(url);
  const indexFaults = [];
  const index = await bake.packs.index(({ message }) => indexFaults.push(message));
  const packed = index ? expectedResources.filter((r) => index.find(r.digest)).map((r) => r.shard).sort() : undefined;
  return { fetches: fetches.sort(), faults, index, packed };
}

async function checkPacks(files, expect) {
  const { fetches, faults, index, packed } = await readPacks(files, expect.resources);
  const { index: outcome } = expect.packs;
  if (outcome === 'accepted') {
    assert.ok(index, 'the pack index is refused');
    assert.deepEqual(packed, expect.packs.packed);
  } else {
    assert.equal(index, undefined, 'the pack index is accepted');
  }
  assert.deepEqual(fetches, expect.packs.requests);
  assert.equal(faults.length, expect.packs.faults.length, `pack faults: ${faults.join('; ')}`);
  expect.packs.faults.forEach((part, i) => assert.ok(faults[i].includes(part), `"${faults[i]}" does not say "${part}"`));
}

// The resource `listed` names (expect.json's form) has these bytes.
function assertResource(listed, bytes, what) {
  const digest = createHash('sha256').update(bytes).digest('hex');
  assert.ok(digest.startsWith(listed.digest), `${what}: the bytes of ${listed.namespace} ${listed.id} do not match their digest`);
}

// A bake just opened over the whole tree, the requests it makes after manifest.json (as the
// case writes them), and the directory faults it reports.
async function openDirectoryBake(files) {
  const { fetch, requests, fetches } = caseHost(files);
  const faults = [];
  const bake = await openBake(BASE, { fetch, cache: false, onDirectoryFault: ({ message }) => faults.push(message) });
  const made = () => {
    for (const url of requests) treePathOf(url);
    return fetches.filter((path) => path !== 'manifest.json').sort();
  };
  return { bake, made, faults };
}

// What the directory's refusal says, when the reader refuses the root or a page.
function directoryRefusal({ root, pages }) {
  const refusal = root === 'accepted' ? pages : root;
  return refusal === 'accepted' ? undefined : refusal.js;
}

async function checkDirectory(files, expect) {
  const refusal = directoryRefusal(expect.directory);
  const listed = new Map(expect.resources.map((r) => [`${r.namespace}:${r.id}`, r]));
  for (const area of expect.directory.areas) {
    const what = `the area around ${area.landblock}`;
    const { bake, made } = await openDirectoryBake(files);
    if (area.outcome === 'refused') {
      await assert.rejects(bake.loadArea(Number(area.landblock)), (error) => {
        assert.ok(error.message.includes(refusal), `${what}: "${error.message}" does not say "${refusal}"`);
        return true;
      });
    } else {
      const loaded = await bake.loadArea(Number(area.landblock));
      assert.deepEqual([...loaded.keys()], area.keys, what);
      for (const [key, bytes] of loaded) assertResource(listed.get(key), bytes, what);
    }
    assert.deepEqual(made(), area.requests, `${what}: requests`);
  }
  for (const item of expect.directory.get) {
    const what = `get ${item.namespace} ${item.id}`;
    const { bake, made, faults } = await openDirectoryBake(files);
    const resource = listed.get(`${item.namespace}:${item.id}`);
    if (resource) assertResource(resource, await bake.get(item.namespace, Number(item.id)), what);
    else await assert.rejects(bake.get(item.namespace, Number(item.id)), /is not in the bake/, what);
    assert.deepEqual(made(), item.requests, `${what}: requests`);
    assert.equal(faults.length, item.outcome === 'refused' ? 1 : 0, `${what}: directory faults: ${faults.join('; ')}`);
    if (item.outcome === 'refused') assert.ok(faults[0].includes(refusal), `${what}: "${faults[0]}" does not say "${refusal}"`);
  }
}

describe('conformance cases', () => {
  for (const { name, files, expect } of readCases()) {
    it(`${name}: ${expect.about}`, async () => {
      const { resources, errors } = await readCase(files, expect.release);
      assert.equal(errors.length, expect.problems.length, `errors: ${errors.join('; ')}`);
      expect.problems.forEach(({ js }, i) => assert.ok(errors[i].includes(js), `"${errors[i]}" does not say "${js}"`));
      assert.deepEqual(resources, expect.resources);
      if (expect.packs) await checkPacks(files, expect);
      if (expect.directory) await checkDirectory(files, expect);
    });
  }
});
