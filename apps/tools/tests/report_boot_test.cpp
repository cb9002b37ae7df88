// What `packsplit report` says of the boot pack: its entries gained, lost and changed against the
// base's (changed by their bytes, whatever their sizes), and the share of an area's needs it
// covers, with the keys the tree lacks counted and named.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "baked_tree_fixture.hpp"
#include "report_page.hpp"

namespace wendlecrow::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ArchiveResource;
using test::bake_archive;
using test::packsplit;
using test::page_data;
using test::tally;

// Landblock 0xA9B4's records and info, 0xA9B5's records and two of the fixed portal resources:
// the boot pack holds these five (647 bytes), and one model it does not need.
const std::vector<ArchiveResource> kArea = {
    {"eor/cell", 0xA9B4FFFE, std::string(40, 'i')},
    {"eor/cell", 0xA9B4FFFF, std::string(300, 'r')},
    {"eor/cell", 0xA9B5FFFF, std::string(281, 's')},
    {"eor/portal", 0x01000001, "a model"},
    {"eor/portal", 0x0E000002, std::string(17, 'f')},
    {"eor/portal", 0x0E000007, std::string(9, 'e')},
};

// Runs `report` (with `base` when given) of `tree`; the page's HTML.
std::string report_of(const fs::path& tree, const fs::path& page, const fs::path& base = {}) {
  std::vector<std::string> args = {"report", "--output", page.string()};
  if (!base.empty()) args.insert(args.end(), {"--base", base.string()});
  args.push_back(tree.string());
  const auto run = packsplit(args);
  EXPECT_EQ(run.status, 0) << run.err;
  return testing::read_text(page);
}

TEST(ReportBootPack, EntriesWithOtherBytesAreChangedWhateverTheirSize) {
  testing::TempDir dir;
  bake_archive(kArea, dir / "base");
  struct Case {
    const char* name;
    std::uint32_t id;  // of eor/portal, given other bytes
    std::string text;
    json changed, changes;
  };
  const std::vector<Case> cases = {
      {"same size", 0x0E000002, std::string(17, 'F'), tally(1, 17),
       json::parse(R"([{"mark": "~", "namespace": "eor/portal", "id": "0x0E000002",
                        "size": 17, "old_size": 17}])")},
      {"other size", 0x0E000007, std::string(12, 'e'), tally(1, 12),
       json::parse(R"([{"mark": "~", "namespace": "eor/portal", "id": "0x0E000007",
                        "size": 12, "old_size": 9}])")},
      // Not in the boot pack: the resource changes, the boot pack does not.
      {"outside", 0x01000001, "another model", tally(0, 0), json::array()},
  };
  for (const Case& c : cases) {
    std::vector<ArchiveResource> resources = kArea;
    for (ArchiveResource& r : resources) {
      if (r.label == "eor/portal" && r.id == c.id) r.text = c.text;
    }
    const fs::path tree = dir / c.name;
    bake_archive(resources, tree);
    const std::string html = report_of(tree / "out", dir / "page.html", dir / "base/out");
    const json data = page_data(html);
    const json& boot = data["delta"]["boot"];
    EXPECT_EQ(boot["added"], tally(0, 0)) << c.name;
    EXPECT_EQ(boot["removed"], tally(0, 0)) << c.name;
    EXPECT_EQ(boot["changed"], c.changed) << c.name;
    EXPECT_EQ(boot["changes"], c.changes) << c.name;
    EXPECT_EQ(data["delta"]["changed"]["count"], 1) << c.name;
    const std::string sentence = fmt::format(
        "<p>Boot pack: 0 resources gained (0 B), 0 lost (0 B), {} changed ({} B); file ",
        c.changed["count"].get<int>(), c.changed["bytes"].get<int>());
    EXPECT_NE(html.find(sentence), std::string::npos) << c.name << ": " << sentence;
    const std::size_t table = html.find("<table id=\"boot-changes\">");
    EXPECT_EQ(table != std::string::npos, !c.changes.empty()) << c.name;
    if (c.changes.empty()) continue;
    const std::string row = fmt::format(
        "<tr class=\"\"><td>~</td><td>eor/portal</td><td><code>0x{:08X}</code></td><td>0x0E</td>"
        "<td class=\"n\">{} → {}</td></tr>\n",
        c.id, c.changes[0]["old_size"].get<int>(), c.changes[0]["size"].get<int>());
    EXPECT_EQ(html.find(row), html.find("</tr>\n", table) + 6) << c.name << ": " << row;
  }
}

