// Which resources a client needs first to show the area around a spawn landblock: a fixed set of
// portal resources, the landblock records and landblock info of the 3x3 neighbourhood, and the
// models placed there with what they are drawn with. The bake's boot pack holds exactly the
// resources of this set that the bundle has; `packsplit report` measures a baked boot pack against
// it. Generic over where the bytes come from (the bundle, or a baked tree).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "wendlecrow/dat/landblock.hpp"
#include "wendlecrow/dat/source.hpp"
#include "wendlecrow/dat/walk.hpp"

namespace wendlecrow::tools {

inline constexpr std::string_view BOOT_PORTAL_NAMESPACE = "eor/portal";
inline constexpr std::string_view BOOT_CELL_NAMESPACE = "eor/cell";

// Portal resources every client needs before anything else.
inline constexpr std::array<std::uint32_t, 6> BOOT_FIXED_PORTAL_IDS = {
    0x0E000002, 0x0E000007, 0x0E000004, 0x0E00000E, 0x0E000018, 0x4D4F544B,
};

// The low 16 bits of a cell-namespace id that name a landblock's records and its info.
inline constexpr std::uint32_t LANDBLOCK_RECORDS_ID = 0xFFFF;
inline constexpr std::uint32_t LANDBLOCK_INFO_ID = 0xFFFE;

constexpr std::uint32_t landblock_cell_id(std::uint32_t landblock, std::uint32_t low) {
  return (landblock << 16) | low;
}

// Landblock keys 0xXXYY of the 3x3 neighbourhood, column by column; coordinates do not wrap.
std::vector<std::uint32_t> spawn_neighborhood_cells(std::uint32_t landblock);

// The keys of everything the area around `landblock` needs, including ids `source` lacks.
// Decoding problems only make the set smaller.
template <dat::ResourceSource S>
dat::KeepSet area_keep_set(const S& source, std::uint32_t landblock) {
  dat::KeepSet keep;
  for (const std::uint32_t id : BOOT_FIXED_PORTAL_IDS) {
    dat::keep_insert(keep, BOOT_PORTAL_NAMESPACE, id);
  }
  const std::vector<std::uint32_t> cells = spawn_neighborhood_cells(landblock);
  for (const std::uint32_t cell : cells) {
    dat::keep_insert(keep, BOOT_CELL_NAMESPACE, landblock_cell_id(cell, LANDBLOCK_RECORDS_ID));
    dat::keep_insert(keep, BOOT_CELL_NAMESPACE, landblock_cell_id(cell, LANDBLOCK_INFO_ID));
  }
  for (const std::uint32_t cell : cells) {
    auto bytes =
        source.get_file_by_key({BOOT_CELL_NAMESPACE, landblock_cell_id(cell, LANDBLOCK_INFO_ID)});
    if (!bytes) continue;
    auto info = dat::LandblockInfo::unpack(*bytes);
    if (!info) continue;  // an undecodable landblock only makes the set smaller
    for (const auto& object : info->objects) dat::walk_model(source, object.id, keep, 0);
    for (const auto& building : info->buildings) {
      dat::walk_model(source, building.model_id, keep, 0);
    }
  }
  return keep;
}

}  // namespace wendlecrow::tools
