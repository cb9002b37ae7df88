// The packs stage of a bake with `--packs`: contents in area order written into pack files named
// by their SHA-256, and the index that says where each content lies. Over an earlier bake with
// packs, the earlier packs that are still at least half live are kept as they are and only what
// they lack is packed anew, so a small release writes little and an unchanged one nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "wendlecrow/dat/walk.hpp"
#include "wendlecrow/manifest/pack_index.hpp"
#include "wendlecrow/tools/error.hpp"
#include "wendlecrow/tools/packsplit/output_tree.hpp"
#include "wendlecrow/tools/packsplit/pack_order.hpp"
#include "wendlecrow/tools/packsplit/prune.hpp"

namespace wendlecrow::tools {

// A new pack starts before an area once the current one holds this many bytes.
inline constexpr std::uint64_t PACK_TARGET_BYTES = 16ull << 20;
// An earlier pack is kept while at least this fraction of its bytes is live.
inline constexpr double REPACK_LIVE_FRACTION = 0.5;

// The earlier bake's index, and which of its packs are on disk with the size it gives.
struct EarlierPacks {
  manifest::PackIndex index;
  std::vector<bool> present;  // per pack of `index`
};

// What to keep and what to write.
struct PackPlan {
  std::vector<manifest::PackRecord> kept;         // earlier packs kept as they are
  std::vector<manifest::PackEntry> kept_entries;  // their live entries; `pack` indexes `kept`
  std::vector<std::vector<PackItem>> new_packs;   // the contents of each new pack, in order
};

// A new pack as written: its record and its entries (`pack` not set yet).
struct NewPack {
  manifest::PackRecord record;
  std::vector<manifest::PackEntry> entries;
};

// Splits `items` (in area order) between kept earlier packs and new ones.
PackPlan plan_packs(std::vector<PackItem> items, const std::optional<EarlierPacks>& earlier);

// The index of the kept and the new packs: packs by digest, entries by content.
manifest::PackIndex assemble_index(PackPlan plan, std::vector<NewPack> written);

// The index of the bake in `output`, when it has packs that can be read; nothing otherwise.
std::optional<EarlierPacks> read_earlier_packs(const std::filesystem::path& output);

struct WrittenPacks {
  manifest::PackIndexRef index;
  manifest::PackIndex contents;  // what the index says, for the directory
  ProducedPaths paths;           // the packs and the index, for prune
};

// Plans from the bundle's area walks (walk_areas), writes the new packs on `jobs` threads and
// the index; the result is the same for any number of jobs.
expected<WrittenPacks, ToolError> write_packs(const ResourceBundle& bundle, const EntryMap& entries,
                                              const dat::KeepSet& boot,
                                              const std::vector<AreaWalk>& walks, OutputTree& tree,
                                              std::size_t jobs);

}  // namespace wendlecrow::tools
