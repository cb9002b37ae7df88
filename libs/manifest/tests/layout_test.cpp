// Every path of a tree, named and classified by the layout module.
#include "wendlecrow/manifest/layout.hpp"

#include <gtest/gtest.h>

#include "wendlecrow/manifest/directory.hpp"

namespace wendlecrow::manifest {
namespace {

// Fills the digest with consecutive bytes from `first`, so swapped, skipped or repeated bytes
// change the hex text. The cast wraps modulo 256, which matters for a start above 0xf0: 0xf1 would
// end in 0x00.
ShardDigest digest_of(std::uint8_t first) {
  ShardDigest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(first + i);
  return digest;
}

TEST(Layout, NamesEveryPathOfATree) {
  const ShardDigest digest = digest_of(0xab);
  // The sixteen bytes 0xab to 0xba in lower-case hex. The first pair, "ab", is also the prefix
  // directory expected below.
  const std::string h = "abacadaeafb0b1b2b3b4b5b6b7b8b9ba";
  const std::string full(64, 'e');
  // Letter case is part of the contract: digests and prefix directories are lower case, the ids in
  // link names are upper case and padded to eight digits, and prefix 0x0a keeps its leading zero.
  // The link text is relative to the directory holding the link: from shards/eor-cell, "../ab/..."
  // leads to shards/ab, the place prefixed_shard_path names.
  const std::pair<std::string, std::string> cases[] = {
      {hex_encode_16(digest), h},
      {namespace_slug("eor/portal/x"), "eor-portal-x"},
      {flat_shard_path(full), "shards/" + full + ".bin"},
      {shard_prefix_dir(0x0a), "shards/0a"},
      {prefixed_shard_path(digest), "shards/ab/" + h + ".bin"},
      {link_dir("eor/cell"), "shards/eor-cell"},
      {link_name(0x0e00002a), "0x0E00002A.bin"},
      {link_path("eor/cell", 7), "shards/eor-cell/0x00000007.bin"},
      {link_text(digest), "../ab/" + h + ".bin"},
      {catalog_path("eor/local"), "manifest/eor-local.bin"},
      {staging_file_name(4242, 17), ".packsplit-4242-17"},
  };
  for (const auto& [made, expected] : cases) EXPECT_EQ(made, expected);
}

// The templates a version-2 manifest carries name the same paths as the functions.
TEST(Layout, TemplatesNameTheSamePaths) {
  const ShardDigest digest = digest_of(0x01);
  const std::string h = hex_encode_16(digest);
  std::string shard = SHARD_URL_TEMPLATE;
  // 16 is the length of the placeholder with its braces. If the template lacked it, find would
  // give npos and replace would throw, failing the test. Here the first two digits are "01".
  shard.replace(shard.find("{sha256_prefix2}"), 16, h.substr(0, 2));
  // The closing brace in the search text keeps "{sha256}" from matching the start of
  // "{sha256_prefix2}".
  shard.replace(shard.find("{sha256}"), 8, h);
  EXPECT_EQ(shard, prefixed_shard_path(digest));
  std::string catalog = CATALOG_URL_TEMPLATE;
  // The template takes the slug, "eor-portal", and not the namespace with its slash.
  catalog.replace(catalog.find("{namespace_slug}"), 16, namespace_slug("eor/portal"));
  EXPECT_EQ(catalog, catalog_path("eor/portal"));
}

// No tree is created on disk: the kind comes from the string alone, so a path gets the same answer
// whether or not a file exists there.
TEST(Layout, ClassifiesPathsByTheirFormAlone) {
  // A digest of 32 'a' digits belongs under the prefix "aa", so the prefixed shard in the table is
  // consistent with its directory.
  const std::string h(32, 'a');
  const std::string full(64, '0');
  // The near misses differ from a valid form in a small way: a digit too few, the wrong letter
  // case, an extra suffix, an empty or extra directory level. A looser match in classify_path
  // would accept one of them, so a new path form needs its own near misses here.
  const std::pair<std::string, PathKind> cases[] = {
      {"manifest.json", PathKind::Manifest},
      {"boot.wca", PathKind::BootPack},
      {"shards/" + full + ".bin", PathKind::FlatShard},
      {"shards/aa/" + h + ".bin", PathKind::PrefixedShard},
      {"shards/eor-portal/0x0E00002A.bin", PathKind::Link},
      {"manifest/eor-portal.bin", PathKind::Catalog},
      {"manifest/x.bin", PathKind::Catalog},
      {"release.json", PathKind::ReleaseRecord},
      {"snapshots/" + full, PathKind::SnapshotCopy},
      // Near misses: none of these is written by a bake.
      {"manifest.json.bak", PathKind::Other},
      {"index.html", PathKind::Other},
      {"shards/" + full.substr(1) + ".bin", PathKind::Other},           // 63 digits
      {"shards/" + std::string(64, 'A') + ".bin", PathKind::Other},     // upper case
      {"shards/aa/" + std::string(32, 'G') + ".bin", PathKind::Other},  // not hex
      {"shards/aa/" + h + ".bin.tmp", PathKind::Other},
      {"shards/aa/0x0E00002A.bin", PathKind::Other},  // a link name in a prefix directory
      {"shards/eor-portal/" + h + ".bin", PathKind::Other},
      {"shards/eor-portal/0x0e00002a.bin", PathKind::Other},  // lower-case id
      {"shards/eor-portal/0x0E00002.bin", PathKind::Other},
      {"shards//0x0E00002A.bin", PathKind::Other},
      {"shards/a/b/0x0E00002A.bin", PathKind::Other},
      {"shards/../0x0E00002A.bin", PathKind::Other},
      {"manifest/.bin", PathKind::Other},
      {"manifest/a/b.bin", PathKind::Other},
      {"manifest/a.json", PathKind::Other},
      {std::string(STAGING_DIR) + "/" + staging_file_name(1, 0), PathKind::Other},
      {"release.json.bak", PathKind::Other},
      {"snapshots/" + full + ".bin", PathKind::Other},
      {"snapshots/" + std::string(64, 'A'), PathKind::Other},
      {"snapshots/" + full.substr(1), PathKind::Other},
      {"snapshots/x/" + full, PathKind::Other},
      {"directory/" + full + ".root", PathKind::DirectoryRoot},
      {"directory/" + full + ".page", PathKind::DirectoryPage},
      {"directory/" + full.substr(1) + ".page", PathKind::Other},
      {"directory/" + std::string(64, 'A') + ".page", PathKind::Other},
      {"directory/" + full + ".pack", PathKind::Other},
      {"directory/x/" + full + ".page", PathKind::Other},
      {"packs/" + full + ".page", PathKind::Other},
      {"", PathKind::Other},
  };
  for (const auto& [path, kind] : cases) {
    // The path is streamed so that a failure tells which row of the table it came from.
    EXPECT_EQ(classify_path(path), kind) << path;
  }
}

// Every path the namers produce classifies as its own kind: what a bake writes, prune and
// publish recognise.
TEST(Layout, NamedPathsClassifyAsTheirKind) {
  // 0xf0 is the highest start that doesn't wrap: the bytes run up to 0xff and the shard lies under
  // shards/f0.
  const ShardDigest digest = digest_of(0xf0);
  EXPECT_EQ(classify_path(MANIFEST_PATH), PathKind::Manifest);
  EXPECT_EQ(classify_path(BOOT_PACK_PATH), PathKind::BootPack);
  EXPECT_EQ(classify_path(flat_shard_path(std::string(64, 'f'))), PathKind::FlatShard);
  EXPECT_EQ(classify_path(prefixed_shard_path(digest)), PathKind::PrefixedShard);
  // The largest 32-bit id fills all eight hex digits, the upper end of what a link name can hold.
  EXPECT_EQ(classify_path(link_path("eor/portal", 0xffffffff)), PathKind::Link);
  EXPECT_EQ(classify_path(catalog_path("eor/portal")), PathKind::Catalog);
  EXPECT_EQ(classify_path(RELEASE_RECORD_PATH), PathKind::ReleaseRecord);
  EXPECT_EQ(classify_path(snapshot_path(std::string(64, 'e'))), PathKind::SnapshotCopy);
  // Packs, their indexes and the directory files are named by a full SHA-256 digest, a different
  // type from the shorter ShardDigest above. The table in the previous test has no valid pack or
  // pack index path, so those two kinds are checked here.
  Sha256Digest full{};
  full.fill(0xd1);
  EXPECT_EQ(classify_path(pack_path(full)), PathKind::Pack);
  EXPECT_EQ(classify_path(pack_index_path(full)), PathKind::PackIndex);
  EXPECT_EQ(classify_path(directory_root_path(full)), PathKind::DirectoryRoot);
  EXPECT_EQ(classify_path(directory_page_path(full)), PathKind::DirectoryPage);
}

}  // namespace
}  // namespace wendlecrow::manifest
