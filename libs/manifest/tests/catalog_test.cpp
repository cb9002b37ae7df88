/*
 * Pins the bytes of the namespace catalog file and of the varint and CRC-32 helpers it is built
 * from. Expected bytes are put together by hand with concat, header and digest_bytes, then
 * compared with encode_body or with a file that write_to produced in a temporary directory.
 * Between them the tests fix the layout: a 16-byte header, per entry an id delta, a 16-byte digest
 * and a size, then the body's CRC and a four-byte trailer. Failure takes two forms: an operating
 * system error comes back as a value, while a broken contract ends the process.
 */
#include "wendlecrow/manifest/catalog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string_view>

#include "catalog_entries.hpp"
#include "wendlecrow/common/byte_order.hpp"
#include "wendlecrow/testing/temp_dir.hpp"

namespace wendlecrow::manifest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::entry;
using ::testing::ElementsAreArray;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes header(std::uint8_t flags, std::uint8_t count) {
  // The count sits in the low byte of its field, so this helper only serves catalogs of up to 255
  // entries.
  return {'W', 'C', 'N', 'S', 1, flags, 0, 0, count, 0, 0, 0, 0, 0, 0, 0};
}

Bytes digest_bytes(std::uint8_t fill) { return Bytes(16, fill); }

Bytes write_and_read_back(const NamespaceCatalog& catalog) {
  // The inner scope destroys the file object before the path is read back. The checks are EXPECT
  // because ASSERT needs a function returning void.
  const testing::TempDir dir;
  {
    auto file = common::File::create(dir / "catalog.bin");
    EXPECT_TRUE(file);
    auto written = catalog.write_to(*file);
    EXPECT_TRUE(written) << written.error().message();
  }
  return testing::read_file(dir / "catalog.bin");
}

TEST(Leb128, EncodesTheDocumentedExamplesAndRejectsEveryTruncation) {
  const std::pair<std::uint64_t, Bytes> cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16384, {0x80, 0x80, 0x01}},
      {0x0E000002, {0x82, 0x80, 0x80, 0x70}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& [value, encoding] : cases) {
    Bytes out;
    common::append_leb128(out, value);
    EXPECT_EQ(out, encoding) << value;

    // The 0xEE behind the encoding shows that the span advances past the varint and no further.
    Bytes padded = concat({encoding, {0xEE}});
    std::span<const std::uint8_t> rest(padded);
    EXPECT_EQ(common::take_leb128(rest), value);
    EXPECT_THAT(rest, ElementsAreArray({0xEE})) << "reads exactly its own bytes";

    for (std::size_t length = 0; length < encoding.size(); ++length) {
      std::span<const std::uint8_t> prefix(encoding.data(), length);
      EXPECT_EQ(common::take_leb128(prefix), std::nullopt) << value << " cut to " << length;
      EXPECT_EQ(prefix.size(), length) << "a failed read consumes nothing";
    }
  }
  // Nine bytes carry 63 bits, so the tenth may only add bit 63 (0x01); 0x02 would be bit 64.
  const Bytes over_64_bits = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02};
  std::span<const std::uint8_t> rest(over_64_bits);
  EXPECT_EQ(common::take_leb128(rest), std::nullopt);
}

TEST(CatalogCrc32, IsTheIeeeCrc) {
  const std::string_view check = "123456789";
  EXPECT_EQ(catalog_crc32({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}),
            0xCBF43926u);
  EXPECT_EQ(catalog_crc32({}), 0u);
}

TEST(NamespaceCatalog, EmptyCatalogIsHeaderCrcAndTrailer) {
  // 16 + 4 + 4 = 24 bytes; the namespace name is not among them.
  const Bytes empty_file = concat({header(0, 0), {0xE1, 0xDF, 0x5A, 0xA7}, {'S', 'N', 'C', 'W'}});
  EXPECT_EQ(write_and_read_back(NamespaceCatalog::new_("eor/portal", 0, {})), empty_file);
  EXPECT_EQ(empty_file.size(), 24u);

  // The full-digest flag has no entries to apply to here, so it is simply carried in the header.
  const Bytes flagged_file = concat({header(1, 0), {0x21, 0x00, 0xD4, 0x66}, {'S', 'N', 'C', 'W'}});
  EXPECT_EQ(write_and_read_back(NamespaceCatalog::new_("x", CATALOG_FLAG_FULL_SHA256, {})),
            flagged_file);
}

