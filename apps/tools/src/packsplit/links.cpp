#include "wendlecrow/tools/packsplit/links.hpp"

#include <fmt/format.h>

#include <map>

#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/v2.hpp"
#include "wendlecrow/tools/packsplit/fs.hpp"
#include "wendlecrow/tools/packsplit/progress.hpp"

namespace wendlecrow::tools {
namespace {

using common::quoted_debug;

expected<void, ToolError> link_namespace(const std::filesystem::path& dir,
                                         const std::vector<manifest::CatalogEntry>& entries) {
  for (const auto& entry : entries) {
    const std::string h = hex_encode_16(entry.digest);
    const std::string target = fmt::format("../{}/{}.bin", h.substr(0, 2), h);
    const std::filesystem::path link = dir / fmt::format("0x{:08X}.bin", entry.file_id);
    if (auto made = fs::symlink(target, link); !made) {
      return validation_error(
          fmt::format("symlink {} -> {}: {}", quoted_debug(link), target, made.error().message()));
    }
    progress::advance();
  }
  return {};
}

}  // namespace

expected<void, ToolError> check_namespace_slugs(const EntryMap& entries) {
  std::map<std::string, std::string_view> labels_by_slug;
  for (const auto& [label, list] : entries) {
    std::string slug = manifest::namespace_slug(label);
    if (slug == "." || slug == "..") {
      return validation_error(fmt::format(
          "namespace {} cannot be published: its slug {} does not name a directory of its own",
          quoted_debug(label), quoted_debug(slug)));
    }
    const auto [at, fresh] = labels_by_slug.emplace(std::move(slug), label);
    if (!fresh) {
      return validation_error(
          fmt::format("namespaces {} and {} cannot both be published: they share the slug {}",
                      quoted_debug(at->second), quoted_debug(label), quoted_debug(at->first)));
    }
  }
  return {};
}

expected<std::uint64_t, ToolError> write_convention_symlinks(const EntryMap& entries,
                                                             const std::filesystem::path& output) {
  if (auto safe = check_namespace_slugs(entries); !safe) return unexpected(std::move(safe).error());
  const std::filesystem::path shard_dir = output / "shards";
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  for (const auto& [label, list] : entries) total += list.size();
  progress::stage("writing links", total);
  for (const auto& [label, list] : entries) {
    const std::filesystem::path dir = shard_dir / manifest::namespace_slug(label);
    if (auto made = fs::create_dir_all(dir); !made) {
      return validation_error(
          fmt::format("create symlink ns dir {}: {}", quoted_debug(dir), made.error().message()));
    }
    count += list.size();
    if (auto linked = link_namespace(dir, list); !linked)
      return unexpected(std::move(linked).error());
  }
  return count;
}

}  // namespace wendlecrow::tools
