#include "wendlecrow/tools/packsplit/catalogs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "wendlecrow/common/parallel.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/catalog.hpp"
#include "wendlecrow/manifest/v2.hpp"
#include "wendlecrow/tools/packsplit/fs.hpp"
#include "wendlecrow/tools/packsplit/progress.hpp"

namespace wendlecrow::tools {
namespace {

using common::quoted_debug;

expected<std::monostate, ToolError> write_catalog(const std::filesystem::path& dir,
                                                  EntryMap::node_type node) {
  const std::filesystem::path path =
      dir / fmt::format("{}.bin", manifest::namespace_slug(node.key()));
  const auto catalog =
      manifest::NamespaceCatalog::new_(std::move(node.key()), 0, std::move(node.mapped()));
  if (auto written = fs::write_file(path, catalog.encode()); !written) {
    const char* step = written.error().step == fs::Step::Create ? "create" : "write";
    return validation_error(fmt::format("{} catalog {}: {}", step, quoted_debug(path),
                                        written.error().error.message()));
  }
  return std::monostate{};
}

}  // namespace

expected<std::vector<std::string>, ToolError> write_namespace_catalogs(
    EntryMap entries, const std::filesystem::path& output, std::size_t jobs) {
  const std::filesystem::path dir = output / "manifest";
  if (auto made = fs::create_dir_all(dir); !made) {
    return validation_error(
        fmt::format("create manifest dir {}: {}", quoted_debug(dir), made.error().message()));
  }
  std::vector<std::string> labels;
  for (const auto& [label, list] : entries) labels.push_back(label);
  std::sort(labels.begin(), labels.end());
  progress::stage("writing catalogs", labels.size());

  // Each namespace's entries move into its own slot, which only the worker writing that
  // catalog touches; they are freed as soon as the catalog is written.
  std::vector<EntryMap::node_type> namespaces;
  while (!entries.empty()) namespaces.push_back(entries.extract(entries.begin()));
  auto written = common::for_each_ordered(
      jobs, namespaces.size(),
      [&](std::size_t i) { return write_catalog(dir, std::move(namespaces[i])); },
      [](std::size_t, std::monostate&&) -> expected<void, ToolError> {
        progress::advance();
        return {};
      });
  if (!written) return unexpected(std::move(written).error());
  return labels;
}

}  // namespace wendlecrow::tools
