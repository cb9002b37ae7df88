// The loopback object store of the publish tests (testing/swift/swift_host.py): OpenStack Swift
// with its S3 API on a free port of 127.0.0.1, started for a test and stopped after it. Buckets are
// made world-readable, so a reader fetches the published tree from the store itself.

import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

const PYTHON = '/usr/bin/python3';
const SCRIPT = resolve(dirname(fileURLToPath(import.meta.url)), '../../../../testing/swift/swift_host.py');
export const ACCESS_KEY = 'test:tester';
export const SECRET_KEY = 'testing';

/** The programs the store needs (installed by scripts/setup.sh). */
export const SWIFT_PROGRAMS = [PYTHON, '/usr/lib/python3/dist-packages/swift/__init__.py', '/usr/bin/memcached'];

/**
 * Starts the store; resolves to `{ endpoint, createBucket(name), publicUrl(name), puts(name),
 * stop() }`. `puts(name)` counts the object writes (PUT) the store has answered in a bucket.
 */
export async function startSwift() {
  const state = mkdtempSync(join(tmpdir(), 'bake-reader-swift-'));
  const log = openSync(join(state, 'launcher.log'), 'w');
  const child = spawn(PYTHON, [SCRIPT, state], { stdio: ['ignore', log, log] });
  const exited = new Promise((done) => child.once('exit', done));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exited;
    rmSync(state, { recursive: true, force: true });
  };
  for (let waited = 0; !existsSync(join(state, 'ready')); waited += 50) {
    if (child.exitCode !== null || waited > 60_000) {
      const why = readFileSync(join(state, 'launcher.log'), 'utf8');
      await stop();
      throw new Error(`the Swift host did not start:\n${why}`);
    }
    await sleep(50);
  }
  const endpoint = `http://127.0.0.1:${Number(readFileSync(join(state, 'ready'), 'utf8'))}`;
  const publicUrl = (bucket) => `${endpoint}/v1/AUTH_test/${bucket}/`;
  const createBucket = async (bucket) => {
    const auth = await fetch(`${endpoint}/auth/v1.0`, { headers: { 'X-Auth-User': ACCESS_KEY, 'X-Auth-Key': SECRET_KEY } });
    const token = auth.headers.get('x-auth-token');
    const made = await fetch(publicUrl(bucket), { method: 'PUT', headers: { 'X-Auth-Token': token, 'X-Container-Read': '.r:*' } });
    if (made.status !== 201 && made.status !== 202) throw new Error(`create bucket ${bucket}: HTTP ${made.status}`);
  };
  // Access lines of the proxy: "proxy-server: CLIENT REMOTE DATE METHOD PATH PROTOCOL STATUS ...".
  const puts = (bucket) => {
    let text = '';
    try {
      text = readFileSync(join(state, 'log', 'swift.log'), 'utf8');
    } catch {
      return 0;
    }
    return text.split('\n').filter((line) => {
      const fields = line.split('proxy-server: ')[1]?.split(' ') ?? [];
      return fields[0] !== '-' && fields[3] === 'PUT' && fields[4]?.startsWith(`/${bucket}/`);
    }).length;
  };
  return { endpoint, createBucket, publicUrl, puts, stop };
}
