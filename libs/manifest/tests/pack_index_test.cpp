/*
 * Builds a small valid pack index, encodes it and checks the bytes at fixed offsets, then decodes
 * it back. The refusal cases start from that same sample and spoil it either in its bytes or in
 * its fields before encoding again, so the expected messages depend on the sample's exact numbers.
 * Version 1 bytes come from a separate test encoder and must decode to the same index as version
 * 2.
 */
#include "wendlecrow/manifest/pack_index.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "wendlecrow/common/byte_order.hpp"
#include "wendlecrow/testing/pack_index_v1.hpp"

namespace wendlecrow::manifest {
namespace {

using ::testing::HasSubstr;

PackRecord pack(std::uint8_t fill, std::uint64_t size) {
  PackRecord out{{}, size};
  out.sha256.fill(fill);
  return out;
}

PackEntry entry(std::uint8_t fill, std::uint32_t pack_at, std::uint64_t offset,
                std::uint64_t length) {
  PackEntry out{{}, pack_at, offset, length};
  out.digest.fill(fill);
  return out;
}

// Two packs, three entries, one of them the last byte of its pack.
PackIndex sample() {
  // Both lists ascend by digest, as decoding requires; offsets need not ascend. Pack 0 is split
  // into bytes 0 to 39 and 40 to 99, and pack 1 is one entry of 7 bytes. Each pack has an entry,
  // because a pack without one is refused.
  return {{pack(0x10, 100), pack(0x20, 7)},
          {entry(0x01, 1, 0, 7), entry(0x02, 0, 40, 60), entry(0x03, 0, 0, 40)}};
}

TEST(PackIndex, EncodesTheDocumentedLayoutAndReadsItBack) {
  const auto bytes = encode_pack_index(sample());
  // A 16-byte header, 40 bytes per pack (digest 32, size 8) and 28 per entry (digest 16, then
  // pack, offset and length at 4 each): 180 bytes, the number the length errors below quote.
  ASSERT_EQ(bytes.size(), 16u + 2 * 40 + 3 * 28);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "WCPX");
  EXPECT_EQ(common::load_le<std::uint32_t>(bytes.data() + 4), 2u);
  EXPECT_EQ(common::load_le<std::uint32_t>(bytes.data() + 8), 2u);
  EXPECT_EQ(common::load_le<std::uint32_t>(bytes.data() + 12), 3u);
  EXPECT_EQ(bytes[16], 0x10);
  EXPECT_EQ(common::load_le<std::uint64_t>(bytes.data() + 16 + 32), 100u);
  // Skips the header, both packs (80 bytes) and the first entry, landing at byte 124.
  const std::uint8_t* second_entry = bytes.data() + 16 + 80 + 28;
  EXPECT_EQ(second_entry[0], 0x02);
  EXPECT_EQ(common::load_le<std::uint32_t>(second_entry + 16), 0u);
  EXPECT_EQ(common::load_le<std::uint32_t>(second_entry + 20), 40u);
  EXPECT_EQ(common::load_le<std::uint32_t>(second_entry + 24), 60u);

