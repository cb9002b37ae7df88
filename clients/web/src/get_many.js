// Bake.getMany: many resources at once, most wanted first, with a bound on the requests in flight,
// a result per resource as it completes, progress counts and cancellation.
//
// The page's thread looks the items up (in the directory or the catalogs, see locate.js) and
// orders them; the distinct shards they name are loaded by loadShards, on the page's thread or in
// the loader worker.

import { checkFileId } from './hex.js';
import { loadShards } from './load_shards.js';
import { locator } from './locate.js';
import { storeKey } from './store.js';
import { sharedWorker, WorkerUnavailableError } from './worker_client.js';

/** Requests in flight by default; see the README for the measurements behind it. */
export const DEFAULT_CONCURRENCY = 16;

// Results waiting for the consumer, handed out by an async iterator.
class ResultQueue {
  constructor(onClose) {
    this.results = [];
    this.head = 0;
    this.waiting = [];
    this.ended = false;
    this.error = undefined;
    this.onClose = onClose;
  }

  get closed() {
    return this.ended || this.error !== undefined;
  }

  push(result) {
    if (this.closed) return;
    const waiter = this.waiting.shift();
    if (waiter) waiter.resolve({ value: result, done: false });
    else this.results.push(result);
  }

  end() {
    if (this.closed) return;
    this.ended = true;
    for (const waiter of this.waiting.splice(0)) waiter.resolve({ value: undefined, done: true });
  }

  fail(error) {
    if (this.closed) return;
    this.error = error;
    this.results = [];
    this.head = 0;
    for (const waiter of this.waiting.splice(0)) waiter.reject(error);
  }

  next() {
    if (this.error !== undefined) return Promise.reject(this.error);
    if (this.head < this.results.length) {
      const value = this.results[this.head];
      this.results[this.head++] = undefined;
      if (this.head === this.results.length) {
        this.results = [];
        this.head = 0;
      }
      return Promise.resolve({ value, done: false });
    }
    if (this.ended) return Promise.resolve({ value: undefined, done: true });
    return new Promise((resolve, reject) => this.waiting.push({ resolve, reject }));
  }

  // Leaving a for-await loop early: nothing new is started.
  return() {
    this.onClose();
    this.end();
    return Promise.resolve({ value: undefined, done: true });
  }
}

function newProgress(total) {
  return {
    total, done: 0, failed: 0, bytesTotal: 0, bytesDone: 0, requests: 0,
    store: { count: 0, bytes: 0 }, network: { count: 0, bytes: 0 },
  };
}

function copyProgress(progress) {
  return { ...progress, store: { ...progress.store }, network: { ...progress.network } };
}

// Item positions, highest priority first; equal priorities keep the order given.
function priorityOrder(items) {
  const priorities = items.map((item) => (Number.isFinite(item?.priority) ? item.priority : 0));
  return items.map((_, index) => index).sort((a, b) => priorities[b] - priorities[a] || a - b);
}

function checkItem(item) {
  if (typeof item !== 'object' || item === null) throw new TypeError(`an item must be an object { namespace, id, priority? }, got ${String(item)}`);
  if (typeof item.namespace !== 'string') throw new TypeError(`an item's namespace must be a string, got ${String(item.namespace)}`);
  checkFileId(item.id);
  if (item.priority !== undefined && !Number.isFinite(item.priority)) {
    throw new TypeError(`an item's priority must be a finite number, got ${String(item.priority)}`);
  }
}

class ManyLoad {
  constructor(bake, items, { concurrency = DEFAULT_CONCURRENCY, signal, onProgress, worker }, locate) {
    if (!Array.isArray(items)) throw new TypeError('getMany takes an array of { namespace, id, priority? }');
    if (!Number.isInteger(concurrency) || concurrency < 1) {
      throw new RangeError(`concurrency must be a positive integer, got ${String(concurrency)}`);
    }
    this.bake = bake;
    this.items = items;
    this.locate = locate;
    this.concurrency = concurrency;
    this.signal = signal;
    this.onProgress = onProgress;
    this.worker = worker;
    this.progress = newProgress(items.length);
    this.stopped = false;
    this.cancelRun = () => {};
    this.results = new ResultQueue(() => this.stop());
    this.abort = () => {
      this.stop();
      this.results.fail(signal.reason);
    };
  }

