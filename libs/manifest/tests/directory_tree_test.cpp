// Reading a tree's directory from an in-memory source: the root and pages, each checked by the
// size and digest its parent gives, and the walk over every file of it.
#include <gtest/gtest.h>

#include <functional>

#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/testing/directory_pages.hpp"
#include "wendlecrow/testing/memory_tree_source.hpp"

namespace wendlecrow::manifest {
namespace {

using namespace testing::directory_pages;
using testing::MemoryTreeSource;

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::string hex_of(const Sha256Digest& digest) {
  return common::hex_lower(digest.data(), digest.size());
}

// Stores `page` under its digest and gives the ref that names it with the keys [first, last].
PageRef stored_page(MemoryTreeSource& source, const DirectoryPage& page, std::uint32_t first,
                    std::uint32_t last) {
  const auto bytes = encode_directory_page(page);
  const PageRef ref{first, last, bytes.size(), sha256(bytes)};
  source.files[directory_page_path(ref.sha256)] = text_of(bytes);
  return ref;
}

DirectoryRef stored_root(MemoryTreeSource& source, const DirectoryRoot& root) {
  const auto bytes = encode_directory_root(root);
  const Sha256Digest digest = sha256(bytes);
  DirectoryRef ref{directory_root_path(digest), bytes.size(), hex_of(digest)};
  source.files[ref.url] = text_of(bytes);
  return ref;
}

// A directory of every kind of file: an area tree of one leaf, the tree of eor/cell with an index
// page over two leaves, the tree of eor/portal with one leaf. `spoil` may change the root first.
struct StoredDirectory {
  MemoryTreeSource source;
  PageRef area, index, cell_low, cell_high, portal;
  DirectoryRoot root;
  DirectoryRef ref;

  explicit StoredDirectory(const std::function<void(StoredDirectory&)>& spoil = {}) {
    area = stored_page(source, sample_area_leaf(), 0xCD92, 0xCD98);
    cell_low = stored_page(source, sample_resource_leaf(), 0x00010001, 0x00010005);
    ResourceLeaf high;
    high.entries.namespaces = {
        {"eor/cell", {shard_entry(0x00020000, 0x07, 3), shard_entry(0x00020001, 0x08, 4)}}};
    cell_high = stored_page(source, high, 0x00020000, 0x00020001);
    index = stored_page(source,
                        IndexPage{DirectoryTree::resource, 1, "eor/cell", {cell_low, cell_high}},
                        cell_low.first, cell_high.last);
    portal = stored_page(source, documented_leaf(), 0x0E000002, 0x0E000007);
    root.area = {1, {area}};
    root.namespaces = {{"eor/cell", {2, {index}}}, {"eor/portal", {1, {portal}}}};
    if (spoil) spoil(*this);
    ref = stored_root(source, root);
  }

