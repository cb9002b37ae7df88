/*
 * Writes a file with no name in its target directory and links it there once its bytes are
 * complete, so nobody sees an unfinished one. write_new opens it, checks its mode against the
 * umask, writes, then calls link, which tries the descriptor first and /proc second. The atomic
 * flags remember what failed, so that later files skip it.
 */
#include "unnamed_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <string>

#include "wendlecrow/common/file.hpp"

namespace wendlecrow::tools {
namespace {

// The process's umask as /proc tells it (reading it with umask() would change it for a moment,
// under the feet of threads creating files).
std::optional<mode_t> process_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    // 6 is the length of "Umask:". When a tab and "0022" follow it, the digits start at 7 and are
    // read as octal, giving 022.
    const std::size_t digits = line.find_first_not_of(" \t", 6);
    unsigned value = 0;
    if (digits == std::string::npos ||
        std::from_chars(line.data() + digits, line.data() + line.size(), value, 8).ec !=
            std::errc()) {
      return std::nullopt;
    }
    return static_cast<mode_t>(value);
  }
  return std::nullopt;
}

}  // namespace

// Whether a freshly opened unnamed file got the mode a named one would have (checked once).
bool UnnamedFiles::mode_is_right(int fd) {
  if (mode_checked_.load(std::memory_order_relaxed)) return true;
  const std::optional<mode_t> umask_bits = process_umask();
  struct stat info {};
  // With umask 022 the mode has to be 0666 & ~022 = 0644. An umask that could not be read counts
  // as wrong.
  const bool right =
      umask_bits && ::fstat(fd, &info) == 0 && (info.st_mode & 07777) == (0666 & ~*umask_bits);
  mode_checked_.store(true, std::memory_order_relaxed);
  return right;
}

bool UnnamedFiles::link(int fd, const std::filesystem::path& path) {
  if (link_by_descriptor_.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
    // Other errors, such as EEXIST for a taken name, concern this file alone and leave the
    // descriptor way on.
    if (errno != ENOENT && errno != EPERM) return false;
    link_by_descriptor_.store(false, std::memory_order_relaxed);
  }
  const std::string by_proc = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, by_proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return true;
  }
  if (errno == ENOENT) allowed_.store(false, std::memory_order_relaxed);  // no /proc
  return false;
}

expected<UnnamedFiles::Linked, common::IoError> UnnamedFiles::write_new(
    const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  if (!allowed_.load(std::memory_order_relaxed)) return Linked::NotHere;
  const int fd = ::open(path.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    // These tell that O_TMPFILE does not work here; others, such as EACCES, turn away this file
    // only.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      allowed_.store(false, std::memory_order_relaxed);
    }
    return Linked::NotHere;
  }
  common::File file(fd);
  if (!mode_is_right(fd)) {
    allowed_.store(false, std::memory_order_relaxed);
    return Linked::NotHere;
  }
  RETURN_IF_ERROR(file.write_all(bytes));
  return link(fd, path) ? Linked::Yes : Linked::NotHere;
}

}  // namespace wendlecrow::tools
