// The conformance cases shared with the JavaScript reader's tests (testing/conformance/): each
// case's tree is read from memory; the problems must be the case's, word for word, the resources
// its listing, and no path outside the tree may be asked for.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/testing/memory_tree_source.hpp"

namespace wendlecrow::manifest {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const fs::path kCases = WENDLECROW_CONFORMANCE_CASES;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The bytes a .hex file spells: pairs of hex digits, whitespace between, '#' to the line's end
// ignored.
std::string parse_hex(const std::string& text, const fs::path& where) {
  std::string digits;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    for (const char c : line.substr(0, line.find('#'))) {
      if (std::isxdigit(static_cast<unsigned char>(c))) {
        digits += c;
      } else if (!std::isspace(static_cast<unsigned char>(c))) {
        ADD_FAILURE() << where << ": not a hexadecimal digit: " << c;
      }
    }
  }
  EXPECT_EQ(digits.size() % 2, 0u) << where << ": odd number of hexadecimal digits";
  std::string bytes;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// The case's tree: every file but expect.json, a .hex file standing for the file named without
// ".hex".
testing::MemoryTreeSource tree_of(const fs::path& root) {
  testing::MemoryTreeSource source;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = fs::relative(entry.path(), root).generic_string();
    if (path == "expect.json") continue;
    const std::string text = read_text(entry.path());
    if (entry.path().extension() == ".hex") {
      source.files[path.substr(0, path.size() - 4)] = parse_hex(text, entry.path());
    } else {
      source.files[path] = text;
    }
  }
  return source;
}

std::vector<std::string> case_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kCases)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool leaves_tree(const std::string& path) {
  const std::string wrapped = "/" + path + "/";
  return path.empty() || path.front() == '/' || wrapped.find("/../") != std::string::npos;
}

std::string listed(const TreeResource& r) {
  return fmt::format("{} 0x{:08X} {} {} {}", r.namespace_, r.file_id, r.size, r.digest, r.shard);
}

std::string listed(const Json& r) {
  return fmt::format("{} {} {} {} {}", r["namespace"].get<std::string>(),
                     r["id"].get<std::string>(), r["size"].get<std::uint64_t>(),
                     r["digest"].get<std::string>(), r["shard"].get<std::string>());
}

class Conformance : public ::testing::TestWithParam<std::string> {};

TEST_P(Conformance, ReaderRefusesAndListsAsTheCaseSays) {
  const fs::path root = kCases / GetParam();
  testing::MemoryTreeSource source = tree_of(root);
  const Json expect = Json::parse(read_text(root / "expect.json"));
  SCOPED_TRACE(expect["about"].get<std::string>());

  const BakedTree tree = load_tree(source);

  std::vector<std::pair<std::string, std::string>> problems, expected_problems;
  for (const TreeProblem& p : tree.problems) problems.emplace_back(p.path, p.message);
  for (const Json& p : expect["problems"]) expected_problems.emplace_back(p["path"], p["cpp"]);
  EXPECT_EQ(problems, expected_problems);

  std::vector<std::string> resources, expected_resources;
  for (const TreeResource& r : tree.resources) resources.push_back(listed(r));
  for (const Json& r : expect["resources"]) expected_resources.push_back(listed(r));
  EXPECT_EQ(resources, expected_resources);

  for (const std::string& path : source.requested) EXPECT_FALSE(leaves_tree(path)) << path;
}

INSTANTIATE_TEST_SUITE_P(Cases, Conformance, ::testing::ValuesIn(case_names()),
                         [](const auto& param_info) {
                           std::string name = param_info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace wendlecrow::manifest
