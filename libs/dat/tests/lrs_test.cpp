// LRS decompression: the stop rules on hand-made streams, round trips through the test
// compressor, and agreement with a plain token-by-token decoder on arbitrary bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "wendlecrow/common/byte_order.hpp"
#include "wendlecrow/dat/utils.hpp"
#include "wendlecrow/testing/asset_like.hpp"
#include "wendlecrow/testing/lrs_compressor.hpp"

namespace wendlecrow::dat {
namespace {

using Bytes = std::vector<std::uint8_t>;

// `stored` is a little-endian u32 output length followed by tokens. A flag byte covers up to eight
// tokens, highest bit first: a clear bit means one literal byte, a set bit a two-byte
// back-reference.
struct StreamCase {
  std::string name;
  Bytes stored;
  Bytes expected;
};

TEST(DecompressLrs, StopRulesOnHandMadeStreams) {
  // In a reference the first byte is the low part of the distance, the second byte's high nibble
  // its upper four bits, and the low nibble plus 2 the count. So 0x01 0x04 copies six bytes from
  // distance 1. In the clamping case, distance 3 meets two bytes of output: the first copied byte
  // comes from index 0, and by the next one the output has grown to three, so the distance fits
  // and index 0 is read again, then 1 and 2.
  const std::vector<StreamCase> cases = {
      {"empty input", {}, {}},
      {"one byte is returned unchanged", {0x01}, {0x01}},
      {"two bytes are returned unchanged", {0x01, 0x02}, {0x01, 0x02}},
      {"three bytes are returned unchanged", {0x05, 0x00, 0x00}, {0x05, 0x00, 0x00}},
      {"length 0", {0x00, 0x00, 0x00, 0x00, 0x00, 0x61}, {}},
      {"length only, no tokens", {0x05, 0x00, 0x00, 0x00}, {}},
      {"stops at the declared length, further input ignored",
       {0x05, 0x00, 0x00, 0x00, 0x00, 0x68, 0x65, 0x6C, 0x6C, 0x6F, 0x77, 0x77},
       {0x68, 0x65, 0x6C, 0x6C, 0x6F}},
      {"overlapping copy stops at the declared length",
       {0x06, 0x00, 0x00, 0x00, 0x40, 0x61, 0x01, 0x04},
       {0x61, 0x61, 0x61, 0x61, 0x61, 0x61}},
      {"distance 0 ends the stream",
       {0x09, 0x00, 0x00, 0x00, 0x40, 0x61, 0x00, 0x05, 0x62},
       {0x61}},
      {"distance beyond the output is clamped to its first byte",
       {0x06, 0x00, 0x00, 0x00, 0x20, 0x61, 0x62, 0x03, 0x02},
       {0x61, 0x62, 0x61, 0x61, 0x62, 0x61}},
      {"back-reference before any output ends decoding",
       {0x04, 0x00, 0x00, 0x00, 0x80, 0x01, 0x02, 0x61},
       {}},
      {"back-reference with one byte left", {0x05, 0x00, 0x00, 0x00, 0x40, 0x61, 0x01}, {0x61}},
      {"flag byte alone, literal announced", {0x05, 0x00, 0x00, 0x00, 0x00}, {}},
      {"flag byte alone, back-reference announced", {0x05, 0x00, 0x00, 0x00, 0x80}, {}},
      {"flag byte as the last byte after a full group, literal announced",
       {0x0A, 0x00, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0x00},
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"flag byte as the last byte after a full group, back-reference announced",
       {0x0A, 0x00, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0xFF},
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"second flag byte read after eight tokens",
       {0x0C, 0x00, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0x80, 0x04, 0x02},
       {1, 2, 3, 4, 5, 6, 7, 8, 5, 6, 7, 8}},
      {"12-bit distance uses the high nibble of the second byte",
       [] {
         Bytes s = {0x11, 0x01, 0x00, 0x00};  // 273: 256 literals, then 17 copied bytes
         // Writes 32 full groups, each an all-literal flag byte and eight literals, so the output
         // is the values 0 to 255 in order.
         for (int group = 0; group < 32; ++group) {
           s.push_back(0x00);
           for (int i = 0; i < 8; ++i) s.push_back(static_cast<std::uint8_t>(group * 8 + i));
         }
         // The previous group is used up, so a new flag byte is due; its top bit marks the next
         // token as a reference.
         s.push_back(0x80);
         // A decoder that ignored the high nibble would see distance 0 here and stop after 256
         // bytes.
         s.insert(s.end(), {0x00, 0x1F});  // distance 256, count 17
         return s;
       }(),
       [] {
         Bytes out;
         for (int i = 0; i < 256; ++i) out.push_back(static_cast<std::uint8_t>(i));
         // Distance 256 from an output of 256 bytes starts at index 0, so the copy repeats the
         // values 0 to 16.
         for (int i = 0; i < 17; ++i) out.push_back(static_cast<std::uint8_t>(i));
         return out;
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decompress_lrs(c.stored), c.expected) << c.name;
  }
}

// An implausible declared length reserves only what the tokens can produce.
TEST(DecompressLrs, ImplausibleLengthReservesWhatTheInputCanProduce) {
  // Flag 0x40 announces a literal, then a reference with distance 1 and count 15 + 2 = 17, which
  // gives 18 bytes before the input ends.
  const Bytes stored = {0xFF, 0xFF, 0xFF, 0xFF, 0x40, 0x61, 0x01, 0x0F};
  const Bytes out = decompress_lrs(stored);
  EXPECT_EQ(out, Bytes(18, 0x61));
  EXPECT_LT(out.capacity(), 1024u);
}

// Token by token, exactly as the format describes it: the oracle for the decoder's fast path.
Bytes reference_decode(const Bytes& x) {
  if (x.size() < 4) return x;
  const std::uint64_t d = common::load_le<std::uint32_t>(x.data());
  const Bytes s(x.begin() + 4, x.end());
  Bytes out;
  if (d == 0 || s.empty()) return out;
  std::size_t i = 0;
  unsigned mask = 0, flags = 0;
  // On entry to each round there is at least one unread byte and the output is shorter than `d`;
  // the breaks below keep this true, so the flag byte can be read without its own check.
  for (;;) {
    if (mask == 0) {
      flags = s[i++];
      mask = 0x80;
    }
    if (flags & mask) {
      // A reference needs both of its bytes. With one left, decoding ends and that byte is not
      // reinterpreted as a literal.
      if (i + 1 >= s.size()) break;
      const std::size_t distance = s[i] + 256u * (s[i + 1] >> 4);
      const std::size_t count = (s[i + 1] & 0x0Fu) + 2;
      if (distance == 0 || out.empty()) break;
      for (std::size_t k = 0; k < count && out.size() < d; ++k) {
        // The source index is worked out again for each byte, because the output grows during the
        // copy. This is what makes a distance smaller than the count repeat its own fresh output,
        // and lets a clamped distance come back into range.
        out.push_back(out[out.size() >= distance ? out.size() - distance : 0]);
      }
      i += 2;
      if (out.size() == d) break;
    } else {
      // Reading a flag byte may have consumed the last of the input, so the literal it announces
      // can be missing.
      if (i >= s.size()) break;
      out.push_back(s[i++]);
      if (out.size() == d) break;
    }
    // After eight tokens the mask reaches zero, which makes the next round load a new flag byte.
    mask >>= 1;
    if (i >= s.size()) break;
  }
  return out;
}

// Arbitrary token bytes behind declared lengths below, at and above what they decode to, so that
// every stop rule is met both inside long runs and near the end.
TEST(DecompressLrs, AgreesWithTokenByTokenDecodingOnArbitraryBytes) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    const std::size_t length = static_cast<std::size_t>(seed * 37 % 3000);
    Bytes stored = testing::random_bytes(length, seed);
    // Mostly literal groups, with back-references sprinkled in, so that streams get far.
    for (std::size_t at = 4; at < stored.size(); at += 17) stored[at] &= 0x11;
    // 136 is 8 × 17, the most one group can produce. 0xFFFFFFFF is out of reach for these inputs,
    // so there only the token rules can end decoding.
    for (const std::uint32_t declared :
         {1u, 7u, 136u, static_cast<std::uint32_t>(length * 2), 0xFFFFFFFFu}) {
      if (stored.size() >= 4) common::store_le(stored.data(), declared);
      ASSERT_EQ(decompress_lrs(stored), reference_decode(stored))
          << "seed " << seed << ", declared " << declared;
    }
  }
}

TEST(DecompressLrs, RoundTripsCompressedData) {
  // Several sizes straddle format limits: eight tokens to a group, a longest copy of 17 bytes, and
  // a largest distance of 4095.
  const std::size_t sizes[] = {0,
                               1,
                               2,
                               3,
                               4,
                               7,
                               8,
                               9,
                               16,
                               17,
                               100,
                               4095,
                               4096,
                               4097,
                               65535,
                               65536,
                               65537,
                               200000,
                               (1u << 20) + 3};
  for (const std::size_t size : sizes) {
    const Bytes inputs[] = {testing::asset_like_bytes(size, size + 1),
                            testing::random_bytes(size, size + 2), Bytes(size, 0x5A)};
    for (const Bytes& input : inputs) {
      const Bytes stored = testing::compress_lrs(input);
      ASSERT_EQ(decompress_lrs(stored), input) << "size " << size;
    }
  }
}

// Declaring less than the stream holds yields a prefix, whichever token the end falls in; a
// period of 9 makes groups of eight 17-byte references that end exactly at the declared length.
TEST(DecompressLrs, ShorterDeclaredLengthGivesAPrefix) {
  Bytes periodic(5000);
  for (std::size_t i = 0; i < periodic.size(); ++i) periodic[i] = static_cast<std::uint8_t>(i % 9);
  for (const Bytes& input : {periodic, testing::asset_like_bytes(5000, 3)}) {
    Bytes stored = testing::compress_lrs(input);
    // The 301 lengths span more than two groups of 136 bytes, so the end falls at each possible
    // position within a group. Only the length field changes between rounds; the tokens stay the
    // same.
    for (std::uint32_t declared = 4700; declared <= 5000; ++declared) {
      common::store_le(stored.data(), declared);
      ASSERT_EQ(decompress_lrs(stored), Bytes(input.begin(), input.begin() + declared))
          << "declared " << declared;
    }
  }
}

TEST(DecompressLrs, TestCompressorShrinksAssetLikeData) {
  const Bytes input = testing::asset_like_bytes(1 << 20, 7);
  const Bytes stored = testing::compress_lrs(input);
  // Literals alone would make the stream larger than the input, at nine bytes for every eight.
  // Getting below three quarters proves that the round trips above exercise back-references.
  EXPECT_LT(stored.size(), input.size() * 3 / 4);
}

}  // namespace
}  // namespace wendlecrow::dat
