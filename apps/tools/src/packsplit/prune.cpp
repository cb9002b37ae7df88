#include "wendlecrow/tools/packsplit/prune.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "wendlecrow/common/io_error.hpp"
#include "wendlecrow/common/text.hpp"

namespace wendlecrow::tools {
namespace {

using common::quoted_debug;

bool all_of_class(std::string_view text, bool (*member)(char)) {
  return std::all_of(text.begin(), text.end(), member);
}
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// `name` is `digits` characters of `member` followed by ".bin".
bool is_bin_name(std::string_view name, std::size_t digits, bool (*member)(char)) {
  return name.size() == digits + 4 && name.ends_with(".bin") &&
         all_of_class(name.substr(0, digits), member);
}

bool is_flat_shard_name(std::string_view name) { return is_bin_name(name, 64, is_lower_hex); }
bool is_prefixed_shard_name(std::string_view name) { return is_bin_name(name, 32, is_lower_hex); }
bool is_prefix_dir_name(std::string_view name) {
  return name.size() == 2 && all_of_class(name, is_lower_hex);
}
bool is_link_name(std::string_view name) {
  return name.starts_with("0x") && is_bin_name(name.substr(2), 8, is_upper_hex);
}
bool is_catalog_name(std::string_view name) { return name.size() > 4 && name.ends_with(".bin"); }

struct Entry {
  std::string name;
  struct stat info;
};

// The entries of a directory with their own (not followed) metadata. A directory that does not
// exist has none.
expected<std::vector<Entry>, common::IoError> list_dir(const std::filesystem::path& dir) {
  std::vector<Entry> entries;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return entries;
    return unexpected(common::IoError::last_os_error());
  }
  while (const dirent* entry = ::readdir(handle)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    Entry listed{std::string(name), {}};
    if (::fstatat(::dirfd(handle), entry->d_name, &listed.info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(std::move(listed));
  }
  ::closedir(handle);
  return entries;
}

class Pruner {
 public:
  Pruner(const std::filesystem::path& output, const ProducedPaths& keep)
      : output_(output), keep_(keep) {}

  expected<PruneReport, ToolError> run() {
    if (auto shards = prune_shards_dir(); !shards) return unexpected(std::move(shards).error());
    auto catalogs = prune_dir("manifest", [](const Entry& entry) {
      return S_ISREG(entry.info.st_mode) && is_catalog_name(entry.name);
    });
    if (!catalogs) return unexpected(std::move(catalogs).error());
    return report_;
  }

 private:
  expected<void, ToolError> prune_shards_dir() {
    auto entries = list(output_ / "shards");
    if (!entries) return unexpected(std::move(entries).error());
    for (const Entry& entry : *entries) {
      const std::string relative = "shards/" + entry.name;
      if (S_ISREG(entry.info.st_mode) && is_flat_shard_name(entry.name)) {
        if (auto removed = remove_unless_kept(relative, entry); !removed) return removed;
      } else if (S_ISDIR(entry.info.st_mode)) {
        const bool prefix = is_prefix_dir_name(entry.name);
        auto pruned = prune_dir(relative, [prefix](const Entry& inner) {
          return prefix ? S_ISREG(inner.info.st_mode) && is_prefixed_shard_name(inner.name)
                        : S_ISLNK(inner.info.st_mode) && is_link_name(inner.name);
        });
        if (!pruned) return unexpected(std::move(pruned).error());
      }
    }
    return {};
  }

  // Removes the entries of `relative` that `prunable` accepts and the bake did not produce;
  // the directory goes too when that left it empty.
  template <class Prunable>
  expected<void, ToolError> prune_dir(const std::string& relative, Prunable prunable) {
    auto entries = list(output_ / relative);
    if (!entries) return unexpected(std::move(entries).error());
    std::size_t removed = 0;
    for (const Entry& entry : *entries) {
      if (!prunable(entry) || keep_.contains(relative + "/" + entry.name)) continue;
      if (auto gone = remove(relative + "/" + entry.name, entry); !gone) return gone;
      ++removed;
    }
    if (removed > 0 && removed == entries->size()) {
      const std::filesystem::path dir = output_ / relative;
      if (::rmdir(dir.c_str()) != 0) {
        return validation_error(fmt::format("prune: remove dir {}: {}", quoted_debug(dir),
                                            common::IoError::last_os_error().message()));
      }
    }
    return {};
  }

  expected<void, ToolError> remove_unless_kept(const std::string& relative, const Entry& entry) {
    if (keep_.contains(relative)) return {};
    return remove(relative, entry);
  }

  expected<void, ToolError> remove(const std::string& relative, const Entry& entry) {
    const std::filesystem::path path = output_ / relative;
    if (::unlink(path.c_str()) != 0) {
      return validation_error(fmt::format("prune: remove {}: {}", quoted_debug(path),
                                          common::IoError::last_os_error().message()));
    }
    ++report_.files;
    report_.bytes += static_cast<std::uint64_t>(entry.info.st_size);
    return {};
  }

  expected<std::vector<Entry>, ToolError> list(const std::filesystem::path& dir) {
    auto entries = list_dir(dir);
    if (!entries) {
      return validation_error(
          fmt::format("prune: read dir {}: {}", quoted_debug(dir), entries.error().message()));
    }
    return std::move(*entries);
  }

  const std::filesystem::path& output_;
  const ProducedPaths& keep_;
  PruneReport report_;
};

}  // namespace

expected<PruneReport, ToolError> prune_output(const std::filesystem::path& output,
                                              const ProducedPaths& keep) {
  return Pruner(output, keep).run();
}

std::string prune_line(const PruneReport& report) {
  return fmt::format("packsplit: pruned {} files, {} bytes", report.files, report.bytes);
}

}  // namespace wendlecrow::tools
