// Signing keys for the signed bakes of the browser tests, made by the bake itself.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { bin } from './session.js';

/**
 * A key pair from `packsplit keygen`, its private key written to `path`: the path, the public key
 * as a page embeds it (base64 of the raw 32 bytes) and the key id.
 */
export function keygen(path) {
  const out = execFileSync(join(bin, 'apps/tools/packsplit'), ['keygen', path], { encoding: 'utf8' });
  const publicKey = /^public key \(base64 of the raw 32 bytes\): (\S+)$/m.exec(out)?.[1];
  const keyid = /^key id: ([0-9a-f]{64})$/m.exec(out)?.[1];
  assert.ok(publicKey && keyid, `keygen printed: ${out}`);
  return { path, publicKey, keyid };
}
