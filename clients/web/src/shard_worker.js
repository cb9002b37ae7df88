// The loader worker's module: runs loadShards for the page (see worker_client.js) with its own
// store connection, and posts the results back in batches. Bytes are transferred, not copied.

import { loadShards, STORE_BATCH } from './load_shards.js';
import { PackReader } from './pack_reader.js';
import { ShardLoader } from './shard_loader.js';
import { createStore } from './store.js';

/**
 * Results are posted at this count (what one store batch finds goes in one message), or this long
 * after the first of them: each message costs the page's main thread a task, whatever it holds.
 */
const POST_BATCH = STORE_BATCH;
const POST_DELAY_MS = 10;

const loaders = new Map();
const packReaders = new Map();
const jobs = new Map();

// One loader per store setting, kept for the worker's life: loads under way are shared between
// jobs, and kept bytes are written in batches across them.
function loaderFor({ cache, cacheMaxBytes }) {
  const name = JSON.stringify([cache, cacheMaxBytes]);
  let loader = loaders.get(name);
  if (!loader) {
    const subtle = globalThis.crypto.subtle;
    const store = cache ? createStore(true, { maxBytes: cacheMaxBytes, subtle }) : undefined;
    loader = new ShardLoader({ fetch: globalThis.fetch.bind(globalThis), subtle, store });
    loaders.set(name, loader);
  }
  return loader;
}

// One pack reader per bake's pack index, kept for the worker's life: the index is fetched once.
function packReaderFor(settings) {
  if (!settings) return undefined;
  const name = JSON.stringify(settings);
  let reader = packReaders.get(name);
  if (!reader) {
    reader = new PackReader({ fetch: globalThis.fetch.bind(globalThis), subtle: globalThis.crypto.subtle, ...settings });
    packReaders.set(name, reader);
  }
  return reader;
}

// The results of one job waiting to be posted.
class Outbox {
  constructor(job) {
    this.job = job;
    this.results = [];
    this.transfer = [];
    this.requests = 0;
    this.faults = [];
    this.timer = undefined;
  }

  add(index, source, payload) {
    if (payload instanceof Uint8Array) {
      // Network bytes are also held by the store until written: those go as a copy.
      const bytes = source === 'network' || payload.byteLength !== payload.buffer.byteLength ? payload.slice() : payload;
      this.transfer.push(bytes.buffer);
      payload = bytes;
    }
    this.results.push([index, source, payload]);
    if (this.results.length >= POST_BATCH) this.post('results');
    else this.timer ??= setTimeout(() => this.post('results'), POST_DELAY_MS);
  }

  post(type, extra) {
    clearTimeout(this.timer);
    this.timer = undefined;
    const message = { type, job: this.job, requests: this.requests, results: this.results, faults: this.faults, ...extra };
    postMessage(message, this.transfer);
    this.faults = [];
    this.results = [];
    this.transfer = [];
    this.requests = 0;
  }
}

async function run({ job, shards, settings }) {
  const state = { stopped: false };
  jobs.set(job, state);
  const outbox = new Outbox(job);
  try {
    const loader = loaderFor(settings);
    await loadShards(loader, shards, {
      concurrency: settings.concurrency,
      stopped: () => state.stopped,
      deliver: (index, bytes, source) => outbox.add(index, source, bytes),
      fail: (index, error) => outbox.add(index, 'error', error?.message ?? String(error)),
      onRequest: () => { outbox.requests++; },
      packs: packReaderFor(settings.packs),
      onPackFault: (fault) => outbox.faults.push(fault),
    });
    if (!state.stopped) await loader.store?.flushKept();
    outbox.post('end');
  } catch (error) {
    outbox.post('end', { error: error?.message ?? String(error) });
  } finally {
    jobs.delete(job);
  }
}

// Reads a bake's pack index ahead of its loads (Bake.readPackIndex): the reader is kept.
async function readIndex({ job, settings }) {
  const outbox = new Outbox(job);
  const index = await packReaderFor(settings.packs).index((fault) => outbox.faults.push(fault));
  outbox.post('end', { ready: index !== undefined });
}

globalThis.onmessage = ({ data }) => {
  if (data.type === 'load') run(data);
  else if (data.type === 'index') readIndex(data);
  else if (data.type === 'cancel' && jobs.has(data.job)) jobs.get(data.job).stopped = true;
};
postMessage({ type: 'ready' });
