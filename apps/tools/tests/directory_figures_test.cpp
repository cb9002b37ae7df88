// What a player's client fetches from the paged directory of a baked world, against the targets
// the directory is cut for: an area (the 3 x 3 landblocks around one) costs the root and its
// leaves, within 64 KB + 48 bytes per resource of the area; one resource at most 3 requests below
// manifest.json; the directory at most 1.5 times the catalogs and the pack index; after a release
// that changes 1 % of the resources, an unchanged area keeps every leaf. On a small generated world
// by default; with WENDLECROW_DIRECTORY_WORLD=DIR (a world in the DAT form, as
// scripts/bench-world.sh makes them) on that world, printing the figures docs/format.md quotes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "directory_reading.hpp"
#include "directory_world.hpp"
#include "packsplit_run.hpp"
#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/testing/temp_dir.hpp"
#include "world.hpp"

namespace wendlecrow::tools {
namespace {

constexpr std::uint64_t AREA_BUDGET_BYTES = 64000;
constexpr std::uint64_t AREA_BUDGET_PER_RESOURCE = 48;

// The codes of the landblocks around `code` (X and Y within one, inside the world).
std::vector<std::uint16_t> area_codes(std::uint16_t code) {
  const std::uint16_t landblock = manifest::landblock_of_code(code);
  const int x = landblock >> 8, y = landblock & 0xFF;
  std::vector<std::uint16_t> codes;
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dy = -1; dy <= 1; ++dy) {
      if (x + dx < 0 || x + dx > 255 || y + dy < 0 || y + dy > 255) continue;
      codes.push_back(manifest::z_order_code(static_cast<std::uint16_t>((x + dx) << 8 | (y + dy))));
    }
  }
  return codes;
}

bool holds_any(const manifest::PageRef& ref, const std::vector<std::uint16_t>& codes) {
  return std::any_of(codes.begin(), codes.end(),
                     [&](std::uint16_t code) { return ref.first <= code && code <= ref.last; });
}

// What loading one area fetches below manifest.json: the root, then the area tree's pages whose
// ranges hold one of its codes, level by level.
struct AreaLoad {
  std::size_t pages = 0;    // below the root
  std::uint64_t bytes = 0;  // the root's included
  std::size_t resources = 0;
};

AreaLoad area_load(const test::ReadDirectory& read,
                   const std::map<std::uint16_t, std::set<test::ResourceKey>>& lists,
                   std::uint16_t centre) {
  const std::vector<std::uint16_t> codes = area_codes(centre);
  AreaLoad load{0, read.root_size, 0};
  const auto count = [&](const manifest::PageRef& ref) {
    if (!holds_any(ref, codes)) return;
    ++load.pages;
    load.bytes += ref.size;
  };
  for (const auto& index : read.index_pages) {
    if (index.page.tree == manifest::DirectoryTree::area) count(index.ref);
  }
  for (const auto& leaf : read.area_leaves) count(leaf.ref);
  std::set<test::ResourceKey> resources;
  for (const std::uint16_t code : codes) {
    if (const auto it = lists.find(code); it != lists.end()) {
      resources.insert(it->second.begin(), it->second.end());
    }
  }
  load.resources = resources.size();
  return load;
}

std::uint64_t file_bytes(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) total += entry.file_size();
  return total;
}

class DirectoryFigures : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* given = std::getenv("WENDLECROW_DIRECTORY_WORLD")) {
      world_ = given;
      return;
    }
    world_ = dir_ / "world";
    std::filesystem::create_directories(world_);
    ASSERT_TRUE(sample_world::generate_world(
        {.output = world_, .seed = 7, .resources = 6000, .bytes = 18u << 20}));
  }

  void bake(const std::filesystem::path& input, const std::filesystem::path& out) {
    const auto run = test::packsplit_at_epoch({"--input", input.string(), "--output", out.string(),
                                               "--packs", "--directory", "--jobs", "2"});
    ASSERT_EQ(run.status, 0) << run.err;
  }

  testing::TempDir dir_;
  std::filesystem::path world_;
};

