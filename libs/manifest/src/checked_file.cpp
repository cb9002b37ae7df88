/*
 * Lets a fetched file through only after the cheap checks pass first: a failed fetch or a wrong
 * byte count returns before anything is hashed.
 */
#include "checked_file.hpp"

#include <fmt/format.h>

#include "wendlecrow/manifest/digest.hpp"

namespace wendlecrow::manifest {

Result<std::vector<std::uint8_t>> checked_file(FetchResult fetched, std::uint64_t size,
                                               std::string_view sha256_text,
                                               std::string_view parent) {
  if (!fetched) return Error(std::move(fetched).error().message);
  if (fetched->size() != size) {
    return Error(fmt::format("{} bytes, {} says {}", fetched->size(), parent, size));
  }
  // Compared as text, so `sha256_text` must be in lower-case hex to match.
  if (sha256_hex(*fetched) != sha256_text) {
    return Error(fmt::format("SHA-256 differs from {}'s", parent));
  }
  return std::move(*fetched);
}

}  // namespace wendlecrow::manifest
