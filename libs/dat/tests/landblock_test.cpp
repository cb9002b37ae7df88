// LandblockInfo decoding: the u16 pair, the optional restriction table, portal alignment that is
// skipped without reading, contexts through every nesting level, huge counts.
#include "wendlecrow/dat/landblock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wendlecrow/testing/resource_builders.hpp"

namespace wendlecrow::dat {
namespace {

namespace builders = wendlecrow::testing;
using builders::Bytes;
using common::append_le;
using common::ReadError;

constexpr std::uint32_t LANDBLOCK_ID = 0xA9B4FFFE;

// With no objects, buildings or table, the builder writes three u32 fields and the u16 pair, 16
// bytes in total. The mask goes out as given even though no table follows it, so setting bit 0
// here yields a resource that ends where a table should begin.
Bytes minimal(std::uint16_t pack_mask) {
  return builders::landblock_info_bytes(
      {.id = LANDBLOCK_ID, .num_cells = 3, .pack_mask = pack_mask});
}

// The error is streamed only when the expectation fails, so `error()` is not touched on a good
// result. A failed decode records the failure and hands back an empty info, which lets the calling
// test run on instead of dereferencing a missing value.
LandblockInfo decode_ok(std::span<const std::uint8_t> bytes) {
  auto info = LandblockInfo::unpack(bytes);
  EXPECT_TRUE(info.has_value()) << info.error().message();
  return info ? *info : LandblockInfo{};
}

// Unwraps the `BinRead` alternative, since the landblock decoder reports a broader error type than
// the reader's own. An unexpected success or another alternative is recorded as a failure and
// gives a default `ReadError`, so callers can inspect the result without checking it first.
ReadError decode_error(std::span<const std::uint8_t> bytes) {
  auto info = LandblockInfo::unpack(bytes);
  EXPECT_FALSE(info.has_value());
  if (info) return {};
  const auto* bin_read = info.error().get_if<dat_error::BinRead>();
  EXPECT_NE(bin_read, nullptr) << info.error().debug();
  return bin_read != nullptr ? bin_read->error : ReadError{};
}

// Stored size is 40 bytes before portals: model id 4, frame 28 (three origin floats and four
// orientation floats), leaf count 4, portal count 4. The offsets in the tests below depend on this
// sum.
BuildInfo building(std::uint32_t model_id, std::vector<PortalInternal> portals = {}) {
  return {.model_id = model_id,
          .frame = builders::frame_at(10, 20, 30),
          .num_leaves = 4,
          .portals = std::move(portals)};
}

// A stored portal is four u16 fields, the last being the stab count, then two bytes per stab. An
// odd number of stabs is followed by two alignment bytes, so one stab takes 8 + 2 + 2 = 12 bytes.
PortalInternal portal(std::vector<std::uint16_t> stabs) {
  return {.flags = 1, .other_cell_id = 0x100, .other_portal_id = 2, .stab_list = std::move(stabs)};
}

TEST(LandblockInfoTest, SmallestInfoIs16BytesAndDecodesEmpty) {
  const Bytes bytes = minimal(0);
  ASSERT_EQ(bytes.size(), 16U);
  const LandblockInfo info = decode_ok(bytes);
  EXPECT_EQ(info, (LandblockInfo{.id = LANDBLOCK_ID, .num_cells = 3}));
}

TEST(LandblockInfoTest, PackMaskBitOneAnnouncesTheRestrictionTable) {
  // The resource stops right after the mask, so the decoder moves on to the table and fails on its
  // first field. Contexts are listed from the innermost record outwards.
  const ReadError missing = decode_error(minimal(0x0001));
  EXPECT_EQ(missing.message(), "failed to fill whole buffer");
  EXPECT_THAT(missing.contexts(),
              ::testing::ElementsAre("While parsing field 'count' in RestrictionTable",
                                     "While parsing field 'restriction_tables' in LandblockInfo"));

  Bytes with_table = minimal(0x0001);
  with_table.insert(with_table.end(), {0x00, 0x00, 0x34, 0x12});  // count 0, any bucket size
  const LandblockInfo info = decode_ok(with_table);
  ASSERT_TRUE(info.restriction_tables.has_value());
  EXPECT_TRUE(info.restriction_tables->tables.empty());

  // Both masks are nonzero but have bit 0 clear, so a decoder that merely tested the mask against
  // zero would look for a table here and fail.
  for (std::uint16_t mask : {0x0002, 0xFFFE}) {
    EXPECT_FALSE(decode_ok(minimal(mask)).restriction_tables.has_value()) << mask;
  }
}

TEST(LandblockInfoTest, BuildingCountAndPackMaskAreTwoU16Fields) {
  Bytes bytes;
  append_le(bytes, LANDBLOCK_ID);
  append_le(bytes, 0U);
  append_le(bytes, 0U);
  // Little-endian pair: two buildings, then mask 0x0001. Read as a single u32 this would be
  // 0x00010002, a count of 65538 buildings, and decoding would run out of input.
  bytes.insert(bytes.end(), {0x02, 0x00, 0x01, 0x00});
  for (std::uint32_t model : {0x01000001U, 0x02000002U}) {
    append_le(bytes, model);
    builders::append_frame(bytes, builders::frame_at(1, 2, 3));
    append_le(bytes, 0U);  // num_leaves
    append_le(bytes, 0U);  // num_portals
  }
  // Table header: an entry count of 1 and a bucket size of 0, each a u16. The key 7 and value 8
  // that follow are u32.
  bytes.insert(bytes.end(), {0x01, 0x00, 0x00, 0x00});
  append_le(bytes, 7U);
  append_le(bytes, 8U);
  const LandblockInfo info = decode_ok(bytes);
  ASSERT_EQ(info.buildings.size(), 2U);
  EXPECT_EQ(info.buildings[0].model_id, 0x01000001U);
  EXPECT_EQ(info.buildings[1].model_id, 0x02000002U);
  EXPECT_EQ(info.pack_mask, 0x0001);
  ASSERT_TRUE(info.restriction_tables.has_value());
  EXPECT_EQ(info.restriction_tables->tables, (std::map<std::uint32_t, std::uint32_t>{{7, 8}}));
}

TEST(LandblockInfoTest, OddStabListsAreFollowedByTwoAlignmentBytes) {
  struct Case {
    std::vector<std::uint16_t> stabs;
    std::size_t portal_bytes;
  };
  // Expected sizes are 8 + 2n rounded up to a multiple of four: one stab gives 10 and becomes 12,
  // two give exactly 12, three give 14 and become 16.
  const Case cases[] = {{{}, 8}, {{5}, 12}, {{5, 6}, 12}, {{5, 6, 7}, 16}};
  for (const Case& c : cases) {
    // A second portal after the one under test shows where the decoder thinks it ends.
    const LandblockInfo info{
        .id = LANDBLOCK_ID,
        .buildings = {building(0x01000001, {portal(c.stabs), portal({0x0102, 0x0304})})}};
    const Bytes bytes = builders::landblock_info_bytes(info);
    // The 16 bytes cover the header and the u16 pair, 40 the building, and 12 the second portal
    // with its two stabs. Checking the size first proves that the builder really wrote the
    // alignment bytes.
    ASSERT_EQ(bytes.size(), 16U + 40 + c.portal_bytes + 12);
    EXPECT_EQ(decode_ok(bytes), info) << c.stabs.size();
  }
}

TEST(LandblockInfoTest, ResourceMayEndRightAfterAnOddStabList) {
  const LandblockInfo info{.id = LANDBLOCK_ID,
                           .buildings = {building(0x01000001, {portal({5, 6, 7})})}};
  const Bytes bytes = builders::landblock_info_bytes(info);
  // The resource is 16 + 40 + 16 = 72 bytes long, the last two being alignment after the third
  // stab. Dropping both, or only one, must not fail, because the decoder steps over them without
  // requiring that they exist.
  EXPECT_EQ(decode_ok(std::span(bytes).first(bytes.size() - 2)), info);
  EXPECT_EQ(decode_ok(std::span(bytes).first(bytes.size() - 1)), info);

  // One byte further in, the cut removes half of the last stab, which is real data, so the failure
  // belongs to `stab_list`.
  const ReadError cut_list = decode_error(std::span(bytes).first(bytes.size() - 3));
  EXPECT_EQ(cut_list.contexts(),
            (std::vector<std::string>{"While parsing field 'stab_list' in PortalInternal",
                                      "While parsing field 'portals' in BuildInfo",
                                      "While parsing field 'buildings' in LandblockInfo"}));

  // With a restriction table announced, its count is what runs out.
  LandblockInfo with_table = info;
  // Only the mask changes; no table is stored. The skipped alignment leaves the position at or
  // beyond the end without an error, and the next real read is the one that fails.
  with_table.pack_mask = PACK_MASK_RESTRICTIONS;
  const Bytes table_bytes = builders::landblock_info_bytes(with_table);
  EXPECT_THAT(decode_error(std::span(table_bytes).first(table_bytes.size() - 2)).contexts(),
              ::testing::ElementsAre("While parsing field 'count' in RestrictionTable",
                                     "While parsing field 'restriction_tables' in LandblockInfo"));
}

TEST(LandblockInfoTest, FullInfoRoundTripsAndDuplicateTableKeysKeepTheLaterValue) {
  // Mask 0x0003 also sets a bit that announces nothing, and the comparison shows it is kept as
  // stored. The first building has an odd stab list followed by another portal, so alignment is
  // exercised in the middle of the data too.
  LandblockInfo info{
      .id = LANDBLOCK_ID,
      .num_cells = 12,
      .objects = {{0x01000010, builders::frame_at(1, 2, 3)},
                  {0x02000020, builders::frame_at(4, 5, 6)}},
      .pack_mask = 0x0003,
      .buildings = {building(0x01000030, {portal({1}), portal({})}), building(0x02000040)},
      .restriction_tables = RestrictionTable{{{1, 10}, {2, 20}}}};
  Bytes bytes = builders::landblock_info_bytes(info, 8);
  EXPECT_EQ(decode_ok(bytes), info);

  // The second table key sits 8 bytes before the end.
  builders::patch_le(bytes, bytes.size() - 8, std::uint32_t{1});
  // The stored pairs are now (1, 10) and (1, 20). The second overwrites the first, leaving one
  // entry although the table still declares two.
  EXPECT_EQ(decode_ok(bytes).restriction_tables->tables,
            (std::map<std::uint32_t, std::uint32_t>{{1, 20}}));
}

// Each case keeps only the first `cut` bytes, so the field that holds or starts at that offset is
// the one that cannot be read. For example, cut 41 in `one_object` leaves one byte of the
// quaternion's z: the object starts at 12, its frame at 16, its orientation at 28 and z at 40.
TEST(LandblockInfoTest, FailuresCarryTheContextOfEveryEnclosingRecord) {
  const LandblockInfo one_object{.id = LANDBLOCK_ID,
                                 .objects = {{0x01000001, builders::frame_at(1, 2, 3)}}};
  const LandblockInfo two_buildings{
      .id = LANDBLOCK_ID,
      .buildings = {building(0x01000001), building(0x01000002, {portal({1, 2})})}};
  // The table starts at 16: count, bucket size at 18, key at 20, value at 24. A cut at 24 loses
  // the whole value, yet the error names only `tables`, as entries add no context of their own.
  const LandblockInfo table{.id = LANDBLOCK_ID,
                            .pack_mask = PACK_MASK_RESTRICTIONS,
                            .restriction_tables = RestrictionTable{{{1, 2}}}};
  const std::string buildings = "While parsing field 'buildings' in LandblockInfo";
  struct Case {
    const char* name;
    // A reference, so the resources declared above must outlive the case table.
    const LandblockInfo& info;
    std::size_t cut;
    std::vector<std::string> contexts;
  };
  // Offsets: header 12; objects at 12 (32 each); then the u16 pair; buildings after it, 40
  // bytes plus their portals each. The second building starts at 16 + 40 = 56.
  const Case cases[] = {
      {"id", one_object, 3, {"While parsing field 'id' in LandblockInfo"}},
      {"num_cells", one_object, 6, {"While parsing field 'num_cells' in LandblockInfo"}},
      {"num_objects", one_object, 10, {"While parsing field 'num_objects' in LandblockInfo"}},
      {"stab id",
       one_object,
       14,
       {"While parsing field 'id' in Stab", "While parsing field 'objects' in LandblockInfo"}},
      {"stab frame",
       one_object,
       12 + 4 + 12 + 13,
       {"While parsing field 'z' in Quaternion", "While parsing field 'orientation' in Frame",
        "While parsing field 'frame' in Stab", "While parsing field 'objects' in LandblockInfo"}},
      {"num_buildings", one_object, 45, {"While parsing field 'num_buildings' in LandblockInfo"}},
      {"pack_mask", one_object, 47, {"While parsing field 'pack_mask' in LandblockInfo"}},
      {"model_id", two_buildings, 58, {"While parsing field 'model_id' in BuildInfo", buildings}},
      {"second building origin",
       two_buildings,
       56 + 4 + 5,
       {"While parsing field 'y' in Vector3", "While parsing field 'origin' in Frame",
        "While parsing field 'frame' in BuildInfo", buildings}},
      {"second building orientation",
       two_buildings,
       56 + 4 + 12 + 2,
       {"While parsing field 'w' in Quaternion", "While parsing field 'orientation' in Frame",
        "While parsing field 'frame' in BuildInfo", buildings}},
      {"num_leaves",
       two_buildings,
       56 + 33,
       {"While parsing field 'num_leaves' in BuildInfo", buildings}},
      {"num_portals",
       two_buildings,
       56 + 37,
       {"While parsing field 'num_portals' in BuildInfo", buildings}},
      {"portal flags",
       two_buildings,
       96 + 1,
       {"While parsing field 'flags' in PortalInternal",
        "While parsing field 'portals' in BuildInfo", buildings}},
      {"other_cell_id",
       two_buildings,
       96 + 3,
       {"While parsing field 'other_cell_id' in PortalInternal",
        "While parsing field 'portals' in BuildInfo", buildings}},
      {"other_portal_id",
       two_buildings,
       96 + 5,
       {"While parsing field 'other_portal_id' in PortalInternal",
        "While parsing field 'portals' in BuildInfo", buildings}},
      {"num_stabs",
       two_buildings,
       96 + 7,
       {"While parsing field 'num_stabs' in PortalInternal",
        "While parsing field 'portals' in BuildInfo", buildings}},
      {"_bucket_size",
       table,
       18,
       {"While parsing field '_bucket_size' in RestrictionTable",
        "While parsing field 'restriction_tables' in LandblockInfo"}},
      {"tables",
       table,
       24,
       {"While parsing field 'tables' in RestrictionTable",
        "While parsing field 'restriction_tables' in LandblockInfo"}},
  };
  for (const Case& c : cases) {
    const Bytes bytes = builders::landblock_info_bytes(c.info);
    // `first(c.cut)` requires a cut within the buffer, and a cut equal to the size would truncate
    // nothing.
    ASSERT_LT(c.cut, bytes.size()) << c.name;
    const ReadError error = decode_error(std::span(bytes).first(c.cut));
    EXPECT_EQ(error.message(), "failed to fill whole buffer") << c.name;
    // Compares the whole list, so an extra, absent or reordered context fails as well.
    EXPECT_EQ(error.contexts(), c.contexts) << c.name;
  }
}

// A count must not be trusted for allocation: 0xFFFFFFFF objects at 32 stored bytes each would be
// nearly 128 GiB. The expected outcome is an ordinary read error once the input runs out.
TEST(LandblockInfoTest, HugeDeclaredCountsFailWithoutReserving) {
  const LandblockInfo with_portal{.id = LANDBLOCK_ID,
                                  .buildings = {building(0x01000001, {portal({1, 2})})}};
  struct Case {
    const char* name;
    const LandblockInfo& info;
    // Offsets follow the stored layout: the portal count sits 36 bytes into the building at 16,
    // and the stab count 6 bytes into the portal at 56.
    std::size_t count_at;
    std::uint32_t count;
    std::size_t width;
  };
  const LandblockInfo empty{.id = LANDBLOCK_ID};
  const Case cases[] = {
      {"objects", empty, 8, 0xFFFFFFFF, 4},
      {"buildings", empty, 12, 0xFFFF, 2},
      {"portals", with_portal, 16 + 36, 0xFFFFFFFF, 4},
      {"stabs", with_portal, 56 + 6, 0xFFFF, 2},
  };
  for (const Case& c : cases) {
    Bytes bytes = builders::landblock_info_bytes(c.info);
    if (c.width == 4) {
      builders::patch_le(bytes, c.count_at, c.count);
    } else {
      // The patch must be exactly two bytes wide. Four bytes would also overwrite the neighbour,
      // which is the pack mask after the building count and the first stab after the stab count.
      builders::patch_le(bytes, c.count_at, static_cast<std::uint16_t>(c.count));
    }
    EXPECT_EQ(decode_error(bytes).message(), "failed to fill whole buffer") << c.name;
  }
}

}  // namespace
}  // namespace wendlecrow::dat
