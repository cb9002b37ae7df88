// A static test host: nginx serving one directory on a free port of 127.0.0.1, started for a test
// and stopped after it, with nginx's default headers. Symbolic links are followed, as on a
// production host. Paths may also be passed on to another server, so that a page reaches it from
// its own origin. Its access log is the witness of the requests a page made.

import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const NGINX = '/usr/sbin/nginx';

function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

function accepts(port) {
  return new Promise((done) => {
    const socket = connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); done(true); });
    socket.once('error', () => done(false));
  });
}

// nginx locations passing each path prefix to its upstream URL (the prefix replaced by the URL's
// path), as they come back: status, headers and body.
function proxyLocations(proxies) {
  return Object.entries(proxies).map(([prefix, upstream]) => `
    location ${prefix} {
      proxy_pass ${upstream};
    }`).join('');
}

function config(root, state, port, proxies, ranges) {
  const asRoot = process.getuid?.() === 0;
  return `${asRoot ? 'user root;' : ''}
daemon off;
master_process on;
worker_processes 1;
pid ${state}/nginx.pid;
error_log ${state}/error.log warn;
events { worker_connections 256; }
http {
  log_format witness '$status $request_method $request_uri $body_bytes_sent';
  access_log ${state}/access.log witness;
  client_body_temp_path ${state}/body;
  proxy_temp_path ${state}/proxy;
  fastcgi_temp_path ${state}/fastcgi;
  uwsgi_temp_path ${state}/uwsgi;
  scgi_temp_path ${state}/scgi;
  types {
    text/html html;
    text/javascript js mjs;
    application/json json;
  }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:${port};
    root ${root};
    disable_symlinks off;${ranges ? '' : '\n    max_ranges 0;'}${proxyLocations(proxies)}
  }
}
`;
}

const SENTINEL = '/.access-log-sentinel';

function readLog(path) {
  try {
    return readFileSync(path, 'utf8').split('\n').filter(Boolean).map((line) => {
      const [status, method, uri, bytes] = line.split(' ');
      return { status: Number(status), method, path: decodeURI(uri), bytes: Number(bytes) };
    });
  } catch {
    return [];
  }
}

// The access log read up to a request made after everything before it: nginx logs a request once
// its response is sent, which can be just after the browser has read it.
async function settledLog(origin, path) {
  const sentinel = `${SENTINEL}?${Math.random().toString(36).slice(2)}`;
  await fetch(origin + sentinel).then((response) => response.arrayBuffer());
  for (let attempt = 0; attempt < 200; attempt++) {
    const log = readLog(path);
    const at = log.findIndex((entry) => entry.path === sentinel);
    if (at >= 0) return log.slice(0, at).filter((entry) => !entry.path.startsWith(SENTINEL));
    await sleep(10);
  }
  throw new Error(`the sentinel request ${sentinel} never reached the access log`);
}

/**
 * Serves `root` until `stop()` is called; `proxies` maps path prefixes (ending in '/') to the URLs
 * they are passed on to; `ranges: false` makes nginx ignore Range headers (`max_ranges 0`).
 * `requests()` resolves to the requests the host has answered since the last call
 * ({ status, method, path, bytes } in the order nginx finished them, `bytes` of body sent).
 * @returns {Promise<{ origin: string, stop: () => Promise<void>, requests: () => Promise<object[]> }>}
 */
export async function startStaticHost(root, { proxies = {}, ranges = true } = {}) {
  const state = mkdtempSync(join(tmpdir(), 'bake-reader-nginx-'));
  const port = await freePort();
  writeFileSync(join(state, 'nginx.conf'), config(resolve(root), state, port, proxies, ranges));
  const nginx = spawn(NGINX, ['-c', join(state, 'nginx.conf'), '-p', state], { stdio: 'ignore' });
  const exited = new Promise((done) => nginx.once('exit', done));
  const stop = async () => {
    if (nginx.exitCode === null && nginx.signalCode === null) nginx.kill('SIGQUIT');
    await exited;
    rmSync(state, { recursive: true, force: true });
  };
  const origin = `http://127.0.0.1:${port}`;
  const logPath = join(state, 'access.log');
  let seen = 0;
  const requests = async () => {
    const log = await settledLog(origin, logPath);
    const fresh = log.slice(seen);
    seen = log.length;
    return fresh;
  };
  for (let attempt = 0; attempt < 200; attempt++) {
    if (await accepts(port)) return { origin, stop, requests };
    if (nginx.exitCode !== null) break;
    await sleep(25);
  }
  let log = '';
  try {
    log = readFileSync(join(state, 'error.log'), 'utf8');
  } catch {
    // no log written
  }
  await stop();
  throw new Error(`nginx did not start on 127.0.0.1:${port}: ${log}`);
}
