/*
 * Gives one bake exclusive use of an output directory through a non-blocking flock on the
 * directory itself. hold creates the directory, takes the lock, clears leftover staging and only
 * then builds the OutputTree; the destructor clears staging again.
 */
#include "wendlecrow/tools/packsplit/output_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/layout.hpp"

namespace wendlecrow::tools {
namespace {

using common::quoted_debug;

expected<common::File, common::IoError> open_directory(const std::filesystem::path& path) {
  int fd;
  // A signal can interrupt open, so EINTR means try again.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(common::IoError::last_os_error());
  return common::File(fd);
}

// Removes every entry of the staging directory, then the directory. Only files and links are
// ever put there; nothing is followed.
void remove_staging(const std::filesystem::path& staging) {
  // If the directory cannot be opened, for instance because it does not exist, the loop is skipped
  // and the result of rmdir is ignored.
  if (DIR* dir = ::opendir(staging.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
  }
  ::rmdir(staging.c_str());
}

}  // namespace

expected<HeldOutputDir, ToolError> HeldOutputDir::hold(const std::filesystem::path& path) {
  if (auto made = create_dirs(path); !made) {
    return io_failure("create output dir", path, made.error());
  }
  auto lock = open_directory(path);
  if (!lock) return io_failure("lock output dir", path, lock.error());
  if (::flock(lock->fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return validation_error(
          fmt::format("lock output dir {}: another bake is writing into it", quoted_debug(path)));
    }
    return io_failure("lock output dir", path, common::IoError::last_os_error());
  }
  std::filesystem::path staging = path / manifest::STAGING_DIR;
  // Must follow the lock: without it, this could delete files another running bake is still
  // staging.
  remove_staging(staging);
  return HeldOutputDir(std::move(*lock), path, std::move(staging));
}

HeldOutputDir::HeldOutputDir(common::File lock, const std::filesystem::path& root,
                             std::filesystem::path staging)
    : lock_(std::move(lock)),
      staging_(std::move(staging)),
      tree_(std::make_unique<OutputTree>(root, staging_)) {}

// The exchange leaves the source's path empty, which a plain move does not promise, so its
// destructor will not remove staging the new owner uses.
HeldOutputDir::HeldOutputDir(HeldOutputDir&& other) noexcept
    : lock_(std::move(other.lock_)),
      staging_(std::exchange(other.staging_, {})),
      tree_(std::move(other.tree_)) {}

// Members are destroyed after this body, so the lock is still held during the removal.
HeldOutputDir::~HeldOutputDir() {
  if (!staging_.empty()) remove_staging(staging_);
}

}  // namespace wendlecrow::tools
