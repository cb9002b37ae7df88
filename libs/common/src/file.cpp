/*
 * Keeps one POSIX descriptor per object, with -1 in fd_ for none, and reports failed calls as
 * IoError values. Opens by path go through open_with, which retries when a signal interrupts them.
 * Writes move the kernel's file offset, which position and seek work on, while positional reads
 * leave it alone, so read_all starts at byte 0 wherever the last write ended.
 */
#include "wendlecrow/common/file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace wendlecrow::common {

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // Releases the descriptor held so far, which would otherwise leak; the check above keeps a
    // self-move from closing its own file.
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void File::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second close a no-op; the kernel reuses numbers, so repeating it could close a file
    // opened since.
    fd_ = -1;
  }
}

expected<File, IoError> File::open_with(const std::filesystem::path& path, int flags,
                                        unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(IoError::last_os_error());
  return File(fd);
}

expected<File, IoError> File::open_read(const std::filesystem::path& path) {
  return open_with(path, O_RDONLY);
}

// A plain read-only open of a FIFO waits for a writer; this one returns at once.
expected<File, IoError> File::open_read_nonblocking(const std::filesystem::path& path) {
  return open_with(path, O_RDONLY | O_NONBLOCK);
}

expected<File, IoError> File::create(const std::filesystem::path& path) {
  return open_with(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

expected<File, IoError> File::memory(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return unexpected(IoError::last_os_error());
  return File(fd);
}

expected<void, IoError> File::write_all(std::span<const std::uint8_t> bytes) const {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::last_os_error());
    }
    // A zero count for a non-empty span would otherwise repeat this loop forever.
    if (written == 0) return unexpected(IoError::write_zero());
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

expected<void, IoError> File::read_exact_at(std::span<std::uint8_t> buffer,
                                            std::uint64_t offset) const {
  while (!buffer.empty()) {
    const ssize_t got = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::last_os_error());
    }
    // Asking a 3-byte file for 4 bytes gets 3, then 0 here: an error, with the buffer's first 3
    // bytes already overwritten.
    if (got == 0) return unexpected(IoError::unexpected_eof());
    buffer = buffer.subspan(static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

expected<std::vector<std::uint8_t>, IoError> File::read_all() const {
  ASSIGN_OR_RETURN(const std::uint64_t length, size());
  // A file that shrinks after being measured fails as a short read; bytes appended later are left
  // out.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  RETURN_IF_ERROR(read_exact_at(bytes, 0));
  return bytes;
}

expected<std::uint64_t, IoError> File::size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return unexpected(IoError::last_os_error());
  return static_cast<std::uint64_t>(info.st_size);
}

expected<std::uint64_t, IoError> File::position() const {
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return unexpected(IoError::last_os_error());
  return static_cast<std::uint64_t>(at);
}

expected<void, IoError> File::seek(std::uint64_t offset) const {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return unexpected(IoError::last_os_error());
  }
  return {};
}

}  // namespace wendlecrow::common
