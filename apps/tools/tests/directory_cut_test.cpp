// The paged directory as the bake cuts it, on made-up contents: area leaves by the quadtree, a
// landblock past the page limit split, resource leaves at id-hash cuts and at 32 KiB, index levels
// until the root fits, and the messages of the stage's failures.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "bundle_fixture.hpp"
#include "directory_reading.hpp"
#include "faulty_tree.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/tools/packsplit/directory.hpp"

namespace wendlecrow::tools {
namespace {

using manifest::AreaLandblock;
using manifest::DirectoryEntry;
using manifest::EntryNamespace;
using manifest::fmix32;
using manifest::PageRef;
using manifest::z_order_code;

// An entry whose digest and size are made from its id.
DirectoryEntry made_up_entry(std::uint32_t id) {
  DirectoryEntry entry;
  entry.file_id = id;
  for (std::size_t i = 0; i < entry.digest.size(); ++i) {
    entry.digest[i] = static_cast<std::uint8_t>((id >> (8 * (i % 4))) ^ (i * 37));
  }
  entry.size = 1000 + id % 5000;
  return entry;
}

// Contents being made up: namespaces of ids, landblocks whose lists name (namespace, id).
class MadeUpContents {
 public:
  // Adds `ids` (ascending) to namespace `label`; namespaces go in ascending label order.
  MadeUpContents& names(const std::string& label, const std::vector<std::uint32_t>& ids) {
    EntryNamespace& space = contents_.namespaces.emplace_back(EntryNamespace{label, {}});
    for (const std::uint32_t id : ids) space.entries.push_back(made_up_entry(id));
    return *this;
  }

  // Landblock 0xXXYY lists these resources of the namespaces added so far.
  MadeUpContents& lists(std::uint16_t landblock,
                        const std::vector<std::pair<std::size_t, std::uint32_t>>& resources) {
    AreaLandblock& listed =
        contents_.landblocks.emplace_back(AreaLandblock{z_order_code(landblock), {}});
    for (const auto& [space, id] : resources) listed.positions.push_back(number_of(space, id));
    std::sort(listed.positions.begin(), listed.positions.end());
    std::sort(contents_.landblocks.begin(), contents_.landblocks.end(),
              [](const AreaLandblock& a, const AreaLandblock& b) { return a.code < b.code; });
    return *this;
  }

  const DirectoryContents& contents() const { return contents_; }

 private:
  std::uint32_t number_of(std::size_t space, std::uint32_t id) const {
    std::uint32_t number = 0;
    for (std::size_t s = 0; s < space; ++s) {
      number += static_cast<std::uint32_t>(contents_.namespaces[s].entries.size());
    }
    const auto& entries = contents_.namespaces[space].entries;
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [&](const DirectoryEntry& entry) { return entry.file_id == id; });
    EXPECT_NE(it, entries.end()) << id;
    return number + static_cast<std::uint32_t>(it - entries.begin());
  }

  DirectoryContents contents_;
};

test::ReadDirectory cut_and_read(const DirectoryContents& contents) {
  auto files = cut_directory(contents);
  EXPECT_TRUE(files) << files.error().debug();
  if (!files) return {};
  for (const DirectoryFile& page : files->pages) {
    EXPECT_LE(page.bytes.size(), manifest::DIRECTORY_PAGE_MAX_BYTES);
  }
  EXPECT_LE(files->root.bytes.size(), manifest::DIRECTORY_ROOT_MAX_BYTES);
  return test::read_cut_directory(*files);
}

// `count` ids from `first` up, skipping those at which a resource leaf would be cut.
std::vector<std::uint32_t> uncut_ids(std::uint32_t first, std::size_t count) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id = first; ids.size() < count; ++id) {
    if (fmix32(id) % RESOURCE_LEAF_CUT != 0) ids.push_back(id);
  }
  return ids;
}

std::vector<std::uint32_t> ids_from(std::uint32_t first, std::size_t count) {
  std::vector<std::uint32_t> ids(count);
  std::iota(ids.begin(), ids.end(), first);
  return ids;
}

