// Loading shards: from the store when it holds them, else from the network, checked against size
// and SHA-256, with concurrent loads of one content sharing one download.
//
// A shard is { digest, size, url }: the digest text of the catalog (32 characters) or of a
// version-1 manifest (64); the store keys both by the first 32.

import { fetchChecked } from './digest.js';
import { storeKey } from './store.js';

const BYPASS_HTTP_CACHE = { cache: 'no-store' };

export class ShardLoader {
  /**
   * @param {{ fetch: typeof fetch, subtle: SubtleCrypto, store?: import('./store.js').ContentStore }} options
   */
  constructor({ fetch, subtle, store }) {
    this.fetch = fetch;
    this.subtle = subtle;
    this.store = store;
    /** key -> Promise<Uint8Array> of a load under way */
    this.inflight = new Map();
  }

  /**
   * One shard, from the store or else the network: through `fromPack(shard)` where given (it
   * resolves to the checked bytes, or to undefined for the shard URL), else from its shard URL.
   */
  load(shard, fromPack) {
    return this.shared(shard, async () => {
      const stored = await this.store?.lookup(shard);
      return stored ?? (await fromPack?.(shard)) ?? this.fetchShard(shard);
    });
  }

  /**
   * One shard from the network, for a caller that looked in the store already. `onRequest` is
   * called when this call makes the request (not when it joins a load under way).
   */
  download(shard, onRequest) {
    return this.shared(shard, () => {
      onRequest?.();
      return this.fetchShard(shard);
    });
  }

  // Runs `start` unless a load of the same content is under way, whose bytes are then copied.
  shared(shard, start) {
    const key = storeKey(shard.digest);
    const pending = this.inflight.get(key);
    if (pending) return pending.then((bytes) => bytes.slice());
    const loading = start();
    this.inflight.set(key, loading);
    const forget = () => this.inflight.delete(key);
    loading.then(forget, forget);
    // One step later than `loading` itself: the copies for calls that joined are made before the
    // first caller can change its bytes.
    return loading.then((bytes) => bytes);
  }

  // While the store works it is the cache of shards: the browser's HTTP cache would only hold a
  // second copy. Without it, the HTTP cache does what it can.
  fetchInit() {
    return this.store?.working ? BYPASS_HTTP_CACHE : undefined;
  }

  async fetchShard(shard) {
    const bytes = await fetchChecked(this.fetch, this.subtle, shard.url, shard, this.fetchInit());
    this.store?.keep(shard, bytes);
    return bytes;
  }
}
