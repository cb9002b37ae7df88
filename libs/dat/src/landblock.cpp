#include "wendlecrow/dat/landblock.hpp"

namespace wendlecrow::dat {
namespace {

using common::read_list;
using common::Record;

// Reads `count` elements into `out`; `count` is read by an earlier field, so it is taken by
// reference and looked at only when this step runs.
template <class Count, class T>
auto list_of(const Count& count, std::vector<T>& out, std::size_t min_element_bytes) {
  return [&count, &out, min_element_bytes](Cursor& cursor) {
    return read_list(cursor, count, out, min_element_bytes);
  };
}

// Moves past the 2 alignment bytes that follow an odd-length stab list without reading them:
// a resource may end right there and still decode.
ReadResult<void> skip_stab_alignment(Cursor& cursor, std::size_t num_stabs) {
  if (num_stabs % 2 == 0) return {};
  return cursor.skip(std::min<std::size_t>(2, cursor.remaining()));
}

}  // namespace

ReadResult<Stab> Stab::read(Cursor& cursor) {
  Stab stab;
  return Record(cursor, "Stab")
      .field("id", stab.id)
      .field("frame", stab.frame)
      .result(std::move(stab));
}

ReadResult<PortalInternal> PortalInternal::read(Cursor& cursor) {
  PortalInternal portal;
  std::uint16_t num_stabs = 0;
  return Record(cursor, "PortalInternal")
      .field("flags", portal.flags)
      .field("other_cell_id", portal.other_cell_id)
      .field("other_portal_id", portal.other_portal_id)
      .field("num_stabs", num_stabs)
      .field_with("stab_list", list_of(num_stabs, portal.stab_list, sizeof(std::uint16_t)))
      .then([&](Cursor& c) { return skip_stab_alignment(c, num_stabs); })
      .result(std::move(portal));
}

ReadResult<BuildInfo> BuildInfo::read(Cursor& cursor) {
  BuildInfo building;
  std::uint32_t num_portals = 0;
  return Record(cursor, "BuildInfo")
      .field("model_id", building.model_id)
      .field("frame", building.frame)
      .field("num_leaves", building.num_leaves)
      .field("num_portals", num_portals)
      .field_with("portals",
                  list_of(num_portals, building.portals, PortalInternal::MIN_STORED_SIZE))
      .result(std::move(building));
}

ReadResult<RestrictionTable> RestrictionTable::read(Cursor& cursor) {
  RestrictionTable table;
  std::uint16_t count = 0;
  std::uint16_t bucket_size = 0;
  return Record(cursor, "RestrictionTable")
      .field("count", count)
      .field("_bucket_size", bucket_size)
      .field_with("tables", [&](Cursor& c) { return common::read_map(c, count, table.tables); })
      .result(std::move(table));
}

expected<LandblockInfo, DatError> LandblockInfo::unpack(std::span<const std::uint8_t> bytes) {
  Cursor cursor(bytes);
  LandblockInfo info;
  std::uint32_t num_objects = 0;
  std::uint16_t num_buildings = 0;
  RETURN_IF_ERROR(Record(cursor, "LandblockInfo")
                      .field("id", info.id)
                      .field("num_cells", info.num_cells)
                      .field("num_objects", num_objects)
                      .field_with("objects", list_of(num_objects, info.objects, Stab::STORED_SIZE))
                      .field("num_buildings", num_buildings)
                      .field("pack_mask", info.pack_mask)
                      .field_with("buildings", list_of(num_buildings, info.buildings,
                                                       BuildInfo::MIN_STORED_SIZE))
                      // The condition is evaluated after pack_mask is read: a chained call's object
                      // expression is sequenced before its arguments.
                      .field_if((info.pack_mask & PACK_MASK_RESTRICTIONS) != 0,
                                "restriction_tables", info.restriction_tables)
                      .status());
  return info;
}

}  // namespace wendlecrow::dat
