// Reading manifests and catalogs into a BakedTree, from an in-memory source.
#include "wendlecrow/manifest/tree.hpp"

#include <gtest/gtest.h>

#include "wendlecrow/manifest/catalog.hpp"
#include "wendlecrow/testing/memory_tree_source.hpp"

namespace wendlecrow::manifest {
namespace {

using testing::MemoryTreeSource;

// Sixty-four lower-case hex digits, the form the reader demands of a sha256 member, so a row that
// fails does so for the one thing it changes.
const std::string kSha(64, 'a');

// `shards` is spliced in raw between the braces, so a caller joins several v1_shard results with
// ", " and leaves no trailing comma.
std::string v1_manifest(const std::string& shards) {
  return R"({"version": 1, "generated_at": "t",
    "source": {"portal_dat_iteration": 1, "cell_dat_iteration": 2, "local_dat_iteration": 3},
    "boot_pack": {"url": "boot.wca", "size": 5, "sha256": ")" +
         kSha + R"(", "covers": ["a:0x00000001"]},
    "shards": {)" +
         shards + "}}";
}

// Neither the key nor the url is checked or escaped here, which lets the refusal cases below pass
// malformed keys and paths through to the reader.
std::string v1_shard(const std::string& key, const std::string& url = "shards/x.bin") {
  return "\"" + key + "\": {\"sha256\": \"" + kSha + "\", \"size\": 3, \"url\": \"" + url + "\"}";
}

// Builds a whole catalog file in memory: the encoded body, its CRC-32 in four bytes, then the
// closing tag "SNCW".
std::string catalog_bytes(std::vector<CatalogEntry> entries) {
  const auto body = NamespaceCatalog::new_("", 0, std::move(entries)).encode_body();
  std::string out(body.begin(), body.end());
  // The checksum covers the body alone, so it has to be taken before the trailer is appended.
  const std::uint32_t crc = catalog_crc32(body);
  // Low byte first: a CRC of 0x11223344 is appended as 44 33 22 11.
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((crc >> shift) & 0xFF);
  return out + "SNCW";
}

TEST(LoadTree, VersionOneListsResourcesInBundleOrder) {
  MemoryTreeSource source;
  // Key order puts "a/b" before "a" ('/' < ':'); bundle order puts namespace "a" first.
  source.files["manifest.json"] =
      v1_manifest(v1_shard("a/b:0x00000002") + ", " + v1_shard("a:0x0000000A") + ", " +
                  v1_shard("a:0x00000001"));
  const BakedTree tree = load_tree(source);
  // The streamed problems[0] is evaluated only when the assertion fails, and then the list has an
  // element to show.
  ASSERT_TRUE(tree.problems.empty()) << tree.problems[0].message;
  EXPECT_EQ(tree.version, 1u);
  EXPECT_EQ(tree.boot_covers, std::vector<std::string>{"a:0x00000001"});
  ASSERT_EQ(tree.resources.size(), 3u);
  EXPECT_EQ(std::pair(tree.resources[0].namespace_, tree.resources[0].file_id),
            std::pair(std::string("a"), 1u));
  // The key's digits are hexadecimal, so 0x0000000A is 10. It follows id 1 although the manifest
  // lists it first.
  EXPECT_EQ(tree.resources[1].file_id, 10u);
  EXPECT_EQ(tree.resources[2].namespace_, "a/b");
  EXPECT_EQ(tree.resources[2].shard, "shards/x.bin");
  // A version 1 resource carries the shard path from its own entry and has an empty link, whereas
  // the version 2 test below expects a link.
  EXPECT_EQ(tree.resources[2].link, "");
}

TEST(LoadTree, VersionTwoReadsEachListedCatalog) {
  MemoryTreeSource source;
  // Version 2 lists no shards itself. Each namespace leads to a catalog through
  // catalog_url_template, where the slug of "e/cell" is "e-cell", and the entries there become the
  // resources.
  source.files["manifest.json"] = R"({"version": 2, "generated_at": "t",
    "source": {"portal_dat_iteration": 0, "cell_dat_iteration": 0, "local_dat_iteration": 0},
    "boot_pack": {"url": "boot.wca", "size": 5, "sha256": ")" +
                                  kSha + R"("}, "catalog_version": 1,
    "namespaces": ["e/cell", "e/portal"],
    "shard_url_template": "shards/{sha256_prefix2}/{sha256}.bin",
    "catalog_url_template": "manifest/{namespace_slug}.bin"})";
  CatalogEntry entry{0x0E000002, {}, 7};
  // Only the first digest byte is set, so the 16 bytes print as "3f" followed by 30 zeros, which
  // makes the expected shard path easy to spell out.
  entry.digest[0] = 0x3F;
  source.files["manifest/e-portal.bin"] = catalog_bytes({entry});
  source.files["manifest/e-cell.bin"] = catalog_bytes({{5, {}, 1}, {6, {}, 2}});
  const BakedTree tree = load_tree(source);
  ASSERT_TRUE(tree.problems.empty()) << tree.problems[0].message;
  EXPECT_EQ(tree.namespaces, (std::vector<std::string>{"e/cell", "e/portal"}));
  EXPECT_EQ(tree.catalogs,
            (std::vector<std::string>{"manifest/e-cell.bin", "manifest/e-portal.bin"}));
  ASSERT_EQ(tree.resources.size(), 3u);
  EXPECT_EQ(tree.resources[0].namespace_, "e/cell");
  // The two entries of e/cell come first because the manifest lists that namespace first, which
  // puts the single e/portal entry at index 2.
  const TreeResource& portal = tree.resources[2];
  EXPECT_EQ(portal.digest, "3f" + std::string(30, '0'));
  // {sha256_prefix2} becomes the first two digits, "3f", and {sha256} the 32 digits the catalog
  // holds rather than a full 64-digit hash.
  EXPECT_EQ(portal.shard, "shards/3f/3f" + std::string(30, '0') + ".bin");
  // The link is built from the namespace slug and the file id as eight upper-case hex digits, not
  // from the digest.
  EXPECT_EQ(portal.link, "shards/e-portal/0x0E000002.bin");
  EXPECT_EQ(portal.size, 7u);

