/*
 * Turns the ordered items into pack files and an index, reusing packs that an earlier run left in
 * the same output tree. Planning matches items to the earlier index, keeps the packs that are
 * still worth it and cuts the remaining items into new ones. The new packs are written by parallel
 * jobs, and then the index is assembled, sorted and written under a name made from its hash. An
 * entry's pack number changes meaning on the way: it is a position in the earlier index, then in
 * the joined list of kept and new packs, and finally in the list sorted by hash.
 */
#include "wendlecrow/tools/packsplit/packs.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>
#include <unordered_map>

#include "manifest_versions.hpp"
#include "wendlecrow/common/parallel.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/manifest/tree_source.hpp"
#include "wendlecrow/tools/packsplit/progress.hpp"

namespace wendlecrow::tools {
namespace {

using manifest::PackEntry;
using manifest::PackIndex;
using manifest::PackRecord;
using manifest::ShardDigest;

// Earlier entries by content, for the items still packed.
std::map<ShardDigest, const PackEntry*> earlier_entries(const EarlierPacks& earlier) {
  // The values point into earlier.index.entries, so the map is valid only while that vector is
  // unchanged. Should a digest occur twice, emplace keeps the first entry.
  std::map<ShardDigest, const PackEntry*> out;
  for (const PackEntry& entry : earlier.index.entries) out.emplace(entry.digest, &entry);
  return out;
}

// Which earlier packs stay: on disk, short enough for the index written, and at least
// REPACK_LIVE_FRACTION of their bytes live.
std::vector<bool> packs_to_keep(const EarlierPacks& earlier,
                                const std::vector<const PackEntry*>& live) {
  // Sums the bytes still wanted from each pack. A 100-byte pack with 30 live bytes stays only if
  // REPACK_LIVE_FRACTION is at most 0.3. The sum is right only if a content appears once in
  // `live`, which holds because pack_items emits a digest once.
  std::vector<std::uint64_t> live_bytes(earlier.index.packs.size(), 0);
  for (const PackEntry* entry : live) live_bytes[entry->pack] += entry->length;
  std::vector<bool> keep(earlier.index.packs.size(), false);
  for (std::size_t p = 0; p < keep.size(); ++p) {
    const double size = static_cast<double>(earlier.index.packs[p].size);
    // A pack written under version 1 may be too long for a version-2 entry to point into.
    const bool fits = earlier.index.packs[p].size <= manifest::PACK_MAX_BYTES;
    keep[p] = earlier.present[p] && fits &&
              static_cast<double>(live_bytes[p]) >= REPACK_LIVE_FRACTION * size;
  }
  return keep;
}

// Moves the items an earlier kept pack holds into the plan's kept part; returns the others.
std::vector<PackItem> keep_earlier(std::vector<PackItem> items, const EarlierPacks& earlier,
                                   PackPlan& plan) {
  const auto by_digest = earlier_entries(earlier);
  // Two passes over the items are needed: whether a pack stays depends on the total of its live
  // items, so no item can be assigned before all have been matched.
  std::vector<const PackEntry*> live;
  for (const PackItem& item : items) {
    const auto it = by_digest.find(item.digest);
    if (it != by_digest.end() && it->second->length == item.bytes.size())
      live.push_back(it->second);
  }
  const std::vector<bool> keep = packs_to_keep(earlier, live);
  // Maps a pack's number in the earlier index to its position among the kept ones. If pack 1 of 0,
  // 1 and 2 is dropped, 0 maps to 0 and 2 to 1. The slot of a dropped pack keeps a meaningless 0,
  // which is not read because in_kept is tested first.
  std::vector<std::uint32_t> kept_position(keep.size(), 0);
  for (std::size_t p = 0; p < keep.size(); ++p) {
    if (!keep[p]) continue;
    kept_position[p] = static_cast<std::uint32_t>(plan.kept.size());
    plan.kept.push_back(earlier.index.packs[p]);
  }
  std::vector<PackItem> rest;
  for (PackItem& item : items) {
    const auto it = by_digest.find(item.digest);
    // Repeats the match of the first pass and adds the pack's fate, so a live item whose pack is
    // dropped goes to `rest` and is written again.
    const bool in_kept =
        it != by_digest.end() && it->second->length == item.bytes.size() && keep[it->second->pack];
    if (!in_kept) {
      rest.push_back(item);
      continue;
    }
    // Works on a copy, since the earlier index is read-only here. Offset and length carry over as
    // they are because the kept pack file is not rewritten.
    PackEntry entry = *it->second;
    entry.pack = kept_position[entry.pack];
    plan.kept_entries.push_back(entry);
  }
  return rest;
}

// Cuts the items into packs: a new pack begins before an area once the current one is full, and
// before any item that would take it past PACK_MAX_BYTES.
std::vector<std::vector<PackItem>> cut_into_packs(std::vector<PackItem> items) {
  std::vector<std::vector<PackItem>> packs;
  std::uint64_t filled = PACK_TARGET_BYTES;  // the first item opens a pack
  for (PackItem& item : items) {
    // The target is a soft limit: once an area has begun, it runs on past PACK_TARGET_BYTES, and
    // the cut waits for the next item that starts an area.
    const bool full = item.starts_area && filled >= PACK_TARGET_BYTES;
    // The remaining room is compared, not the sum. `filled` cannot exceed PACK_MAX_BYTES, because
    // ordered_key admits no longer entry and a new pack starts at 0, so the unsigned subtraction
    // does not wrap. With a limit of 16 and 12 filled, an item of 5 opens a new pack because only
    // 4 are left.
    if (packs.empty() || full || item.bytes.size() > manifest::PACK_MAX_BYTES - filled) {
      packs.emplace_back();
      filled = 0;
    }
    filled += item.bytes.size();
    packs.back().push_back(item);
  }
  return packs;
}

expected<NewPack, ToolError> write_new_pack(const std::vector<PackItem>& items, OutputTree& tree) {
  std::uint64_t total = 0;
  for (const PackItem& item : items) total += item.bytes.size();
  // Each thread keeps its buffer from pack to pack: a fresh one would cost the kernel zeroing
  // 16 MiB of new pages per pack.
  thread_local std::vector<std::uint8_t> bytes;
  // clear() drops the previous pack's bytes but keeps the capacity, on which the reuse of the
  // buffer depends.
  bytes.clear();
  bytes.reserve(total);
  NewPack pack;
  for (const PackItem& item : items) {
    // The offset is the buffer's size before the item is appended, so this line must come before
    // the insert: items of 10 and 20 bytes get offsets 0 and 10. The pack number 0 is only
    // provisional; assemble_index sets the real one.
    pack.entries.push_back({item.digest, 0, bytes.size(), item.bytes.size()});
    bytes.insert(bytes.end(), item.bytes.begin(), item.bytes.end());
  }
  pack.record = {manifest::sha256(bytes), bytes.size()};
  RETURN_IF_ERROR(
      write_tree_file(tree, tree.path(manifest::pack_path(pack.record.sha256)), bytes, "pack"));
  return pack;
}

expected<manifest::PackIndexRef, ToolError> write_index(const PackIndex& index, OutputTree& tree) {
  const std::vector<std::uint8_t> bytes = manifest::encode_pack_index(index);
  const manifest::Sha256Digest digest = manifest::sha256(bytes);
  const std::string relative = manifest::pack_index_path(digest);
  RETURN_IF_ERROR(write_tree_file(tree, tree.path(relative), bytes, "pack index"));
  return manifest::PackIndexRef{relative, bytes.size(),
                                common::hex_lower(digest.data(), digest.size())};
}

ProducedPaths produced_by(const PackIndex& index, const manifest::PackIndexRef& ref) {
  ProducedPaths paths{ref.url};
  // index.packs lists kept packs as well as new ones, so pruning spares the reused files too.
  for (const PackRecord& pack : index.packs) paths.insert(manifest::pack_path(pack.sha256));
  return paths;
}

}  // namespace

PackPlan plan_packs(std::vector<PackItem> items, const std::optional<EarlierPacks>& earlier) {
  PackPlan plan;
  if (earlier) items = keep_earlier(std::move(items), *earlier, plan);
  plan.new_packs = cut_into_packs(std::move(items));
  return plan;
}

PackIndex assemble_index(PackPlan plan, std::vector<NewPack> written) {
  std::vector<PackRecord> packs = std::move(plan.kept);
  std::vector<PackEntry> entries = std::move(plan.kept_entries);
  for (NewPack& pack : written) {
    // Read before the push_back, so it is the new pack's own position, counted after the kept
    // packs.
    const auto position = static_cast<std::uint32_t>(packs.size());
    packs.push_back(pack.record);
    for (PackEntry& entry : pack.entries) {
      entry.pack = position;
      entries.push_back(entry);
    }
  }
  // order[i] is the old position of the pack that ends up at i, and position_of is its inverse.
  // Packs with hashes C, A, B give order {1, 2, 0} and position_of {2, 0, 1}, so an entry of pack
  // 0 is renumbered to 2. Sorting packs and entries frees the index from the order in which they
  // were gathered.
  std::vector<std::uint32_t> order(packs.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return packs[a].sha256 < packs[b].sha256; });
  std::vector<std::uint32_t> position_of(packs.size());
  PackIndex index;
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    position_of[order[i]] = i;
    index.packs.push_back(packs[order[i]]);
  }
  for (PackEntry& entry : entries) entry.pack = position_of[entry.pack];
  std::sort(entries.begin(), entries.end(),
            [](const PackEntry& a, const PackEntry& b) { return a.digest < b.digest; });
  index.entries = std::move(entries);
  return index;
}

