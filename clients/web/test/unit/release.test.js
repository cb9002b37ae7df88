// Signed bakes: openBake with a publicKey checks release.json (signature, version, expiry, the
// record's rules) and reads manifest.json, the catalogs and boot.wca only from the copies the
// record names by digest.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { MemoryStore, openBake } from '../../src/index.js';
import { buildArchive, bytesOf, sha256, staticHost } from '../fixtures.js';
import { opensslKey, signedBakeFiles, signRecord } from '../release_fixtures.js';

const BASE = 'http://127.0.0.1:9/bake/';
const RECORD = `${BASE}release.json`;
const RESOURCES = [
  { namespace: 'eor/portal', id: 0x0e000002, bytes: bytesOf('portal two') },
  { namespace: 'eor/cell', id: 0xa9b4fffe, bytes: bytesOf('landblock') },
];
const BOOT = buildArchive([{ namespace: 'eor/portal', id: 0x0e000002, bytes: bytesOf('portal two') }]);
const KEY = opensslKey();
const OTHER_KEY = opensslKey();
const EXPIRES = '2027-01-12T20:00:00Z';
const EXPIRES_MS = Date.parse(EXPIRES);

// Matches an Error whose message is exactly `message`.
const says = (message) => (error) => {
  assert.equal(error.message, message);
  return true;
};

function signedHost(options = {}) {
  const files = signedBakeFiles(BASE, RESOURCES, options.key ?? KEY, { bake: { boot: BOOT }, ...options });
  return { files, ...staticHost(files) };
}

// Opens with the test key and a clock before the expiry; `options` go to openBake.
function open(host, options = {}) {
  return openBake(BASE, { fetch: host.fetch, publicKey: KEY.publicKey, now: () => EXPIRES_MS - 1000, ...options });
}

// Reads everything a page can: every namespace's resources and the boot pack.
async function readAll(bake) {
  for (const namespace of bake.namespaces()) {
    for (const { id } of await bake.list(namespace)) await bake.get(namespace, id);
  }
  return bake.bootPack();
}

function snapshotUrlOf(files, path) {
  return `${BASE}snapshots/${sha256(typeof files.get(BASE + path) === 'string' ? bytesOf(files.get(BASE + path)) : files.get(BASE + path))}`;
}

function flipByte(bytes, at = 0) {
  const changed = Uint8Array.from(typeof bytes === 'string' ? bytesOf(bytes) : bytes);
  changed[at] ^= 1;
  return changed;
}

describe('a signed bake', () => {
  it('opens with its key, reads every named file by digest and exposes the record', async () => {
    const host = signedHost({ version: 7, expires: EXPIRES });
    const bake = await open(host);
    assert.deepEqual(bake.release, { version: 7, expires: EXPIRES, keyid: KEY.keyid });
    assert.equal((await readAll(bake)).size, 1);
    const paths = host.requests.map((url) => url.slice(BASE.length));
    assert.equal(paths[0], 'release.json');
    for (const fixed of ['manifest.json', 'boot.wca', 'manifest/eor-portal.bin', 'manifest/eor-cell.bin']) {
      assert.ok(!paths.includes(fixed), `${fixed} was read under its fixed name`);
      assert.ok(host.requests.includes(snapshotUrlOf(host.files, fixed)), `${fixed} was not read from its copy`);
    }
  });

  it('never reads the fixed names, so changing them changes nothing', async () => {
    const host = signedHost();
    for (const path of ['manifest.json', 'boot.wca', 'manifest/eor-portal.bin']) host.files.set(BASE + path, flipByte(host.files.get(BASE + path)));
    await readAll(await open(host));
  });

  it('without a publicKey reads the fixed names as before and never asks for release.json', async () => {
    const host = signedHost();
    const bake = await openBake(BASE, { fetch: host.fetch });
    await readAll(bake);
    assert.equal(bake.release, undefined);
    assert.ok(host.requests.every((url) => !url.includes('release.json') && !url.includes('snapshots/')));
  });
});

