#include "wendlecrow/tools/packsplit/shards.hpp"

#include <gtest/gtest.h>

#include "bundle_fixture.hpp"
#include "faulty_tree.hpp"
#include "wendlecrow/testing/temp_dir.hpp"

namespace wendlecrow::tools {
namespace {

using test::bundle_of;
using test::bytes_of;
using test::tree;

constexpr const char* kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kSameSha = "0967115f2813a3541eaef77de9d9d5773f1c0c04314b0bbfe4ff3b3b1c55b5d5";

class ShardWriters : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  test::FaultyTree tree_{dir_.path()};
};

TEST_F(ShardWriters, FlatLayoutWritesEachContentOnceAndListsEveryResource) {
  const auto bundle = bundle_of({{"eor/portal", 0x0E000002, bytes_of("same")},
                                 {"eor/cell", 0xA9B4FFFE, bytes_of("same")},
                                 {"eor/cell", 0x1, {}}});
  auto shards = write_shards(bundle, tree_);
  ASSERT_TRUE(shards) << shards.error().debug();
  EXPECT_EQ(tree(dir_.path()),
            (std::vector<std::string>{"shards/", std::string("shards/") + kSameSha + ".bin",
                                      std::string("shards/") + kEmptySha + ".bin"}));
  ASSERT_EQ(shards->size(), 3u);
  const auto& portal = shards->at("eor/portal:0x0E000002");
  EXPECT_EQ(portal, shards->at("eor/cell:0xA9B4FFFE"));
  EXPECT_EQ(portal.sha256, kSameSha);
  EXPECT_EQ(portal.size, 4u);
  EXPECT_EQ(portal.url, std::string("shards/") + kSameSha + ".bin");
  EXPECT_EQ(shards->at("eor/cell:0x00000001").size, 0u);
  EXPECT_EQ(testing::read_text(dir_.path() / portal.url), "same");
  EXPECT_EQ(std::filesystem::file_size(dir_.path() / shards->at("eor/cell:0x00000001").url), 0u);
}

TEST_F(ShardWriters, FlatKeysSortByKeyTextNotBundleOrder) {
  const auto bundle = bundle_of({{"a", 2, bytes_of("x")}, {"a/b", 1, bytes_of("y")}});
  auto shards = write_shards(bundle, tree_);
  ASSERT_TRUE(shards);
  std::vector<std::string> keys;
  for (const auto& [key, entry] : *shards) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a/b:0x00000001", "a:0x00000002"}));
}

TEST_F(ShardWriters, EmptyBundleLeavesAnEmptyShardDirectory) {
  OutputTree v1_tree(dir_ / "v1"), v2_tree(dir_ / "v2");
  auto v1 = write_shards(ResourceBundle{}, v1_tree);
  ASSERT_TRUE(v1);
  EXPECT_TRUE(v1->empty());
  EXPECT_EQ(tree(dir_ / "v1"), std::vector<std::string>{"shards/"});
  auto v2 = write_shards_v2(ResourceBundle{}, v2_tree);
  ASSERT_TRUE(v2);
  EXPECT_TRUE(v2->entries.empty());
  EXPECT_EQ(v2->unique_count, 0u);
  EXPECT_EQ(tree(dir_ / "v2"), std::vector<std::string>{"shards/"});
}

TEST_F(ShardWriters, PrefixedLayoutUsesTheShortDigest) {
  const auto bundle = bundle_of({{"eor/portal", 7, bytes_of("same")},
                                 {"eor/portal", 3, bytes_of("same")},
                                 {"eor/cell", 9, {}}});
  auto shards = write_shards_v2(bundle, tree_);
  ASSERT_TRUE(shards) << shards.error().debug();
  EXPECT_EQ(shards->unique_count, 2u);
  const std::string same(kSameSha, 32), empty(kEmptySha, 32);
  EXPECT_EQ(tree(dir_.path()),
            (std::vector<std::string>{"shards/", "shards/09/", "shards/09/" + same + ".bin",
                                      "shards/e3/", "shards/e3/" + empty + ".bin"}));
  const auto& portal = shards->entries.at("eor/portal");
  ASSERT_EQ(portal.size(), 2u);
  EXPECT_EQ(portal[0].file_id, 3u);
  EXPECT_EQ(portal[1].file_id, 7u);
  EXPECT_EQ(portal[0].digest, portal[1].digest);
  EXPECT_EQ(manifest::hex_encode_16(portal[0].digest), same);
  EXPECT_EQ(portal[0].size, 4u);
  EXPECT_EQ(shards->entries.at("eor/cell").at(0).size, 0u);
}

TEST_F(ShardWriters, ReportFileSystemFailuresWithPathAndOsText) {
  const auto bundle = bundle_of({{"eor/portal", 1, bytes_of("same")}});
  const std::string shard_dir = (dir_ / "shards").string();
  struct Case {
    OutputTree::Operation operation;
    std::string suffix;
    bool v2;
    std::string message;
  };
  const Case cases[] = {
      {OutputTree::Operation::CreateDir, "shards", false,
       "create shards dir \"" + shard_dir + "\": Permission denied (os error 13)"},
      {OutputTree::Operation::WriteFile, ".bin", false,
       "write \"" + shard_dir + "/" + kSameSha + ".bin\": No space left on device (os error 28)"},
      {OutputTree::Operation::CreateDir, "shards", true,
       "create shards dir \"" + shard_dir + "\": Permission denied (os error 13)"},
      {OutputTree::Operation::CreateDir, "/09", true,
       "create shard prefix dir \"" + shard_dir + "/09\": Permission denied (os error 13)"},
      {OutputTree::Operation::WriteFile, ".bin", true,
       "write \"" + shard_dir + "/09/" + std::string(kSameSha, 32) +
           ".bin\": No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    const int error = c.operation == OutputTree::Operation::WriteFile ? 28 : 13;
    tree_.inject(test::FaultyTree::Fault{c.operation, c.suffix, error});
    const auto message = c.v2 ? write_shards_v2(bundle, tree_).error().debug()
                              : write_shards(bundle, tree_).error().debug();
    EXPECT_EQ(message, ToolError::validation(c.message).debug());
  }
}

TEST_F(ShardWriters, OutputPathUnderARegularFileFails) {
  testing::write_file(dir_ / "file", std::string("x"));
  OutputTree under_file(dir_ / "file");
  auto shards = write_shards_v2(ResourceBundle{}, under_file);
  ASSERT_FALSE(shards);
  EXPECT_EQ(shards.error().debug(),
            ToolError::validation("create shards dir \"" + (dir_ / "file/shards").string() +
                                  "\": Not a directory (os error 20)")
                .debug());
}

}  // namespace
}  // namespace wendlecrow::tools
