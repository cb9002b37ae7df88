#include "wendlecrow/tools/packsplit/output_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wendlecrow/common/text.hpp"
#include "wendlecrow/tools/packsplit/fs.hpp"

namespace wendlecrow::tools {
namespace {

using common::quoted_debug;

expected<common::File, common::IoError> open_directory(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(common::IoError::last_os_error());
  return common::File(fd);
}

// Removes every entry of the staging directory, then the directory. Only files and links are
// ever put there; nothing is followed.
void remove_staging(const std::filesystem::path& staging) {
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
  if (auto made = fs::create_dir_all(path); !made) {
    return validation_error(
        fmt::format("create output dir {}: {}", quoted_debug(path), made.error().message()));
  }
  auto lock = open_directory(path);
  if (!lock) {
    return validation_error(
        fmt::format("lock output dir {}: {}", quoted_debug(path), lock.error().message()));
  }
  if (::flock(lock->fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return validation_error(
          fmt::format("lock output dir {}: another bake is writing into it", quoted_debug(path)));
    }
    return validation_error(fmt::format("lock output dir {}: {}", quoted_debug(path),
                                        common::IoError::last_os_error().message()));
  }
  std::filesystem::path staging = path / STAGING_DIR_NAME;
  remove_staging(staging);
  return HeldOutputDir(std::move(*lock), std::move(staging));
}

HeldOutputDir::HeldOutputDir(common::File lock, std::filesystem::path staging)
    : lock_(std::move(lock)), staging_(std::move(staging)) {
  fs::set_staging_dir(staging_);
}

HeldOutputDir::HeldOutputDir(HeldOutputDir&& other) noexcept
    : lock_(std::move(other.lock_)), staging_(std::exchange(other.staging_, {})) {}

HeldOutputDir::~HeldOutputDir() {
  if (staging_.empty()) return;
  fs::set_staging_dir(std::nullopt);
  remove_staging(staging_);
}

}  // namespace wendlecrow::tools
