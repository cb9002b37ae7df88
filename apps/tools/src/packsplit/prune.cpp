/*
 * Deletes files that a bake writes but that neither this bake nor a reader of the earlier state
 * needs. earlier_directory_files has to run while the earlier manifest is still in place;
 * prune_output runs after the new files are written. Pruner combines three keep sets: this bake's
 * paths, the snapshot copies in the release record and the earlier directory's files. If one of
 * the last two is unknown, its whole subdirectory is left alone. The first error ends the run, and
 * files removed by then stay removed.
 */
#include "wendlecrow/tools/packsplit/prune.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "wendlecrow/common/io_error.hpp"
#include "wendlecrow/manifest/layout.hpp"
#include "wendlecrow/manifest/tree.hpp"
#include "wendlecrow/manifest/tree_source.hpp"
#include "wendlecrow/tools/packsplit/release.hpp"

namespace wendlecrow::tools {
namespace {

using manifest::PathKind;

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
    // Links must be reported as links, because is_prunable accepts a convention link only by its
    // own type. An entry whose metadata cannot be read is left out of the list and so is not
    // removed.
    if (::fstatat(::dirfd(handle), entry->d_name, &listed.info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(std::move(listed));
  }
  ::closedir(handle);
  return entries;
}

// The snapshot copies to keep: those the directory's release record names, since a reader holding
// that record reads them. With no record none is needed; with one that cannot be read, nullopt:
// every copy stays.
std::optional<ProducedPaths> copies_named_by_record(const std::filesystem::path& output) {
  const auto record = read_release_record(output);
  // There are two levels here: the outer test fails when the record cannot be read, the inner one
  // when there is no record.
  if (!record) return std::nullopt;
  ProducedPaths copies;
  if (*record) {
    for (const auto& file : (*record)->files) copies.insert(manifest::snapshot_path(file.sha256));
  }
  return copies;
}

class Pruner {
 public:
  // The release record is read here, once, so it must already be in its final state. The arguments
  // are held by reference and must outlive the object.
  Pruner(const std::filesystem::path& output, const ProducedPaths& keep,
         const std::optional<ProducedPaths>& earlier_directory)
      : output_(output),
        keep_(keep),
        copies_(copies_named_by_record(output)),
        earlier_directory_(earlier_directory) {}

  expected<PruneReport, ToolError> run() {
    RETURN_IF_ERROR(prune_shards_dir());
    RETURN_IF_ERROR(prune_dir(manifest::CATALOGS_DIR));
    // A missing set and an empty one differ: nullopt skips the directory, while an empty set
    // prunes it with nothing extra to keep.
    if (copies_) RETURN_IF_ERROR(prune_dir(manifest::SNAPSHOTS_DIR));
    RETURN_IF_ERROR(prune_dir(manifest::PACKS_DIR));
    if (earlier_directory_) RETURN_IF_ERROR(prune_dir(manifest::DIRECTORY_DIR));
    return report_;
  }

 private:
  // Whether `entry`, at `relative`, is something a bake writes: a shard or a catalog is a
  // regular file, a convention link a symbolic link.
  static bool is_prunable(const std::string& relative, const Entry& entry) {
    // Name and file type must both match. A subdirectory or a symbolic link that bears a shard's
    // name stays, as does any name that classify_path does not place in one of these kinds.
    switch (manifest::classify_path(relative)) {
      case PathKind::FlatShard:
      case PathKind::PrefixedShard:
      case PathKind::Catalog:
      case PathKind::SnapshotCopy:
      case PathKind::Pack:
      case PathKind::PackIndex:
      case PathKind::DirectoryRoot:
      case PathKind::DirectoryPage:
        return S_ISREG(entry.info.st_mode);
      case PathKind::Link:
        return S_ISLNK(entry.info.st_mode);
      default:
        return false;
    }
  }

  // The shards directory needs its own walk because it can hold files and subdirectories side by
  // side. Subdirectories go through prune_dir and may vanish when emptied; the shards directory
  // itself is not removed.
  expected<void, ToolError> prune_shards_dir() {
    const std::string shards = manifest::SHARDS_DIR;
    ASSIGN_OR_RETURN(const auto entries, list(output_ / shards));
    for (const Entry& entry : entries) {
      const std::string relative = shards + "/" + entry.name;
      if (S_ISDIR(entry.info.st_mode)) {
        RETURN_IF_ERROR(prune_dir(relative));
      } else if (is_prunable(relative, entry)) {
        RETURN_IF_ERROR(remove_unless_kept(relative, entry));
      }
    }
    return {};
  }

