#include "wendlecrow/tools/packsplit/pack_order.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "wendlecrow/dat/landblock.hpp"
#include "wendlecrow/tools/packsplit/boot_area.hpp"

namespace wendlecrow::tools {
namespace {

constexpr std::uint32_t landblock_of(std::uint32_t cell_id) { return cell_id >> 16; }

// Builds the order: keys go in once, the first time an area (or the walk) names them.
class AreaOrderBuilder {
 public:
  explicit AreaOrderBuilder(const ResourceBundle& bundle) : bundle_(bundle) {}

  // One landblock: its records, its other cells (ids [first, last) of the cell namespace in the
  // bundle), the models its info places.
  void add_area(std::uint32_t landblock, BundleFiles::const_iterator first,
                BundleFiles::const_iterator last) {
    area_begins_ = true;
    add(CELL_NAMESPACE, landblock_cell_id(landblock, LANDBLOCK_RECORDS_ID));
    add(CELL_NAMESPACE, landblock_cell_id(landblock, LANDBLOCK_INFO_ID));
    for (auto it = first; it != last; ++it) add(CELL_NAMESPACE, it->first.file_id);
    walk_placed_models(landblock);
  }

  // Every key not placed yet, in bundle order, each its own area.
  void add_rest() {
    for (const auto& [key, bytes] : bundle_.files) {
      area_begins_ = true;
      add(key.namespace_, key.file_id);
    }
  }

  AreaOrder take() { return std::move(order_); }

 private:
  void add(std::string_view namespace_label, std::uint32_t file_id) {
    if (!dat::keep_insert(walked_, namespace_label, file_id)) return;
    append_if_present(namespace_label, file_id);
  }

  void append_if_present(std::string_view namespace_label, std::uint32_t file_id) {
    const auto it = bundle_.files.find(BundleKeyView{namespace_label, file_id});
    if (it == bundle_.files.end()) return;
    order_.keys.push_back({it->first.namespace_, file_id});
    order_.area_starts.push_back(area_begins_);
    area_begins_ = false;
  }

  // The walk records its keys in walked_.order; those it added are appended in that order.
  void walk_placed_models(std::uint32_t landblock) {
    const auto info_bytes = bundle_.files.find(
        BundleKeyView{CELL_NAMESPACE, landblock_cell_id(landblock, LANDBLOCK_INFO_ID)});
    if (info_bytes == bundle_.files.end()) return;
    auto info = dat::LandblockInfo::unpack(info_bytes->second);
    if (!info) return;  // an undecodable landblock places nothing
    const std::size_t before = walked_.order.size();
    const BundleSource source(bundle_.files);
    for (const auto& object : info->objects) dat::walk_model(source, object.id, walked_, 0);
    for (const auto& building : info->buildings) {
      dat::walk_model(source, building.model_id, walked_, 0);
    }
    for (std::size_t i = before; i < walked_.order.size(); ++i) {
      append_if_present(walked_.order[i].namespace_, walked_.order[i].file_id);
    }
  }

  const ResourceBundle& bundle_;
  dat::OrderedKeepSet walked_;
  AreaOrder order_;
  bool area_begins_ = false;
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

}  // namespace

AreaOrder area_order(const ResourceBundle& bundle) {
  AreaOrderBuilder builder(bundle);
  const auto cells_begin = bundle.files.lower_bound(BundleKeyView{CELL_NAMESPACE, 0});
  auto it = cells_begin;
  while (it != bundle.files.end() && it->first.namespace_ == CELL_NAMESPACE) {
    const std::uint32_t landblock = landblock_of(it->first.file_id);
    auto end = it;
    while (end != bundle.files.end() && end->first.namespace_ == CELL_NAMESPACE &&
           landblock_of(end->first.file_id) == landblock) {
      ++end;
    }
    builder.add_area(landblock, it, end);
    it = end;
  }
  builder.add_rest();
  return builder.take();
}

std::vector<PackItem> pack_items(const ResourceBundle& bundle, const EntryMap& entries,
                                 const dat::KeepSet& boot) {
  const AreaOrder order = area_order(bundle);
  std::unordered_set<manifest::ShardDigest, DigestHash> placed;
  std::vector<PackItem> items;
  bool area_begins = false;
  for (std::size_t i = 0; i < order.keys.size(); ++i) {
    const BundleKeyView key = order.keys[i];
    area_begins = area_begins || order.area_starts[i];
    if (dat::keep_contains(boot, key.namespace_, key.file_id)) continue;
    const manifest::CatalogEntry* entry = find_entry(entries, key);
    if (entry == nullptr || entry->size == 0 || !placed.insert(entry->digest).second) continue;
    const auto bytes = bundle.files.find(key)->second;
    items.push_back({entry->digest, bytes, area_begins});
    area_begins = false;
  }
  return items;
}

}  // namespace wendlecrow::tools
