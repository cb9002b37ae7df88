// The whole catalog file of a NamespaceCatalog as bytes: its body, the CRC-32 of the body and
// the trailer, in the order `write_to` writes them. Shared by the catalog target and its seeds.
#pragma once

#include <cstdint>
#include <vector>

#include "wendlecrow/common/byte_order.hpp"
#include "wendlecrow/manifest/catalog.hpp"

namespace wendlecrow::fuzz {

// Appends what follows the body: the CRC-32 of every byte so far, then the trailer magic.
inline void seal_catalog(std::vector<std::uint8_t>& body) {
  const std::uint32_t crc = manifest::catalog_crc32(body);
  common::append_le(body, crc);
  common::append_bytes(body, manifest::CATALOG_TRAILER);
}

inline std::vector<std::uint8_t> catalog_file_bytes(const manifest::NamespaceCatalog& catalog) {
  std::vector<std::uint8_t> bytes = catalog.encode_body();
  seal_catalog(bytes);
  return bytes;
}

}  // namespace wendlecrow::fuzz