  // Removes the entries of `relative` that a bake writes and this bake did not produce; the
  // directory goes too when that left it empty.
  expected<void, ToolError> prune_dir(const std::string& relative) {
    ASSIGN_OR_RETURN(const auto entries, list(output_ / relative));
    std::size_t removed = 0;
    for (const Entry& entry : entries) {
      const std::string path = relative + "/" + entry.name;
      if (!is_prunable(path, entry) || is_kept(path)) continue;
      RETURN_IF_ERROR(remove(path, entry));
      ++removed;
    }
    // The list was taken before anything was removed, so equal counts mean that nothing was kept
    // or unknown: 3 of 3 removed leads to rmdir, 2 of 3 does not. A directory that was empty from
    // the start stays, since nothing was removed from it.
    if (removed > 0 && removed == entries.size()) {
      const std::filesystem::path dir = output_ / relative;
      if (::rmdir(dir.c_str()) != 0) {
        return io_failure("prune: remove dir", dir, common::IoError::last_os_error());
      }
    }
    return {};
  }

  bool is_kept(const std::string& relative) const {
    return keep_.contains(relative) || (copies_ && copies_->contains(relative)) ||
           (earlier_directory_ && earlier_directory_->contains(relative));
  }

  expected<void, ToolError> remove_unless_kept(const std::string& relative, const Entry& entry) {
    if (is_kept(relative)) return {};
    return remove(relative, entry);
  }

  expected<void, ToolError> remove(const std::string& relative, const Entry& entry) {
    const std::filesystem::path path = output_ / relative;
    // unlink removes a symbolic link itself and leaves its target alone.
    if (::unlink(path.c_str()) != 0) {
      return io_failure("prune: remove", path, common::IoError::last_os_error());
    }
    // Counted only after the removal succeeded. The size comes from the listing, and for a link it
    // is the length of the target path, not the target's size.
    ++report_.files;
    report_.bytes += static_cast<std::uint64_t>(entry.info.st_size);
    return {};
  }

  expected<std::vector<Entry>, ToolError> list(const std::filesystem::path& dir) {
    auto entries = list_dir(dir);
    if (!entries) return io_failure("prune: read dir", dir, entries.error());
    return std::move(*entries);
  }

  const std::filesystem::path& output_;
  const ProducedPaths& keep_;
  const std::optional<ProducedPaths> copies_;
  const std::optional<ProducedPaths>& earlier_directory_;
  PruneReport report_;
};

}  // namespace

// There are three outcomes: nullopt when the earlier state cannot be determined, so the
// directory's files all stay; an empty set when there was no manifest or it named no directory;
// otherwise the files to keep.
std::optional<ProducedPaths> earlier_directory_files(const std::filesystem::path& output) {
  std::error_code error;
  const bool has_manifest = std::filesystem::exists(output / manifest::MANIFEST_PATH, error);
  if (error) return std::nullopt;
  if (!has_manifest) return ProducedPaths();
  const auto source = manifest::open_directory_source(output.string());
  const manifest::BakedTree tree = manifest::load_tree(*source);
  // A tree that loaded with problems may name its directory wrongly or not at all, so it counts as
  // unknown, not as having none.
  if (tree.version == 0 || !tree.problems.empty()) return std::nullopt;
  if (!tree.directory) return ProducedPaths();
  auto paths = manifest::directory_file_paths(*source, *tree.directory);
  if (!paths) return std::nullopt;
  return ProducedPaths(paths->begin(), paths->end());
}

expected<PruneReport, ToolError> prune_output(
    const std::filesystem::path& output, const ProducedPaths& keep,
    const std::optional<ProducedPaths>& earlier_directory) {
  return Pruner(output, keep, earlier_directory).run();
}

std::string prune_line(const PruneReport& report) {
  return fmt::format("packsplit: pruned {} files, {} bytes", report.files, report.bytes);
}

}  // namespace wendlecrow::tools
