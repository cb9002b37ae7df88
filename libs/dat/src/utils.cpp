/*
 * Passes the size query and the positioned exact read straight to common::File, so results and
 * IoError values come back unchanged and no state is kept here.
 */
#include "wendlecrow/dat/utils.hpp"

namespace wendlecrow::dat {

using common::IoError;

expected<std::uint64_t, IoError> FileExtPolyfill::len_compat(const common::File& file) {
  return file.size();
}

expected<void, IoError> FileExtPolyfill::read_exact_at_compat(const common::File& file,
                                                              std::span<std::uint8_t> buffer,
                                                              std::uint64_t offset) {
  return file.read_exact_at(buffer, offset);
}

}  // namespace wendlecrow::dat
