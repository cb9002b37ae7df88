/*
 * Compares the complete text that encode_manifest produces with documents written out by hand,
 * once for a filled manifest and once for a nearly empty one. Because whole strings are compared,
 * member order, indentation, number spelling and the lack of a final newline are all fixed, and a
 * change to any of them fails here.
 */
#include "wendlecrow/manifest/manifest.hpp"

#include <gtest/gtest.h>

namespace wendlecrow::manifest {
namespace {

TEST(EncodeManifest, WritesTheDocumentInDeclaredOrderWithTwoSpaceIndentation) {
  Manifest manifest;
  manifest.generated_at = "2024-05-06T07:08:09Z";
  // The largest 32-bit value must come out as a plain unsigned number, not as -1.
  manifest.source = {7, 8, 4294967295u};
  manifest.boot_pack = {"boot.wca", 28, std::string(64, 'b'), {"eor/portal:0x0E000002", "a:0x1"}};
  // 2^64 - 1 beside a size of 0 covers both ends of the size range.
  const ShardEntry first{std::string(64, 'c'), 18446744073709551615u, "shards/c.bin"};
  const ShardEntry second{std::string(64, 'd'), 0, "shards/d.bin"};
  // Given in the opposite order to the expected output: shards are sorted by key, whereas covers
  // above keep the order they were given in.
  manifest.shards = {{"a:0x00000001", first}, {"a/b:0x00000002", second}};

  // "a/b:..." sorts before "a:..." because "/" < ":".
  const std::string expected = R"({
  "version": 1,
  "generated_at": "2024-05-06T07:08:09Z",
  "source": {
    "portal_dat_iteration": 7,
    "cell_dat_iteration": 8,
    "local_dat_iteration": 4294967295
  },
  "boot_pack": {
    "url": "boot.wca",
    "size": 28,
    "sha256": ")" + std::string(64, 'b') +
                               R"(",
    "covers": [
      "eor/portal:0x0E000002",
      "a:0x1"
    ]
  },
  "shards": {
    "a/b:0x00000002": {
      "sha256": ")" + std::string(64, 'd') +
                               R"(",
      "size": 0,
      "url": "shards/d.bin"
    },
    "a:0x00000001": {
      "sha256": ")" + std::string(64, 'c') +
                               R"(",
      "size": 18446744073709551615,
      "url": "shards/c.bin"
    }
  }
})";
  auto encoded = encode_manifest(manifest);
  ASSERT_TRUE(encoded) << encoded.error();
  EXPECT_EQ(*encoded, expected);
}

// Members left at their defaults are still written, as 0, "", [] or {}, so a reader finds the same
// set of members in each document.
TEST(EncodeManifest, WritesEmptyObjectsAndListsOnTheKeysLine) {
  Manifest manifest;
  manifest.generated_at = "1970-01-01T00:00:00Z";
  manifest.boot_pack.url = "boot.wca";
  const std::string expected = R"({
  "version": 1,
  "generated_at": "1970-01-01T00:00:00Z",
  "source": {
    "portal_dat_iteration": 0,
    "cell_dat_iteration": 0,
    "local_dat_iteration": 0
  },
  "boot_pack": {
    "url": "boot.wca",
    "size": 0,
    "sha256": "",
    "covers": []
  },
  "shards": {}
})";
  auto encoded = encode_manifest(manifest);
  ASSERT_TRUE(encoded) << encoded.error();
  EXPECT_EQ(*encoded, expected);
}

}  // namespace
}  // namespace wendlecrow::manifest
