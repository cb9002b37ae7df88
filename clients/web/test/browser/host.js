// A static test host: nginx serving one directory on a free port of 127.0.0.1, started for a test
// and stopped after it. Symbolic links are followed, as on a production host.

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

function config(root, state, port) {
  const asRoot = process.getuid?.() === 0;
  return `${asRoot ? 'user root;' : ''}
daemon off;
master_process on;
worker_processes 1;
pid ${state}/nginx.pid;
error_log ${state}/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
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
    disable_symlinks off;
  }
}
`;
}

/**
 * Serves `root` until `stop()` is called.
 * @returns {Promise<{ origin: string, stop: () => Promise<void> }>}
 */
export async function startStaticHost(root) {
  const state = mkdtempSync(join(tmpdir(), 'bake-reader-nginx-'));
  const port = await freePort();
  writeFileSync(join(state, 'nginx.conf'), config(resolve(root), state, port));
  const nginx = spawn(NGINX, ['-c', join(state, 'nginx.conf'), '-p', state], { stdio: 'ignore' });
  const exited = new Promise((done) => nginx.once('exit', done));
  const stop = async () => {
    if (nginx.exitCode === null && nginx.signalCode === null) nginx.kill('SIGQUIT');
    await exited;
    rmSync(state, { recursive: true, force: true });
  };
  for (let attempt = 0; attempt < 200; attempt++) {
    if (await accepts(port)) return { origin: `http://127.0.0.1:${port}`, stop };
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
