// Positional file reads shared by the DAT container and archive readers, and the container's
// LRS decompression.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/common/file.hpp"
#include "wendlecrow/common/io_error.hpp"

namespace wendlecrow::dat {

// The names the container and archive readers use for common::File's size and exact positional
// reads.
struct FileExtPolyfill {
  // The file's current length in bytes, from its metadata.
  static expected<std::uint64_t, common::IoError> len_compat(const common::File& file);
  // Fills all of `buffer` from `offset` with positional reads (the file cursor is untouched):
  // short reads are continued, interrupted reads repeated, the end of the file fails with
  // "failed to fill whole buffer".
  static expected<void, common::IoError> read_exact_at_compat(const common::File& file,
                                                              std::span<std::uint8_t> buffer,
                                                              std::uint64_t offset);
};

// Undoes the container's LRS compression. Never fails: malformed or truncated input yields a
// shorter output, and the output never exceeds the length declared in the first four bytes.
std::vector<std::uint8_t> decompress_lrs(std::span<const std::uint8_t> stored);

}  // namespace wendlecrow::dat
