// Reading shards out of area packs: where each lies comes from the shard itself when the directory
// located it (`pack` and `offset`, or `pack` null for its shard), else from the pack index, fetched
// once, on first need. The missing shards are grouped by pack and their neighbours coalesced into
// byte ranges, each read with one `Range: bytes=N-M` request. Every resource cut out of a range is
// checked by size and SHA-256 like a shard. Whatever cannot be read this way (no index, a refused
// index, a failed or short range, a digest mismatch) is left to the per-shard URL, and reported as
// a pack fault.

import { checkDigest, fetchChecked } from './digest.js';
import { fetchRange } from './fetch.js';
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

// Where a shard's bytes lie in a pack: { pack (a key of the pack), file ({ sha256, size } of the
// pack), offset, length }, or undefined. A shard the directory located says so itself; for another
// the index is asked.
function packEntryOf(index, shard) {
  if (shard.pack === null) return undefined;
  if (shard.pack !== undefined) return { pack: shard.pack.sha256, file: shard.pack, offset: shard.offset, length: shard.size };
  const entry = index?.find(shard.digest);
  return entry && { ...entry, file: index.packs?.[entry.pack] };
}

/**
 * The shards at `wanted` (positions in `shards`, most wanted first) that `index` covers, or that
 * carry their own location, coalesced into ranges of their packs, and the positions of the others
 * (`singles`). A range is { pack, file, start, end (inclusive), members: [{ position, offset }],
 * first }, `file` being the pack's { sha256, size } and `first` the range's most wanted position;
 * ranges come most wanted first. An index entry whose length differs from the shard's size is not
 * used: it goes to `singles` and to `mismatched`.
 */
export function planRanges(index, shards, wanted, { gap = RANGE_GAP_BYTES, maxBytes = RANGE_MAX_BYTES } = {}) {
  const byPack = new Map();
  const singles = [];
  const mismatched = [];
  for (const position of wanted) {
    const entry = packEntryOf(index, shards[position]);
    if (entry === undefined || entry.length !== shards[position].size) {
      if (entry !== undefined) mismatched.push(position);
      singles.push(position);
      continue;
    }
    const group = byPack.get(entry.pack) ?? { file: entry.file, entries: [] };
    group.entries.push({ position, offset: entry.offset, length: entry.length });
    byPack.set(entry.pack, group);
  }
  const ranges = [];
  for (const [pack, { file, entries }] of byPack) {
    entries.sort((a, b) => a.offset - b.offset);
    let range;
    for (const { position, offset, length } of entries) {
      const end = offset + length - 1;
      if (range && offset - range.end - 1 <= gap && Math.max(end, range.end) - range.start < maxBytes) {
        range.end = Math.max(end, range.end);
        range.first = Math.min(range.first, position);
      } else {
        range = { pack, file, start: offset, end, members: [], first: position };
        ranges.push(range);
      }
      range.members.push({ position, offset });
    }
  }
  ranges.sort((a, b) => a.first - b.first);
  return { ranges, singles, mismatched };
}

/**
 * The packs of one bake: its index (fetched once), when the manifest names one, and the ranges
 * read from its packs.
 */
export class PackReader {
  /**
   * @param {{ fetch: typeof fetch, subtle: SubtleCrypto, base: URL|string, member?: { url: string, size: number, sha256: string }, wholeLimit?: number }} options
   *   `member` is the manifest's `packs`; without it only shards that carry their location are
   *   read from packs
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
   * The pack index, fetched and checked on the first call; undefined without one, or when it
   * cannot be read (the fault goes to `onFault` of that call, and later calls do not try again).
   */
  index(onFault) {
    if (!this.member) return Promise.resolve(undefined);
    this.loading ??= this.loadIndex().catch((error) => {
      onFault?.({ url: String(treeUrl(this.base, this.member.url)), message: error.message });
      return undefined;
    });
    return this.loading;
  }

  async loadIndex() {
    const { url: path, size, sha256 } = this.member;
    const url = treeUrl(this.base, path);
    const bytes = await fetchChecked(this.fetch, this.subtle, url, { size, digest: sha256 });
    try {
      return parsePackIndex(bytes);
    } catch (error) {
      throw new Error(`${url}: ${error.message}`, { cause: error });
    }
  }

  /**
   * planRanges over the index (fetched only for shards that do not carry their location), with
   * its faults reported; no range once ranges are known ignored.
   */
  async plan(shards, wanted, onFault) {
    const index = wanted.some((position) => shards[position].pack === undefined) ? await this.index(onFault) : undefined;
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
    const pack = range.file;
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