  const auto decoded = decode_pack_index(bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, sample());
}

TEST(PackIndex, FindsEntriesByDigest) {
  const PackIndex index = sample();
  ShardDigest wanted{};
  wanted.fill(0x02);
  ASSERT_NE(index.find(wanted), nullptr);
  EXPECT_EQ(index.find(wanted)->offset, 40u);
  // 0x04 lies above every stored digest, so the lookup has to cope with reaching the end of the
  // entries.
  wanted.fill(0x04);
  EXPECT_EQ(index.find(wanted), nullptr);
}

TEST(PackIndex, RefusesMalformedIndexes) {
  struct Case {
    const char* name;
    // Receives both forms: byte-level cases change the encoded bytes directly, the others edit the
    // index and encode it again.
    std::function<void(PackIndex&, std::vector<std::uint8_t>&)> spoil;
    const char* message;
  };
  // The encoder writes an inconsistent index as it is given, which leaves the refusal to the
  // decoder.
  const auto re_encode = [](PackIndex& index, std::vector<std::uint8_t>& bytes) {
    bytes = encode_pack_index(index);
  };
  // In the huge count, 0xFFFFFFFF entries of 28 bytes come to 120259084260, which doesn't fit 32
  // bits; the size must be computed wider to be refused.
  const std::vector<Case> cases = {
      {"bad magic", [](auto&, auto& bytes) { bytes[0] = 'X'; }, "bad magic"},
      {"unknown version", [](auto&, auto& bytes) { bytes[4] = 3; },
       "unknown pack index version 3, this build reads 1 and 2"},
      {"too short for the header", [](auto&, auto& bytes) { bytes.resize(15); }, "header"},
      {"a byte missing", [](auto&, auto& bytes) { bytes.pop_back(); }, "take 180"},
      {"a byte too many", [](auto&, auto& bytes) { bytes.push_back(0); }, "take 180"},
      {"huge counts",
       [](auto&, auto& bytes) { common::store_le<std::uint32_t>(bytes.data() + 12, 0xFFFFFFFF); },
       "entries take"},
      {"packs out of order",
       [&](auto& index, auto& bytes) {
         std::swap(index.packs[0], index.packs[1]);
         re_encode(index, bytes);
       },
       "pack 1: digests are not strictly ascending"},
      {"entries repeated",
       [&](auto& index, auto& bytes) {
         // Equal neighbours break the strict order just as descending ones do.
         index.entries[1].digest = index.entries[0].digest;
         re_encode(index, bytes);
       },
       "entry 1: digests are not strictly ascending"},
      {"pack that does not exist",
       [&](auto& index, auto& bytes) {
         // Packs are numbered from 0, so 2 is the first number out of range.
         index.entries[2].pack = 2;
         re_encode(index, bytes);
       },
       "entry 2: pack 2 does not exist"},
      {"range past the pack's end",
       [&](auto& index, auto& bytes) {
         // 40 + 61 is 101, one past the 100 bytes of pack 0; the sample's 40 + 60 ends exactly
         // there and is accepted.
         index.entries[1].length = 61;
         re_encode(index, bytes);
       },
       "entry 1: bytes 40+61"},
      {"empty entry",
       [&](auto& index, auto& bytes) {
         index.entries[0].length = 0;
         re_encode(index, bytes);
       },
       "entry 0: bytes 0+0"},
      {"pack without entries",
       [&](auto& index, auto& bytes) {
         // Entry 0 is the only one in pack 1. The remaining entries are still valid, so the unused
         // pack is the sole reason to refuse.
         index.entries.erase(index.entries.begin());
         re_encode(index, bytes);
       },
       "pack 1 holds no entry"},
  };
  for (const Case& c : cases) {
    PackIndex index = sample();
    auto bytes = encode_pack_index(index);
    c.spoil(index, bytes);
    const auto decoded = decode_pack_index(bytes);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_THAT(decoded.error(), HasSubstr(c.message)) << c.name;
  }
}

TEST(PackIndex, ReadsVersionOneWithItsWideFields) {
  const auto bytes = testing::encode_pack_index_v1(sample());
  // Version 1 entries take 36 bytes, since offset and length have 8 bytes each instead of 4.
  ASSERT_EQ(bytes.size(), 16u + 2 * 40 + 3 * 36);
  const auto decoded = decode_pack_index(bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, sample());

  PackIndex overflowing = sample();
  // Added in 64 bits, 40 + 18446744073709551605 wraps to 29, which would seem to fit in 100 bytes.
  // The bounds check must hold without relying on that sum.
  overflowing.entries[1].length = UINT64_MAX - 10;
  const auto refused = decode_pack_index(testing::encode_pack_index_v1(overflowing));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(),
              HasSubstr("entry 1: bytes 40+18446744073709551605 do not lie inside pack 0"));
}

TEST(PackIndex, EmptyIndexIsValid) {
  const auto decoded = decode_pack_index(encode_pack_index({}));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->entries.empty());
}

}  // namespace
}  // namespace wendlecrow::manifest
