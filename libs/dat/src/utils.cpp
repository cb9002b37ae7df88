#include "wendlecrow/dat/utils.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace wendlecrow::dat {

using common::IoError;

expected<std::uint64_t, IoError> FileExtPolyfill::len_compat(const common::File& file) {
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return unexpected(IoError::last_os_error());
  return static_cast<std::uint64_t>(info.st_size);
}

expected<void, IoError> FileExtPolyfill::read_exact_at_compat(const common::File& file,
                                                              std::span<std::uint8_t> buffer,
                                                              std::uint64_t offset) {
  while (!buffer.empty()) {
    const ssize_t got =
        ::pread(file.fd(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::last_os_error());
    }
    if (got == 0) return unexpected(IoError::unexpected_eof());
    buffer = buffer.subspan(static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

}  // namespace wendlecrow::dat
