// Writes namespace catalogs. Layout (little-endian, no padding):
//
//   offset  width  content
//   0       4      magic "WCNS"
//   4       1      version 1
//   5       1      flags
//   6       2      reserved, 0
//   8       4      entry count N
//   12      4      reserved, 0
//   16      ...    N entries, ascending file id:
//                    LEB128  file id minus the previous entry's file id (0 before the first)
//                    16      short digest
//                    LEB128  size
//   end     4      CRC-32 of everything above
//   end+4   4      "SNCW"
#include "wendlecrow/manifest/catalog.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "wendlecrow/common/byte_order.hpp"

namespace wendlecrow::manifest {
namespace {

// A broken caller contract: nothing sensible can be written, so stop with the reason.
[[noreturn]] void contract_violation(const char* reason) {
  std::fprintf(stderr, "%s\n", reason);
  std::abort();
}

void append_header(std::vector<std::uint8_t>& out, std::uint8_t flags, std::uint32_t count) {
  common::append_bytes(out, CATALOG_MAGIC);
  out.push_back(CATALOG_VERSION);
  out.push_back(flags);
  common::append_le<std::uint16_t>(out, 0);
  common::append_le<std::uint32_t>(out, count);
  common::append_le<std::uint32_t>(out, 0);
}

}  // namespace

std::uint32_t catalog_crc32(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(
      ::crc32_z(::crc32_z(0, nullptr, 0), bytes.data(), bytes.size()));
}

NamespaceCatalog NamespaceCatalog::new_(std::string namespace_label, std::uint8_t flags,
                                        std::vector<CatalogEntry> entries) {
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const CatalogEntry& a, const CatalogEntry& b) { return a.file_id < b.file_id; });
  return {std::move(namespace_label), flags, std::move(entries)};
}

std::vector<std::uint8_t> NamespaceCatalog::encode_body() const {
  if ((flags & CATALOG_FLAG_FULL_SHA256) != 0 && !entries.empty()) {
    contract_violation("CATALOG_FLAG_FULL_SHA256 not supported in obj 3 codec");
  }
  std::vector<std::uint8_t> out;
  out.reserve(CATALOG_HEADER_SIZE + 24 * entries.size());  // a typical entry takes ~24 bytes
  append_header(out, flags, static_cast<std::uint32_t>(entries.size()));
  std::uint32_t previous = 0;
  for (const CatalogEntry& entry : entries) {
    if (entry.file_id < previous) contract_violation("entries must be sorted ascending by file_id");
    common::append_leb128(out, entry.file_id - previous);
    common::append_bytes(out, entry.digest);
    common::append_leb128(out, entry.size);
    previous = entry.file_id;
  }
  return out;
}

std::vector<std::uint8_t> NamespaceCatalog::encode() const {
  std::vector<std::uint8_t> bytes = encode_body();
  std::array<std::uint8_t, 4> crc{};
  common::store_le<std::uint32_t>(crc.data(), catalog_crc32(bytes));
  bytes.insert(bytes.end(), crc.begin(), crc.end());
  bytes.insert(bytes.end(), CATALOG_TRAILER.begin(), CATALOG_TRAILER.end());
  return bytes;
}

expected<void, common::IoError> NamespaceCatalog::write_to(const common::File& file) const {
  return file.write_all(encode());
}

}  // namespace wendlecrow::manifest
