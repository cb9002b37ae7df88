// The conformance cases shared with the JavaScript reader's tests (testing/conformance/): each
// case's tree is read from memory; the problems must be the case's, word for word, the resources
// its listing, and no path outside the tree may be asked for. A tree whose manifest names a pack
// index has its index read too: accepted, with the shards it covers, or refused with the case's
// message. The cases of signed releases are run
// by the release check's own runner (apps/tools/tests/release_conformance_test.cpp).
#include <gtest/gtest.h>

#include <charconv>

#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/testing/conformance_case.hpp"
#include "wendlecrow/testing/locations.hpp"

namespace wendlecrow::manifest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::listed_resource;

const fs::path kCases = testing::conformance_cases_dir();

// The short digest a 32-digit text spells.
ShardDigest short_digest(const std::string& text) {
  ShardDigest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, digest[i], 16);
  }
  return digest;
}

// The pack index the tree names, against the case's "packs" member.
void check_pack_index(const BakedTree& tree, testing::MemoryTreeSource& source,
                      const json& expect) {
  ASSERT_TRUE(tree.packs.has_value()) << "the manifest names no pack index";
  const auto index = load_pack_index(source, *tree.packs);
  if (expect["index"] != "accepted") {
    ASSERT_FALSE(index.has_value()) << "the pack index is accepted";
    EXPECT_EQ(index.error(), expect["index"]["cpp"].get<std::string>());
    return;
  }
  ASSERT_TRUE(index.has_value()) << index.error();
  std::vector<std::string> packed;
  for (const TreeResource& r : tree.resources) {
    if (index->find(short_digest(r.digest)) != nullptr) packed.push_back(r.shard);
  }
  std::sort(packed.begin(), packed.end());
  EXPECT_EQ(packed, expect["packed"].get<std::vector<std::string>>());
}

class Conformance : public ::testing::TestWithParam<std::string> {};

TEST_P(Conformance, ReaderRefusesAndListsAsTheCaseSays) {
  testing::ConformanceCase read = testing::read_conformance_case(kCases / GetParam());
  const json& expect = read.expect;
  SCOPED_TRACE(expect["about"].get<std::string>());

  const BakedTree tree = load_tree(read.tree);

  std::vector<std::pair<std::string, std::string>> problems, expected_problems;
  for (const TreeProblem& p : tree.problems) problems.emplace_back(p.path, p.message);
  for (const json& p : expect["problems"]) expected_problems.emplace_back(p["path"], p["cpp"]);
  EXPECT_EQ(problems, expected_problems);

  std::vector<std::string> resources, expected_resources;
  for (const TreeResource& r : tree.resources) resources.push_back(listed_resource(r));
  for (const json& r : expect["resources"]) expected_resources.push_back(listed_resource(r));
  EXPECT_EQ(resources, expected_resources);

  if (expect.contains("packs")) {
    check_pack_index(tree, read.tree, expect["packs"]);
  } else {
    EXPECT_FALSE(tree.packs.has_value());
  }

  for (const std::string& path : read.tree.requested)
    EXPECT_FALSE(testing::leaves_tree(path)) << path;
}

INSTANTIATE_TEST_SUITE_P(Cases, Conformance,
                         ::testing::ValuesIn(testing::conformance_case_names(kCases, false)),
                         [](const auto& test_case) {
                           return testing::conformance_test_name(test_case.param);
                         });

}  // namespace
}  // namespace wendlecrow::manifest
