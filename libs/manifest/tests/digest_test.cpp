/*
 * Checks the SHA-256 helpers against known vectors and against each other, and the text form of a
 * shard key.
 */
#include "wendlecrow/manifest/digest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wendlecrow/testing/temp_dir.hpp"

namespace wendlecrow::manifest {
namespace {

using wendlecrow::testing::bytes_of;

TEST(Sha256Hex, MatchesKnownVectors) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(bytes_of("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Two blocks, so the reused context must not carry state from the previous call.
  EXPECT_EQ(sha256_hex(bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, RawDigestIsTheHexTextsBytes) {
  // 1000 bytes span several 64-byte blocks and end in a partial one.
  const std::vector<std::uint8_t> input(1000, 0x5A);
  const Sha256Digest digest = sha256(input);
  const std::string text = sha256_hex(input);
  // Digest byte i is spelled by the two digits at 2 * i, so the raw and the text form must agree
  // in byte order too.
  for (std::size_t i = 0; i < digest.size(); ++i) {
    EXPECT_EQ(std::stoul(text.substr(2 * i, 2), nullptr, 16), digest[i]) << "byte " << i;
  }
}

TEST(FormatShardKey, PadsTheIdToEightUpperCaseDigits) {
  struct Case {
    std::string_view label;
    std::uint32_t file_id;
    std::string_view key;
  };
  // The cases cover both ends of the 32-bit range, ids that need leading zeros, and a label with
  // spaces, quotes and a non-ASCII letter, which must not be escaped.
  const Case cases[] = {
      {"eor/portal", 0, "eor/portal:0x00000000"},
      {"eor/portal", 0xFFFFFFFF, "eor/portal:0xFFFFFFFF"},
      {"eor/portal", 0x0E00000E, "eor/portal:0x0E00000E"},
      {"eor/cell", 0xA9B4FFFE, "eor/cell:0xA9B4FFFE"},
      {"odd ns:\"x\"/é", 0xAB, "odd ns:\"x\"/é:0x000000AB"},  // label copied unchanged
  };
  for (const Case& c : cases) EXPECT_EQ(format_shard_key(c.label, c.file_id), c.key);
}

}  // namespace
}  // namespace wendlecrow::manifest
