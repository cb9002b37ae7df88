// The order in which a bake with packs lays contents out: first a common run of what several
// landblocks' areas share, then area by area, landblocks ascending, each area's records, cells
// and models in the order of the dependency walk; then whatever no area reaches, in bundle order. A
// client entering an area finds what it needs in a few contiguous byte ranges.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "wendlecrow/dat/walk.hpp"
#include "wendlecrow/manifest/layout.hpp"
#include "wendlecrow/tools/packsplit/input.hpp"
#include "wendlecrow/tools/packsplit/shards.hpp"

namespace wendlecrow::tools {

// One content to pack.
struct PackItem {
  manifest::ShardDigest digest{};
  std::span<const std::uint8_t> bytes;  // in the bundle
  bool starts_area = false;             // a new pack may begin before it
};

// The landblocks that have records or cells in the bundle, ascending.
std::vector<std::uint32_t> landblocks_with_cells(const ResourceBundle& bundle);

// Contents, by digest (the first bytes of a digest are its hash).
struct DigestHash {
  std::size_t operator()(const manifest::ShardDigest& digest) const;
};
using DigestSet = std::unordered_set<manifest::ShardDigest, DigestHash>;

// Adds to `keep` the keys of one landblock's area, in order: its records 0xXXYYFFFF and
// 0xXXYYFFFE, its other cells ascending, then the walk of the models its landblock info places
// (objects, then buildings). Keys already in `keep` are not added again, nor walked.
void add_area_keys(const ResourceBundle& bundle, std::uint32_t landblock,
                   dat::OrderedKeepSet& keep);

// One landblock's area walked on its own (add_area_keys): the resources the bundle has, each
// once, in walk order.
using AreaResources = std::vector<const BundleFiles::value_type*>;
AreaResources area_resources(const ResourceBundle& bundle, std::uint32_t landblock);

struct AreaWalk {
  std::uint32_t landblock = 0;
  AreaResources resources;
};

// The area of every landblock of `landblocks_with_cells`, ascending, walked on `jobs` threads; the
// same for any number. The packs' order and the directory's lists are both made from it, so that
// a bake with both walks each area once.
std::vector<AreaWalk> walk_areas(const ResourceBundle& bundle, std::size_t jobs);

// One resource in area order.
struct OrderedKey {
  const BundleFiles::value_type* resource = nullptr;  // its key and bytes, in the bundle
  const manifest::CatalogEntry* packed = nullptr;  // its catalog entry, when its content is packed
  bool starts_area = false;

  BundleKeyView key() const { return {resource->first.namespace_, resource->first.file_id}; }
  std::span<const std::uint8_t> bytes() const { return resource->second; }
};

// The resources of the bundle in area order: for each landblock with cells (ascending), its
// records 0xXXYYFFFF and 0xXXYYFFFE, its other cells ascending, then the walk of the models its
// landblock info places; then every resource no area reached, in bundle order, each counting as
// an area of its own. Each area is walked on its own, as if it were the only one, and each
// resource goes in once, with the first area that reaches it; keys the bundle lacks are left
// out. `packed` is set for a resource outside `boot` whose content is not empty and fits a pack.
// `shared`: the packed contents that the areas of more than one landblock need. `walks` are the
// bundle's area walks (walk_areas).
struct AreaOrder {
  std::vector<OrderedKey> keys;
  DigestSet shared;
};
AreaOrder area_order(const ResourceBundle& bundle, const EntryMap& entries,
                     const dat::KeepSet& boot, const std::vector<AreaWalk>& walks);

// Every distinct non-empty content that a resource outside `boot` has, once: first the common
// run, the contents the areas of more than one landblock need, in the order they are first
// needed; then the others, each at the place of its first resource in area order (`walks` as for
// area_order).
std::vector<PackItem> pack_items(const ResourceBundle& bundle, const EntryMap& entries,
                                 const dat::KeepSet& boot, const std::vector<AreaWalk>& walks);

}  // namespace wendlecrow::tools