  stop() {
    this.stopped = true;
    this.cancelRun();
  }

  async run() {
    if (this.signal?.aborted) return this.abort();
    this.signal?.addEventListener('abort', this.abort);
    try {
      const { shards, itemsOf } = await this.resolveItems();
      if (!this.stopped) await this.load(shards, itemsOf);
      if (!this.stopped) await this.bake.loader.store?.flushKept();
      this.results.end();
    } catch (error) {
      this.results.fail(error);
    } finally {
      this.signal?.removeEventListener('abort', this.abort);
    }
  }

  // The distinct shards of the items in priority order, and for each the items it serves; items
  // that name nothing loadable end here with their error.
  async resolveItems() {
    const locate = await this.locate(this.items);
    const shards = [];
    const itemsOf = [];
    const byKey = new Map();
    for (const index of priorityOrder(this.items)) {
      const item = this.items[index];
      let shard;
      try {
        checkItem(item);
        shard = locate(item);
      } catch (error) {
        this.finish(item, { error });
        continue;
      }
      this.progress.bytesTotal += shard.size;
      const key = storeKey(shard.digest);
      let position = byKey.get(key);
      if (position === undefined) {
        position = shards.push(shard) - 1;
        itemsOf.push([]);
        byKey.set(key, position);
      }
      itemsOf[position].push(item);
    }
    return { shards, itemsOf };
  }

  async load(shards, itemsOf) {
    const handlers = {
      stopped: () => this.stopped,
      deliver: (index, bytes, source) => itemsOf[index].forEach((item, n) => this.finish(item, { bytes: n === 0 ? bytes : bytes.slice() }, source)),
      fail: (index, error) => itemsOf[index].forEach((item) => this.finish(item, { error })),
      onRequest: (count = 1) => { this.progress.requests += count; },
      onPackFault: this.bake.reportPackFault,
    };
    if (this.worker) {
      try {
        const run = sharedWorker().run(shards, this.workerSettings(), handlers);
        this.cancelRun = run.cancel;
        return await run.done;
      } catch (error) {
        if (!(error instanceof WorkerUnavailableError)) throw error;
      }
    }
    return loadShards(this.bake.loader, shards, { concurrency: this.concurrency, packs: this.bake.packs, ...handlers });
  }

  workerSettings() {
    const { store } = this.bake.loader;
    return {
      concurrency: this.concurrency, cache: store !== undefined, cacheMaxBytes: store?.maxBytes, packs: this.bake.packs?.settings,
    };
  }

  finish(item, outcome, source) {
    const { namespace, id } = item ?? {};
    const progress = this.progress;
    if (outcome.error !== undefined) {
      progress.failed++;
    } else {
      const by = progress[source];
      by.count++;
      by.bytes += outcome.bytes.length;
      progress.bytesDone += outcome.bytes.length;
    }
    progress.done++;
    this.results.push({ namespace, id, ...outcome });
    this.onProgress?.(copyProgress(progress));
  }
}

/**
 * Starts loading `items` and returns an async iterable of their results as they complete, with a
 * `progress` snapshot. See Bake.getMany. `locate(items)` resolves to the function that gives an
 * item's shard (locate.js by default).
 */
export function getMany(bake, items, options = {}, locate = (wanted) => locator(bake, wanted)) {
  const load = new ManyLoad(bake, items, options, locate);
  load.run();
  const results = load.results;
  return {
    [Symbol.asyncIterator]: () => results,
    next: () => results.next(),
    return: () => results.return(),
    get progress() {
      return copyProgress(load.progress);
    },
  };
}