// Having no usable earlier packs is not an error: nullopt makes plan_packs write all items into
// new packs.
std::optional<EarlierPacks> read_earlier_packs(const std::filesystem::path& output) {
  const auto source = manifest::open_directory_source(output.string());
  const manifest::BakedTree tree = manifest::load_tree(*source);
  if (!supports_packs(tree.version).value_or(false) || !tree.packs) return std::nullopt;
  auto index = manifest::load_pack_index(*source, *tree.packs);
  if (!index) return std::nullopt;
  EarlierPacks earlier{std::move(*index), {}};
  for (const PackRecord& pack : earlier.index.packs) {
    // With the error_code overload a missing file gives an error value instead of an exception.
    // `present` runs parallel to index.packs, so one flag is pushed per pack, and a file of the
    // wrong size counts as absent.
    std::error_code error;
    const auto size = std::filesystem::file_size(output / manifest::pack_path(pack.sha256), error);
    earlier.present.push_back(!error && size == pack.size);
  }
  return earlier;
}

expected<WrittenPacks, ToolError> write_packs(const ResourceBundle& bundle, const EntryMap& entries,
                                              const dat::KeepSet& boot,
                                              const std::vector<AreaWalk>& walks, OutputTree& tree,
                                              std::size_t jobs) {
  PackPlan plan =
      plan_packs(pack_items(bundle, entries, boot, walks), read_earlier_packs(tree.root()));
  // The directory is made before the jobs start, since they write their packs into it.
  const std::filesystem::path dir = tree.path(manifest::PACKS_DIR);
  if (auto made = tree.create_dir_all(dir); !made) {
    return io_failure("create packs dir", dir, made.error());
  }
  progress::stage("writing packs", plan.new_packs.size());
  std::vector<NewPack> written;
  // One pack's bytes per job in flight: packs are large.
  RETURN_IF_ERROR(common::for_each_ordered(
      jobs, plan.new_packs.size(),
      [&](std::size_t i) { return write_new_pack(plan.new_packs[i], tree); },
      [&](std::size_t, NewPack&& pack) -> expected<void, ToolError> {
        written.push_back(std::move(pack));
        progress::advance();
        return {};
      },
      std::max<std::size_t>(jobs, 1)));
  // The plan may be moved from only now: until for_each_ordered returns, the jobs read
  // plan.new_packs.
  PackIndex index = assemble_index(std::move(plan), std::move(written));
  ASSIGN_OR_RETURN(manifest::PackIndexRef ref, write_index(index, tree));
  ProducedPaths paths = produced_by(index, ref);
  return WrittenPacks{std::move(ref), std::move(index), std::move(paths)};
}

}  // namespace wendlecrow::tools
