// The conformance cases shared with the JavaScript reader's tests (testing/conformance/): each
// case's tree is read from memory; the problems must be the case's, word for word, the resources
// its listing, and no path outside the tree may be asked for. A tree whose manifest names a pack
// index has its index read too: accepted, with the shards it covers, or refused with the case's
// message. A tree whose manifest names a directory has it read as a reader does: the root, the
// walk over every page, the areas and the resources the case asks for, each found where the case
// says or refused with its message. The cases of signed releases are run
// by the release check's own runner (apps/tools/tests/release_conformance_test.cpp).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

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

// What a reader finds below the directory's root: the leaves a key leads to, then what they say
// of an area or of one resource. A page is loaded by its ref and checked against it; the first
// page refused ends the reading with its message, in the words of directory_file_paths.
class DirectoryReading {
 public:
  DirectoryReading(TreeSource& source, DirectoryRoot root)
      : source_(source), root_(std::move(root)) {}

  // The shard keys ("eor/cell:0x1020FFFF") of what the 3 x 3 landblocks around `landblock` need,
  // sorted.
  expected<std::vector<std::string>, std::string> area(std::uint16_t landblock) {
    std::set<std::string> keys;
    for (const std::uint16_t neighbour : area_around(landblock)) {
      const std::uint16_t code = z_order_code(neighbour);
      std::vector<DirectoryPage> leaves;
      RETURN_IF_ERROR(
          find_leaves(DirectoryTree::area, "", root_.area.depth, root_.area.refs, code, leaves));
      for (const DirectoryPage& page : leaves) {
        const auto& leaf = std::get<AreaLeaf>(page);
        const auto listed = std::find_if(leaf.landblocks.begin(), leaf.landblocks.end(),
                                         [&](const AreaLandblock& lb) { return lb.code == code; });
        if (listed == leaf.landblocks.end()) continue;
        for (const std::uint32_t position : listed->positions) {
          keys.insert(key_at(leaf.entries, position));
        }
      }
    }
    return std::vector<std::string>(keys.begin(), keys.end());
  }

  // Where the bytes of (namespace, id) lie: "packs/<sha256>.pack bytes=FIRST-LAST" or the shard's
  // path; nothing when the directory does not hold it.
  expected<std::optional<std::string>, std::string> get(const std::string& label,
                                                        std::uint32_t id) {
    const auto tree = std::find_if(root_.namespaces.begin(), root_.namespaces.end(),
                                   [&](const NamespaceTree& t) { return t.label == label; });
    if (tree == root_.namespaces.end()) return std::optional<std::string>();
    std::vector<DirectoryPage> leaves;
    RETURN_IF_ERROR(find_leaves(DirectoryTree::resource, label, tree->pages.depth, tree->pages.refs,
                                id, leaves));
    for (const DirectoryPage& page : leaves) {
      const LeafEntries& entries = std::get<ResourceLeaf>(page).entries;
      const auto& list = entries.namespaces.front().entries;
      const auto entry = std::lower_bound(
          list.begin(), list.end(), id,
          [](const DirectoryEntry& e, std::uint32_t wanted) { return e.file_id < wanted; });
      if (entry != list.end() && entry->file_id == id) {
        return std::optional<std::string>(location_of(entries, *entry));
      }
    }
    return std::optional<std::string>();
  }

 private:
  // The landblocks X +- 1, Y +- 1 around `landblock` that lie inside 0 to 255.
  static std::vector<std::uint16_t> area_around(std::uint16_t landblock) {
    std::vector<std::uint16_t> out;
    const int x = landblock >> 8;
    const int y = landblock & 0xFF;
    for (int dx = -1; dx <= 1; ++dx) {
      for (int dy = -1; dy <= 1; ++dy) {
        if (x + dx < 0 || x + dx > 255 || y + dy < 0 || y + dy > 255) continue;
        out.push_back(static_cast<std::uint16_t>(((x + dx) << 8) | (y + dy)));
      }
    }
    return out;
  }

  // The leaves below `refs` (of a list of `depth`) whose ranges hold `key`, in ref order.
  expected<void, std::string> find_leaves(DirectoryTree tree, const std::string& label,
                                          std::uint8_t depth, const std::vector<PageRef>& refs,
                                          std::uint32_t key, std::vector<DirectoryPage>& leaves) {
    for (const PageRef& ref : refs) {
      if (key < ref.first || key > ref.last) continue;
      const PageExpectation expectation{tree, static_cast<std::uint8_t>(depth - 1), label, ref};
      ASSIGN_OR_RETURN(DirectoryPage page, load_page(expectation));
      if (const auto* index = std::get_if<IndexPage>(&page)) {
        RETURN_IF_ERROR(find_leaves(tree, label, index->level, index->refs, key, leaves));
      } else {
        leaves.push_back(std::move(page));
      }
    }
    return {};
  }

