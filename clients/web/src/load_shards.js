// Loading a list of distinct shards, most wanted first: the store is asked in batches, and what it
// lacks is downloaded in the same order with a bound on the requests in flight. Runs on the page's
// thread or in the loader worker (shard_worker.js).
//
// With packs, the downloads wait until the store has answered for every shard: the missing ones
// are then planned into ranges together, so that neighbours share a request. The pack index is
// fetched from the first miss on that does not carry its location, while the store answers for
// the rest.

/** Shards asked of the store at once. */
export const STORE_BATCH = 128;

// The work of the downloads: { position } for one shard from its URL, { range } for a planned
// range of a pack. A task's run may queue more tasks (the shards a range failed to give): the
// queue ends once it is closed, empty and no task is running.
class TaskQueue {
  constructor() {
    this.tasks = [];
    this.head = 0;
    this.closed = false;
    this.running = 0;
    this.waiting = [];
  }

  wake() {
    for (const wake of this.waiting.splice(0)) wake();
  }

  push(...tasks) {
    this.tasks.push(...tasks);
    this.wake();
  }

  // Tasks that go before those queued: what a range of the most wanted shards left undone.
  pushFront(tasks) {
    if (tasks.length === 0) return;
    this.tasks.splice(this.head, 0, ...tasks);
    this.wake();
  }

  close() {
    this.closed = true;
    this.wake();
  }

  ended() {
    return this.closed && this.running === 0;
  }

  /** The next task, or undefined once the queue has ended. Call done() after running it. */
  async take() {
    while (this.head === this.tasks.length && !this.ended()) await new Promise((wake) => this.waiting.push(wake));
    if (this.head === this.tasks.length) return undefined;
    this.running++;
    return this.tasks[this.head++];
  }

  done() {
    this.running--;
    if (this.ended()) this.wake();
  }
}

/**
 * Loads `shards` ({ digest, size, url }, distinct contents, most wanted first; with `pack` and
 * `offset` where the directory located them) through `loader`, and through `packs` (a
 * PackReader) where given. Each shard ends in
 * `deliver(index, bytes, source)` ('store' or 'network') or `fail(index, error)`, as it completes.
 * Once `stopped()` returns true nothing new starts: no store batch, no request. `onRequest()` is
 * called for every request made, `onPackFault(fault)` for every pack fault.
 *
 * @param {import('./shard_loader.js').ShardLoader} loader
 * @returns {Promise<void>} settles once every load started has ended
 */
export async function loadShards(loader, shards, options) {
  const { concurrency, stopped, deliver, fail, onRequest } = options;
  const tasks = new TaskQueue();
  // Shards the directory placed in no pack (pack null) are read like those of a bake without packs.
  const packs = shards.some((shard) => shard.pack !== null) ? options.packs : undefined;
  const misses = [];
  let indexAsked = false;
  const missInPacks = (position) => {
    misses.push(position);
    if (indexAsked || shards[position].pack !== undefined) return;
    indexAsked = true;
    packs.index(options.onPackFault);
  };
  const miss = packs ? missInPacks : (position) => tasks.push({ position });
  const lookups = (async () => {
    try {
      if (loader.store) await lookUp(loader.store, shards, { stopped, deliver }, miss);
      else shards.forEach((_, position) => miss(position));
      if (packs && misses.length > 0 && !stopped()) await queuePlan(packs, shards, misses, tasks, options.onPackFault);
    } finally {
      tasks.close();
    }
  })();
  const run = async (task) => {
    if (task.range) return readRange(loader, packs, shards, task.range, tasks, options);
    try {
      deliver(task.position, await loader.download(shards[task.position], onRequest), 'network');
    } catch (error) {
      fail(task.position, error);
    }
  };
  const downloads = Array.from({ length: concurrency }, async () => {
    for (let task = await tasks.take(); task !== undefined; task = await tasks.take()) {
      try {
        if (!stopped()) await run(task);
      } finally {
        tasks.done();
      }
    }
  });
  await Promise.all([lookups, ...downloads]);
}

// Ranges and single shards in one order: by the most wanted shard each serves.
async function queuePlan(packs, shards, misses, tasks, onPackFault) {
  const { ranges, singles } = await packs.plan(shards, misses, onPackFault);
  const planned = [...ranges.map((range) => ({ range, first: range.first })), ...singles.map((position) => ({ position, first: position }))];
  tasks.push(...planned.sort((a, b) => a.first - b.first));
}

async function readRange(loader, packs, shards, range, tasks, { deliver, onRequest, onPackFault }) {
  const found = await packs.readRange(range, shards, { init: loader.fetchInit(), store: loader.store, onRequest, onFault: onPackFault });
  const left = [];
  for (const { position } of range.members) {
    if (found.has(position)) deliver(position, found.get(position), 'network');
    else left.push({ position });
  }
  tasks.pushFront(left);
}

async function lookUp(store, shards, { stopped, deliver }, miss) {
  for (let start = 0; start < shards.length && !stopped(); start += STORE_BATCH) {
    const found = await store.lookupMany(shards.slice(start, start + STORE_BATCH));
    found.forEach((bytes, offset) => {
      if (bytes) deliver(start + offset, bytes, 'store');
      else miss(start + offset);
    });
  }
}