  // A listed catalog that is absent costs only its own resources: one problem names its path, and
  // the e/portal entry is still loaded.
  source.files.erase("manifest/e-cell.bin");
  const BakedTree partial = load_tree(source);
  ASSERT_EQ(partial.problems.size(), 1u);
  EXPECT_EQ(partial.problems[0].path, "manifest/e-cell.bin");
  EXPECT_EQ(partial.resources.size(), 1u);
}

TEST(LoadTree, ManifestsThatCannotBeUsedAreOneProblem) {
  // Each row pairs a manifest text with the exact message expected. The last row lacks boot_pack
  // and shards as well as source, yet only source is reported, so reading stops at the first
  // fault.
  const std::pair<std::string, std::string> cases[] = {
      {"{", "not valid JSON"},
      {"[1]", "not a JSON object"},
      {R"({"version": 3})", "unknown manifest version 3: this build reads 1 or 2"},
      {R"({"version": -1})", "manifest.version is not an unsigned number up to 4294967295"},
      {v1_manifest(v1_shard("a:0x1")), R"(shard key "a:0x1" is not namespace:0xXXXXXXXX)"},
      {v1_manifest(v1_shard("a:0x0000000a")),
       R"(shard key "a:0x0000000a" is not namespace:0xXXXXXXXX)"},
      {v1_manifest(v1_shard("a:0x00000001", "../outside.bin")),
       R"(shards."a:0x00000001".url "../outside.bin" is not a path inside the tree)"},
      {v1_manifest(v1_shard("a:0x00000001", "/etc/passwd")),
       R"(shards."a:0x00000001".url "/etc/passwd" is not a path inside the tree)"},
      {R"({"version": 1, "generated_at": "t"})", "manifest.source is missing"},
  };
  for (const auto& [text, message] : cases) {
    MemoryTreeSource source;
    source.files["manifest.json"] = text;
    const BakedTree tree = load_tree(source);
    // Version 0 marks a manifest that could not be used. Even the rows that state version 1 must
    // end with it, and with no resources.
    EXPECT_EQ(tree.version, 0u) << text;
    ASSERT_EQ(tree.problems.size(), 1u) << text;
    EXPECT_EQ(tree.problems[0].path, "manifest.json");
    EXPECT_EQ(tree.problems[0].message, message) << text;
    EXPECT_TRUE(tree.resources.empty());
  }
}

