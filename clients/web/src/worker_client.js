// The page's side of the loader worker (shard_worker.js): one module Worker per page, started on
// first use, that runs loadShards for getMany off the page's main thread. It fetches, checks and
// stores with its own connection to the store; the page only receives the bytes.

export class WorkerUnavailableError extends Error {}

let shared;

/** The page's loader worker, started on the first call. */
export function sharedWorker() {
  shared ??= new ShardWorker();
  return shared;
}

class ShardWorker {
  constructor() {
    this.jobs = new Map();
    this.nextJob = 1;
    this.started = false;
    this.failure = undefined;
    try {
      this.worker = new Worker(new URL('./shard_worker.js', import.meta.url), { type: 'module' });
      this.worker.onmessage = ({ data }) => this.receive(data);
      this.worker.onerror = (event) => this.broken(event);
    } catch (error) {
      this.failure = new WorkerUnavailableError(`the loader worker did not start: ${error.message}`, { cause: error });
    }
  }

  /**
   * Loads `shards` in the worker; results go to `handlers` as loadShards gives them.
   * @returns {{ done: Promise<void>, cancel: () => void }}
   */
  run(shards, settings, handlers) {
    return this.start({ type: 'load', shards, settings }, handlers);
  }

  /**
   * Has the worker read a bake's pack index (`packs`: the PackReader's settings) ahead of its
   * loads, which then share it. Resolves to whether the index is ready; faults go to `onPackFault`.
   */
  readPackIndex(packs, onPackFault) {
    const ignore = () => {};
    const handlers = { onRequest: ignore, deliver: ignore, fail: ignore, onPackFault };
    return this.start({ type: 'index', settings: { packs } }, handlers).done;
  }

  // Posts `message` as a new job; its replies go to `handlers` until its end settles `done`.
  start(message, handlers) {
    if (this.failure) throw this.failure;
    const job = this.nextJob++;
    let settle;
    const done = new Promise((resolve, reject) => { settle = { resolve, reject }; });
    this.jobs.set(job, { handlers, settle });
    this.worker.postMessage({ ...message, job });
    const cancel = () => {
      if (this.jobs.has(job)) this.worker.postMessage({ type: 'cancel', job });
    };
    return { done, cancel };
  }

  receive(message) {
    if (message.type === 'ready') {
      this.started = true;
      return;
    }
    const job = this.jobs.get(message.job);
    if (!job) return;
    const { handlers, settle } = job;
    if (message.requests > 0) handlers.onRequest(message.requests);
    for (const fault of message.faults ?? []) handlers.onPackFault?.(fault);
    // [index, 'store' or 'network', bytes] or [index, 'error', message]
    for (const [index, source, payload] of message.results) {
      if (source === 'error') handlers.fail(index, new Error(payload));
      else handlers.deliver(index, payload, source);
    }
    if (message.type !== 'end') return;
    this.jobs.delete(message.job);
    if (message.error === undefined) settle.resolve(message.ready);
    else settle.reject(new Error(message.error));
  }

  // A worker that never started (its module did not load) leaves the work to the page's thread;
  // one that fails later fails the loads it had.
  broken(event) {
    event.preventDefault?.();
    const error = this.started
      ? new Error(`the loader worker failed: ${event.message ?? 'unknown error'}`)
      : new WorkerUnavailableError(`the loader worker did not start: ${event.message ?? 'its module did not load'}`);
    this.failure = error;
    this.worker.terminate();
    for (const { settle } of this.jobs.values()) settle.reject(error);
    this.jobs.clear();
  }
}