  std::string path(const PageRef& page) const { return directory_page_path(page.sha256); }
};

TEST(DirectoryFilePaths, ListsTheRootThenEveryPageDepthFirst) {
  StoredDirectory stored;
  const auto paths = directory_file_paths(stored.source, stored.ref);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(*paths,
            (std::vector<std::string>{stored.ref.url, stored.path(stored.area),
                                      stored.path(stored.index), stored.path(stored.cell_low),
                                      stored.path(stored.cell_high), stored.path(stored.portal)}));
}

TEST(DirectoryFilePaths, ListsAndFetchesAPageTwoRefsNameOnce) {
  MemoryTreeSource source;
  AreaLeaf leaf = sample_area_leaf();
  leaf.landblocks = {{0x0100, {0, 1, 2, 3}}};
  const PageRef page = stored_page(source, leaf, 0x0100, 0x0100);
  DirectoryRoot root;
  root.area = {1, {page, page}};  // one landblock may go on from one ref's leaf to the next
  const DirectoryRef ref = stored_root(source, root);
  const auto paths = directory_file_paths(source, ref);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(*paths, (std::vector<std::string>{ref.url, directory_page_path(page.sha256)}));
  EXPECT_EQ(source.requested.size(), 2u);
}

TEST(DirectoryFilePaths, EndsAtTheFirstFaultInWalkOrder) {
  struct Case {
    const char* name;
    std::function<void(StoredDirectory&)> spoil;
    std::function<std::string(const StoredDirectory&)> message;
  };
  const std::vector<Case> cases = {
      {"two pages missing: the earlier one in the walk is reported",
       [](StoredDirectory& d) {
         d.source.files.erase(d.path(d.portal));
         d.source.files.erase(d.path(d.cell_high));
       },
       [](const StoredDirectory& d) { return d.path(d.cell_high) + ": missing"; }},
      {"a page whose bytes are not its digest's",
       [](StoredDirectory& d) { d.source.files[d.path(d.cell_low)].back() ^= 1; },
       [](const StoredDirectory& d) {
         return d.path(d.cell_low) + ": SHA-256 differs from its parent's";
       }},
      {"a page shorter than its ref says",
       [](StoredDirectory& d) { d.source.files[d.path(d.portal)].pop_back(); },
       [](const StoredDirectory& d) {
         return d.path(d.portal) + ": 98 bytes, its parent says 99";
       }},
      {"a leaf where the ref names an index page",
       [](StoredDirectory& d) { d.root.namespaces[0].pages.depth = 3; },
       [](const StoredDirectory& d) {
         return d.path(d.index) +
                ": the page is an index page of level 1 of the tree of \"eor/cell\", its parent's "
                "ref names an index page of level 2 of the tree of \"eor/cell\"";
       }},
      {"a ref whose range is not its leaf's",
       [](StoredDirectory& d) { d.root.namespaces[1].pages.refs[0].last = 0x0E000008; },
       [](const StoredDirectory& d) {
         return d.path(d.portal) +
                ": the page holds keys 0x0E000002 to 0x0E000007, its parent's ref says "
                "0x0E000002 to 0x0E000008";
       }},
      {"a page longer than its ref says",
       [](StoredDirectory& d) { d.source.files[d.path(d.portal)] += '\0'; },
       [](const StoredDirectory& d) { return d.path(d.portal) + ": more than promised"; }},
  };
  for (const Case& c : cases) {
    StoredDirectory stored(c.spoil);
    const auto paths = directory_file_paths(stored.source, stored.ref);
    ASSERT_FALSE(paths) << c.name;
    EXPECT_EQ(paths.error(), c.message(stored)) << c.name;
  }
}

template <class Load, class Ref, std::size_t N>
void expect_load_refusals(MemoryTreeSource& source, Load load,
                          const std::pair<Ref, std::string> (&cases)[N]) {
  for (const auto& [ref, message] : cases) {
    const auto refused = load(source, ref);
    ASSERT_FALSE(refused) << message;
    EXPECT_EQ(refused.error(), message);
  }
}

TEST(LoadDirectory, RefusesFilesThatAreNotWhatTheirParentSays) {
  StoredDirectory stored;
  const std::string& root_path = stored.ref.url;
  const auto root = load_directory_root(stored.source, stored.ref);
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, stored.root);
  const auto page = load_directory_page(stored.source, stored.portal);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, DirectoryPage(documented_leaf()));

  DirectoryRef longer = stored.ref;
  ++longer.size;
  DirectoryRef other_digest = stored.ref;
  other_digest.sha256 = std::string(64, '0');
  DirectoryRef oversized = stored.ref;
  oversized.size = 16385;
  const std::pair<DirectoryRef, std::string> roots[] = {
      {longer, root_path + ": " + std::to_string(stored.ref.size) + " bytes, the manifest says " +
                   std::to_string(longer.size)},
      {other_digest, root_path + ": SHA-256 differs from the manifest's"},
      {oversized,
       root_path + ": the manifest says 16385 bytes, more than the 16384 a root may have"},
  };
  expect_load_refusals(stored.source, load_directory_root, roots);

  PageRef smaller = stored.portal;
  --smaller.size;
  PageRef larger = stored.portal;
  ++larger.size;
  PageRef oversized_page = stored.portal;
  oversized_page.size = 65537;
  const std::string portal_path = stored.path(stored.portal);
  const std::pair<PageRef, std::string> pages[] = {
      {smaller, portal_path + ": more than promised"},
      {larger, portal_path + ": 99 bytes, its parent says 100"},
      {oversized_page,
       portal_path + ": its parent says 65537 bytes, more than the 65536 a page may have"},
  };
  expect_load_refusals(stored.source, load_directory_page, pages);
  stored.source.files[portal_path][20] ^= 1;
  const auto changed = load_directory_page(stored.source, stored.portal);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), portal_path + ": SHA-256 differs from its parent's");
}

}  // namespace
}  // namespace wendlecrow::manifest
