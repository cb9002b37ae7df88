// The conformance cases shared with the JavaScript reader's tests (testing/conformance/): each
// case's tree is read from memory; the problems must be the case's, word for word, the resources
// its listing, and no path outside the tree may be asked for. The cases of signed releases are run
// by the release check's own runner (apps/tools/tests/release_conformance_test.cpp).
#include <gtest/gtest.h>

#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/testing/conformance_case.hpp"

namespace wendlecrow::manifest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::listed_resource;

const fs::path kCases = WENDLECROW_CONFORMANCE_CASES;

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
