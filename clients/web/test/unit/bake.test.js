import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { openBake } from '../../src/index.js';
import { bakeFiles, buildArchive, bytesOf, sha256, staticHost, ZSTD_FRAME, ZSTD_TEXT } from '../fixtures.js';

const BASE = 'http://127.0.0.1:9/bake/';
const RESOURCES = [
  { namespace: 'eor/portal', id: 0x0e000002, bytes: bytesOf('portal two') },
  { namespace: 'eor/portal', id: 0x01000001, bytes: bytesOf('shared content') },
  { namespace: 'eor/portal', id: 0xffffffff, bytes: new Uint8Array(0) },
  { namespace: 'eor/cell', id: 0xa9b4fffe, bytes: bytesOf('shared content') },
  { namespace: 'plain', id: 0, bytes: new Uint8Array(300).fill(7) },
];

function host(options) {
  const files = bakeFiles(BASE, RESOURCES, options);
  return { files, ...staticHost(files) };
}

function shardUrlOf(files, bytes) {
  const digest = sha256(bytes);
  return [...files.keys()].find((url) => url.includes(digest.slice(0, 32)));
}

describe('reading every resource', () => {
  for (const version of [1, 2]) {
    it(`of a version-${version} bake`, async () => {
      const { fetch } = host({ version });
      const bake = await openBake(BASE, { fetch });
      assert.equal(bake.schemaVersion, version);
      assert.deepEqual(bake.namespaces(), ['eor/cell', 'eor/portal', 'plain']);
      for (const namespace of bake.namespaces()) {
        const expected = RESOURCES.filter((r) => r.namespace === namespace).sort((a, b) => a.id - b.id);
        const listed = await bake.list(namespace);
        assert.deepEqual(listed.map((e) => e.id), expected.map((r) => r.id));
        for (const [i, entry] of listed.entries()) {
          const digest = sha256(expected[i].bytes);
          assert.equal(entry.digest, version === 1 ? digest : digest.slice(0, 32));
          assert.equal(entry.size, expected[i].bytes.length);
          assert.deepEqual(await bake.get(namespace, entry.id), expected[i].bytes);
        }
      }
    });
  }

  it('takes a base URL without its final slash', async () => {
    const { fetch, requests } = host();
    const bake = await openBake(BASE.slice(0, -1), { fetch });
    assert.equal(requests[0], `${BASE}manifest.json`);
    assert.equal(String(bake.url('boot.wca')), `${BASE}boot.wca`);
  });

  it('fetches each catalog once, even for concurrent reads', async () => {
    const { fetch, requests } = host();
    const bake = await openBake(BASE, { fetch });
    const ids = [0x0e000002, 0x01000001, 0xffffffff];
    await Promise.all([...ids, ...ids].map((id) => bake.get('eor/portal', id)));
    await bake.list('eor/portal');
    assert.equal(requests.filter((url) => url.endsWith('manifest/eor-portal.bin')).length, 1);
  });

  it('fetches a catalog again after a failed download', async () => {
    const { files, fetch } = host();
    const catalogUrl = `${BASE}manifest/plain.bin`;
    const catalog = files.get(catalogUrl);
    files.delete(catalogUrl);
    const bake = await openBake(BASE, { fetch });
    await assert.rejects(bake.list('plain'), /HTTP 404/);
    files.set(catalogUrl, catalog);
    assert.equal((await bake.list('plain')).length, 1);
  });
});

