/*
 * Small bundles built in memory are written as shards, and the entry map that step returns is then
 * fed to the link writer or the catalog writer. The shards come first because the map carries the
 * digests that links and catalogs refer to. Successful runs are read back from disk and compared
 * with the bundle. Failing runs compare the complete error text, with operating system errors
 * caused either by an injected fault or by a real directory in the way. An injected fault stays in
 * the tree until another call to inject replaces or clears it.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bundle_fixture.hpp"
#include "faulty_tree.hpp"
#include "wendlecrow/manifest/catalog.hpp"
#include "wendlecrow/testing/temp_dir.hpp"
#include "wendlecrow/tools/packsplit/catalogs.hpp"
#include "wendlecrow/tools/packsplit/links.hpp"
#include "wendlecrow/tools/packsplit/shards.hpp"

namespace wendlecrow::tools {
namespace {

using test::bundle_of;
using test::bytes_of;

// Each test gets a new directory and a tree on it without a fault. Files and faults therefore
// carry over between the steps of one test, but not between tests.
class V2Writers : public ::testing::Test {
 protected:
  // Runs the shard step and keeps only its entry map, the input of both writers under test. The
  // shards really are on disk afterwards, so links made from the map can be resolved.
  EntryMap shard(const ResourceBundle& bundle) {
    auto shards = write_shards_v2(bundle, tree_);
    EXPECT_TRUE(shards);
    return shards->entries;
  }

  // Declared before the tree, which takes its path on construction.
  testing::TempDir dir_;
  test::FaultyTree tree_{dir_.path()};
};

TEST_F(V2Writers, LinksResolveToTheResourceBytes) {
  const auto bundle = bundle_of({{"eor/portal", 0x0E000002, bytes_of("same")},
                                 {"eor/portal", 0x0E000007, bytes_of("same")},
                                 {"eor/cell", 0xA9B4FFFE, bytes_of("landblock")}});
  const EntryMap entries = shard(bundle);
  auto count = write_convention_symlinks(entries, tree_);
  ASSERT_TRUE(count) << count.error().debug();
  // The count is of links, not of distinct contents: three resources give three links although two
  // of them share their bytes.
  EXPECT_EQ(*count, 3u);
  for (const auto& [key, bytes] : bundle.files) {
    const auto link = dir_.path() / "shards" / manifest::namespace_slug(key.namespace_) /
                      fmt::format("0x{:08X}.bin", key.file_id);
    ASSERT_TRUE(std::filesystem::is_symlink(link)) << link;
    // Reading goes through the link, so this fails if the relative target does not lead to the
    // shard.
    EXPECT_EQ(testing::read_file(link), std::vector(bytes.begin(), bytes.end()));
    const std::string target = std::filesystem::read_symlink(link).string();
    EXPECT_EQ(target.substr(0, 3), "../");
    // The target is "../", a two-digit prefix, a slash, 32 hex digits and ".bin": 3 + 2 + 1 + 32 +
    // 4 = 42 characters.
    EXPECT_EQ(target.size(), 3 + 2 + 1 + 32 + 4);
  }
  // Equal bytes have equal digests, so both ids point at one stored shard.
  EXPECT_EQ(std::filesystem::read_symlink(dir_ / "shards/eor-portal/0x0E000002.bin"),
            std::filesystem::read_symlink(dir_ / "shards/eor-portal/0x0E000007.bin"));
}

TEST_F(V2Writers, RerunReplacesLinksAndStaleFiles) {
  std::filesystem::create_directories(dir_ / "shards/eor-portal");
  // An ordinary file takes the link's place at first, so the first write has to replace a file and
  // the second an existing link. Only the bytes of the last write may remain.
  testing::write_file(dir_ / "shards/eor-portal/0x00000001.bin", std::string("stale"));
  ASSERT_TRUE(write_convention_symlinks(shard(bundle_of({{"eor/portal", 1, bytes_of("old")}})),
                                        tree_));
  ASSERT_TRUE(write_convention_symlinks(shard(bundle_of({{"eor/portal", 1, bytes_of("new")}})),
                                        tree_));
  EXPECT_EQ(testing::read_text(dir_ / "shards/eor-portal/0x00000001.bin"), "new");
}

TEST_F(V2Writers, HexLookingSlugSharesItsDirectoryWithAPrefix) {
  // "0967115f..." is the digest of "same": its prefix directory is shards/09.
  const auto bundle = bundle_of({{"09", 1, bytes_of("same")}});
  ASSERT_TRUE(write_convention_symlinks(shard(bundle), tree_));
  EXPECT_EQ(testing::read_text(dir_ / "shards/09/0x00000001.bin"), "same");
}

TEST_F(V2Writers, RefusesSlugsThatLeaveTheirDirectory) {
  // The first two slugs would resolve to the parent of shards or to shards itself. In the third
  // case the slash becomes a dash, so two namespaces would write into the same directory.
  const std::pair<ResourceBundle, std::string> cases[] = {
      {bundle_of({{"..", 1, bytes_of("x")}}),
       R"(namespace ".." cannot be published: its slug ".." does not name a directory of its own)"},
      {bundle_of({{".", 1, bytes_of("x")}}),
       R"(namespace "." cannot be published: its slug "." does not name a directory of its own)"},
      {bundle_of({{"a-b", 1, bytes_of("x")}, {"a/b", 2, bytes_of("y")}}),
       R"(namespaces "a-b" and "a/b" cannot both be published: they share the slug "a-b")"},
  };
  for (const auto& [bundle, message] : cases) {
    testing::TempDir out;
    OutputTree out_tree(out.path());
    auto shards = write_shards_v2(bundle, out_tree);
    // Sharding succeeds even for these labels, as shard paths come from digests and not from
    // namespaces. The refusal belongs to the link step.
    ASSERT_TRUE(shards);
    auto links = write_convention_symlinks(shards->entries, out_tree);
    ASSERT_FALSE(links);
    // The expected text passes through the same debug form as the real error, so the quotes in it
    // are escaped alike.
    EXPECT_EQ(links.error().debug(), ToolError::validation(message).debug());
    // The slugs must all be checked before the first link is made; otherwise "a-b" could already
    // have its link when "a/b" is found to clash with it.
    for (const auto& path : test::tree(out.path())) {
      EXPECT_EQ(path.find("0x"), std::string::npos) << "no link may be written: " << path;
    }
  }
}

TEST_F(V2Writers, LinkFailuresNameLinkTargetAndOsText) {
  const auto entries = shard(bundle_of({{"eor/portal", 2, bytes_of("same")}}));
  const std::string links = (dir_ / "shards/eor-portal").string();
  // A fault names the operation, a part of the path and the error number to report; 13 is
  // permission denied.
  tree_.inject(test::FaultyTree::Fault{OutputTree::Operation::CreateDir, "eor-portal", 13});
  EXPECT_EQ(write_convention_symlinks(entries, tree_).error().debug(),
            ToolError::validation("create symlink ns dir \"" + links +
                                  "\": Permission denied (os error 13)")
                .debug());
  // A directory in the way survives the removal, so the link cannot be made.
  tree_.inject(std::nullopt);
  std::filesystem::create_directories(links + "/0x00000002.bin/inside");
  EXPECT_EQ(
      write_convention_symlinks(entries, tree_).error().debug(),
      ToolError::validation("symlink \"" + links +
                            "/0x00000002.bin\" -> ../09/0967115f2813a3541eaef77de9d9d577.bin: "
                            "File exists (os error 17)")
          .debug());
  // The real obstacle is removed before the next fault is set, leaving the injected error 28 as
  // the only reason for the link to fail.
  std::filesystem::remove_all(links + "/0x00000002.bin");
  tree_.inject(test::FaultyTree::Fault{OutputTree::Operation::Symlink, "0x00000002.bin", 28});
  EXPECT_EQ(
      write_convention_symlinks(entries, tree_).error().debug(),
      ToolError::validation("symlink \"" + links +
                            "/0x00000002.bin\" -> ../09/0967115f2813a3541eaef77de9d9d577.bin: "
                            "No space left on device (os error 28)")
          .debug());
}

TEST_F(V2Writers, CatalogsReadBackToTheBundle) {
  // The portal ids are given in descending order and the cell resource is empty, so both the
  // ordering and a size of zero have to survive the round trip.
  const auto bundle = bundle_of({{"eor/portal", 0x0E000007, bytes_of("b")},
                                 {"eor/portal", 0x0E000002, bytes_of("a")},
                                 {"eor/cell", 5, {}}});
  EntryMap entries = shard(bundle);
  // The copy is taken before the map is moved into the writer, as the comparison below still needs
  // it.
  const EntryMap expected_entries = entries;
  auto labels = write_namespace_catalogs(std::move(entries), tree_);
  ASSERT_TRUE(labels) << labels.error().debug();
  // The labels come back sorted, one for each namespace, although the bundle listed the portal
  // first.
  EXPECT_EQ(*labels, (std::vector<std::string>{"eor/cell", "eor/portal"}));
  for (const auto& [label, list] : expected_entries) {
    const auto bytes =
        testing::read_file(dir_.path() / "manifest" / (manifest::namespace_slug(label) + ".bin"));
    auto catalog = manifest::read_catalog(bytes);
    ASSERT_TRUE(catalog) << catalog.error();
    EXPECT_EQ(catalog->entries, list);
  }
}

TEST_F(V2Writers, CatalogFailuresNamePathAndOsText) {
  // The map is const, so both cases start from the same entries whatever the writer does with its
  // argument.
  const auto entries = shard(bundle_of({{"eor/portal", 2, bytes_of("same")}}));
  const std::string dir = (dir_ / "manifest").string();
  const std::pair<test::FaultyTree::Fault, std::string> cases[] = {
      {{OutputTree::Operation::CreateDir, "manifest", 13},
       "create manifest dir \"" + dir + "\": Permission denied (os error 13)"},
      {{OutputTree::Operation::CreateFile, "eor-portal.bin", 13},
       "create catalog \"" + dir + "/eor-portal.bin\": Permission denied (os error 13)"},
  };
  for (const auto& [fault, message] : cases) {
    // Each fault replaces the one before, so in the second case the directory is created and the
    // failure comes from the catalog file.
    tree_.inject(fault);
    EXPECT_EQ(write_namespace_catalogs(entries, tree_).error().debug(),
              ToolError::validation(message).debug());
  }
}

}  // namespace
}  // namespace wendlecrow::tools
