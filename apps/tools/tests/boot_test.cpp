/*
 * Checks which resources a boot pack keeps and the archive written from that choice. The first
 * tests call spawn_neighborhood_cells and compute_boot_keep_set directly on in-memory bundles. The
 * BootPackWriter tests then pass a keep set computed for 0xA9B4 to write_boot_pack and read
 * boot.wca back from a temporary directory. The keep-set tests take their expected cell ids from
 * the neighborhood function, so its own test has to hold for theirs to mean anything.
 */
#include "wendlecrow/tools/packsplit/boot.hpp"

#include <gtest/gtest.h>

#include "bundle_fixture.hpp"
#include "wendlecrow/common/byte_order.hpp"
#include "wendlecrow/dat/archive_reader.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/testing/temp_dir.hpp"

namespace wendlecrow::tools {
namespace {

using test::bundle_of;
using test::bytes_of;

// A landblock info placing `objects` (no buildings, no restriction table).
std::vector<std::uint8_t> landblock_info(std::uint32_t id, std::vector<std::uint32_t> objects) {
  // Little-endian layout: the id, a zero word, the object count, 32 bytes for each object, then
  // two zero 16-bit fields. Two objects give 12 + 64 + 4 = 80 bytes.
  std::vector<std::uint8_t> out;
  common::append_le<std::uint32_t>(out, id);
  common::append_le<std::uint32_t>(out, 0);
  common::append_le<std::uint32_t>(out, static_cast<std::uint32_t>(objects.size()));
  for (const std::uint32_t object : objects) {
    common::append_le<std::uint32_t>(out, object);
    out.resize(out.size() + 28);  // frame
  }
  common::append_le<std::uint16_t>(out, 0);
  common::append_le<std::uint16_t>(out, 0);
  return out;
}

TEST(SpawnNeighborhood, ColumnByColumnWithoutWrapping) {
  // The high byte is the column and the low byte the row: columns 0xA8 to 0xAA, each with rows
  // 0xB3 to 0xB5.
  EXPECT_EQ(spawn_neighborhood_cells(0xA9B4),
            (std::vector<std::uint32_t>{0xA8B3, 0xA8B4, 0xA8B5, 0xA9B3, 0xA9B4, 0xA9B5, 0xAAB3,
                                        0xAAB4, 0xAAB5}));
  // At a corner of the grid the neighbors past the edge are dropped, which leaves 2 x 2 cells.
  EXPECT_EQ(spawn_neighborhood_cells(0x0000),
            (std::vector<std::uint32_t>{0x0000, 0x0001, 0x0100, 0x0101}));
  EXPECT_EQ(spawn_neighborhood_cells(0xFFFF),
            (std::vector<std::uint32_t>{0xFEFE, 0xFEFF, 0xFFFE, 0xFFFF}));
  // On an edge but not in a corner, two columns of three rows remain.
  EXPECT_EQ(spawn_neighborhood_cells(0x00B4).size(), 6u);
  // Bits above the low 16 have no effect on the result.
  EXPECT_EQ(spawn_neighborhood_cells(0x0001A9B4), spawn_neighborhood_cells(0xA9B4));
}

TEST(BootKeepSet, EmptyBundleHoldsFixedPortalAndCellKeys) {
  const auto keep = compute_boot_keep_set(ResourceBundle{}, 0xA9B4);
  // Six fixed portal ids, and two cell keys for each of the nine landblocks around 0xA9B4.
  EXPECT_EQ(keep.size(), 6u + 18u);
  for (std::uint32_t id :
       {0x0E000002u, 0x0E000007u, 0x0E000004u, 0x0E00000Eu, 0x0E000018u, 0x4D4F544Bu}) {
    EXPECT_TRUE(dat::keep_contains(keep, "eor/portal", id)) << std::hex << id;
  }
  for (std::uint32_t cell : spawn_neighborhood_cells(0xA9B4)) {
    EXPECT_TRUE(dat::keep_contains(keep, "eor/cell", cell << 16 | 0xFFFF));
    EXPECT_TRUE(dat::keep_contains(keep, "eor/cell", cell << 16 | 0xFFFE));
  }
  // Landblock 0 is a corner with four neighborhood cells, hence eight cell keys.
  EXPECT_EQ(compute_boot_keep_set(ResourceBundle{}, 0).size(), 6u + 8u);
}

TEST(BootKeepSet, WalksObjectsOfDecodableLandblocksOnly) {
  const auto bundle = bundle_of({
      {"eor/cell", 0xA9B4FFFE, landblock_info(0xA9B4FFFE, {0x0E001000, 0x04000001})},
      {"eor/cell", 0xA9B5FFFE, bytes_of("malformed")},
      {"eor/cell", 0xAAB4FFFE, landblock_info(0xAAB4FFFE, {0x0E001000})},
      {"eor/cell", 0x1234FFFE, landblock_info(0x1234FFFE, {0x0E009999})},
  });
  const auto keep = compute_boot_keep_set(bundle, 0xA9B4);
  // Two objects are added to the fixed keys: 0x0E001000 is placed by two landblocks but counts
  // once, the malformed info adds none, and 0x1234 lies outside the neighborhood.
  EXPECT_EQ(keep.size(), 6u + 18u + 2u);
  EXPECT_TRUE(dat::keep_contains(keep, "eor/portal", 0x0E001000));
  EXPECT_TRUE(dat::keep_contains(keep, "eor/portal", 0x04000001));
  EXPECT_FALSE(dat::keep_contains(keep, "eor/portal", 0x0E009999));
}

class BootPackWriter : public ::testing::Test {
 protected:
  // The boot pack of the area around 0xA9B4, as a bake writes it.
  expected<manifest::BootPack, ToolError> write(const ResourceBundle& bundle) {
    return write_boot_pack(bundle, compute_boot_keep_set(bundle, 0xA9B4), tree_);
  }