// The 8 x 8 landblocks 0x10..0x17 by 0x20..0x27, each listing 100 cells of its own and the 20
// models all share (about 2.1 KiB each: four fit in a leaf, sixteen do not), and landblock 0xF0F0
// alone, listing 50 cells. Landblock 0x1020 lists `extra` more cells.
MadeUpContents quadtree_world(std::size_t extra = 0) {
  std::vector<std::uint32_t> cells;
  std::vector<std::uint16_t> landblocks;
  for (std::uint32_t x = 0x10; x < 0x18; ++x) {
    for (std::uint32_t y = 0x20; y < 0x28; ++y) landblocks.push_back((x << 8) | y);
  }
  landblocks.push_back(0xF0F0);
  const auto count_of = [&](std::uint16_t landblock) -> std::size_t {
    return landblock == 0xF0F0 ? 50 : landblock == 0x1020 ? 100 + extra : 100;
  };
  for (const std::uint16_t landblock : landblocks) {
    for (std::uint32_t k = 0; k < count_of(landblock); ++k) cells.push_back((landblock << 16) | k);
  }
  std::sort(cells.begin(), cells.end());
  MadeUpContents made;
  made.names("eor/cell", cells).names("eor/portal", ids_from(0x02000001, 20));
  for (const std::uint16_t landblock : landblocks) {
    std::vector<std::pair<std::size_t, std::uint32_t>> list;
    for (std::uint32_t k = 0; k < count_of(landblock); ++k) {
      list.emplace_back(0, (landblock << 16) | k);
    }
    if (landblock != 0xF0F0) {
      for (std::uint32_t model = 0; model < 20; ++model) list.emplace_back(1, 0x02000001 + model);
    }
    made.lists(landblock, list);
  }
  return made;
}

// side x side landblocks, each listing the same 700 models (about 14.7 KiB, and 0.7 KiB more per
// landblock a leaf adds: a full 2 x 2 square passes the target, so each landblock is a leaf of its
// own).
MadeUpContents shared_model_grid(std::uint32_t side) {
  const std::vector<std::uint32_t> models = uncut_ids(0x01000000, 700);
  MadeUpContents made;
  made.names("eor/portal", models);
  std::vector<std::pair<std::size_t, std::uint32_t>> list;
  for (const std::uint32_t id : models) list.emplace_back(0, id);
  for (std::uint32_t x = 0; x < side; ++x) {
    for (std::uint32_t y = 0; y < side; ++y) {
      made.lists(static_cast<std::uint16_t>((x << 8) | y), list);
    }
  }
  return made;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_of(
    const std::vector<test::Named<manifest::AreaLeaf>>& leaves) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (const auto& leaf : leaves) ranges.emplace_back(leaf.ref.first, leaf.ref.last);
  return ranges;
}

TEST(DirectoryCut, AreaLeavesAreTheLargestSquaresThatFit) {
  const MadeUpContents made = quadtree_world();
  const test::ReadDirectory read = cut_and_read(made.contents());
  // Each aligned 2 x 2 square of the block is a run of four codes; 0xF0F0 is alone in a quarter
  // of the world that holds nothing else.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
  for (std::uint32_t x = 0x10; x < 0x18; x += 2) {
    for (std::uint32_t y = 0x20; y < 0x28; y += 2) {
      const std::uint32_t code = z_order_code(static_cast<std::uint16_t>((x << 8) | y));
      expected.emplace_back(code, code + 3);
    }
  }
  expected.emplace_back(z_order_code(0xF0F0), z_order_code(0xF0F0));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ranges_of(read.area_leaves), expected);
  EXPECT_EQ(read.root.area.depth, 1);
  for (const auto& leaf : read.area_leaves) EXPECT_LE(leaf.ref.size, AREA_LEAF_TARGET_BYTES);

  // Every landblock's list, as the contents give it.
  const auto lists = test::landblock_lists(read);
  ASSERT_EQ(lists.size(), made.contents().landblocks.size());
  for (const AreaLandblock& landblock : made.contents().landblocks) {
    EXPECT_EQ(lists.at(landblock.code).size(), landblock.positions.size()) << landblock.code;
  }
}

