/*
 * Puts complete files and symbolic links under their final names in one step, so a reader finds
 * the old entry or the whole new one. Both writers take a name from make_temporary, fill it, and
 * hand it to rename_into_place, which removes the temporary when the rename fails. The counter and
 * the made flag are atomics, so several threads can share one Staging.
 */
#include "staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "wendlecrow/common/file.hpp"
#include "wendlecrow/manifest/layout.hpp"

namespace wendlecrow::tools {

using common::IoError;

bool directory_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

namespace {

// Moves `from` over `to`; `from` is gone afterwards whether or not that worked.
expected<void, IoError> rename_into_place(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  // Taken before unlink, which may overwrite errno.
  const IoError error = IoError::last_os_error();
  ::unlink(from.c_str());
  return unexpected(error);
}

}  // namespace

Staging::Staging(std::optional<std::filesystem::path> dir)
    : dir_(std::move(dir)), pid_(::getpid()) {}

// A name no other temporary of this process has had.
std::filesystem::path Staging::temporary_name(const std::filesystem::path& final_path) {
  const std::string name =
      manifest::staging_file_name(static_cast<std::uint64_t>(pid_), count_.fetch_add(1));
  // Beside the final name, both ends of the rename share a directory; rename cannot move a file
  // between file systems.
  return dir_ ? *dir_ / name : final_path.parent_path() / name;
}

// One that exists counts as made (another worker may be making it at the same moment).
expected<void, IoError> Staging::make_dir() {
  if (::mkdir(dir_->c_str(), 0777) != 0 && errno != EEXIST) {
    return unexpected(IoError::last_os_error());
  }
  return {};
}

expected<void, IoError> Staging::ensure_made() {
  // Relaxed order is enough, since the flag guards no other data: threads that both see false just
  // run mkdir twice, and EEXIST counts as success.
  if (!dir_ || made_.load(std::memory_order_relaxed)) return {};
  RETURN_IF_ERROR(make_dir());
  // EEXIST may also mean that a plain file holds the name, which make_dir lets pass.
  if (!directory_exists(*dir_)) return unexpected(IoError::from_errno(ENOTDIR));
  made_.store(true, std::memory_order_relaxed);
  return {};
}

// Runs `make(name)` for a fresh temporary name; the staging directory is made again when it has
// gone missing.
template <class Make>
expected<std::filesystem::path, IoError> Staging::make_temporary(
    const std::filesystem::path& final_path, Make make) {
  std::filesystem::path name = temporary_name(final_path);
  if (make(name) == 0) return name;
  // The failed attempt made nothing, so the same name serves for the one retry. Without a staging
  // directory, a missing parent is reported as it is.
  if (errno == ENOENT && dir_) {
    RETURN_IF_ERROR(make_dir());
    if (make(name) == 0) return name;
  }
  return unexpected(IoError::last_os_error());
}

expected<void, std::pair<Staging::Failed, IoError>> Staging::write_and_rename(
    const std::filesystem::path& final_path, std::span<const std::uint8_t> bytes) {
  int fd = -1;
  auto named = make_temporary(final_path, [&fd](const std::filesystem::path& name) {
    // O_EXCL refuses a leftover file of the same name, with EEXIST, instead of writing into it.
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return fd < 0 ? -1 : 0;
  });
  if (!named) return unexpected(std::pair{Failed::Create, named.error()});
  common::File file(fd);
  if (auto written = file.write_all(bytes); !written) {
    file.close();
    ::unlink(named->c_str());
    return unexpected(std::pair{Failed::Write, written.error()});
  }
  file.close();
  if (auto placed = rename_into_place(*named, final_path); !placed) {
    return unexpected(std::pair{Failed::Create, placed.error()});
  }
  return {};
}

expected<void, IoError> Staging::symlink_and_rename(const std::string& target,
                                                    const std::filesystem::path& link) {
  ASSIGN_OR_RETURN(const auto named,
                   make_temporary(link, [&target](const std::filesystem::path& name) {
                     return ::symlink(target.c_str(), name.c_str());
                   }));
  return rename_into_place(named, link);
}

}  // namespace wendlecrow::tools
