// Test support for planting faults in a baked tree's paged directory: the directory read back
// (root and every page, decoded, by path), and a page or the root replaced by other bytes with
// every level above it rewritten to name them, up to manifest.json, so that exactly the planted
// fault is left for a reader to find.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "directory_reading.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/manifest/directory.hpp"
#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/manifest/tree_source.hpp"
#include "wendlecrow/testing/temp_dir.hpp"

namespace wendlecrow::tools::test {

// A tree's directory as its files hold it.
struct DirectoryFiles {
  std::string root_path;
  manifest::DirectoryRoot root;
  std::map<std::string, manifest::DirectoryPage> pages;  // every page reachable, by path
};

inline DirectoryFiles read_directory_files(const std::filesystem::path& tree_dir) {
  auto source = manifest::open_directory_source(tree_dir.string());
  const manifest::BakedTree tree = manifest::load_tree(*source);
  if (!tree.directory) throw std::runtime_error("the tree has no directory");
  ReadDirectory read = read_directory(*source, *tree.directory);
  DirectoryFiles files{tree.directory->url, std::move(read.root), {}};
  const auto add = [&](auto& named) {
    for (auto& [ref, page] : named) {
      files.pages.emplace(manifest::directory_page_path(ref.sha256), std::move(page));
    }
  };
  add(read.area_leaves);
  add(read.index_pages);
  for (auto& [label, leaves] : read.resource_leaves) add(leaves);
  return files;
}

// The path of the first page (in path order) that `pick` accepts.
template <class Pick>
std::string find_page(const DirectoryFiles& files, const Pick& pick) {
  for (const auto& [path, page] : files.pages) {
    if (pick(page)) return path;
  }
  throw std::runtime_error("no page of the directory is the one asked for");
}

// Writes `bytes` as the root and points manifest.json at it. Returns the root's path.
inline std::string write_directory_root_bytes(const std::filesystem::path& tree_dir,
                                              const std::vector<std::uint8_t>& bytes) {
  const manifest::Sha256Digest digest = manifest::sha256(bytes);
  const std::string path = manifest::directory_root_path(digest);
  testing::write_file(tree_dir / path, bytes);
  auto document = nlohmann::ordered_json::parse(testing::read_text(tree_dir / "manifest.json"));
  document["directory"] = {{"url", path},
                           {"size", bytes.size()},
                           {"sha256", common::hex_lower(digest.data(), digest.size())}};
  testing::write_file(tree_dir / "manifest.json", document.dump(2) + "\n");
  return path;
}

inline std::string write_directory_root(const std::filesystem::path& tree_dir,
                                        const manifest::DirectoryRoot& root) {
  return write_directory_root_bytes(tree_dir, manifest::encode_directory_root(root));
}

namespace planted {

// Points every ref to `from` at the page `bytes` (digest `to`), in `refs`; whether one did.
inline bool repoint(std::vector<manifest::PageRef>& refs, const manifest::Sha256Digest& from,
                    const manifest::Sha256Digest& to, std::size_t size) {
  bool found = false;
  for (manifest::PageRef& ref : refs) {
    if (ref.sha256 != from) continue;
    ref.sha256 = to;
    ref.size = size;
    found = true;
  }
  return found;
}

}  // namespace planted

// Writes `bytes` in place of the page at `path` (which stays on disk): every ref to it, in the
// root or an index page, names the new bytes instead, and so on up to the root and manifest.json.
// Returns the new page's path.
inline std::string replace_page_bytes(const std::filesystem::path& tree_dir, DirectoryFiles& files,
                                      const std::string& path,
                                      const std::vector<std::uint8_t>& bytes) {
  const manifest::Sha256Digest old_digest = manifest::sha256(testing::read_file(tree_dir / path));
  const manifest::Sha256Digest new_digest = manifest::sha256(bytes);
  const std::string new_path = manifest::directory_page_path(new_digest);
  testing::write_file(tree_dir / new_path, bytes);
  bool in_root = planted::repoint(files.root.area.refs, old_digest, new_digest, bytes.size());
  for (manifest::NamespaceTree& tree : files.root.namespaces) {
    in_root |= planted::repoint(tree.pages.refs, old_digest, new_digest, bytes.size());
  }
  if (in_root) write_directory_root(tree_dir, files.root);
  std::vector<std::string> parents;
  for (auto& [parent_path, page] : files.pages) {
    auto* index = std::get_if<manifest::IndexPage>(&page);
    if (index != nullptr && planted::repoint(index->refs, old_digest, new_digest, bytes.size())) {
      parents.push_back(parent_path);
    }
  }
  if (!in_root && parents.empty()) throw std::runtime_error("no ref names " + path);
  for (const std::string& parent : parents) {
    replace_page_bytes(tree_dir, files, parent,
                       manifest::encode_directory_page(files.pages.at(parent)));
  }
  return new_path;
}

inline std::string replace_page(const std::filesystem::path& tree_dir, DirectoryFiles& files,
                                const std::string& path, const manifest::DirectoryPage& page) {
  return replace_page_bytes(tree_dir, files, path, manifest::encode_directory_page(page));
}

}  // namespace wendlecrow::tools::test
