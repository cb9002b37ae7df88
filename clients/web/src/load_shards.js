// Loading a list of distinct shards, most wanted first: the store is asked in batches, and what it
// lacks is downloaded in the same order with a bound on the requests in flight. Runs on the page's
// thread or in the loader worker (shard_worker.js).

/** Shards asked of the store at once. */
export const STORE_BATCH = 128;

// The indices of the shards to download, in the order they were found missing.
class MissQueue {
  constructor() {
    this.indices = [];
    this.head = 0;
    this.closed = false;
    this.waiting = [];
  }

  push(index) {
    this.indices.push(index);
    this.waiting.shift()?.();
  }

  close() {
    this.closed = true;
    for (const wake of this.waiting.splice(0)) wake();
  }

  /** The next index, or undefined once the queue is closed and empty. */
  async take() {
    while (this.head === this.indices.length && !this.closed) await new Promise((wake) => this.waiting.push(wake));
    return this.head < this.indices.length ? this.indices[this.head++] : undefined;
  }
}

/**
 * Loads `shards` ({ digest, size, url }, distinct contents, most wanted first) through `loader`.
 * Each shard ends in `deliver(index, bytes, source)` ('store' or 'network') or
 * `fail(index, error)`, as it completes. Once `stopped()` returns true nothing new starts: no store
 * batch, no request. `onRequest()` is called for every request made.
 *
 * @param {import('./shard_loader.js').ShardLoader} loader
 * @returns {Promise<void>} settles once every load started has ended
 */
export async function loadShards(loader, shards, { concurrency, stopped, deliver, fail, onRequest }) {
  const misses = new MissQueue();
  const lookups = loader.store ? lookUp(loader.store, shards, { stopped, deliver }, misses) : queueAll(shards, misses);
  const downloads = Array.from({ length: concurrency }, async () => {
    for (let index = await misses.take(); index !== undefined && !stopped(); index = await misses.take()) {
      try {
        deliver(index, await loader.download(shards[index], onRequest), 'network');
      } catch (error) {
        fail(index, error);
      }
    }
  });
  await Promise.all([lookups, ...downloads]);
}

async function queueAll(shards, misses) {
  for (let index = 0; index < shards.length; index++) misses.push(index);
  misses.close();
}

async function lookUp(store, shards, { stopped, deliver }, misses) {
  try {
    for (let start = 0; start < shards.length && !stopped(); start += STORE_BATCH) {
      const found = await store.lookupMany(shards.slice(start, start + STORE_BATCH));
      found.forEach((bytes, offset) => {
        if (bytes) deliver(start + offset, bytes, 'store');
        else misses.push(start + offset);
      });
    }
  } finally {
    misses.close();
  }
}
