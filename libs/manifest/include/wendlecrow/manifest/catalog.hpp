// The namespace catalog file: per namespace, every file id with the short digest and size of its
// content. This header holds the format's constants and records; catalog.cpp writes the format,
// catalog_reader.cpp reads it back.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/common/file.hpp"
#include "wendlecrow/common/io_error.hpp"
#include "wendlecrow/manifest/v2.hpp"

namespace wendlecrow::manifest {

inline constexpr std::array<std::uint8_t, 4> CATALOG_MAGIC = {'W', 'C', 'N', 'S'};
inline constexpr std::array<std::uint8_t, 4> CATALOG_TRAILER = {'S', 'N', 'C', 'W'};
inline constexpr std::uint8_t CATALOG_VERSION = 1;
// Bit 0 of the header's flags: entries would carry the full 32-byte digest. Never written with
// entries by this codec.
inline constexpr std::uint8_t CATALOG_FLAG_FULL_SHA256 = 0x01;

inline constexpr std::size_t CATALOG_HEADER_SIZE = 16;
inline constexpr std::size_t CATALOG_TRAILER_SIZE = 8;  // CRC-32, then CATALOG_TRAILER
// The shortest entry: a 1-byte delta, the 16 digest bytes, a 1-byte size.
inline constexpr std::size_t CATALOG_MIN_ENTRY_SIZE = 18;

// The IEEE 802.3 CRC-32 that seals a catalog's header and entries.
std::uint32_t catalog_crc32(std::span<const std::uint8_t> bytes);

struct NamespaceCatalog {
  std::string namespace_;  // the label; the file is named by its slug, the label is not stored
  std::uint8_t flags = 0;
  std::vector<CatalogEntry> entries;  // ascending by file_id

  // The catalog with `entries` stably sorted by file id.
  static NamespaceCatalog new_(std::string namespace_label, std::uint8_t flags,
                               std::vector<CatalogEntry> entries);

  // Header and entries. Stops the program when the entries are out of order or when entries
  // are combined with CATALOG_FLAG_FULL_SHA256: `new_` never lets either happen.
  std::vector<std::uint8_t> encode_body() const;

  // The whole file: the body, its CRC-32 and the trailer.
  std::vector<std::uint8_t> encode() const;

  // Writes `encode()` in one complete write.
  expected<void, common::IoError> write_to(const common::File& file) const;
};

// A catalog file read back: the header's version and flags and the entries in stored order.
struct DecodedCatalog {
  std::uint8_t version = 0;
  std::uint8_t flags = 0;
  std::vector<CatalogEntry> entries;
  bool operator==(const DecodedCatalog&) const = default;
};

// Decodes a whole catalog file and checks everything it can: magic, version, reserved bytes,
// trailer, CRC, entry count, LEB128 values, 32-bit file ids, no bytes left over. The error text
// says what failed and at which byte offset.
expected<DecodedCatalog, std::string> read_catalog(std::span<const std::uint8_t> bytes);

}  // namespace wendlecrow::manifest