// A square that grows past the target is cut into its quarters; every other leaf keeps its bytes.
TEST(DirectoryCut, ASquareIsCutByWhatItHoldsAlone) {
  const test::ReadDirectory before = cut_and_read(quadtree_world().contents());
  const test::ReadDirectory after = cut_and_read(quadtree_world(400).contents());
  const std::uint32_t grown = z_order_code(0x1020);
  std::vector<PageRef> kept_before, kept_after;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cut;
  for (const auto& leaf : before.area_leaves) {
    if (leaf.ref.first != grown) kept_before.push_back(leaf.ref);
  }
  for (const auto& leaf : after.area_leaves) {
    if (leaf.ref.first >= grown && leaf.ref.last <= grown + 3) {
      cut.emplace_back(leaf.ref.first, leaf.ref.last);
    } else {
      kept_after.push_back(leaf.ref);
    }
  }
  EXPECT_EQ(kept_after, kept_before);
  EXPECT_EQ(
      cut,
      (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
          {grown, grown}, {grown + 1, grown + 1}, {grown + 2, grown + 2}, {grown + 3, grown + 3}}));
}

TEST(DirectoryCut, ALandblockPastThePageLimitIsSplitIntoConsecutiveLeaves) {
  // 0x0101 alone takes about 80 KiB, 0x8080 about 20 KiB (past the target, within a page).
  const std::vector<std::uint32_t> big = ids_from(0x01010000, 4000);
  const std::vector<std::uint32_t> medium = ids_from(0x80800000, 1000);
  std::vector<std::uint32_t> cells = big;
  cells.insert(cells.end(), medium.begin(), medium.end());
  MadeUpContents made;
  made.names("eor/cell", cells);
  std::vector<std::pair<std::size_t, std::uint32_t>> big_list, medium_list;
  for (const std::uint32_t id : big) big_list.emplace_back(0, id);
  for (const std::uint32_t id : medium) medium_list.emplace_back(0, id);
  made.lists(0x0101, big_list).lists(0x8080, medium_list);

  const test::ReadDirectory read = cut_and_read(made.contents());
  const std::uint32_t big_code = z_order_code(0x0101), medium_code = z_order_code(0x8080);
  EXPECT_EQ(ranges_of(read.area_leaves),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                {big_code, big_code}, {big_code, big_code}, {medium_code, medium_code}}));
  // The first part is filled: one entry more would not have fitted.
  EXPECT_GT(read.area_leaves.at(0).ref.size, manifest::DIRECTORY_PAGE_MAX_BYTES - 24);
  EXPECT_GT(read.area_leaves.at(2).ref.size, AREA_LEAF_TARGET_BYTES);
  // The parts hold the list in order, each resource once.
  std::vector<std::uint32_t> parts;
  for (std::size_t leaf = 0; leaf < 2; ++leaf) {
    const auto& entries = read.area_leaves[leaf].page.entries.namespaces.at(0).entries;
    for (const auto& entry : entries) parts.push_back(entry.file_id);
  }
  EXPECT_EQ(parts, big);
  EXPECT_EQ(test::landblock_lists(read).at(big_code).size(), big.size());
}