  expected<DirectoryPage, std::string> load_page(const PageExpectation& expectation) {
    ASSIGN_OR_RETURN(DirectoryPage page, load_directory_page(source_, expectation.ref));
    if (auto fits = check_page_fits(page, expectation); !fits) {
      return unexpected(directory_page_path(expectation.ref.sha256) + ": " + fits.error());
    }
    return page;
  }

  static std::string key_at(const LeafEntries& entries, std::size_t position) {
    for (const EntryNamespace& names : entries.namespaces) {
      if (position < names.entries.size()) {
        return fmt::format("{}:0x{:08X}", names.label, names.entries[position].file_id);
      }
      position -= names.entries.size();
    }
    ADD_FAILURE() << "position " << position << " past the leaf's entries";
    return "";
  }

  static std::string location_of(const LeafEntries& entries, const DirectoryEntry& entry) {
    if (!entry.pack) return prefixed_shard_path(entry.digest);
    return fmt::format("{} bytes={}-{}", pack_path(entries.packs.at(*entry.pack).sha256),
                       entry.offset, entry.offset + entry.size - 1);
  }

  TreeSource& source_;
  DirectoryRoot root_;
};

// An outcome of expect.json: "accepted", or the C++ message of a refusal.
std::optional<std::string> refusal(const json& outcome) {
  if (outcome == "accepted") return std::nullopt;
  return outcome["cpp"].get<std::string>();
}

// The directory the tree names, against the case's "directory" member.
void check_directory(const BakedTree& tree, testing::MemoryTreeSource& source, const json& expect) {
  ASSERT_TRUE(tree.directory.has_value()) << "the manifest names no directory";
  const auto root = load_directory_root(source, *tree.directory);
  const std::optional<std::string> root_refusal = refusal(expect["root"]);
  std::optional<std::string> fault = root_refusal;
  if (root_refusal) {
    ASSERT_FALSE(root.has_value()) << "the root is accepted";
    EXPECT_EQ(root.error(), *root_refusal);
  } else {
    ASSERT_TRUE(root.has_value()) << root.error();
    fault = refusal(expect["pages"]);
    const auto files = directory_file_paths(source, *tree.directory);
    if (fault) {
      EXPECT_EQ(files.has_value() ? std::string("every page accepted") : files.error(), *fault);
    } else {
      ASSERT_TRUE(files.has_value()) << files.error();
      EXPECT_EQ(*files, expect["files"].get<std::vector<std::string>>());
    }
  }
  if (!root) return;

  DirectoryReading reading(source, *root);
  for (const json& area : expect["areas"]) {
    const std::string landblock = area["landblock"];
    SCOPED_TRACE("the area around " + landblock);
    const auto keys = reading.area(static_cast<std::uint16_t>(std::stoul(landblock, nullptr, 16)));
    if (area["outcome"] == "refused") {
      EXPECT_EQ(keys.has_value() ? std::string("accepted") : keys.error(), fault.value_or(""));
    } else {
      ASSERT_TRUE(keys.has_value()) << keys.error();
      EXPECT_EQ(*keys, area["keys"].get<std::vector<std::string>>());
    }
  }
  for (const json& item : expect["get"]) {
    const std::string label = item["namespace"];
    const std::string id = item["id"];
    SCOPED_TRACE(label + " " + id);
    const auto found = reading.get(label, static_cast<std::uint32_t>(std::stoul(id, nullptr, 16)));
    if (item["outcome"] == "refused") {
      EXPECT_EQ(found.has_value() ? std::string("accepted") : found.error(), fault.value_or(""));
    } else {
      ASSERT_TRUE(found.has_value()) << found.error();
      const std::optional<std::string> location =
          item["outcome"] == "found" ? std::optional(item["location"].get<std::string>())
                                     : std::nullopt;
      EXPECT_EQ(*found, location);
    }
  }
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
  if (expect.contains("directory")) {
    check_directory(tree, read.tree, expect["directory"]);
  } else {
    EXPECT_FALSE(tree.directory.has_value());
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
