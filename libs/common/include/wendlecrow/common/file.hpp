// An owned POSIX file descriptor with the few operations the project needs: open for reading,
// create-or-truncate for writing, complete writes, position queries and seeks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/common/io_error.hpp"

namespace wendlecrow::common {

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  // Opens an existing file read-only.
  static expected<File, IoError> open_read(const std::filesystem::path& path);
  // Creates or truncates a file for writing, permission bits 0666 reduced by the umask.
  static expected<File, IoError> create(const std::filesystem::path& path);

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close();

  // Writes every byte at the current position: partial writes are continued, interrupted
  // writes retried, a write that accepts nothing fails with WriteZero.
  expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) const;
  expected<std::uint64_t, IoError> position() const;
  expected<void, IoError> seek(std::uint64_t offset) const;

 private:
  int fd_ = -1;
};

// Reads a whole file into memory.
expected<std::vector<std::uint8_t>, IoError> read_whole_file(const std::filesystem::path& path);
// Creates or truncates `path` and writes `bytes` to it: one open, one complete write, one close.
expected<void, IoError> write_whole_file(const std::filesystem::path& path,
                                         std::span<const std::uint8_t> bytes);

}  // namespace wendlecrow::common