// The resource leaves of one namespace: every leaf ends after an id that hashes to a cut, after
// the namespace's last id, or after the entry that brought it to 32 KiB, and nowhere else.
TEST(DirectoryCut, ResourceLeavesEndAtHashCutsOrAtThirtyTwoKiB) {
  const std::vector<std::uint32_t> ids = ids_from(0x03000000, 100000);
  MadeUpContents made;
  made.names("eor/portal", ids);
  const test::ReadDirectory read = cut_and_read(made.contents());
  const auto& leaves = read.resource_leaves.at("eor/portal");
  std::vector<std::uint32_t> listed;
  std::size_t forced = 0;
  for (const auto& [ref, leaf] : leaves) {
    const auto& entries = leaf.entries.namespaces.at(0).entries;
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(ref.first, entries.front().file_id);
    EXPECT_EQ(ref.last, entries.back().file_id);
    for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
      EXPECT_NE(fmix32(entries[i].file_id) % RESOURCE_LEAF_CUT, 0u) << entries[i].file_id;
    }
    for (const auto& entry : entries) listed.push_back(entry.file_id);
    const bool at_cut = fmix32(ref.last) % RESOURCE_LEAF_CUT == 0 || ref.last == ids.back();
    if (at_cut && ref.size < RESOURCE_LEAF_MAX_BYTES) continue;
    // Past 32 KiB: only through its last entry.
    manifest::ResourceLeaf shorter = leaf;
    shorter.entries.namespaces[0].entries.pop_back();
    EXPECT_LT(manifest::encode_directory_page(shorter).size(), RESOURCE_LEAF_MAX_BYTES)
        << ref.first;
    EXPECT_GE(ref.size, RESOURCE_LEAF_MAX_BYTES) << ref.first;
    forced += at_cut ? 0 : 1;
  }
  EXPECT_EQ(listed, ids);
  EXPECT_GT(forced, 0u) << "no run of 100,000 ids reached 32 KiB";
}

// A root that would pass 16 KiB gets a level on its largest namespace tree first; the index
// pages end after refs whose first key hashes to a cut, or at 16 KiB.
TEST(DirectoryCut, IndexLevelsGoToTheLargestNamespaceTreeFirst) {
  MadeUpContents made;
  made.names("a/big", ids_from(1, 250000))
      .names("b/mid", ids_from(1, 40000))
      .names("c/small", ids_from(1, 10));
  const test::ReadDirectory read = cut_and_read(made.contents());
  ASSERT_EQ(read.root.namespaces.size(), 3u);
  EXPECT_EQ(read.root.namespaces[0].pages.depth, 2);
  EXPECT_EQ(read.root.namespaces[1].pages.depth, 1) << "the root fits once a/big has a level";
  EXPECT_EQ(read.root.namespaces[2].pages.depth, 1);
  EXPECT_EQ(read.root.area.depth, 0);
  EXPECT_TRUE(read.root.area.refs.empty());
  ASSERT_FALSE(read.index_pages.empty());
  const std::size_t leaves = read.resource_leaves.at("a/big").size();
  std::size_t refs = 0;
  for (const auto& [ref, page] : read.index_pages) {
    EXPECT_EQ(page.label, "a/big");
    EXPECT_EQ(page.level, 1);
    for (std::size_t i = 0; i + 1 < page.refs.size(); ++i) {
      EXPECT_NE(fmix32(page.refs[i].first) % INDEX_PAGE_CUT, 0u);
    }
    const bool at_cut =
        fmix32(page.refs.back().first) % INDEX_PAGE_CUT == 0 || refs + page.refs.size() == leaves;
    EXPECT_TRUE(at_cut || ref.size >= INDEX_PAGE_MAX_BYTES) << ref.first;
    refs += page.refs.size();
  }
  EXPECT_EQ(refs, leaves);
}

// Between 8 and 16 KiB of root, a namespace tree takes a level and the area tree does not: the
// area leaves stay one request below the root.
TEST(DirectoryCut, OnlyNamespaceTreesTakeLevelsForARootUnderSixteenKiB) {
  MadeUpContents spread;
  spread.names("a/many", ids_from(1, 150000));  // about 290 leaves: 10.7 KiB of refs
  const test::ReadDirectory by_id = cut_and_read(spread.contents());
  EXPECT_EQ(by_id.root.namespaces.at(0).pages.depth, 2);

  // 16 x 16 landblocks, a leaf each: 256 area refs, 9.5 KiB.
  const test::ReadDirectory by_area = cut_and_read(shared_model_grid(16).contents());
  EXPECT_EQ(by_area.area_leaves.size(), 256u);
  EXPECT_GT(manifest::encode_directory_root(by_area.root).size(), ROOT_TARGET_BYTES);
  EXPECT_EQ(by_area.root.area.depth, 1);
}

