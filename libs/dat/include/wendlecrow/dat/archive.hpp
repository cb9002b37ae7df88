// The WCA archive format: many small namespaced resources in one file, each stored raw or as one
// zstd frame, with a sorted index and a per-namespace table for random access. This header holds
// the format's constants and its three records; the writer (archive_writer.hpp) and the reader
// (archive_reader.hpp) share nothing else.
//
// File layout (little-endian, no padding, absolute offsets):
//
//   offset                        length         contents
//   0                             24             WcaHeader
//   24                            sum comp_size  entries' stored bytes, in the order they were
//   added index_offset - metadata_size  metadata_size  u32 count n, then n WcaNamespaceIndexEntry
//   index_offset                  60 * count     WcaEntry, sorted by (namespace bytes, file_id)
//
//   WcaHeader (24)               WcaNamespaceIndexEntry (40)   WcaEntry (60)
//   0   magic "WCA\0"  [4]       0   namespace  [32]           0   namespace  [32]
//   4   version        u32       32  start_index u32           32  file_id    u32
//   8   entry_count    u32       36  entry_count u32           36  type_id    u32
//   12  index_offset   u64                                     40  offset     u64
//   20  metadata_size  u32                                     48  size       u32
//                                                              52  comp_size  u32
//                                                              56  flags      u8
//                                                              57  storage_id u8
//                                                              58  reserved   u16
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/common/record_reader.hpp"
#include "wendlecrow/dat/error.hpp"
#include "wendlecrow/dat/namespace.hpp"

namespace wendlecrow::dat {

inline constexpr std::array<std::uint8_t, 4> WCA_MAGIC{'W', 'C', 'A', 0};
inline constexpr std::uint32_t WCA_VERSION = 2;
// The stored bytes are one zstd frame that decompresses to exactly `size` bytes.
inline constexpr std::uint8_t WCA_FLAG_COMPRESSED = 0x01;
// Enumerating readers skip the entry; lookups by key still find it.
inline constexpr std::uint8_t WCA_FLAG_EXCLUDED_FROM_LISTINGS = 0x04;
// The most entries whose index (60 bytes each) still measures below 4 GiB.
inline constexpr std::uint32_t WCA_MAX_ENTRIES = 71582788;

struct WcaHeader {
  static constexpr std::size_t SIZE = 24;

  std::array<std::uint8_t, 4> magic{};
  std::uint32_t version = 0;
  std::uint32_t entry_count = 0;
  std::uint64_t index_offset = 0;
  std::uint32_t metadata_size = 0;

  // A header with the format's magic and version.
  static WcaHeader current(std::uint32_t entry_count, std::uint64_t index_offset,
                           std::uint32_t metadata_size);
  static common::ReadResult<WcaHeader> read(common::Cursor& cursor);
  void append_to(std::vector<std::uint8_t>& out) const;
  bool operator==(const WcaHeader&) const = default;
};

struct WcaNamespaceIndexEntry {
  static constexpr std::size_t SIZE = 40;

  ResourceNamespace::Bytes namespace_{};
  std::uint32_t start_index = 0;
  std::uint32_t entry_count = 0;

  static common::ReadResult<WcaNamespaceIndexEntry> read(common::Cursor& cursor);
  void append_to(std::vector<std::uint8_t>& out) const;
  bool operator==(const WcaNamespaceIndexEntry&) const = default;
};

struct WcaEntry {
  static constexpr std::size_t SIZE = 60;

  ResourceNamespace::Bytes namespace_{};
  std::uint32_t file_id = 0;
  std::uint32_t type_id = 0;
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t comp_size = 0;
  std::uint8_t flags = 0;
  std::uint8_t storage_id = 0;
  std::uint16_t reserved = 0;

  // Validates the raw namespace bytes (the index stores them unchecked).
  expected<ResourceNamespace, DatError> namespace_id() const;
  bool compressed() const { return (flags & WCA_FLAG_COMPRESSED) != 0; }
  bool excluded_from_listings() const { return (flags & WCA_FLAG_EXCLUDED_FROM_LISTINGS) != 0; }

  static common::ReadResult<WcaEntry> read(common::Cursor& cursor);
  void append_to(std::vector<std::uint8_t>& out) const;
  bool operator==(const WcaEntry&) const = default;
};

// Index order: namespace bytes (unsigned, zero padding included), then file id.
bool wca_index_less(const WcaEntry& a, const WcaEntry& b);
// The namespace table of index records already in index order: one span per maximal run of a
// namespace, in order; none for no records.
std::vector<WcaNamespaceIndexEntry> wca_namespace_spans(const std::vector<WcaEntry>& sorted);

}  // namespace wendlecrow::dat
