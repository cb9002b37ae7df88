// A baked output tree as its readers see it: which resources it holds, where each one's content
// and convention link lie, and the boot pack, read from manifest.json (version 1 or 2) and, for
// version 2, the namespace catalogs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendlecrow/manifest/directory.hpp"
#include "wendlecrow/manifest/layout.hpp"
#include "wendlecrow/manifest/pack_index.hpp"
#include "wendlecrow/manifest/tree_source.hpp"

namespace wendlecrow::manifest {

struct TreeResource {
  std::string namespace_;
  std::uint32_t file_id = 0;
  std::uint64_t size = 0;
  std::string digest;  // as the tree stores it: 64 hex characters (v1) or 32 (v2)
  std::string shard;   // the content's path, relative to the tree's root
  std::string link;    // the convention link's path (v2); empty in a v1 tree
};

// Something wrong with a file of the tree; `path` is relative to the tree's root.
struct TreeProblem {
  std::string path;
  std::string message;
};

struct BakedTree {
  std::uint32_t version = 0;  // 0 when manifest.json could not be read
  std::string boot_url;
  std::uint64_t boot_size = 0;
  std::string boot_sha256;
  std::vector<std::string> boot_covers;  // v1 only
  std::vector<std::string> namespaces;   // the manifest's namespaces (v2), ascending
  std::vector<std::string> catalogs;     // the catalog paths (v2), in namespace order
  std::optional<PackIndexRef> packs;     // the pack index the manifest names (v2 with packs)
  std::vector<TreeResource> resources;   // bundle order: namespace byte-wise, then file id
  std::vector<TreeProblem> problems;     // manifest or catalogs that could not be read
  // The directory's root the manifest names (v2 with a directory).
  std::optional<DirectoryRef> directory;
  std::uint64_t files_read = 0;
  std::uint64_t bytes_read = 0;
};

// Reads manifest.json and the catalogs it names. Unreadable parts are listed in `problems`
// and leave their resources out; the rest is still read.
BakedTree load_tree(TreeSource& source);

// The pack index `ref` names, fetched (cut off past its size), checked against its size and
// SHA-256 and decoded; or what is wrong with it.
expected<PackIndex, std::string> load_pack_index(TreeSource& source, const PackIndexRef& ref);

// The directory's root `ref` names, or the page `ref` names (directory/<sha256>.page), fetched
// (cut off past the size given, which must be within the file's limit), checked against that size
// and SHA-256 and decoded; or what is wrong with it, after the file's path.
expected<DirectoryRoot, std::string> load_directory_root(TreeSource& source,
                                                         const DirectoryRef& ref);
expected<DirectoryPage, std::string> load_directory_page(TreeSource& source, const PageRef& ref);

// The path of the directory's root and of every page reachable from it, each once, depth first
// in ref order (the area tree, then each namespace's tree); every page is loaded and checked
// against its parent's ref on the way (the pages one list names are fetched together). The first
// fault in that order ends the walk with its message, which names the file.
expected<std::vector<std::string>, std::string> directory_file_paths(TreeSource& source,
                                                                     const DirectoryRef& ref);

// Whether `digest` (of either length) is a prefix of the full digest text `sha256_text`.
bool digest_matches(std::string_view digest, std::string_view sha256_text);

}  // namespace wendlecrow::manifest