describe('rejections name the URL', () => {
  const portalTwo = RESOURCES[0].bytes;
  // [name, change to the host's files, read, URL the message names, message]
  const cases = [
    ['a missing shard', (files) => files.delete(shardUrlOf(files, portalTwo)), (bake) => bake.get('eor/portal', 0x0e000002), (files) => shardUrlOf(bakeFiles(BASE, RESOURCES), portalTwo), /HTTP 404 Not Found/],
    ['a changed shard', (files) => files.set(shardUrlOf(files, portalTwo), bytesOf('portal 2wo')), (bake) => bake.get('eor/portal', 0x0e000002), (files) => shardUrlOf(files, portalTwo), /SHA-256 mismatch: expected [0-9a-f]{32}, got/],
    ['a short shard', (files) => files.set(shardUrlOf(files, portalTwo), bytesOf('portal')), (bake) => bake.get('eor/portal', 0x0e000002), (files) => shardUrlOf(files, portalTwo), /body ends after 6 bytes, 10 promised/],
    ['a long shard', (files) => files.set(shardUrlOf(files, portalTwo), bytesOf('portal two!')), (bake) => bake.get('eor/portal', 0x0e000002), (files) => shardUrlOf(files, portalTwo), /body of 11 bytes is longer than the 10 bytes promised/],
    ['a flipped catalog byte', (files) => files.get(`${BASE}manifest/eor-portal.bin`)[20]++, (bake) => bake.list('eor/portal'), () => `${BASE}manifest/eor-portal.bin`, /catalog CRC mismatch/],
    ['a missing catalog', (files) => files.delete(`${BASE}manifest/eor-cell.bin`), (bake) => bake.get('eor/cell', 0xa9b4fffe), () => `${BASE}manifest/eor-cell.bin`, /HTTP 404/],
    ['an unknown file id', () => {}, (bake) => bake.get('eor/portal', 0x0e000003), () => BASE, /eor\/portal:0x0E000003 is not in the bake/],
    ['an unknown namespace', () => {}, (bake) => bake.list('eor/local'), () => BASE, /namespace "eor\/local" is not in the bake/],
    ['a changed boot pack', (files) => files.get(`${BASE}boot.wca`)[0] ^= 1, (bake) => bake.bootPack(), () => `${BASE}boot.wca`, /SHA-256 mismatch: expected [0-9a-f]{64}/],
  ];
  for (const [name, change, read, url, message] of cases) {
    it(`rejects ${name}`, async () => {
      const { files, fetch } = host();
      const bake = await openBake(BASE, { fetch });
      change(files);
      const error = await read(bake).then(() => assert.fail('resolved'), (e) => e);
      assert.ok(error instanceof Error);
      assert.match(error.message, message);
      assert.ok(error.message.includes(url(files)), `${error.message} names ${url(files)}`);
    });
  }

  it('rejects a changed shard of a version-1 bake against the full digest', async () => {
    const { files, fetch } = host({ version: 1 });
    const bake = await openBake(BASE, { fetch });
    files.set(shardUrlOf(files, portalTwo), bytesOf('portal 2wo'));
    await assert.rejects(bake.get('eor/portal', 0x0e000002), /SHA-256 mismatch: expected [0-9a-f]{64}, got/);
  });

  it('rejects a file id that is not a 32-bit integer', async () => {
    const { fetch } = host();
    const bake = await openBake(BASE, { fetch });
    for (const id of [-1, 2 ** 32, 1.5, '1']) await assert.rejects(bake.get('plain', id), TypeError);
  });

  it('rejects a network failure, a manifest that is no JSON and one of a newer version', async () => {
    const refused = async () => { throw new TypeError('fetch failed'); };
    await assert.rejects(openBake(BASE, { fetch: refused }), { message: `GET ${BASE}manifest.json: fetch failed` });
    const { files, fetch } = host();
    files.set(`${BASE}manifest.json`, '{"version": 2,');
    await assert.rejects(openBake(BASE, { fetch }), new RegExp(`^Error: ${BASE}manifest.json: .*JSON`));
    files.set(`${BASE}manifest.json`, '{"version": 3}');
    await assert.rejects(openBake(BASE, { fetch }), /manifest.json: manifest: unsupported schema version 3/);
  });
});

