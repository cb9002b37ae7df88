// The conformance cases shared with the C++ tree reader (testing/conformance/): each case's tree is
// served from memory and read through openBake like a page would. The reader must refuse what the
// case refuses, list what it lists, and never ask for a URL outside the bake's directory. A case
// with "release" is opened with its key, minimum version and clock, and a store that remembers
// its previous version for the bake's URL.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { readCases } from '../../../../testing/conformance/cases.mjs';
import { MemoryStore, openBake } from '../../src/index.js';

const BASE = 'http://127.0.0.1:9/bake/';

// Serves the case's files by path: a request URL is turned back into the path it names by
// decoding each segment, so a reader that resolves instead of encoding asks for the wrong file.
function caseHost(files) {
  const requests = [];
  const fetch = async (url) => {
    requests.push(url);
    const inside = url.startsWith(BASE) && !/[?#]/.test(url);
    const path = inside ? url.slice(BASE.length).split('/').map(decodeURIComponent).join('/') : undefined;
    const body = files.get(path);
    if (body === undefined) return new Response('not found', { status: 404, statusText: 'Not Found' });
    return new Response(body, { status: 200 });
  };
  return { fetch, requests };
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

async function readCase(files, release) {
  const { fetch, requests } = caseHost(files);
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

describe('conformance cases', () => {
  for (const { name, files, expect } of readCases()) {
    it(`${name}: ${expect.about}`, async () => {
      const { resources, errors } = await readCase(files, expect.release);
      assert.equal(errors.length, expect.problems.length, `errors: ${errors.join('; ')}`);
      expect.problems.forEach(({ js }, i) => assert.ok(errors[i].includes(js), `"${errors[i]}" does not say "${js}"`));
      assert.deepEqual(resources, expect.resources);
    });
  }
});