describe('tampering is refused with its own message', () => {
  const signature = /signature does not verify with key [0-9a-f]{64}$/;
  // Each case changes the host's files; `read` is what must fail (opening, or a later read).
  const cases = [
    {
      name: 'one byte of manifest.json\'s copy',
      change: (files) => files.set(snapshotUrlOf(files, 'manifest.json'), flipByte(files.get(BASE + 'manifest.json'), 3)),
      message: /snapshots\/[0-9a-f]{64}: SHA-256 [0-9a-f]{64} does not match release.json's [0-9a-f]{64} for manifest.json$/,
    },
    {
      name: 'one byte of a catalog\'s copy',
      change: (files) => files.set(snapshotUrlOf(files, 'manifest/eor-portal.bin'), flipByte(files.get(BASE + 'manifest/eor-portal.bin'), 20)),
      read: (bake) => bake.list('eor/portal'),
      message: /does not match release.json's [0-9a-f]{64} for manifest\/eor-portal.bin$/,
    },
    {
      name: 'one byte of boot.wca\'s copy',
      change: (files) => files.set(snapshotUrlOf(files, 'boot.wca'), flipByte(BOOT, 30)),
      read: (bake) => bake.bootPack(),
      message: /does not match release.json's [0-9a-f]{64} for boot.wca$/,
    },
    {
      name: 'a catalog\'s copy one byte short',
      change: (files) => files.set(snapshotUrlOf(files, 'manifest/eor-cell.bin'), files.get(BASE + 'manifest/eor-cell.bin').slice(1)),
      read: (bake) => bake.list('eor/cell'),
      message: /snapshots\/[0-9a-f]{64}: body ends after \d+ bytes, \d+ promised$/,
    },
    {
      name: 'one byte of the payload',
      change: (files) => {
        const record = JSON.parse(files.get(RECORD));
        record.payload = Buffer.from(flipByte(Buffer.from(record.payload, 'base64'), 40)).toString('base64');
        files.set(RECORD, JSON.stringify(record));
      },
      message: signature,
    },
    {
      name: 'one byte of the signature',
      change: (files) => {
        const record = JSON.parse(files.get(RECORD));
        record.signatures[0].sig = Buffer.from(flipByte(Buffer.from(record.signatures[0].sig, 'base64'), 5)).toString('base64');
        files.set(RECORD, JSON.stringify(record));
      },
      message: signature,
    },
    {
      name: 'a record signed by another key',
      change: (files) => files.set(RECORD, signRecord(releasePayloadOf(files), OTHER_KEY)),
      message: new RegExp(`signed by key ${OTHER_KEY.keyid}, not by the given key ${KEY.keyid}$`),
    },
    {
      name: 'a record signed by another key under the trusted key\'s id',
      change: (files) => files.set(RECORD, signRecord(releasePayloadOf(files), OTHER_KEY, { keyid: KEY.keyid })),
      message: signature,
    },
  ];
  for (const { name, change, read, message } of cases) {
    it(name, async () => {
      const host = signedHost();
      change(host.files);
      const reading = read ? open(host).then(read) : open(host);
      await assert.rejects(reading, (error) => {
        assert.match(error.message, message);
        assert.match(error.message, /^(GET )?http:\/\/127\.0\.0\.1:9\/bake\//);
        return true;
      });
    });
  }
});

function releasePayloadOf(files) {
  return Buffer.from(JSON.parse(files.get(RECORD)).payload, 'base64');
}

describe('versions and expiry', () => {
  it('refuses a replayed older record once a newer one was accepted, per bake URL', async () => {
    const cache = new MemoryStore();
    const newer = signedHost({ version: 8 });
    const older = signedHost({ version: 7 });
    assert.equal((await open(newer, { cache })).release.version, 8);
    await assert.rejects(open(older, { cache }), says(`${RECORD}: release version 7 is below the highest accepted 8`));
    assert.equal((await open(newer, { cache })).release.version, 8);
    // A fresh profile has no history; another bake URL has its own.
    assert.equal((await open(older, { cache: new MemoryStore() })).release.version, 7);
    assert.equal(await cache.readRelease('http://127.0.0.1:9/other/'), undefined);
  });

  it('keeps one history for every spelling of the bake URL that a host serves as one directory', async () => {
    // Like nginx: repeated slashes merged and escapes decoded before the file is looked up.
    const served = (host) => (url, init) => {
      const asked = new URL(url);
      asked.pathname = decodeURIComponent(asked.pathname).replace(/\/{2,}/g, '/');
      return host.fetch(asked.href, init);
    };
    const cache = new MemoryStore();
    const options = (host) => ({ fetch: served(host), publicKey: KEY.publicKey, now: () => EXPIRES_MS, cache });
    assert.equal((await openBake('http://127.0.0.1:9//bake//', options(signedHost({ version: 8 })))).release.version, 8);
    assert.deepEqual([...cache.releases], [[BASE, 8]]);
    const older = signedHost({ version: 7 });
    for (const spelling of [BASE, 'http://127.0.0.1:9/bake', 'http://127.0.0.1:9/bake//', 'HTTP://127.0.0.1:9/x/../bake/?v=7#top', 'http://127.0.0.1:9/%62ake/']) {
      await assert.rejects(openBake(spelling, options(older)), (error) => {
        assert.match(error.message, /^http:\/\/127\.0\.0\.1:9\/\S*release\.json: release version 7 is below the highest accepted 8$/);
        return true;
      }, spelling);
    }
    // Another directory has its own history.
    const elsewhere = await openBake('http://127.0.0.1:9/bake/x/../../other/', { ...options(older), fetch: (url, init) => older.fetch(url.replace('/other/', '/bake/'), init) });
    assert.equal(elsewhere.release.version, 7);
  });

  it('remembers a version only once its release is accepted', async () => {
    const cache = new MemoryStore();
    await open(signedHost({ version: 7 }), { cache });
    const broken = signedHost({ version: 9 });
    broken.files.set(snapshotUrlOf(broken.files, 'manifest.json'), flipByte(broken.files.get(BASE + 'manifest.json')));
    await assert.rejects(open(broken, { cache }), /does not match/);
    const expired = signedHost({ version: 10, expires: EXPIRES });
    await assert.rejects(open(expired, { cache, now: () => EXPIRES_MS }), /expired/);
    assert.equal(await cache.readRelease(BASE), 7);
    await open(signedHost({ version: 8 }), { cache });
    assert.equal(await cache.readRelease(BASE), 8);
  });

  it('keeps no history without a store, where only minVersion holds', async () => {
    await open(signedHost({ version: 8 }), { cache: false });
    assert.equal((await open(signedHost({ version: 7 }), { cache: false })).release.version, 7);
    await assert.rejects(open(signedHost({ version: 7 }), { cache: false, minVersion: 8 }),
      says(`${RECORD}: release version 7 is below the minimum 8`));
    assert.equal((await open(signedHost({ version: 8 }), { minVersion: 8 })).release.version, 8);
  });

  it('refuses a record at or after its expiry by the injected clock', async () => {
    const host = signedHost({ expires: EXPIRES });
    await assert.rejects(open(host, { now: () => EXPIRES_MS }), says(`${RECORD}: expired at ${EXPIRES}`));
    assert.equal((await open(host, { now: () => EXPIRES_MS - 1 })).release.expires, EXPIRES);
    assert.equal((await open(signedHost(), { now: () => 8e15 })).release.expires, undefined);
  });

  it('takes now as a clock function, and refuses anything else as a TypeError naming it, before fetching', async () => {
    const host = signedHost();
    assert.equal((await openBake(BASE, { fetch: host.fetch, publicKey: KEY.publicKey, now: undefined })).release.version, 7);
    host.requests.length = 0;
    for (const now of [EXPIRES_MS - 1000, String(EXPIRES_MS - 1000), new Date(EXPIRES_MS - 1000), {}]) {
      for (const publicKey of [KEY.publicKey, undefined]) {
        await assert.rejects(openBake(BASE, { fetch: host.fetch, publicKey, now }), (error) => {
          assert.ok(error instanceof TypeError, error.stack);
          assert.equal(error.message, `now must be a function returning milliseconds since 1970, such as Date.now, got ${String(now)}`);
          return true;
        });
      }
    }
    assert.deepEqual(host.requests, []);
    // A clock returning anything but a finite number would let an expired record pass.
    for (const [reading, shown] of [[new Date(EXPIRES_MS), String(new Date(EXPIRES_MS))], [EXPIRES, EXPIRES], [NaN, 'NaN'], [undefined, 'undefined']]) {
      await assert.rejects(open(host, { now: () => reading }), (error) => {
        assert.ok(error instanceof TypeError, error.stack);
        assert.equal(error.message, `now() must return milliseconds since 1970, returned ${shown}`);
        return true;
      });
    }
  });

  it('refuses options that cannot hold', async () => {
    const host = signedHost();
    await assert.rejects(openBake(BASE, { fetch: host.fetch, minVersion: 3 }), /minVersion needs a publicKey/);
    await assert.rejects(open(host, { minVersion: 0 }), RangeError);
    for (const publicKey of ['', 'AAAA', KEY.publicKey.replace('=', ''), ` ${KEY.publicKey}`]) {
      await assert.rejects(open(host, { publicKey }), /publicKey is not an Ed25519 public key/);
    }
    assert.equal(host.requests.length, 0);
  });
});

// A record around `payload` signed by the test key, or the given record text.
function recordCase(name, { payload, record, message }) {
  return { name, record: record ?? signRecord(payload, KEY), message };
}

const DIGEST = 'a'.repeat(64);
const FILE = (path, extra = {}) => ({ path, size: 1, sha256: DIGEST, ...extra });
const payloadOf = (members) => JSON.stringify({ release_version: 7, files: [FILE('manifest.json')], ...members });
const GOOD = signRecord(payloadOf({}), KEY);
const envelope = (changes) => JSON.stringify({ ...JSON.parse(GOOD), ...changes });
const signatureEntry = (changes) => envelope({ signatures: [{ ...JSON.parse(GOOD).signatures[0], ...changes }] });

describe('malformed and hostile records are refused, never accepted', () => {
  const cases = [
    recordCase('not JSON', { record: '{"payloadType": ', message: /^record is not JSON: / }),
    recordCase('not UTF-8', { record: new Uint8Array([0x7b, 0xff, 0x7d]), message: /^record is not JSON: not UTF-8 text$/ }),
    recordCase('nested 7 deep', { record: '[[[[[[[]]]]]]]', message: /^record is JSON nested deeper than 6 levels$/ }),
    recordCase('a member twice', { record: GOOD.replace('{', `{"payload":"${JSON.parse(GOOD).payload}",`), message: /^record repeats the member "payload"$/ }),
    recordCase('another payload type', { record: envelope({ payloadType: 'application/json' }), message: /^record.payloadType is "application\/json", expected "application\/vnd.wendlecrow.release\+json"$/ }),
    recordCase('no signatures', { record: envelope({ signatures: undefined }), message: /^record.signatures is missing$/ }),
    recordCase('two signatures', { record: envelope({ signatures: [JSON.parse(GOOD).signatures[0], JSON.parse(GOOD).signatures[0]] }), message: /^record.signatures is not a list of exactly one signature$/ }),
    recordCase('base64 with a line break', { record: envelope({ payload: JSON.parse(GOOD).payload.replace(/^(.{8})/, '$1\n') }), message: /^record.payload is not base64 text$/ }),
    recordCase('URL-safe base64', { record: signatureEntry({ sig: JSON.parse(GOOD).signatures[0].sig.replaceAll('+', '-').replaceAll('/', '_').replace(/[A-Za-z]/, '-') }), message: /^record.signatures\[0\].sig is not base64 text$/ }),
    recordCase('base64 with bits past the last byte', { record: signatureEntry({ sig: `${'A'.repeat(84)}AB==` }), message: /^record.signatures\[0\].sig is not base64 text$/ }),
    recordCase('a 63-byte signature', { record: signatureEntry({ sig: Buffer.alloc(63).toString('base64') }), message: /^record.signatures\[0\].sig is not the base64 text of 64 bytes$/ }),
    recordCase('an upper-case key id', { record: signatureEntry({ keyid: KEY.keyid.toUpperCase() }), message: /^record.signatures\[0\].keyid is not 64 lower-case hexadecimal digits$/ }),
    recordCase('version 0', { payload: payloadOf({ release_version: 0 }), message: /^payload.release_version is not a whole number from 1 to 9007199254740991$/ }),
    recordCase('version 2^53', { payload: payloadOf({}).replace('7', '9007199254740992'), message: /^payload.release_version is not a whole number/ }),
    recordCase('version as text', { payload: payloadOf({ release_version: '7' }), message: /^payload.release_version is not a whole number/ }),
    recordCase('version 7.0', { payload: payloadOf({}).replace('"release_version":7', '"release_version":7.0'), message: /^payload.release_version is not a whole number/ }),
    recordCase('version -0', { payload: payloadOf({}).replace('"release_version":7', '"release_version":-0'), message: /^payload.release_version is not a whole number/ }),
    recordCase('a size of -0', { payload: payloadOf({}).replace('"size":1', '"size":-0'), message: /^payload.files\[0\].size is not a whole number from 0 to 9007199254740991$/ }),
    recordCase('a size of 1e0', { payload: payloadOf({}).replace('"size":1', '"size":1e0'), message: /^payload.files\[0\].size is not a whole number/ }),
    recordCase('an unpaired surrogate escape where nothing reads it', { payload: payloadOf({ note: 'x' }).replace('"x"', '"\\ud800"'), message: /^payload is not JSON: a string holds an unpaired surrogate escape \\ud800 at line 1, column \d+$/ }),
    recordCase('the version twice, signed', { payload: payloadOf({}).replace('{', '{"release_version":99,'), message: /^payload repeats the member "release_version"$/ }),
    recordCase('no files', { payload: JSON.stringify({ release_version: 7 }), message: /^payload.files is missing$/ }),
    recordCase('paths not ascending', { payload: payloadOf({ files: [FILE('manifest.json'), FILE('boot.wca')] }), message: /^payload.files\[1\].path "boot.wca" does not come after "manifest.json": paths ascend, each once$/ }),
    recordCase('a path twice', { payload: payloadOf({ files: [FILE('boot.wca'), FILE('boot.wca')] }), message: /^payload.files\[1\].path "boot.wca" does not come after "boot.wca"/ }),
    recordCase('a path leaving the tree', { payload: payloadOf({ files: [FILE('../manifest.json')] }), message: /^payload.files\[0\].path "..\/manifest.json" is not a path inside the tree$/ }),
    recordCase('a size of 2^53', { payload: payloadOf({ files: [FILE('a', { size: 2 ** 53 })] }), message: /^payload.files\[0\].size is not a whole number from 0 to 9007199254740991$/ }),
    recordCase('an upper-case digest', { payload: payloadOf({ files: [FILE('a', { sha256: 'A'.repeat(64) })] }), message: /^payload.files\[0\].sha256 is not 64 lower-case hexadecimal digits$/ }),
    recordCase('a day that does not exist', { payload: payloadOf({ expires: '2027-02-30T00:00:00Z' }), message: /^payload.expires is not a UTC time YYYY-MM-DDTHH:MM:SSZ$/ }),
    recordCase('a time with an offset', { payload: payloadOf({ expires: '2027-01-12T20:00:00+01:00' }), message: /^payload.expires is not a UTC time/ }),
    recordCase('a payload nested 7 deep', { payload: payloadOf({ extra: [[[[[[]]]]]] }), message: /^payload is JSON nested deeper than 6 levels$/ }),
  ];
  for (const { name, record, message } of cases) {
    it(name, async () => {
      const host = staticHost(new Map([[RECORD, record]]));
      await assert.rejects(open(host), (error) => {
        assert.ok(error.message.startsWith(`${RECORD}: `), error.message);
        assert.match(error.message.slice(RECORD.length + 2), message);
        return true;
      });
      assert.deepEqual(host.requests, [RECORD]);
    });
  }

  it('stops reading a record past 1 MiB', async () => {
    let chunks = 0;
    const fetch = async () => new Response(new ReadableStream({
      pull(controller) {
        chunks++;
        controller.enqueue(new Uint8Array(65536).fill(0x20));
      },
    }, { highWaterMark: 0 }));
    await assert.rejects(open({ fetch }), /^Error: GET http:\/\/127\.0\.0\.1:9\/bake\/release\.json: body of \d+ bytes or more is longer than the limit of 1048576 bytes$/);
    assert.ok(chunks <= 17, `${chunks} chunks read`);
  });

  it('says a bake without release.json is not signed', async () => {
    await assert.rejects(open(staticHost(new Map())), says(`${RECORD}: missing: the bake is not signed (GET ${RECORD}: HTTP 404 Not Found)`));
  });

  it('refuses a record that does not name what the manifest lists, or names more', async () => {
    const host = signedHost();
    const files = JSON.parse(releasePayloadOf(host.files)).files;
    const without = { release_version: 7, files: files.filter((file) => file.path !== 'manifest/eor-cell.bin') };
    host.files.set(RECORD, signRecord(JSON.stringify(without), KEY));
    await assert.rejects(open(host), says(`${RECORD}: does not name manifest/eor-cell.bin, which manifest.json lists`));
    const extra = { release_version: 7, files: [...files, { path: 'zz.bin', size: 0, sha256: sha256(new Uint8Array(0)) }] };
    host.files.set(RECORD, signRecord(JSON.stringify(extra), KEY));
    await assert.rejects(open(host), says(`${RECORD}: names zz.bin, which manifest.json does not list`));
    const noManifest = { release_version: 7, files: files.filter((file) => file.path !== 'manifest.json') };
    host.files.set(RECORD, signRecord(JSON.stringify(noManifest), KEY));
    await assert.rejects(open(host), says(`${RECORD}: does not name manifest.json`));
  });
});