// The 24 keys the area around 0xA9B4 names: the records and info of its 3x3 neighbourhood and the
// six fixed portal resources, in bundle order, less those of `held`.
std::vector<std::pair<std::string, std::uint32_t>> area_keys_but(
    const std::vector<std::pair<std::string, std::uint32_t>>& held) {
  std::vector<std::pair<std::string, std::uint32_t>> keys;
  for (std::uint32_t x = 0xA8; x <= 0xAA; ++x) {
    for (std::uint32_t y = 0xB3; y <= 0xB5; ++y) {
      for (const std::uint32_t low : {0xFFFEu, 0xFFFFu}) {
        keys.emplace_back("eor/cell", (x << 24) | (y << 16) | low);
      }
    }
  }
  for (const std::uint32_t id :
       {0x0E000002u, 0x0E000004u, 0x0E000007u, 0x0E00000Eu, 0x0E000018u, 0x4D4F544Bu}) {
    keys.emplace_back("eor/portal", id);
  }
  std::erase_if(keys, [&](const auto& key) {
    return std::find(held.begin(), held.end(), key) != held.end();
  });
  return keys;
}

// The keys the tree lacks count among the area's resources and are named; their bytes count
// where the boot pack gives their size, and as 0 otherwise.
TEST(ReportBootPack, AnAreaCountsAndNamesTheResourcesTheTreeLacks) {
  testing::TempDir dir;
  bake_archive(kArea, dir / "v2");
  // A version-1 tree whose manifest lost the landblock records of 0xA9B4, which its boot pack
  // still holds (300 bytes).
  bake_archive(kArea, dir / "v1", {"--manifest-version", "1"});
  const fs::path manifest_path = dir / "v1/out/manifest.json";
  json manifest = json::parse(testing::read_text(manifest_path));
  ASSERT_EQ(manifest["shards"].erase("eor/cell:0xA9B4FFFF"), 1u);
  testing::write_file(manifest_path, manifest.dump(2));

  const std::vector<std::pair<std::string, std::uint32_t>> boot = {{"eor/cell", 0xA9B4FFFE},
                                                                   {"eor/cell", 0xA9B4FFFF},
                                                                   {"eor/cell", 0xA9B5FFFF},
                                                                   {"eor/portal", 0x0E000002},
                                                                   {"eor/portal", 0x0E000007}};
  struct Case {
    const char* tree;
    std::vector<std::pair<std::string, std::uint32_t>> held;  // by the tree, of the area's keys
    json in_tree, in_boot, missing;
    std::string walk;  // the page's sentence
    std::string missing_bytes;
  };
  auto v1_held = boot;
  v1_held.erase(v1_held.begin() + 1);
  const std::vector<Case> cases = {
      {"v2", boot, tally(5, 647), tally(5, 647), tally(19, 0),
       "names 24 resources; the tree holds 5 of them (647 B), the boot pack 5 (647 B): 20.8% of "
       "the area's resources, 100.0% of its bytes.",
       "0 B"},
      {"v1", v1_held, tally(4, 347), tally(5, 647), tally(20, 300),
       "names 24 resources; the tree holds 4 of them (347 B), the boot pack 5 (647 B): 20.8% of "
       "the area's resources, 100.0% of its bytes.",
       "300 B"},
  };
  for (const Case& c : cases) {
    const std::string html = report_of(dir / c.tree / "out", dir / "page.html");
    const json walk = page_data(html)["tree"]["boot"]["walk"];
    EXPECT_EQ(walk["named"], 24) << c.tree;
    EXPECT_EQ(walk["in_tree"], c.in_tree) << c.tree;
    EXPECT_EQ(walk["in_boot"], c.in_boot) << c.tree;
    EXPECT_EQ(walk["missing"], c.missing) << c.tree;
    json keys = json::array();
    std::string names;
    for (const auto& [label, id] : area_keys_but(c.held)) {
      keys.push_back({{"namespace", label}, {"id", fmt::format("0x{:08X}", id)}});
      names += fmt::format("{}<code>{} 0x{:08X}</code>", names.empty() ? "" : ", ", label, id);
    }
    EXPECT_EQ(walk["missing_keys"], keys) << c.tree;
    const std::string paragraphs = fmt::format(
        "<p id=\"walk\">The area around landblock 0xA9B4 (its 3×3 neighbourhood, the models "
        "placed there and what they are drawn with) {}</p>\n"
        "<p id=\"walk-missing\" class=\"minus\">The tree lacks {} of them: {}. Each counts among "
        "the area's resources. In its bytes, one that the boot pack holds counts with the boot "
        "pack's size of it ({} in all); the others have no known size and count 0 bytes.</p>\n",
        c.walk, keys.size(), names, c.missing_bytes);
    EXPECT_NE(html.find(paragraphs), std::string::npos) << c.tree << "\n" << paragraphs;
  }
}

}  // namespace
}  // namespace wendlecrow::tools
