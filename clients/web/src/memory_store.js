// A store backend in memory, for Node and for tests: the entries of one process, gone with it.
// Same interface as the IndexedDB backend (see store.js); the least recently used entry goes first.

export class MemoryStore {
  constructor() {
    /**
     * key -> { bytes, used, size }, in the order of the calls that used them: least recent
     * first. `size` is the length written, which counts in the usage whatever becomes of `bytes`.
     */
    this.entries = new Map();
    this.bytes = 0;
    /** bake URL -> the highest release version accepted. */
    this.releases = new Map();
  }

  // Values are copied in and out, as a browser's store does: what a caller does with its bytes
  // does not change what is stored.
  async read(keys) {
    return keys.map((key) => this.entries.get(key)?.bytes.slice());
  }

  async write(records, maxBytes) {
    for (const { key, bytes, used } of records) {
      if (this.entries.has(key)) continue;
      this.entries.set(key, { bytes: bytes.slice(), used, size: bytes.length });
      this.bytes += bytes.length;
    }
    for (const [key, entry] of this.entries) {
      if (this.bytes <= maxBytes) break;
      this.entries.delete(key);
      this.bytes -= entry.size;
    }
  }

  async touch(uses) {
    for (const { key, used } of uses) {
      const entry = this.entries.get(key);
      if (!entry) continue;
      this.entries.delete(key);
      this.entries.set(key, { ...entry, used });
    }
  }

  async remove(keys) {
    for (const key of keys) {
      const entry = this.entries.get(key);
      if (!entry) continue;
      this.entries.delete(key);
      this.bytes -= entry.size;
    }
  }

  async clear() {
    this.entries.clear();
    this.bytes = 0;
  }

  async readRelease(bakeUrl) {
    return this.releases.get(bakeUrl);
  }

  async writeRelease(bakeUrl, version) {
    this.releases.set(bakeUrl, Math.max(version, this.releases.get(bakeUrl) ?? 0));
  }

  async usage() {
    return { count: this.entries.size, bytes: this.bytes };
  }
}
