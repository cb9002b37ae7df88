#include "wendlecrow/tools/packsplit/pack_order.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "wendlecrow/common/parallel.hpp"
#include "wendlecrow/dat/landblock.hpp"
#include "wendlecrow/tools/error.hpp"
#include "wendlecrow/tools/packsplit/boot_area.hpp"

namespace wendlecrow::tools {
namespace {

constexpr std::uint32_t landblock_of(std::uint32_t cell_id) { return cell_id >> 16; }

// The walk of the models a landblock's info places, objects then buildings.
void walk_placed_models(const ResourceBundle& bundle, std::uint32_t landblock,
                        dat::OrderedKeepSet& keep) {
  const auto info_bytes = bundle.files.find(
      BundleKeyView{CELL_NAMESPACE, landblock_cell_id(landblock, LANDBLOCK_INFO_ID)});
  if (info_bytes == bundle.files.end()) return;
  auto info = dat::LandblockInfo::unpack(info_bytes->second);
  if (!info) return;  // an undecodable landblock places nothing
  const BundleSource source(bundle.files);
  for (const auto& object : info->objects) dat::walk_model(source, object.id, keep, 0);
  for (const auto& building : info->buildings) {
    dat::walk_model(source, building.model_id, keep, 0);
  }
}

// Builds the order: keys go in once, the first time an area (or the rest) names them.
class AreaOrderBuilder {
 public:
  explicit AreaOrderBuilder(const ResourceBundle& bundle) : bundle_(bundle) {}

  void add_area(std::uint32_t landblock) {
    const std::size_t before = walked_.order.size();
    add_area_keys(bundle_, landblock, walked_);
    append_present(before, true);
  }

  // Every key not placed yet, in bundle order, each its own area.
  void add_rest() {
    for (const auto& [key, bytes] : bundle_.files) {
      const std::size_t before = walked_.order.size();
      dat::keep_insert(walked_, key.namespace_, key.file_id);
      append_present(before, true);
    }
  }

  AreaOrder take() { return std::move(order_); }

 private:
  // The keys added to walked_ since `before` that the bundle has, in order.
  void append_present(std::size_t before, bool starts_area) {
    for (std::size_t i = before; i < walked_.order.size(); ++i) {
      const dat::KeepKey& key = walked_.order[i];
      const auto it = bundle_.files.find(BundleKeyView{key.namespace_, key.file_id});
      if (it == bundle_.files.end()) continue;
      order_.keys.push_back({it->first.namespace_, key.file_id});
      order_.area_starts.push_back(starts_area);
      starts_area = false;
    }
  }

