// The conformance cases of signed releases shared with the JavaScript reader's tests
// (testing/conformance/, those whose expect.json has "release"): each tree is read from memory
// through the checks of `verify --key` with the case's key, minimum version and clock. A previous
// version accepted by a page is the minimum here: the command line keeps no history. The problems
// must be the case's, word for word, and the resources its listing.
#include <gtest/gtest.h>

#include <algorithm>

#include "wendlecrow/common/utc_time.hpp"
#include "wendlecrow/testing/conformance_case.hpp"
#include "wendlecrow/testing/locations.hpp"
#include "wendlecrow/tools/release_check.hpp"

namespace wendlecrow::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::listed_resource;

const fs::path kCases = testing::conformance_cases_dir();

ReleaseCheckOptions options_of(const json& release) {
  ReleaseCheckOptions options;
  auto key = manifest::Ed25519PublicKey::parse(release["key"].get<std::string>());
  EXPECT_TRUE(key.has_value()) << "expect.json's release.key: " << key.error();
  if (key) options.key = *key;
  options.min_version = std::max(release.value("minVersion", std::uint64_t{0}),
                                 release.value("previousVersion", std::uint64_t{0}));
  const auto now = common::parse_iso_8601(release["now"].get<std::string>());
  EXPECT_TRUE(now.has_value()) << "expect.json's release.now is not YYYY-MM-DDTHH:MM:SSZ";
  options.now = now.value_or(0);
  return options;
}

class ReleaseConformance : public ::testing::TestWithParam<std::string> {};

TEST_P(ReleaseConformance, ReleaseCheckRefusesAndListsAsTheCaseSays) {
  testing::ConformanceCase read = testing::read_conformance_case(kCases / GetParam());
  const json& expect = read.expect;
  SCOPED_TRACE(expect["about"].get<std::string>());

  const SignedTreeCheck checked = check_signed_tree(read.tree, options_of(expect["release"]));

  std::vector<std::pair<std::string, std::string>> problems, expected_problems;
  auto add = [&](const std::vector<manifest::TreeProblem>& found) {
    for (const auto& p : found) problems.emplace_back(p.path, p.message);
  };
  add(checked.release.problems);
  add(checked.coverage);
  if (checked.tree) add(checked.tree->problems);
  for (const json& p : expect["problems"]) expected_problems.emplace_back(p["path"], p["cpp"]);
  EXPECT_EQ(problems, expected_problems);

  std::vector<std::string> resources, expected_resources;
  if (checked.tree) {
    for (const auto& r : checked.tree->resources) resources.push_back(listed_resource(r));
  }
  for (const json& r : expect["resources"]) expected_resources.push_back(listed_resource(r));
  EXPECT_EQ(resources, expected_resources);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReleaseConformance,
                         ::testing::ValuesIn(testing::conformance_case_names(kCases, true)),
                         [](const auto& test_case) {
                           return testing::conformance_test_name(test_case.param);
                         });

}  // namespace
}  // namespace wendlecrow::tools
