// The order in which a bake with packs lays contents out: first a common run of what several
// landblocks' areas share, then area by area, landblocks ascending, each area's records, cells
// and models in the order of the dependency walk; then whatever no area reaches, in bundle order. A
// client entering an area finds what it needs in a few contiguous byte ranges.
#pragma once

#include <cstdint>
#include <span>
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

// The resource keys of the bundle in area order: for each landblock with cells (ascending), its
// records 0xXXYYFFFF and 0xXXYYFFFE, its other cells ascending, then the walk of the models its
// landblock info places; then every key no area reached, in bundle order. Each key once; keys the
// bundle lacks are left out. `area_starts[i]` tells whether key i begins an area (every key of
// the last step counts as its own area).
struct AreaOrder {
  std::vector<BundleKeyView> keys;
  std::vector<bool> area_starts;
};
AreaOrder area_order(const ResourceBundle& bundle);

// Adds to `keep` the keys of one landblock's area, in order: its records 0xXXYYFFFF and
// 0xXXYYFFFE, its other cells ascending, then the walk of the models its landblock info places
// (objects, then buildings). Keys already in `keep` are not added again, nor walked.
void add_area_keys(const ResourceBundle& bundle, std::uint32_t landblock,
                   dat::OrderedKeepSet& keep);

// Every distinct non-empty content that a resource outside `boot` has, once: first the common
// run, the contents the areas of more than one landblock need, in the order they are first
// needed; then the others, each at the place of its first resource in area order. The areas are
// walked on `jobs` threads; the result is the same for any number.
std::vector<PackItem> pack_items(const ResourceBundle& bundle, const EntryMap& entries,
                                 const dat::KeepSet& boot, std::size_t jobs);

}  // namespace wendlecrow::tools
