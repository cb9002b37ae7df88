// Reading shards out of area packs: the pack index is fetched once, on first need; the missing
// shards it covers are grouped by pack and their neighbours coalesced into byte ranges, each read
// with one `Range: bytes=N-M` request. Every resource cut out of a range is checked by size and
// SHA-256 like a shard. Whatever cannot be read this way (no index, a refused index, a failed or
// short range, a digest mismatch) is left to the per-shard URL, and reported as a pack fault.

import { checkDigest } from './digest.js';
import { fetchBytes, fetchRange } from './fetch.js';
import { parsePackIndex } from './pack_index.js';
import { treeUrl } from './tree_path.js';

const MiB = 1024 * 1024;

/**
 * Two neighbours in a pack are read with one request while the bytes between them are at most
 * this many; see the README for the measurements behind it.
 */
export const RANGE_GAP_BYTES = 64 * 1024;
/** The longest range read with one request: the most bytes one request holds in memory. */
export const RANGE_MAX_BYTES = 4 * MiB;
/** A host that ignores Range and sends a whole pack: used while the pack is at most this long. */
export const WHOLE_PACK_MAX_BYTES = 4 * MiB;

/**
 * The shards at `wanted` (positions in `shards`, most wanted first) that `index` covers,
 * coalesced into ranges of their packs, and the positions of those it does not cover (`singles`).
 * A range is { pack, start, end (inclusive), members: [{ position, offset }], first }, `first`
 * being its most wanted position; ranges come most wanted first. An entry whose length differs
 * from the shard's size is not used: it goes to `singles` and to `mismatched`.
 */
export function planRanges(index, shards, wanted, { gap = RANGE_GAP_BYTES, maxBytes = RANGE_MAX_BYTES } = {}) {
  const byPack = new Map();
  const singles = [];
  const mismatched = [];
  for (const position of wanted) {
    const entry = index?.find(shards[position].digest);
    if (entry === undefined || entry.length !== shards[position].size) {
      if (entry !== undefined) mismatched.push(position);
      singles.push(position);
      continue;
    }
    const list = byPack.get(entry.pack) ?? [];
    list.push({ position, offset: entry.offset, length: entry.length });
    byPack.set(entry.pack, list);
  }
  const ranges = [];
  for (const [pack, entries] of byPack) {
    entries.sort((a, b) => a.offset - b.offset);
    let range;
    for (const { position, offset, length } of entries) {
      const end = offset + length - 1;
      if (range && offset - range.end - 1 <= gap && Math.max(end, range.end) - range.start < maxBytes) {
        range.end = Math.max(end, range.end);
        range.first = Math.min(range.first, position);
      } else {
        range = { pack, start: offset, end, members: [], first: position };
        ranges.push(range);
      }
      range.members.push({ position, offset });
    }
  }
  ranges.sort((a, b) => a.first - b.first);
  return { ranges, singles, mismatched };
}

/** The packs of one bake: its index (fetched once) and the ranges read from its packs. */
export class PackReader {
  /**
   * @param {{ fetch: typeof fetch, subtle: SubtleCrypto, base: URL|string, member: { url: string, size: number, sha256: string }, wholeLimit?: number }} options
   */
  constructor({ fetch, subtle, base, member, wholeLimit = WHOLE_PACK_MAX_BYTES }) {
    this.fetch = fetch;
    this.subtle = subtle;
    this.base = new URL(String(base));
    this.member = member;
    this.wholeLimit = wholeLimit;
    this.loading = undefined;
    /** Set once the host answered a range with the whole file: packs are not read again. */
    this.rangesIgnored = false;
  }

  /** The settings another thread makes the same reader from. */
  get settings() {
    return { base: this.base.href, member: this.member, wholeLimit: this.wholeLimit };
  }

  /**
   * The pack index, fetched and checked on the first call; undefined when it cannot be read (the
   * fault goes to `onFault` of that call, and later calls do not try again).
   */
  index(onFault) {
    this.loading ??= this.loadIndex().catch((error) => {
      onFault?.({ url: String(treeUrl(this.base, this.member.url)), message: error.message });
      return undefined;
    });
    return this.loading;
  }

  async loadIndex() {
    const { url: path, size, sha256 } = this.member;
    const url = treeUrl(this.base, path);
    const bytes = await fetchBytes(this.fetch, url, { size });
    await checkDigest(this.subtle, bytes, sha256, url);
    try {
      return parsePackIndex(bytes);
    } catch (error) {
      throw new Error(`${url}: ${error.message}`, { cause: error });
    }
  }

  /** planRanges over the index, with its faults reported; none once ranges are known ignored. */
  async plan(shards, wanted, onFault) {
    const index = await this.index(onFault);
    if (this.rangesIgnored) return { ranges: [], singles: wanted };
    const plan = planRanges(index, shards, wanted);
    for (const position of plan.mismatched) {
      onFault?.({ url: shards[position].url, message: `the pack index gives a length other than the ${shards[position].size} bytes of the catalog` });
    }
    return plan;
  }

  packUrl(pack) {
    return treeUrl(this.base, `packs/${pack.sha256}.pack`);
  }

  /**
   * Reads one planned range. Returns the checked bytes of its members by position (each also
   * kept in `store`); the members missing from the result are to be read from their shard URLs.
   */
  async readRange(range, shards, { init, store, onRequest, onFault }) {
    const found = new Map();
    if (this.rangesIgnored) return found;
    const index = await this.index(onFault);
    const pack = index.packs[range.pack];
    const url = this.packUrl(pack);
    let body;
    try {
      onRequest?.();
      const bounds = { start: range.start, end: range.end, fileSize: pack.size, wholeLimit: this.wholeLimit };
      const { bytes, whole } = await fetchRange(this.fetch, url, bounds, init);
      if (whole) this.rangesIgnored = true;
      body = bytes;
    } catch (error) {
      if (error.rangeIgnored) this.rangesIgnored = true;
      onFault?.({ url: String(url), message: error.message });
      return found;
    }
    const bad = [];
    await Promise.all(range.members.map(async ({ position, offset }) => {
      const shard = shards[position];
      const bytes = body.slice(offset - range.start, offset - range.start + shard.size);
      try {
        await checkDigest(this.subtle, bytes, shard.digest, `${url} at ${offset}`);
        store?.keep(shard, bytes);
        found.set(position, bytes);
      } catch (error) {
        bad.push(error.message);
      }
    }));
    if (bad.length > 0) {
      onFault?.({ url: String(url), message: `${bad.length} of ${range.members.length} resources do not match their digest: ${bad[0]}` });
    }
    return found;
  }

  /** One shard read through its pack, or undefined when it must come from its shard URL. */
  async readOne(shard, options) {
    const { ranges } = await this.plan([shard], [0], options.onFault);
    if (ranges.length === 0) return undefined;
    return (await this.readRange(ranges[0], [shard], options)).get(0);
  }
}