describe('bounded reads from a hostile host', () => {
  // A host that answers every request not in `files` with an endless body, counting the chunks
  // it was asked for; `headers` go with the endless answers.
  function endlessHost(files, headers = {}) {
    const served = { chunks: 0 };
    const fetch = async (url) => {
      if (files?.has(url)) return new Response(files.get(url));
      const stream = new ReadableStream({
        pull(controller) {
          served.chunks++;
          controller.enqueue(new Uint8Array(65536));
        },
      }, { highWaterMark: 0 });
      return new Response(stream, { headers });
    };
    return { fetch, served };
  }

  it('stops reading a shard at the size the catalog promises', async () => {
    const files = bakeFiles(BASE, RESOURCES);
    for (const url of files.keys()) if (url.includes('/shards/')) files.delete(url);
    const { fetch, served } = endlessHost(files);
    const bake = await openBake(BASE, { fetch });
    await assert.rejects(bake.get('plain', 0), /body of 65536 bytes is longer than the 300 bytes promised/);
    assert.ok(served.chunks <= 2, `${served.chunks} chunks read`);
  });

  it('reads nothing of a body whose declared length is too long', async () => {
    const files = bakeFiles(BASE, RESOURCES);
    for (const url of files.keys()) if (url.includes('/shards/')) files.delete(url);
    const { fetch, served } = endlessHost(files, { 'content-length': String(2 ** 40) });
    const bake = await openBake(BASE, { fetch });
    await assert.rejects(bake.get('plain', 0), /body of 1099511627776 bytes is longer than the 300 bytes promised/);
    assert.equal(served.chunks, 0);
  });

  it('stops reading the manifest at the index limit', async () => {
    const { fetch, served } = endlessHost();
    await assert.rejects(openBake(BASE, { fetch, maxIndexBytes: 100000 }), /longer than the limit of 100000 bytes/);
    assert.ok(served.chunks <= 3, `${served.chunks} chunks read`);
  });
});

describe('boot pack', () => {
  const entries = [
    { namespace: 'eor/cell', id: 0xa9b4fffe, bytes: bytesOf('landblock') },
    { namespace: 'eor/cell', id: 0xa9b4ffff, bytes: new Uint8Array(0) },
    { namespace: 'eor/portal', id: 0x0e000002, bytes: bytesOf(ZSTD_TEXT), stored: ZSTD_FRAME, flags: 1 },
    { namespace: 'eor/portal', id: 0x0e000004, bytes: bytesOf('hidden'), flags: 4 },
  ];

  it('decodes every listed entry, compressed or not', async () => {
    const { fetch } = host({ boot: buildArchive(entries) });
    const pack = await (await openBake(BASE, { fetch })).bootPack();
    assert.deepEqual([...pack.keys()], ['eor/cell:0xA9B4FFFE', 'eor/cell:0xA9B4FFFF', 'eor/portal:0x0E000002']);
    assert.equal(new TextDecoder().decode(pack.get('eor/portal:0x0E000002')), ZSTD_TEXT);
    assert.deepEqual(pack.get('eor/cell:0xA9B4FFFE'), bytesOf('landblock'));
    assert.equal(pack.get('eor/cell:0xA9B4FFFF').length, 0);
  });

  it('reads an archive without entries', async () => {
    const { fetch } = host();
    assert.equal((await (await openBake(BASE, { fetch })).bootPack()).size, 0);
  });

  const broken = [
    ['a frame that decodes to fewer bytes', { bytes: bytesOf(ZSTD_TEXT + '!') }, /eor\/portal:0x0E000002: the zstd frame does not decode to 58 bytes/],
    ['a frame that decodes to more bytes', { bytes: bytesOf(ZSTD_TEXT.slice(1)) }, /does not decode to 56 bytes/],
    ['a damaged frame', { stored: Uint8Array.from(ZSTD_FRAME, (b, i) => (i === 12 ? b ^ 0xff : b)) }, /does not decode to 57 bytes/],
    ['stored bytes that are no frame', { stored: bytesOf(ZSTD_TEXT).subarray(0, 34) }, /not a zstd frame/],
  ];
  for (const [name, change, message] of broken) {
    it(`rejects ${name}`, async () => {
      const archive = buildArchive([{ ...entries[2], ...change }]);
      const { fetch } = host({ boot: archive });
      const bake = await openBake(BASE, { fetch });
      await assert.rejects(bake.bootPack(), (error) => message.test(error.message) && error.message.startsWith(`${BASE}boot.wca: `));
    });
  }

  it('refuses entries that decode to more than the boot limit', async () => {
    const { fetch } = host({ boot: buildArchive(entries) });
    const bake = await openBake(BASE, { fetch, maxBootBytes: 60 });
    await assert.rejects(bake.bootPack(), /the entries hold 66 bytes, more than the limit of 60/);
  });
});
