// WcaStreamWriter: writes a WCA archive (archive.hpp) in one forward pass. Each resource's bytes
// go to the file as soon as they are added; only the 60-byte index records stay in memory until
// `finish` appends the namespace table and the sorted index and rewrites the header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/common/file.hpp"
#include "wendlecrow/dat/archive.hpp"
#include "wendlecrow/dat/error.hpp"
#include "wendlecrow/dat/namespace.hpp"

namespace wendlecrow::dat {

class WcaStreamWriter {
 public:
  // Creates or truncates `path` and writes a placeholder header (all counts and offsets zero),
  // which the reader rejects until `finish` replaces it.
  static expected<WcaStreamWriter, DatError> create(const std::filesystem::path& path);
  // The same on a file opened by the caller for writing, positioned at its start.
  static expected<WcaStreamWriter, DatError> start(common::File file);

  // Stores one resource: compressed (zstd level 3, one frame) when that is strictly shorter,
  // raw otherwise. The bytes are borrowed for the call only (nothing is retained).
  expected<void, DatError> add(std::string_view label, std::uint32_t file_id, std::uint32_t type_id,
                               std::span<const std::uint8_t> bytes);

  // Writes the namespace table, the sorted index and the final header, then closes the file.
  // Consumes the writer's state: afterwards the writer is closed and must not be used again.
  expected<void, DatError> finish();

 private:
  explicit WcaStreamWriter(common::File file) : file_(std::move(file)) {}

  // `add` with the choice of the excluded-from-listings flag.
  expected<void, DatError> add_entry(std::string_view label, std::uint32_t file_id,
                                     std::uint32_t type_id, std::span<const std::uint8_t> bytes,
                                     bool excluded_from_listings);
  // Records (namespace, file id) as added; false when it was already there.
  bool mark_seen(const ResourceNamespace& namespace_, std::uint32_t file_id);

  common::File file_;
  std::vector<WcaEntry> entries_;  // in add order, offsets final
  // Duplicate detection: each distinct namespace gets a small number, and a key is that number
  // in the high half of a 64-bit value with the file id in the low half.
  std::map<ResourceNamespace, std::uint32_t> namespace_numbers_;
  std::unordered_set<std::uint64_t> seen_;
  bool compress_ = true;
};

}  // namespace wendlecrow::dat