TEST(NamespaceCatalog, EncodesDeltasDigestsAndSizes) {
  const auto catalog = NamespaceCatalog::new_(
      "eor/portal", 0, {entry(0x0E000002, 0xAA, 300), entry(0x0E000007, 0xBB, 0)});
  // The first delta counts from 0, so it is the id itself; the second is 0x0E000007 - 0x0E000002 =
  // 5. Size 300 becomes AC 02: low seven bits 0x2C with the continuation bit, then 300 >> 7 = 2.
  EXPECT_EQ(catalog.encode_body(), concat({header(0, 2),
                                           {0x82, 0x80, 0x80, 0x70},
                                           digest_bytes(0xAA),
                                           {0xAC, 0x02},
                                           {0x05},
                                           digest_bytes(0xBB),
                                           {0x00}}));
}

TEST(NamespaceCatalog, NewSortsByFileIdKeepingEqualIdsInOrder) {
  const auto catalog = NamespaceCatalog::new_(
      "ns", 0,
      {entry(9, 1, 1), entry(0xFFFFFFFF, 2, 2), entry(3, 3, 3), entry(9, 4, 4), entry(0, 5, 5)});
  EXPECT_EQ(catalog.namespace_, "ns");
  EXPECT_EQ(catalog.entries, (std::vector{entry(0, 5, 5), entry(3, 3, 3), entry(9, 1, 1),
                                          entry(9, 4, 4), entry(0xFFFFFFFF, 2, 2)}));
  // The repeated id encodes a zero delta.
  const Bytes body = catalog.encode_body();
  // Ids 0, 3 and the first 9 each take 1 + 16 + 1 = 18 bytes, so the second 9 starts at 70.
  const std::size_t second_nine = 16 + 3 * 18;
  EXPECT_EQ(body[second_nine], 0x00);
  EXPECT_EQ(body[second_nine + 1], 4);
}

TEST(NamespaceCatalog, FileIsBodyThenItsCrcThenTrailer) {
  std::vector<CatalogEntry> entries;
  // Ids ascend already, so the size sum below can walk this list in order. The cubes reach
  // 7880599, giving size varints of one to four bytes.
  for (std::uint32_t i = 0; i < 200; ++i)
    entries.push_back(entry(i * 977 + 5, i & 0xFF, i * i * i));
  const auto catalog = NamespaceCatalog::new_("eor/cell", 0, entries);
  const Bytes body = catalog.encode_body();
  const Bytes file = write_and_read_back(catalog);

  std::size_t entry_bytes = 0;
  std::uint32_t previous = 0;
  for (const CatalogEntry& e : entries) {
    Bytes delta_and_size;
    common::append_leb128(delta_and_size, e.file_id - previous);
    common::append_leb128(delta_and_size, e.size);
    entry_bytes += delta_and_size.size() + 16;
    previous = e.file_id;
  }
  ASSERT_EQ(file.size(), 16 + entry_bytes + 8);
  EXPECT_EQ(Bytes(file.begin(), file.end() - 8), body);
  // The CRC covers the header as well as the entries and is stored little-endian.
  EXPECT_EQ(common::load_le<std::uint32_t>(&file[body.size()]), catalog_crc32(body));
  EXPECT_EQ(Bytes(file.end() - 4, file.end()), (Bytes{'S', 'N', 'C', 'W'}));
}

TEST(NamespaceCatalog, WriteToReportsTheOperatingSystemsError) {
  // On Linux this device opens normally and fails writes with ENOSPC, so the error must come from
  // write_to.
  auto full = common::File::create("/dev/full");
  ASSERT_TRUE(full) << full.error().message();
  auto written = NamespaceCatalog::new_("ns", 0, {entry(1, 1, 1)}).write_to(*full);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, common::IoError::Kind::Os);
  EXPECT_EQ(written.error().code, ENOSPC);
}

using NamespaceCatalogDeathTest = ::testing::Test;

TEST_F(NamespaceCatalogDeathTest, EncodeBodyStopsOnBrokenContracts) {
  // Filling the struct directly bypasses the sort in new_, the only way here to get descending
  // ids.
  NamespaceCatalog unsorted{"ns", 0, {entry(5, 1, 1), entry(4, 1, 1)}};
  EXPECT_DEATH(unsorted.encode_body(), "^entries must be sorted ascending by file_id\n");
  const auto flagged = NamespaceCatalog::new_("ns", CATALOG_FLAG_FULL_SHA256, {entry(1, 1, 1)});
  EXPECT_DEATH(flagged.encode_body(), "^CATALOG_FLAG_FULL_SHA256 not supported in obj 3 codec\n");
}

}  // namespace
}  // namespace wendlecrow::manifest