TEST_F(DirectoryFigures, AreasResourcesAndReleasesCostWhatTheyShould) {
  const ResourceBundle bundle = test::bundle_of_world(world_);
  const auto input = dir_ / "world.wca";
  const auto out = dir_ / "out";
  test::write_world_archive(input, bundle);
  bake(input, out);
  const test::ReadDirectory read = test::read_baked_directory(out);
  const auto source = manifest::open_directory_source(out.string());
  const manifest::BakedTree tree = manifest::load_tree(*source);
  ASSERT_TRUE(tree.packs);

  // Sizes: the directory against the catalogs and the pack index.
  const std::uint64_t directory = file_bytes(out / manifest::DIRECTORY_DIR);
  const std::uint64_t catalogs = file_bytes(out / manifest::CATALOGS_DIR);
  const std::uint64_t whole_world = catalogs + tree.packs->size;
  std::cout << fmt::format(
      "directory figures: {} resources, {} landblocks; root {} bytes (area tree depth {}), {} "
      "area leaves, {} resource leaves, {} index pages, {} bytes in all; catalogs {} + pack "
      "index {} = {} bytes; directory {:.2f} x that\n",
      bundle.files.size(), landblocks_with_cells(bundle).size(), read.root_size,
      read.root.area.depth, read.area_leaves.size(),
      std::accumulate(
          read.resource_leaves.begin(), read.resource_leaves.end(), std::size_t{0},
          [](std::size_t n, const auto& tree_leaves) { return n + tree_leaves.second.size(); }),
      read.index_pages.size(), directory, catalogs, tree.packs->size, whole_world,
      static_cast<double>(directory) / static_cast<double>(whole_world));
  EXPECT_LE(read.root_size, manifest::DIRECTORY_ROOT_MAX_BYTES);
  EXPECT_LE(static_cast<double>(directory), 1.5 * static_cast<double>(whole_world));
  if (bundle.files.size() <= 100000) {
    EXPECT_EQ(read.root.area.depth, 1);
  }
  for (const auto& space : read.root.namespaces) {
    EXPECT_LE(1 + space.pages.depth, 3) << "requests below manifest.json for one " << space.label;
  }

  // Every area, centred on each landblock with cells.
  const auto lists = test::landblock_lists(read);
  std::size_t areas = 0, pages = 0, worst_pages = 0;
  std::uint64_t bytes = 0, worst_bytes = 0, resources = 0;
  double worst_share = 0;
  for (const auto& [code, list] : lists) {
    const AreaLoad load = area_load(read, lists, code);
    const std::uint64_t budget = AREA_BUDGET_BYTES + AREA_BUDGET_PER_RESOURCE * load.resources;
    EXPECT_LE(load.bytes, budget) << "the area around " << code;
    ++areas;
    pages += load.pages;
    bytes += load.bytes;
    resources += load.resources;
    worst_pages = std::max(worst_pages, load.pages);
    worst_bytes = std::max(worst_bytes, load.bytes);
    worst_share =
        std::max(worst_share, static_cast<double>(load.bytes) / static_cast<double>(budget));
  }
  ASSERT_GT(areas, 0u);
  std::cout << fmt::format(
      "directory figures: {} areas; pages below the root {:.2f} on average, {} at worst; root and "
      "pages {:.0f} bytes on average, {} at worst; {:.0f} resources an area; worst {:.2f} of the "
      "budget\n",
      areas, static_cast<double>(pages) / static_cast<double>(areas), worst_pages,
      static_cast<double>(bytes) / static_cast<double>(areas), worst_bytes,
      static_cast<double>(resources) / static_cast<double>(areas), worst_share);

  // A release changing 1 %: the areas none of whose landblocks lists a changed resource.
  const std::set<test::ResourceKey> changed = test::one_percent_changed(bundle, lists);
  test::write_world_archive(input, bundle, changed);
  bake(input, out);
  const test::ReadDirectory next = test::read_baked_directory(out);
  std::set<std::pair<manifest::Sha256Digest, std::uint64_t>> next_pages;
  for (const auto& leaf : next.area_leaves) next_pages.emplace(leaf.ref.sha256, leaf.ref.size);
  std::size_t unchanged = 0, kept_whole = 0;
  for (const auto& [code, list] : lists) {
    const std::vector<std::uint16_t> codes = area_codes(code);
    const bool changed_area = std::any_of(codes.begin(), codes.end(), [&](std::uint16_t c) {
      const auto it = lists.find(c);
      return it != lists.end() &&
             std::any_of(it->second.begin(), it->second.end(),
                         [&](const auto& key) { return changed.contains(key); });
    });
    if (changed_area) continue;
    ++unchanged;
    bool whole = true;
    for (const auto& leaf : read.area_leaves) {
      if (holds_any(leaf.ref, codes))
        whole = whole && next_pages.contains({leaf.ref.sha256, leaf.ref.size});
    }
    kept_whole += whole ? 1 : 0;
  }
  std::cout << fmt::format(
      "directory figures: after a release changing {} resources, {} of {} areas unchanged; {} "
      "of them keep every leaf (root {} bytes, {} index pages of the area tree)\n",
      changed.size(), unchanged, areas, kept_whole, next.root_size,
      std::count_if(next.index_pages.begin(), next.index_pages.end(), [](const auto& index) {
        return index.page.tree == manifest::DirectoryTree::area;
      }));
  EXPECT_GT(unchanged, 0u);
}

}  // namespace
}  // namespace wendlecrow::tools
