// LandblockInfo: what stands on one landblock — placed objects, buildings with their portals and
// an optional restriction table. The boot keep set walks the models of its objects and buildings.
// Every record here is declared field by field, so failures carry the field contexts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/dat/error.hpp"
#include "wendlecrow/dat/graphics.hpp"

namespace wendlecrow::dat {

// 32 bytes: a placed object's model id and where it stands.
struct Stab {
  static constexpr std::size_t STORED_SIZE = 32;

  std::uint32_t id = 0;
  Frame frame{};

  static ReadResult<Stab> read(Cursor& cursor);
  bool operator==(const Stab&) const = default;
};

// flags, other_cell_id, other_portal_id, num_stabs (u16 each), the stab list, and 2 alignment
// bytes after an odd-length list.
struct PortalInternal {
  static constexpr std::size_t MIN_STORED_SIZE = 8;

  std::uint16_t flags = 0;
  std::uint16_t other_cell_id = 0;
  std::uint16_t other_portal_id = 0;
  std::vector<std::uint16_t> stab_list{};

  static ReadResult<PortalInternal> read(Cursor& cursor);
  bool operator==(const PortalInternal&) const = default;
};

// model_id, frame, num_leaves, num_portals (u32), then the portals.
struct BuildInfo {
  static constexpr std::size_t MIN_STORED_SIZE = 40;

  std::uint32_t model_id = 0;
  Frame frame{};
  std::uint32_t num_leaves = 0;
  std::vector<PortalInternal> portals{};

  static ReadResult<BuildInfo> read(Cursor& cursor);
  bool operator==(const BuildInfo&) const = default;
};

// count, _bucket_size (u16 each), then count (u32 key, u32 value) pairs; a key stored twice
// keeps the later value.
struct RestrictionTable {
  std::map<std::uint32_t, std::uint32_t> tables{};

  static ReadResult<RestrictionTable> read(Cursor& cursor);
  bool operator==(const RestrictionTable&) const = default;
};

// Bit of `pack_mask` that announces the restriction table.
inline constexpr std::uint16_t PACK_MASK_RESTRICTIONS = 0x1;

struct LandblockInfo {
  std::uint32_t id = 0;
  std::uint32_t num_cells = 0;
  std::vector<Stab> objects{};
  std::uint16_t pack_mask = 0;
  std::vector<BuildInfo> buildings{};
  std::optional<RestrictionTable> restriction_tables{};

  // Every failure is the record reader's, in DatError::BinRead.
  static expected<LandblockInfo, DatError> unpack(std::span<const std::uint8_t> bytes);
  bool operator==(const LandblockInfo&) const = default;
};

}  // namespace wendlecrow::dat
