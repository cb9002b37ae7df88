/*
 * Settles the sequence in which a bundle's contents go into packs. Landblocks that have cell files
 * are walked in ascending order, and each walk yields the resources its landblock reaches. The
 * walks are joined into one list that holds a resource once, followed by whatever no walk reached.
 * A last pass drops repeated digests and moves contents that two or more landblocks need to the
 * front. The intermediate lists hold pointers into the bundle's file map and the entry lists, so
 * both must outlive them unchanged.
 */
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

// The catalog entry of (namespace, id): the entries of a namespace ascend by id.
const manifest::CatalogEntry* find_entry(const EntryMap& entries, BundleKeyView key) {
  const auto list = entries.find(std::string(key.namespace_));
  if (list == entries.end()) return nullptr;
  // lower_bound stops at the first id that is not smaller, which need not be the one asked for:
  // with ids 3 and 7, a search for 5 lands on 7. Hence the equality test before the entry is
  // returned.
  const auto it = std::lower_bound(
      list->second.begin(), list->second.end(), key.file_id,
      [](const manifest::CatalogEntry& entry, std::uint32_t id) { return entry.file_id < id; });
  return it != list->second.end() && it->file_id == key.file_id ? &*it : nullptr;
}

// What the order is made from.
struct Sources {
  const ResourceBundle& bundle;
  const EntryMap& entries;
  const dat::KeepSet& boot;
};

// A resource of the bundle, with its catalog entry when its content is packed: not in the boot
// pack, not empty, not too long for a pack.
OrderedKey ordered_key(const Sources& from, const BundleFiles::value_type& resource) {
  // A resource that is not packed still takes its place in the order with a null entry. It can
  // carry the start of an area, which pack_items hands on to the next item it does pack.
  OrderedKey out{&resource, nullptr, false};
  const BundleKeyView key = out.key();
  if (dat::keep_contains(from.boot, key.namespace_, key.file_id)) return out;
  const manifest::CatalogEntry* entry = find_entry(from.entries, key);
  if (entry != nullptr && entry->size > 0 && entry->size <= manifest::PACK_MAX_BYTES) {
    out.packed = entry;
  }
  return out;
}

// Joins the areas in landblock order: a resource goes in with the first area that reaches it,
// and a content counts as shared once the area of a second landblock needs it.
class AreaOrderBuilder {
 public:
  void add_area(const std::vector<OrderedKey>& area) {
    DigestSet in_area;
    bool starts_area = true;
    for (const OrderedKey& key : area) {
      // The order of the two inserts matters. in_area stops a digest that occurs twice within this
      // area, so the insert into needed_ fails only when an earlier area needed the content. Two
      // ids with digest D in one area leave D unshared; a third id with D in the next area makes
      // it shared. The test comes before add, so resources placed by an earlier area count too.
      if (key.packed != nullptr && in_area.insert(key.packed->digest).second &&
          !needed_.insert(key.packed->digest).second) {
        order_.shared.insert(key.packed->digest);
      }
      // The mark stays up until a key is really placed. If earlier areas took this area's first
      // resources, the first new one carries the mark, and an area with nothing new leaves none.
      if (add(key, starts_area)) starts_area = false;
    }
  }

  // A resource no area reached: an area of its own.
  void add_alone(const OrderedKey& key) { add(key, true); }

  bool placed(const BundleFiles::value_type& resource) const { return placed_.contains(&resource); }

  // Empties the builder, so it must be the last call on it.
  AreaOrder take() { return std::move(order_); }

 private:
  // False when the resource is placed already.
  bool add(OrderedKey key, bool starts_area) {
    if (!placed_.insert(key.resource).second) return false;
    key.starts_area = starts_area;
    order_.keys.push_back(key);
    return true;
  }

  // Resources are told apart by the address of their map element, not by content: two ids with
  // equal bytes are both placed here, and pack_items removes the repeat by digest.
  std::unordered_set<const BundleFiles::value_type*> placed_;
  DigestSet needed_;
  AreaOrder order_;
};

}  // namespace

std::size_t DigestHash::operator()(const manifest::ShardDigest& digest) const {
  // The digest's leading bytes serve as the hash without further mixing. The result depends on the
  // machine's byte order and word size, so it is fit for in-memory tables but not for storing.
  std::size_t out = 0;
  std::memcpy(&out, digest.data(), sizeof(out));
  return out;
}

