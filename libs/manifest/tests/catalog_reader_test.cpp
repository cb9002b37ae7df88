/*
 * Checks `read_catalog` against files made by the catalog writer, first intact, then damaged, then
 * cut short. The damage tests start from one small file whose byte offsets are known, change a few
 * bytes and compare the whole error message, offset included. Damage meant for checks behind the
 * CRC is made in the body, which is then sealed again with a fresh CRC. A change to the wording of
 * an error or to the order of the reader's checks therefore shows up here.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "catalog_entries.hpp"
#include "wendlecrow/common/byte_order.hpp"
#include "wendlecrow/manifest/catalog.hpp"

namespace wendlecrow::manifest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::entry;

// A catalog file around `body`: its CRC and the trailer, as the writer adds them.
Bytes seal(Bytes body) {
  // The CRC covers the body alone. It is stored little-endian, and with the four trailer bytes it
  // makes the 8 bytes that follow every body.
  const std::uint32_t crc = catalog_crc32(body);
  common::append_le(body, crc);
  body.insert(body.end(), {'S', 'N', 'C', 'W'});
  return body;
}

Bytes file_of(const NamespaceCatalog& catalog) { return seal(catalog.encode_body()); }

// A valid two-entry file: ids 0x0E000002 (delta 82 80 80 70) and 0x0E000007 (delta 05).
Bytes two_entries() {
  // The entries are given in descending order on purpose; the deltas above hold only if the writer
  // sorts them. Size 1 takes one byte and size 300 takes two.
  return file_of(NamespaceCatalog::new_(
      "eor/portal", 0, {entry(0x0E000007, 0xBB, 300), entry(0x0E000002, 0xAA, 1)}));
}

TEST(ReadCatalog, ReadsBackWhatTheWriterWrote) {
  std::vector<CatalogEntry> many;
  // The sizes run through every power of two from 2^0 to 2^63, so the stored size takes each
  // length from one byte to ten.
  for (std::uint32_t i = 0; i < 500; ++i)
    many.push_back(entry(i * 8191u, i & 0xFF, 1ull << (i % 64)));
  // The largest id and size the fields can hold, which must be accepted rather than taken for an
  // overflow.
  many.push_back(entry(0xFFFFFFFF, 0x11, UINT64_MAX));
  // Beside the plain list these cover no entries at all, a flag on an empty catalog, and a
  // repeated id, which is stored as a delta of zero.
  const NamespaceCatalog catalogs[] = {
      NamespaceCatalog::new_("empty", 0, {}),
      NamespaceCatalog::new_("flagged", CATALOG_FLAG_FULL_SHA256, {}),
      NamespaceCatalog::new_("same ids", 0, {entry(7, 1, 0), entry(7, 2, 0), entry(0, 3, 128)}),
      NamespaceCatalog::new_("many", 0, many),
  };
  for (const NamespaceCatalog& catalog : catalogs) {
    auto decoded = read_catalog(file_of(catalog));
    ASSERT_TRUE(decoded) << catalog.namespace_ << ": " << decoded.error();
    EXPECT_EQ(*decoded, (DecodedCatalog{1, catalog.flags, catalog.entries})) << catalog.namespace_;
  }
}

// Applies `change` to a byte copy of `file`.
template <class F>
Bytes changed(Bytes file, F&& change) {
  change(file);
  return file;
}

TEST(ReadCatalog, NamesEachCorruptionAndItsOffset) {
  // Offsets used below: header 0, first delta 16, its digest 20, its size 36, second delta 37, its
  // digest 38, its size 54, CRC 56, trailer 60.
  const Bytes good = two_entries();  // 16 + (4+16+1) + (1+16+2) + 8 = 64 bytes
  ASSERT_EQ(good.size(), 64u);
  const Bytes body(good.begin(), good.end() - 8);
  // The fresh CRC lets a damaged body get past the CRC check to the one under test. Cases built
  // with `changed(good, ...)` keep the old CRC, so those for the magic, version and trailer also
  // show that these checks come before it.
  auto resealed = [&](auto&& change) { return seal(changed(body, change)); };

  // Some numbers in the messages follow from the layout. An entry takes at least 1 + 16 + 1 = 18
  // bytes, so 40 bytes hold at most 2. With the count lowered to 1, the bytes from 37 to 55 are
  // left over, which makes 19.
  const std::pair<Bytes, std::string> cases[] = {
      {changed(good, [](Bytes& b) { b[3] = 'X'; }),
       "bad catalog magic at offset 0: expected 57 43 4E 53 (\"WCNS\"), found 57 43 4E 58"},
      {changed(good, [](Bytes& b) { b[4] = 2; }),
       "unsupported catalog version 2 at offset 4, expected 1"},
      {resealed([](Bytes& b) { b[7] = 1; }), "reserved header bytes at offset 6 are not zero"},
      {resealed([](Bytes& b) { b[15] = 1; }), "reserved header bytes at offset 12 are not zero"},
      {changed(good, [](Bytes& b) { b[63] = 'S'; }),
       "bad catalog trailer at offset 60: expected 53 4E 43 57 (\"SNCW\"), found 53 4E 43 53"},
      {changed(good, [](Bytes& b) { b[30] ^= 0x01; }),
       fmt::format("catalog CRC mismatch at offset 56: stored 0x{:08X}, computed 0x{:08X}",
                   common::load_le<std::uint32_t>(&good[56]),
                   catalog_crc32(changed(body, [](Bytes& b) { b[30] ^= 0x01; })))},
      {resealed([](Bytes& b) { b[8] = 3; }),
       "entry count 3 at offset 8 does not fit: 40 bytes of entries hold at most 2 entries"},
      {resealed([](Bytes& b) { b[8] = 1; }),
       "19 unexpected bytes after the last entry at offset 37"},
      {resealed([](Bytes& b) { b[5] = CATALOG_FLAG_FULL_SHA256; }),
       "catalog flags 0x01 at offset 5: entries with full SHA-256 digests are not supported"},
      // Second delta 0xF2000000 on top of 0x0E000002 passes 0xFFFFFFFF.
      {resealed([](Bytes& b) {
         b.erase(b.begin() + 37);
         // The five bytes decode to 0x10 << 21 plus 0x0F << 28, which is 0xF2000000 or 4060086272.
         // Added to 0x0E000002 that gives 0x100000002, just past 32 bits.
         b.insert(b.begin() + 37, {0x80, 0x80, 0x80, 0x90, 0x0F});
       }),
       "entry 1: the file id delta 4060086272 at offset 37 takes file id 0x0E000002 past "
       "0xFFFFFFFF"},
      // First delta above 32 bits on its own.
      {resealed([](Bytes& b) {
         // Setting the top bit of the delta's last byte makes it continue into the inserted 0x10,
         // which adds 0x10 << 28. The delta becomes 0x10E000002, or 4529848322.
         b[19] = 0xF0;
         b.insert(b.begin() + 20, 0x10);
       }),
       "entry 0: the file id delta 4529848322 at offset 16 takes file id 0x00000000 past "
       "0xFFFFFFFF"},
      // Size of the last entry runs into the trailer.
      {resealed([](Bytes& b) { b.back() = 0x80; }),
       "entry 1: the size at offset 54 runs into the trailer"},
      // The last entry loses a digest byte and its size.
      {resealed([](Bytes& b) { b.erase(b.end() - 3, b.end()); }),
       "entry 1: the digest at offset 38 needs 16 bytes, 15 left"},
      // A delta of eleven continuation-marked bytes.
      {resealed([](Bytes& b) { b.insert(b.begin() + 16, 11, 0xFF); }),
       "entry 0: the file id delta at offset 16 is a LEB128 value over 64 bits"},
  };
  for (const auto& [file, message] : cases) {
    auto decoded = read_catalog(file);
    ASSERT_FALSE(decoded) << message;
    EXPECT_EQ(decoded.error(), message);
  }
}

TEST(ReadCatalog, RejectsEveryTruncation) {
  const Bytes good = two_entries();
  // Runs from the empty file to one byte short of the whole; the complete file is left out because
  // it is valid.
  for (std::size_t length = 0; length < good.size(); ++length) {
    auto decoded = read_catalog(std::span(good).first(length));
    EXPECT_FALSE(decoded) << "length " << length;
  }
  // The lengths sit just below a limit: 3 is one short of the magic, 15 one short of the header,
  // and 23 leaves 7 bytes after the header where the trailer part needs 8.
  const std::pair<std::size_t, std::string> named[] = {
      {0, "catalog truncated at offset 0: the magic needs 4 bytes, 0 left"},
      {3, "catalog truncated at offset 0: the magic needs 4 bytes, 3 left"},
      {15, "catalog truncated at offset 0: the header needs 16 bytes, 15 left"},
      {23, "catalog truncated at offset 16: the trailer needs 8 bytes, 7 left"},
  };
  for (const auto& [length, message] : named) {
    EXPECT_EQ(read_catalog(std::span(good).first(length)).error(), message);
  }
  // Cut inside the body, a file no longer ends in the trailer.
  EXPECT_EQ(read_catalog(std::span(good).first(40)).error(),
            "bad catalog trailer at offset 36: expected 53 4E 43 57 (\"SNCW\"), found 01 05 BB BB");
}

}  // namespace
}  // namespace wendlecrow::manifest
