// WcaReader: random access to a WCA archive (archive.hpp) by positional reads. Opening verifies
// the header and the namespace table once and reads the whole index in one read (60 bytes per
// entry); a lookup then binary-searches the namespace table and the namespace's part of the index
// in memory, and reads the entry's stored bytes with one positional read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/common/file.hpp"
#include "wendlecrow/dat/archive.hpp"
#include "wendlecrow/dat/error.hpp"

namespace wendlecrow::dat {

class WcaReader {
 public:
  // Opens `path` read-only (failure: PathError) and verifies it as `from_source` does.
  static expected<WcaReader, DatError> open(const std::filesystem::path& path);
  // Verifies an open archive: the header, the index's place in the file, the namespace table.
  static expected<WcaReader, DatError> from_source(common::File file);

  const WcaHeader& header() const { return header_; }
  // The namespace table: strictly ascending namespaces whose spans tile the index.
  const std::vector<WcaNamespaceIndexEntry>& spans() const { return spans_; }
  std::uint64_t file_len() const { return file_len_; }

  // The index record at position `index` (callers keep it below the header's entry_count); the
  // namespace bytes are returned unchecked.
  expected<WcaEntry, DatError> read_entry_at(std::uint32_t index) const;
  // The resource's bytes, decompressed; NotFound when the namespace has no such file id.
  expected<std::vector<std::uint8_t>, DatError> get_file_in_namespace(std::string_view label,
                                                                      std::uint32_t file_id) const;
  // The bytes an index record points at, range-checked against the file and decompressed.
  expected<std::vector<std::uint8_t>, DatError> read_entry_data(const WcaEntry& entry) const;

 private:
  WcaReader(WcaHeader header, std::vector<WcaNamespaceIndexEntry> spans, std::uint64_t file_len,
            common::File file, std::vector<std::uint8_t> index)
      : header_(header),
        spans_(std::move(spans)),
        file_len_(file_len),
        file_(std::move(file)),
        index_(std::move(index)) {}

  const WcaNamespaceIndexEntry* find_span(const ResourceNamespace& namespace_) const;

  WcaHeader header_;
  std::vector<WcaNamespaceIndexEntry> spans_;
  std::uint64_t file_len_ = 0;
  common::File file_;
  std::vector<std::uint8_t> index_;  // the index records as stored, entry_count * 60 bytes
};

// Decompresses zstd data expected to yield `expected_size` bytes into a buffer of at most that
// size. Nothing on any failure, including output that would exceed `expected_size`. The buffer
// is never larger than the data can produce: the content size the frames declare, when they do,
// and otherwise what their block structure allows.
std::optional<std::vector<std::uint8_t>> decompress_zstd(std::span<const std::uint8_t> compressed,
                                                         std::uint64_t expected_size);

}  // namespace wendlecrow::dat
