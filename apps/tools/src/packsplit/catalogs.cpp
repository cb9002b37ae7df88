/*
 * Writes one catalog file per namespace, on several workers, and returns the sorted namespace
 * labels. The entry map is taken apart into nodes, and each worker consumes one node to build,
 * encode and write its catalog. An empty map still creates the catalogs directory and gives an
 * empty list.
 */
#include "wendlecrow/tools/packsplit/catalogs.hpp"

#include <algorithm>
#include <variant>

#include "wendlecrow/common/parallel.hpp"
#include "wendlecrow/manifest/catalog.hpp"
#include "wendlecrow/manifest/layout.hpp"
#include "wendlecrow/manifest/v2.hpp"
#include "wendlecrow/tools/packsplit/progress.hpp"

namespace wendlecrow::tools {
namespace {

expected<std::monostate, ToolError> write_catalog(OutputTree& tree, EntryMap::node_type node) {
  // The path must be built first: the next statement moves the key out of the node.
  const std::filesystem::path path = tree.path(manifest::catalog_path(node.key()));
  const auto catalog =
      manifest::NamespaceCatalog::new_(std::move(node.key()), 0, std::move(node.mapped()));
  RETURN_IF_ERROR(write_tree_file(tree, path, catalog.encode(), "catalog"));
  return std::monostate{};
}

}  // namespace

expected<std::vector<std::string>, ToolError> write_namespace_catalogs(EntryMap entries,
                                                                       OutputTree& tree,
                                                                       std::size_t jobs) {
  const std::filesystem::path dir = tree.path(manifest::CATALOGS_DIR);
  if (auto made = tree.create_dir_all(dir); !made) {
    return io_failure("create manifest dir", dir, made.error());
  }
  std::vector<std::string> labels;
  // Labels are copied now because the extraction below empties the map and the workers then
  // consume the keys.
  for (const auto& [label, list] : entries) labels.push_back(label);
  std::sort(labels.begin(), labels.end());
  progress::stage("writing catalogs", labels.size());

  // Each namespace's entries move into its own slot, which only the worker writing that
  // catalog touches; they are freed as soon as the catalog is written.
  std::vector<EntryMap::node_type> namespaces;
  while (!entries.empty()) namespaces.push_back(entries.extract(entries.begin()));
  // Each slot is moved from, so an index can be processed only once; a second run would find an
  // empty node.
  RETURN_IF_ERROR(common::for_each_ordered(
      jobs, namespaces.size(),
      [&](std::size_t i) { return write_catalog(tree, std::move(namespaces[i])); },
      [](std::size_t, std::monostate&&) -> expected<void, ToolError> {
        progress::advance();
        return {};
      }));
  return labels;
}

}  // namespace wendlecrow::tools
