// Reads a namespace catalog file back (layout in catalog.cpp). Every check names what failed and
// the byte offset: magic and version first, then the trailer and the CRC over header and entries,
// then the entries themselves. Nothing is reserved beyond what the file's bytes can hold.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "text_error.hpp"
#include "wendlecrow/common/byte_order.hpp"
#include "wendlecrow/common/record_reader.hpp"
#include "wendlecrow/manifest/catalog.hpp"

namespace wendlecrow::manifest {
namespace {

using common::Cursor;

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t byte : bytes)
    out += fmt::format("{}{:02X}", out.empty() ? "" : " ", byte);
  return out;
}

// Checks a four-byte marker (the magic or the trailer) at `offset`.
expected<void, std::string> check_marker(std::span<const std::uint8_t> bytes, std::size_t offset,
                                         std::span<const std::uint8_t, 4> expected_bytes,
                                         const char* what) {
  const auto found = bytes.subspan(offset, 4);
  if (std::equal(found.begin(), found.end(), expected_bytes.begin())) return {};
  return Error(fmt::format("bad catalog {} at offset {}: expected {} (\"{}\"), found {}", what,
                           offset, hex_bytes(expected_bytes),
                           std::string(expected_bytes.begin(), expected_bytes.end()),
                           hex_bytes(found)));
}

std::string truncated(std::size_t offset, const char* what, std::size_t needed, std::size_t left) {
  return fmt::format("catalog truncated at offset {}: {} needs {} bytes, {} left", offset, what,
                     needed, left);
}

expected<void, std::string> check_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < CATALOG_MAGIC.size()) {
    return Error(truncated(0, "the magic", CATALOG_MAGIC.size(), bytes.size()));
  }
  RETURN_IF_ERROR(check_marker(bytes, 0, CATALOG_MAGIC, "magic"));
  if (bytes.size() < CATALOG_HEADER_SIZE) {
    return Error(truncated(0, "the header", CATALOG_HEADER_SIZE, bytes.size()));
  }
  if (bytes[4] != CATALOG_VERSION) {
    return Error(fmt::format("unsupported catalog version {} at offset 4, expected {}", bytes[4],
                             CATALOG_VERSION));
  }
  if (common::load_le<std::uint16_t>(&bytes[6]) != 0) {
    return Error("reserved header bytes at offset 6 are not zero");
  }
  if (common::load_le<std::uint32_t>(&bytes[12]) != 0) {
    return Error("reserved header bytes at offset 12 are not zero");
  }
  return {};
}

// The trailer ends the file: "SNCW" last, before it the CRC-32 of every byte in front of it.
expected<void, std::string> check_trailer(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < CATALOG_HEADER_SIZE + CATALOG_TRAILER_SIZE) {
    return Error(truncated(CATALOG_HEADER_SIZE, "the trailer", CATALOG_TRAILER_SIZE,
                           bytes.size() - CATALOG_HEADER_SIZE));
  }
  const std::size_t crc_at = bytes.size() - CATALOG_TRAILER_SIZE;
  RETURN_IF_ERROR(check_marker(bytes, crc_at + 4, CATALOG_TRAILER, "trailer"));
  const std::uint32_t stored = common::load_le<std::uint32_t>(&bytes[crc_at]);
  const std::uint32_t computed = catalog_crc32(bytes.first(crc_at));
  if (stored != computed) {
    return Error(
        fmt::format("catalog CRC mismatch at offset {}: stored 0x{:08X}, computed 0x{:08X}", crc_at,
                    stored, computed));
  }
  return {};
}