// When the namespace trees have nothing to give (one leaf each), the area tree gets the level.
TEST(DirectoryCut, TheAreaTreeGetsALevelWhenTheNamespaceTreesCannotShrink) {
  // 24 x 24 landblocks, a leaf each: 576 refs, more than the root holds.
  const test::ReadDirectory read = cut_and_read(shared_model_grid(24).contents());
  EXPECT_EQ(read.area_leaves.size(), 576u);
  EXPECT_EQ(read.root.area.depth, 2);
  ASSERT_EQ(read.root.namespaces.size(), 1u);
  EXPECT_EQ(read.root.namespaces[0].pages.depth, 1);
  EXPECT_EQ(read.root.namespaces[0].pages.refs.size(), 1u);
  ASSERT_FALSE(read.index_pages.empty());
  for (const auto& index : read.index_pages) {
    EXPECT_EQ(index.page.tree, manifest::DirectoryTree::area);
  }
}

TEST(DirectoryCut, ARootThatNoLevelMakesFitIsRefused) {
  // 250 namespaces of one resource each, labels of 32 bytes: each tree takes 70 bytes of the
  // root (33 of label, 1 of depth, 1 of count, 3 of varints and 32 of digest in its one ref),
  // 17512 with the header (8), the empty area tree (2) and the count (2).
  MadeUpContents made;
  for (int n = 0; n < 250; ++n) made.names(fmt::format("{:0>32}", n), {1});
  const auto files = cut_directory(made.contents());
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().debug(),
            ToolError::validation("the paged directory's root takes 17512 bytes with 250 "
                                  "namespaces, over the 16384 a root may hold")
                .debug());
}

// --- the stage's failures, each with its message -----------------------------------------------

class DirectoryWrite : public ::testing::Test {
 protected:
  DirectoryWrite() {
    entries_["eor/cell"] = {{0x0101FFFF, {}, 4}};
    entries_["eor/cell"][0].digest.fill(0xAB);
  }
  testing::TempDir dir_;
  test::FaultyTree tree_{dir_.path()};
  ResourceBundle bundle_ = test::bundle_of({{"eor/cell", 0x0101FFFF, test::bytes_of("land")}});
  std::vector<AreaWalk> walks_ = walk_areas(bundle_, 1);
  EntryMap entries_;
};

TEST_F(DirectoryWrite, EachFailureNamesTheFileAndTheStep) {
  const auto files = cut_directory(gather_directory(walks_, entries_, nullptr));
  ASSERT_TRUE(files);
  ASSERT_EQ(files->pages.size(), 2u);  // the landblock's area leaf, the namespace's leaf
  const std::string dir = (dir_ / "directory").string();
  const std::string page = (dir_ / manifest::directory_page_path(files->pages[0].sha256)).string();
  const std::string root = (dir_ / manifest::directory_root_path(files->root.sha256)).string();
  using Operation = OutputTree::Operation;
  const std::tuple<Operation, std::string, std::string> cases[] = {
      {Operation::CreateDir, "directory", "create directory dir \"" + dir + "\""},
      {Operation::CreateFile, ".page", "create directory page \"" + page + "\""},
      {Operation::WriteFile, ".page", "write directory page \"" + page + "\""},
      {Operation::CreateFile, ".root", "create directory root \"" + root + "\""},
      {Operation::WriteFile, ".root", "write directory root \"" + root + "\""},
  };
  for (const auto& [operation, suffix, message] : cases) {
    std::filesystem::remove_all(dir);
    tree_.inject(test::FaultyTree::Fault{operation, suffix, 28});
    const auto written = write_directory(walks_, entries_, nullptr, tree_, 1);
    ASSERT_FALSE(written) << message;
    EXPECT_EQ(written.error().debug(),
              ToolError::validation(message + ": No space left on device (os error 28)").debug());
  }
  tree_.inject(std::nullopt);
  const auto written = write_directory(walks_, entries_, nullptr, tree_, 1);
  ASSERT_TRUE(written) << written.error().debug();
  EXPECT_EQ(written->root.url, manifest::directory_root_path(files->root.sha256));
  EXPECT_EQ(written->paths.size(), 3u);
}

}  // namespace
}  // namespace wendlecrow::tools
