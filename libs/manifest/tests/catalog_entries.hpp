// Test support for the catalog tests: entries whose digest is one repeated byte.
#pragma once

#include <cstdint>

#include "wendlecrow/manifest/catalog.hpp"

namespace wendlecrow::manifest::test {

// An entry for `file_id` of `size` bytes whose digest is 16 bytes of `fill`.
inline CatalogEntry entry(std::uint32_t file_id, std::uint8_t fill, std::uint64_t size) {
  CatalogEntry out{file_id, {}, size};
  out.digest.fill(fill);
  return out;
}

}  // namespace wendlecrow::manifest::test