  const ResourceBundle& bundle_;
  dat::OrderedKeepSet walked_;
  AreaOrder order_;
};

// The catalog entry of (namespace, id): the entries of a namespace ascend by id.
const manifest::CatalogEntry* find_entry(const EntryMap& entries, BundleKeyView key) {
  const auto list = entries.find(std::string(key.namespace_));
  if (list == entries.end()) return nullptr;
  const auto it = std::lower_bound(
      list->second.begin(), list->second.end(), key.file_id,
      [](const manifest::CatalogEntry& entry, std::uint32_t id) { return entry.file_id < id; });
  return it != list->second.end() && it->file_id == key.file_id ? &*it : nullptr;
}

struct DigestHash {
  std::size_t operator()(const manifest::ShardDigest& digest) const {
    std::size_t out = 0;
    std::memcpy(&out, digest.data(), sizeof(out));
    return out;
  }
};

using DigestSet = std::unordered_set<manifest::ShardDigest, DigestHash>;

// The entry of a key whose content is packed: not in the boot pack, not empty.
const manifest::CatalogEntry* packed_entry(const ResourceBundle& bundle, const EntryMap& entries,
                                           const dat::KeepSet& boot, BundleKeyView key) {
  if (dat::keep_contains(boot, key.namespace_, key.file_id)) return nullptr;
  if (!bundle.files.contains(key)) return nullptr;
  const manifest::CatalogEntry* entry = find_entry(entries, key);
  const bool packable =
      entry != nullptr && entry->size > 0 && entry->size <= manifest::PACK_MAX_BYTES;
  return packable ? entry : nullptr;
}

// The packed contents of one landblock's area, each once.
std::vector<manifest::ShardDigest> area_contents(const ResourceBundle& bundle,
                                                 const EntryMap& entries, const dat::KeepSet& boot,
                                                 std::uint32_t landblock) {
  dat::OrderedKeepSet keep;
  add_area_keys(bundle, landblock, keep);
  DigestSet in_area;
  std::vector<manifest::ShardDigest> out;
  for (const dat::KeepKey& key : keep.order) {
    const auto* entry = packed_entry(bundle, entries, boot, {key.namespace_, key.file_id});
    if (entry != nullptr && in_area.insert(entry->digest).second) out.push_back(entry->digest);
  }
  return out;
}

// The packed contents that the areas of more than one landblock need. Each area is walked on
// its own, on `jobs` threads, and counted in landblock order.
DigestSet shared_contents(const ResourceBundle& bundle, const EntryMap& entries,
                          const dat::KeepSet& boot, std::size_t jobs) {
  const std::vector<std::uint32_t> landblocks = landblocks_with_cells(bundle);
  DigestSet seen, shared;
  (void)common::for_each_ordered(
      jobs, landblocks.size(),
      [&](std::size_t i) -> expected<std::vector<manifest::ShardDigest>, ToolError> {
        return area_contents(bundle, entries, boot, landblocks[i]);
      },
      [&](std::size_t, std::vector<manifest::ShardDigest>&& area) -> expected<void, ToolError> {
        for (const manifest::ShardDigest& digest : area) {
          if (!seen.insert(digest).second) shared.insert(digest);
        }
        return {};
      });
  return shared;
}

}  // namespace

std::vector<std::uint32_t> landblocks_with_cells(const ResourceBundle& bundle) {
  std::vector<std::uint32_t> out;
  auto it = bundle.files.lower_bound(BundleKeyView{CELL_NAMESPACE, 0});
  while (it != bundle.files.end() && it->first.namespace_ == CELL_NAMESPACE) {
    const std::uint32_t landblock = landblock_of(it->first.file_id);
    out.push_back(landblock);
    if (landblock == 0xFFFF) break;
    it = bundle.files.lower_bound(BundleKeyView{CELL_NAMESPACE, (landblock + 1) << 16});
  }
  return out;
}

void add_area_keys(const ResourceBundle& bundle, std::uint32_t landblock,
                   dat::OrderedKeepSet& keep) {
  dat::keep_insert(keep, CELL_NAMESPACE, landblock_cell_id(landblock, LANDBLOCK_RECORDS_ID));
  dat::keep_insert(keep, CELL_NAMESPACE, landblock_cell_id(landblock, LANDBLOCK_INFO_ID));
  for (auto it = bundle.files.lower_bound(BundleKeyView{CELL_NAMESPACE, landblock << 16});
       it != bundle.files.end() && it->first.namespace_ == CELL_NAMESPACE &&
       landblock_of(it->first.file_id) == landblock;
       ++it) {
    dat::keep_insert(keep, CELL_NAMESPACE, it->first.file_id);
  }
  walk_placed_models(bundle, landblock, keep);
}

AreaOrder area_order(const ResourceBundle& bundle) {
  AreaOrderBuilder builder(bundle);
  for (const std::uint32_t landblock : landblocks_with_cells(bundle)) builder.add_area(landblock);
  builder.add_rest();
  return builder.take();
}

std::vector<PackItem> pack_items(const ResourceBundle& bundle, const EntryMap& entries,
                                 const dat::KeepSet& boot, std::size_t jobs) {
  const AreaOrder order = area_order(bundle);
  const DigestSet shared = shared_contents(bundle, entries, boot, jobs);
  std::unordered_set<manifest::ShardDigest, DigestHash> placed;
  std::vector<PackItem> common_run, items;
  bool area_begins = false;
  for (std::size_t i = 0; i < order.keys.size(); ++i) {
    const BundleKeyView key = order.keys[i];
    area_begins = area_begins || order.area_starts[i];
    const manifest::CatalogEntry* entry = packed_entry(bundle, entries, boot, key);
    if (entry == nullptr || !placed.insert(entry->digest).second) continue;
    const auto bytes = bundle.files.find(key)->second;
    if (shared.contains(entry->digest)) {
      common_run.push_back({entry->digest, bytes, common_run.empty()});
      continue;
    }
    items.push_back({entry->digest, bytes, area_begins});
    area_begins = false;
  }
  common_run.insert(common_run.end(), items.begin(), items.end());
  return common_run;
}

}  // namespace wendlecrow::tools