// A version-2 manifest of no namespaces whose last members are `members`.
std::string v2_manifest_with(const std::string& members) {
  // `members` follows the last template directly, so it must be empty or begin with its own comma,
  // as directory_member's result does.
  return R"({"version": 2, "generated_at": "t",
    "source": {"portal_dat_iteration": 0, "cell_dat_iteration": 0, "local_dat_iteration": 0},
    "boot_pack": {"url": "boot.wca", "size": 5, "sha256": ")" +
         kSha + R"("}, "catalog_version": 1, "namespaces": [],
    "shard_url_template": "shards/{sha256_prefix2}/{sha256}.bin",
    "catalog_url_template": "manifest/{namespace_slug}.bin")" +
         members + "}";
}

// `size` is text and goes in unquoted, so a caller can supply a number out of range or, with its
// own quotes, a JSON string.
std::string directory_member(const std::string& url, const std::string& size,
                             const std::string& sha256) {
  return R"(, "directory": {"url": ")" + url + R"(", "size": )" + size + R"(, "sha256": ")" +
         sha256 + R"("})";
}

TEST(LoadTree, ReadsTheDirectoryMemberWhereThereIsOne) {
  MemoryTreeSource source;
  // The member is optional: without it the directory stays empty, and the next step reuses the
  // same source with the member added.
  source.files["manifest.json"] = v2_manifest_with("");
  EXPECT_FALSE(load_tree(source).directory.has_value());

  const std::string url = "directory/" + kSha + ".root";
  // 16384 is the largest size accepted; the refusal test below shows 16385 being turned down.
  source.files["manifest.json"] = v2_manifest_with(directory_member(url, "16384", kSha));
  const BakedTree tree = load_tree(source);
  ASSERT_TRUE(tree.problems.empty()) << tree.problems[0].message;
  EXPECT_EQ(tree.directory, (DirectoryRef{url, 16384, kSha}));
}

TEST(LoadTree, RefusesADirectoryMemberThatCannotBeUsed) {
  const std::string url = "directory/" + kSha + ".root";
  // Each row spoils one thing in an otherwise usable member: its type, path, size, digest case or
  // completeness.
  const std::pair<std::string, std::string> cases[] = {
      {R"(, "directory": "x")", "directory is not an object"},
      {directory_member("../" + url, "10", kSha),
       R"(directory.url "../directory/)" + kSha + R"(.root" is not a path inside the tree)"},
      {directory_member(url, "16385", kSha),
       "directory.size is not an unsigned number up to 16384"},
      {directory_member(url, "\"10\"", kSha),
       "directory.size is not an unsigned number up to 16384"},
      {directory_member(url, "10", std::string(64, 'A')),
       "directory.sha256 is not 64 lower-case hexadecimal digits"},
      {R"(, "directory": {"url": ")" + url + R"(", "size": 10})", "directory.sha256 is missing"},
  };
  for (const auto& [member, message] : cases) {
    MemoryTreeSource source;
    source.files["manifest.json"] = v2_manifest_with(member);
    const BakedTree tree = load_tree(source);
    ASSERT_EQ(tree.problems.size(), 1u) << member;
    EXPECT_EQ(tree.problems[0].path, "manifest.json");
    EXPECT_EQ(tree.problems[0].message, message) << member;
    // A bad directory member makes the whole manifest unusable, although everything before it is
    // well formed.
    EXPECT_EQ(tree.version, 0u);
  }
}

TEST(DigestMatches, ComparesEitherDigestLengthAsAPrefix) {
  const std::string full = "3f" + std::string(62, 'b');
  EXPECT_TRUE(digest_matches(full, full));
  // A catalog keeps 32 hex digits of a hash, so the shorter digest has to match the start of the
  // full 64.
  EXPECT_TRUE(digest_matches(full.substr(0, 32), full));
  EXPECT_FALSE(digest_matches("3e" + std::string(30, 'b'), full));
  // An empty string is a prefix of every string, so a plain prefix comparison would wrongly accept
  // it; it must not match.
  EXPECT_FALSE(digest_matches("", full));
}

}  // namespace
}  // namespace wendlecrow::manifest
