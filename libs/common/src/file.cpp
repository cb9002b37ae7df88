#include "wendlecrow/common/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace wendlecrow::common {

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void File::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

expected<File, IoError> File::open_read(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(IoError::last_os_error());
  return File(fd);
}

expected<File, IoError> File::create(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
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
    if (written == 0) return unexpected(IoError::write_zero());
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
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

expected<std::vector<std::uint8_t>, IoError> read_whole_file(const std::filesystem::path& path) {
  auto file = File::open_read(path);
  if (!file) return unexpected(file.error());
  struct stat info {};
  const std::size_t expected_size = ::fstat(file->fd(), &info) == 0 && info.st_size > 0
                                        ? static_cast<std::size_t>(info.st_size)
                                        : 0;
  // One spare byte so that reaching the end never needs a regrowth for a file that kept its size.
  std::vector<std::uint8_t> bytes(expected_size + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t got = ::read(file->fd(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::last_os_error());
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

expected<void, IoError> write_whole_file(const std::filesystem::path& path,
                                         std::span<const std::uint8_t> bytes) {
  auto file = File::create(path);
  if (!file) return unexpected(file.error());
  return file->write_all(bytes);
}

}  // namespace wendlecrow::common