  testing::TempDir dir_;
  // Declared after dir_, because its initializer reads dir_ and members are initialized in
  // declaration order.
  OutputTree tree_{dir_.path()};
};

TEST_F(BootPackWriter, NoSelectedResourcesGivesAnEmptyArchive) {
  const auto bundle = bundle_of({{"eor/local", 1, bytes_of("not selected")}});
  auto boot = write(bundle);
  ASSERT_TRUE(boot) << boot.error().debug();
  const auto bytes = testing::read_file(dir_ / "boot.wca");
  EXPECT_EQ(bytes.size(), 28u);
  EXPECT_EQ(boot->url, "boot.wca");
  EXPECT_EQ(boot->size, 28u);
  EXPECT_EQ(boot->sha256, manifest::sha256_hex(bytes));
  EXPECT_TRUE(boot->covers.empty());
}

TEST_F(BootPackWriter, CoversFollowBundleOrderAndReadBack) {
  // 0x0E000002 is a fixed portal key, while 0x0E000001 is kept because the landblock info places
  // it. The eor/local entry shares an id with a kept portal resource, so a match on the id alone
  // would wrongly cover it.
  const auto bundle = bundle_of({
      {"eor/portal", 0x0E000002, bytes_of("portal two")},
      {"eor/cell", 0xA9B4FFFF, bytes_of("cells")},
      {"eor/cell", 0xA9B4FFFE, landblock_info(0xA9B4FFFE, {0x0E000001})},
      {"eor/cell", 0x00010001, bytes_of("not selected")},
      {"eor/local", 0x0E000002, bytes_of("other namespace")},
      {"eor/portal", 0x0E000001, std::vector<std::uint8_t>(5000, 'z')},
  });
  auto boot = write(bundle);
  ASSERT_TRUE(boot) << boot.error().debug();
  // The order is by namespace and then id, not the order in which the items were listed above.
  EXPECT_EQ(boot->covers,
            (std::vector<std::string>{"eor/cell:0xA9B4FFFE", "eor/cell:0xA9B4FFFF",
                                      "eor/portal:0x0E000001", "eor/portal:0x0E000002"}));
  auto reader = dat::WcaReader::open(dir_ / "boot.wca");
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->header().entry_count, 4u);
  for (const auto& [key, bytes] : bundle.files) {
    auto stored = reader->get_file_in_namespace(key.namespace_, key.file_id);
    const bool covered =
        std::find(boot->covers.begin(), boot->covers.end(),
                  manifest::format_shard_key(key.namespace_, key.file_id)) != boot->covers.end();
    ASSERT_EQ(stored.has_value(), covered);
    if (covered) {
      EXPECT_EQ(*stored, std::vector(bytes.begin(), bytes.end()));
    }
  }
  // A rerun replaces the file and describes the new one.
  auto again = write(bundle_of({}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size, 28u);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "boot.wca"), 28u);
}

TEST_F(BootPackWriter, UnwritablePathIsAWcaWriteError) {
  // A directory in the archive's place makes the write fail with the system's "Is a directory"
  // error.
  std::filesystem::create_directories(dir_ / "boot.wca");
  auto boot = write(ResourceBundle{});
  ASSERT_FALSE(boot);
  EXPECT_EQ(boot.error().debug(), "WcaWrite(\"" + (dir_ / "boot.wca").string() +
                                      "\", \"IO error: Is a directory (os error 21)\")");
}

}  // namespace
}  // namespace wendlecrow::tools
