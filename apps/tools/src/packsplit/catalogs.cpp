#include "wendlecrow/tools/packsplit/catalogs.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/catalog.hpp"
#include "wendlecrow/manifest/v2.hpp"
#include "wendlecrow/tools/packsplit/fs.hpp"
#include "wendlecrow/tools/packsplit/progress.hpp"

namespace wendlecrow::tools {

expected<std::vector<std::string>, ToolError> write_namespace_catalogs(
    EntryMap entries, const std::filesystem::path& output) {
  using common::quoted_debug;
  const std::filesystem::path dir = output / "manifest";
  if (auto made = fs::create_dir_all(dir); !made) {
    return validation_error(
        fmt::format("create manifest dir {}: {}", quoted_debug(dir), made.error().message()));
  }
  std::vector<std::string> labels;
  for (const auto& [label, list] : entries) labels.push_back(label);
  std::sort(labels.begin(), labels.end());
  progress::stage("writing catalogs", labels.size());

  while (!entries.empty()) {
    auto node = entries.extract(entries.begin());
    const std::filesystem::path path =
        dir / fmt::format("{}.bin", manifest::namespace_slug(node.key()));
    const auto catalog =
        manifest::NamespaceCatalog::new_(std::move(node.key()), 0, std::move(node.mapped()));
    if (auto written = fs::write_file(path, catalog.encode()); !written) {
      const char* step = written.error().step == fs::Step::Create ? "create" : "write";
      return validation_error(fmt::format("{} catalog {}: {}", step, quoted_debug(path),
                                          written.error().error.message()));
    }
    progress::advance();
  }
  return labels;
}

}  // namespace wendlecrow::tools
