#include "wendlecrow/tools/packsplit/links.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <variant>

#include "wendlecrow/common/parallel.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/layout.hpp"
#include "wendlecrow/manifest/v2.hpp"
#include "wendlecrow/tools/packsplit/progress.hpp"

namespace wendlecrow::tools {
namespace {

using common::quoted_debug;

// One link to make: the entry it stands for, in the directory of its namespace.
struct LinkJob {
  const std::filesystem::path* dir;
  const manifest::CatalogEntry* entry;
  Place place;
};

expected<std::monostate, ToolError> make_link(OutputTree& tree, const LinkJob& job) {
  const std::string target = manifest::link_text(job.entry->digest);
  const std::filesystem::path link = *job.dir / manifest::link_name(job.entry->file_id);
  if (auto made = tree.symlink(target, link, job.place); !made) {
    return validation_error(
        fmt::format("symlink {} -> {}: {}", quoted_debug(link), target, made.error().message()));
  }
  return std::monostate{};
}

expected<void, ToolError> make_links(OutputTree& tree, const std::vector<LinkJob>& jobs,
                                     std::size_t threads) {
  return common::for_each_ordered(
      threads, jobs.size(), [&](std::size_t i) { return make_link(tree, jobs[i]); },
      [](std::size_t, std::monostate&&) -> expected<void, ToolError> {
        progress::advance();
        return {};
      });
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
                                                             OutputTree& tree, std::size_t jobs) {
  RETURN_IF_ERROR(check_namespace_slugs(entries));
  std::uint64_t total = 0;
  for (const auto& [label, list] : entries) total += list.size();
  progress::stage("writing links", total);
  // The namespace directories are made first, in order, up to the first that cannot be; the
  // links of the namespaces before it are then made on `jobs` threads. A failing link there is
  // reported before the directory, as a run that made each directory just before its links
  // would meet them.
  std::vector<std::pair<std::filesystem::path, Place>> dirs;
  std::optional<ToolError> dir_failure;
  for (const auto& [label, list] : entries) {
    std::filesystem::path dir = tree.path(manifest::link_dir(label));
    auto made = tree.create_dir_all(dir);
    if (!made) {
      dir_failure = io_failure("create symlink ns dir", dir, made.error()).error();
      break;
    }
    dirs.emplace_back(std::move(dir), place_in(*made));
  }
  std::vector<LinkJob> links;
  auto dir = dirs.begin();
  for (const auto& [label, list] : entries) {
    if (dir == dirs.end()) break;
    for (const auto& entry : list) links.push_back(LinkJob{&dir->first, &entry, dir->second});
    ++dir;
  }
  RETURN_IF_ERROR(make_links(tree, links, jobs));
  if (dir_failure) return unexpected(std::move(*dir_failure));
  return links.size();
}

}  // namespace wendlecrow::tools
