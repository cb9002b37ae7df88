// load_tree over an arbitrary manifest.json; every catalog a version-2 manifest names is served
// the same input bytes, so the catalog reader is reached through the tree too. Whatever the input,
// a tree is read or the manifest is one problem, and every path a reader would open stays inside
// the tree.
#include <algorithm>
#include <string>

#include "fuzz_support.hpp"
#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/testing/memory_tree_source.hpp"

namespace {

using namespace wendlecrow;

bool inside(const std::string& path) {
  return !path.empty() && path.front() != '/' && path.find("/../") == std::string::npos &&
         !path.starts_with("../") && path != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  testing::MemoryTreeSource source;
  const std::string text(reinterpret_cast<const char*>(data), size);
  source.files[manifest::MANIFEST_PATH] = text;
  for (const char* slug : {"manifest/eor-portal.bin", "manifest/eor-cell.bin", "manifest/a.bin"}) {
    source.files[slug] = text;
  }
  const manifest::BakedTree tree = manifest::load_tree(source);
  if (tree.version == 0) {
    fuzz::check(tree.problems.size() == 1 && tree.resources.empty() &&
                    tree.problems.front().path == manifest::MANIFEST_PATH,
                "an unread manifest is one problem and no resources");
  }
  fuzz::check(tree.version == 0 || tree.version == 1 || tree.version == 2, "a known version");
  fuzz::check(tree.version == 0 || inside(tree.boot_url), "the boot pack lies inside the tree");
  for (const auto& resource : tree.resources) {
    fuzz::check(inside(resource.shard), "shards lie inside the tree");
  }
  fuzz::check(std::is_sorted(tree.resources.begin(), tree.resources.end(),
                             [](const auto& a, const auto& b) {
                               return std::tie(a.namespace_, a.file_id) <
                                      std::tie(b.namespace_, b.file_id);
                             }),
              "resources come in bundle order");
  return 0;
}