// One unsigned LEB128 value of entry `index`; `what` names the item for the error text.
expected<std::uint64_t, std::string> read_leb128(Cursor& cursor, std::size_t index,
                                                 const char* what) {
  const std::uint64_t at = cursor.position();
  std::span<const std::uint8_t> rest = cursor.rest();
  const std::size_t before = rest.size();
  if (const std::optional<std::uint64_t> value = common::take_leb128(rest)) {
    (void)cursor.skip(before - rest.size());
    return *value;
  }
  // A value fails either by running into the trailer or by needing more than 64 bits.
  const bool ends_early = rest.size() < 10 && std::none_of(rest.begin(), rest.end(), [](auto byte) {
                            return (byte & 0x80) == 0;
                          });
  return Error(
      fmt::format("entry {}: {} at offset {} {}", index, what, at,
                  ends_early ? "runs into the trailer" : "is a LEB128 value over 64 bits"));
}

expected<CatalogEntry, std::string> read_entry(Cursor& cursor, std::size_t index,
                                               std::uint32_t previous) {
  const std::uint64_t at = cursor.position();
  ASSIGN_OR_RETURN(auto delta, read_leb128(cursor, index, "the file id delta"));
  if (delta > UINT32_MAX - previous) {
    return Error(
        fmt::format("entry {}: the file id delta {} at offset {} takes file id 0x{:08X} past "
                    "0xFFFFFFFF",
                    index, delta, at, previous));
  }
  CatalogEntry entry;
  entry.file_id = previous + static_cast<std::uint32_t>(delta);
  const std::uint64_t digest_at = cursor.position();
  auto digest = cursor.take(entry.digest.size());
  if (!digest) {
    return Error(fmt::format("entry {}: the digest at offset {} needs {} bytes, {} left", index,
                             digest_at, entry.digest.size(), cursor.remaining()));
  }
  std::copy(digest->begin(), digest->end(), entry.digest.begin());
  ASSIGN_OR_RETURN(auto size, read_leb128(cursor, index, "the size"));
  entry.size = size;
  return entry;
}

expected<std::vector<CatalogEntry>, std::string> read_entries(std::span<const std::uint8_t> body,
                                                              std::uint32_t count) {
  Cursor cursor(body);
  (void)cursor.skip(CATALOG_HEADER_SIZE);
  // Checked before reserving: a forged count must not make us allocate beyond the file's size.
  if (static_cast<std::uint64_t>(count) * CATALOG_MIN_ENTRY_SIZE > cursor.remaining()) {
    return Error(fmt::format(
        "entry count {} at offset 8 does not fit: {} bytes of entries hold at most {} entries",
        count, cursor.remaining(), cursor.remaining() / CATALOG_MIN_ENTRY_SIZE));
  }
  std::vector<CatalogEntry> entries;
  entries.reserve(count);
  std::uint32_t previous = 0;
  for (std::size_t index = 0; index < count; ++index) {
    ASSIGN_OR_RETURN(auto entry, read_entry(cursor, index, previous));
    previous = entry.file_id;
    entries.push_back(entry);
  }
  if (cursor.remaining() != 0) {
    return Error(fmt::format("{} unexpected bytes after the last entry at offset {}",
                             cursor.remaining(), cursor.position()));
  }
  return entries;
}

}  // namespace

expected<DecodedCatalog, std::string> read_catalog(std::span<const std::uint8_t> bytes) {
  RETURN_IF_ERROR(check_header(bytes));
  RETURN_IF_ERROR(check_trailer(bytes));
  DecodedCatalog catalog;
  catalog.version = bytes[4];
  catalog.flags = bytes[5];
  const std::uint32_t count = common::load_le<std::uint32_t>(&bytes[8]);
  // With that flag the entries would hold 32-byte digests, a layout this codec does not define.
  if ((catalog.flags & CATALOG_FLAG_FULL_SHA256) != 0 && count != 0) {
    return Error(fmt::format(
        "catalog flags 0x{:02X} at offset 5: entries with full SHA-256 digests are not supported",
        catalog.flags));
  }
  ASSIGN_OR_RETURN(auto entries,
                   read_entries(bytes.first(bytes.size() - CATALOG_TRAILER_SIZE), count));
  catalog.entries = std::move(entries);
  return catalog;
}

}  // namespace wendlecrow::manifest
