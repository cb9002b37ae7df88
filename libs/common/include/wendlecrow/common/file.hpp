// An owned POSIX file descriptor with the few operations the project needs: open for reading,
// create-or-truncate for writing, anonymous files in memory, complete writes, exact positional
// reads, the size, position queries and seeks.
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
  // Opens an existing file read-only without waiting for it (O_NONBLOCK): a FIFO with no writer
  // opens at once instead of blocking, so the caller can check its type (fstat) and refuse it.
  // Reads of a regular file are not affected by the flag.
  static expected<File, IoError> open_read_nonblocking(const std::filesystem::path& path);
  // Creates or truncates a file for writing, permission bits 0666 reduced by the umask.
  static expected<File, IoError> create(const std::filesystem::path& path);
  // An anonymous file in memory, for reading and writing (`name` shows only in /proc).
  static expected<File, IoError> memory(const char* name);

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close();

  // Writes every byte at the current position: partial writes are continued, interrupted
  // writes retried, a write that accepts nothing fails with WriteZero.
  expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) const;
  // Fills all of `buffer` from `offset` with positional reads (the file position is untouched):
  // short reads are continued, interrupted reads repeated, the end of the file fails with
  // "failed to fill whole buffer".
  expected<void, IoError> read_exact_at(std::span<std::uint8_t> buffer, std::uint64_t offset) const;
  // The whole file, from offset 0 to its current size.
  expected<std::vector<std::uint8_t>, IoError> read_all() const;
  // The file's current length in bytes, from its metadata.
  expected<std::uint64_t, IoError> size() const;
  expected<std::uint64_t, IoError> position() const;
  expected<void, IoError> seek(std::uint64_t offset) const;

 private:
  static expected<File, IoError> open_with(const std::filesystem::path& path, int flags,
                                           unsigned mode = 0);

  int fd_ = -1;
};

}  // namespace wendlecrow::common
