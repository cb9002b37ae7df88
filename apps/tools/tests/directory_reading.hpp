// Test support for the paged directory: a directory read back whole, as a reader reads it (every
// file checked by the size and digest its parent gives, every page against its parent's ref),
// from a baked tree or from the files the bake's cutter made, and the views the tests compare:
// each landblock's list and each resource's entry.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/directory.hpp"
#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/manifest/tree_source.hpp"
#include "wendlecrow/testing/memory_tree_source.hpp"
#include "wendlecrow/tools/packsplit/directory.hpp"

namespace wendlecrow::tools::test {

// A page with the ref that named it.
template <class Page>
struct Named {
  manifest::PageRef ref;
  Page page;
};

struct ReadDirectory {
  manifest::DirectoryRoot root;
  std::uint64_t root_size = 0;
  std::vector<Named<manifest::AreaLeaf>> area_leaves;  // in key order
  std::map<std::string, std::vector<Named<manifest::ResourceLeaf>>> resource_leaves;
  std::vector<Named<manifest::IndexPage>> index_pages;
  std::uint64_t page_bytes = 0;  // every page, each counted once per ref
};

namespace detail {

inline void read_tree(manifest::TreeSource& source, manifest::DirectoryTree tree,
                      const std::string& label, const manifest::PageList& list,
                      ReadDirectory& out) {
  for (const manifest::PageRef& ref : list.refs) {
    auto page = manifest::load_directory_page(source, ref);
    ASSERT_TRUE(page) << page.error();
    const manifest::PageExpectation expected_page{tree, static_cast<std::uint8_t>(list.depth - 1),
                                                  label, ref};
    auto fits = manifest::check_page_fits(*page, expected_page);
    ASSERT_TRUE(fits) << fits.error();
    out.page_bytes += ref.size;
    if (const auto* index = std::get_if<manifest::IndexPage>(&*page)) {
      out.index_pages.push_back({ref, *index});
      read_tree(source, tree, label, {index->level, index->refs}, out);
    } else if (const auto* area = std::get_if<manifest::AreaLeaf>(&*page)) {
      out.area_leaves.push_back({ref, *area});
    } else {
      out.resource_leaves[label].push_back({ref, std::get<manifest::ResourceLeaf>(*page)});
    }
  }
}

}  // namespace detail

inline ReadDirectory read_directory(manifest::TreeSource& source,
                                    const manifest::DirectoryRef& ref) {
  ReadDirectory out;
  auto root = manifest::load_directory_root(source, ref);
  EXPECT_TRUE(root) << root.error();
  if (!root) return out;
  out.root = *root;
  out.root_size = ref.size;
  detail::read_tree(source, manifest::DirectoryTree::area, "", out.root.area, out);
  for (const manifest::NamespaceTree& tree : out.root.namespaces) {
    detail::read_tree(source, manifest::DirectoryTree::resource, tree.label, tree.pages, out);
  }
  return out;
}

// The directory manifest.json names in the tree at `out`.
inline ReadDirectory read_baked_directory(const std::filesystem::path& out) {
  const auto source = manifest::open_directory_source(out.string());
  const manifest::BakedTree tree = manifest::load_tree(*source);
  EXPECT_TRUE(tree.directory.has_value()) << out;
  if (!tree.directory) return {};
  return read_directory(*source, *tree.directory);
}

// The directory in the files a cut made.
inline ReadDirectory read_cut_directory(const DirectoryFiles& files) {
  testing::MemoryTreeSource source;
  const auto text = [](const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
  };
  for (const DirectoryFile& page : files.pages) {
    source.files[manifest::directory_page_path(page.sha256)] = text(page.bytes);
  }
  const std::string root_path = manifest::directory_root_path(files.root.sha256);
  source.files[root_path] = text(files.root.bytes);
  return read_directory(source,
                        {root_path, files.root.bytes.size(),
                         common::hex_lower(files.root.sha256.data(), files.root.sha256.size())});
}

// A resource as the tests name it.
using ResourceKey = std::pair<std::string, std::uint32_t>;

// Each landblock (by Z-order code) and the resources its lists name, over every leaf that holds
// part of its list.
inline std::map<std::uint16_t, std::set<ResourceKey>> landblock_lists(const ReadDirectory& read) {
  std::map<std::uint16_t, std::set<ResourceKey>> lists;
  for (const auto& [ref, leaf] : read.area_leaves) {
    std::vector<ResourceKey> keys;
    for (const auto& space : leaf.entries.namespaces) {
      for (const auto& entry : space.entries) keys.emplace_back(space.label, entry.file_id);
    }
    for (const auto& landblock : leaf.landblocks) {
      for (const std::uint32_t position : landblock.positions) {
        lists[landblock.code].insert(keys.at(position));
      }
    }
  }
  return lists;
}

// What a leaf says of a resource: its entry and, when packed, the pack it names.
struct ListedEntry {
  manifest::DirectoryEntry entry;  // `pack` cleared: it is the leaf's own position
  std::optional<manifest::PackRecord> pack;
  bool operator==(const ListedEntry&) const = default;
};

inline ListedEntry listed(const manifest::LeafEntries& leaf,
                          const manifest::DirectoryEntry& entry) {
  ListedEntry out{entry, std::nullopt};
  if (entry.pack) out.pack = leaf.packs.at(*entry.pack);
  out.entry.pack.reset();
  return out;
}

// Every resource of the namespace trees, by key.
inline std::map<ResourceKey, ListedEntry> resource_entries(const ReadDirectory& read) {
  std::map<ResourceKey, ListedEntry> entries;
  for (const auto& [label, leaves] : read.resource_leaves) {
    for (const auto& [ref, leaf] : leaves) {
      for (const auto& entry : leaf.entries.namespaces.at(0).entries) {
        entries.emplace(ResourceKey{label, entry.file_id}, listed(leaf.entries, entry));
      }
    }
  }
  return entries;
}

}  // namespace wendlecrow::tools::test