// Jumps from one landblock to the next instead of visiting each cell: after id 0x00010005 the
// search resumes at 0x00020000. The result ascends without repeats.
std::vector<std::uint32_t> landblocks_with_cells(const ResourceBundle& bundle) {
  std::vector<std::uint32_t> out;
  auto it = bundle.files.lower_bound(BundleKeyView{CELL_NAMESPACE, 0});
  while (it != bundle.files.end() && it->first.namespace_ == CELL_NAMESPACE) {
    const std::uint32_t landblock = landblock_of(it->first.file_id);
    out.push_back(landblock);
    // For 0xFFFF the next start, 0x10000 << 16, wraps to 0 in 32 bits, and the loop would begin
    // again at the first landblock and never end.
    if (landblock == 0xFFFF) break;
    it = bundle.files.lower_bound(BundleKeyView{CELL_NAMESPACE, (landblock + 1) << 16});
  }
  return out;
}

void add_area_keys(const ResourceBundle& bundle, std::uint32_t landblock,
                   dat::OrderedKeepSet& keep) {
  // Both ids go in without a check that the bundle has them; area_resources later drops keys it
  // cannot find.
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

AreaResources area_resources(const ResourceBundle& bundle, std::uint32_t landblock) {
  dat::OrderedKeepSet keep;
  add_area_keys(bundle, landblock, keep);
  AreaResources out;
  out.reserve(keep.order.size());
  for (const dat::KeepKey& key : keep.order) {
    const auto it = bundle.files.find(BundleKeyView{key.namespace_, key.file_id});
    // These must be addresses of the map's own elements, since AreaOrderBuilder compares them with
    // the addresses it meets when it goes through bundle.files.
    if (it != bundle.files.end()) out.push_back(&*it);
  }
  return out;
}

// The result of for_each_ordered can be discarded because neither callback returns an error.
std::vector<AreaWalk> walk_areas(const ResourceBundle& bundle, std::size_t jobs) {
  const std::vector<std::uint32_t> landblocks = landblocks_with_cells(bundle);
  std::vector<AreaWalk> walks;
  walks.reserve(landblocks.size());
  (void)common::for_each_ordered(
      jobs, landblocks.size(),
      [&](std::size_t i) -> expected<AreaResources, ToolError> {
        return area_resources(bundle, landblocks[i]);
      },
      [&](std::size_t i, AreaResources&& resources) -> expected<void, ToolError> {
        walks.push_back({landblocks[i], std::move(resources)});
        return {};
      });
  return walks;
}

AreaOrder area_order(const ResourceBundle& bundle, const EntryMap& entries,
                     const dat::KeepSet& boot, const std::vector<AreaWalk>& walks) {
  const Sources from{bundle, entries, boot};
  AreaOrderBuilder builder;
  std::vector<OrderedKey> keys;
  for (const AreaWalk& walk : walks) {
    keys.clear();
    for (const auto* resource : walk.resources) keys.push_back(ordered_key(from, *resource));
    builder.add_area(keys);
  }
  // Leftovers follow in the file map's key order, each as its own area, so a pack may be cut
  // before any of them.
  for (const auto& resource : bundle.files) {
    if (!builder.placed(resource)) builder.add_alone(ordered_key(from, resource));
  }
  return builder.take();
}

std::vector<PackItem> pack_items(const ResourceBundle& bundle, const EntryMap& entries,
                                 const dat::KeepSet& boot, const std::vector<AreaWalk>& walks) {
  const AreaOrder order = area_order(bundle, entries, boot, walks);
  DigestSet placed;
  std::vector<PackItem> common_run, items;
  bool area_begins = false;
  for (const OrderedKey& key : order.keys) {
    // The mark is held until an item outside the shared run takes it. If an area's keys are A (in
    // the boot pack), B (shared) and C (its own), A raises the mark and C receives it. Without
    // this, skipping A would hide the area's beginning from the pack cutter.
    area_begins = area_begins || key.starts_area;
    if (key.packed == nullptr || !placed.insert(key.packed->digest).second) continue;
    if (order.shared.contains(key.packed->digest)) {
      // Only the first shared content starts an area. The whole shared run is therefore one area,
      // which cut_into_packs splits only where the size limit forces it.
      common_run.push_back({key.packed->digest, key.bytes(), common_run.empty()});
      continue;
    }
    items.push_back({key.packed->digest, key.bytes(), area_begins});
    area_begins = false;
  }
  // The first of the other items starts an area, because the first key of the order does, so a new
  // pack may begin right after the shared run.
  common_run.insert(common_run.end(), items.begin(), items.end());
  return common_run;
}

}  // namespace wendlecrow::tools
