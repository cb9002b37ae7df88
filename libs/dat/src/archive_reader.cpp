// WcaReader: opening checks, the two-level lookup and the reading of an entry's bytes.
#include "wendlecrow/dat/archive_reader.hpp"

// ZSTD_findDecompressedSize: the declared content size summed over every frame of the input.
#define ZSTD_STATIC_LINKING_ONLY
#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "wendlecrow/dat/utils.hpp"

namespace wendlecrow::dat {
namespace {

using common::Cursor;
using common::File;

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

DatError corruption(std::string message) { return DatError::corruption(std::move(message)); }

expected<void, DatError> read_at(const File& file, std::span<std::uint8_t> buffer,
                                 std::uint64_t offset) {
  RETURN_IF_ERROR(FileExtPolyfill::read_exact_at_compat(file, buffer, offset));
  return {};
}

// Decodes a record from a buffer that holds exactly its bytes.
template <class R>
expected<R, DatError> decode(std::span<const std::uint8_t> bytes) {
  Cursor cursor(bytes);
  ASSIGN_OR_RETURN(R record, R::read(cursor));
  return record;
}

expected<WcaHeader, DatError> read_header(const File& file) {
  std::array<std::uint8_t, WcaHeader::SIZE> raw{};
  RETURN_IF_ERROR(read_at(file, raw, 0));
  ASSIGN_OR_RETURN(const WcaHeader header, decode<WcaHeader>(raw));
  if (header.magic != WCA_MAGIC) return unexpected(dat_error::InvalidMagic{"WCA"});
  if (header.version != WCA_VERSION) {
    return unexpected(dat_error::UnsupportedVersion{header.version});
  }
  return header;
}

// Checks where the header puts the index and the namespace table; returns the table's offset.
expected<std::uint64_t, DatError> check_layout(const WcaHeader& header, std::uint64_t file_len) {
  if (header.entry_count > WCA_MAX_ENTRIES)
    return unexpected(corruption("WCA index size overflow"));
  const std::uint64_t index_size = std::uint64_t{header.entry_count} * WcaEntry::SIZE;
  if (header.index_offset > std::numeric_limits<std::uint64_t>::max() - index_size) {
    return unexpected(corruption("WCA index range overflow"));
  }
  const std::uint64_t index_end = header.index_offset + index_size;
  if (index_end > file_len) {
    return unexpected(corruption(
        fmt::format("WCA index extends beyond file size ({} > {})", index_end, file_len)));
  }
  if (header.index_offset < header.metadata_size) {
    return unexpected(corruption("WCA metadata offset underflow"));
  }
  const std::uint64_t metadata_offset = header.index_offset - header.metadata_size;
  if (metadata_offset < WcaHeader::SIZE) {
    return unexpected(
        corruption(fmt::format("WCA metadata offset {} is within header area", metadata_offset)));
  }
  if (header.entry_count != 0 && header.metadata_size == 0) {
    return unexpected(corruption("WCA v2 archives with entries must include namespace metadata"));
  }
  return metadata_offset;
}

// Checks one namespace record against its predecessor and the running start; returns its end.
expected<std::uint32_t, DatError> check_span(const WcaNamespaceIndexEntry& span,
                                             const WcaNamespaceIndexEntry* previous,
                                             std::uint32_t expected_start,
                                             std::uint32_t total_entries) {
  RETURN_IF_ERROR(ResourceNamespace::from_bytes(span.namespace_));
  if (previous != nullptr && !(previous->namespace_ < span.namespace_)) {
    return unexpected(corruption("WCA namespace metadata is not strictly sorted"));
  }
  if (span.start_index != expected_start) {
    return unexpected(
        corruption(fmt::format("WCA namespace metadata is not contiguous: expected start {}, "
                               "found {}",
                               expected_start, span.start_index)));
  }
  const std::uint64_t end = std::uint64_t{span.start_index} + span.entry_count;
  if (end > U32_MAX) return unexpected(corruption("WCA namespace span overflow"));
  if (end > total_entries) {
    return unexpected(corruption(
        fmt::format("WCA namespace span exceeds total entry count ({} > {})", end, total_entries)));
  }
  return static_cast<std::uint32_t>(end);
}

// Reads the namespace table at `offset` and verifies that its spans tile the whole index.
// The opening checks have placed the table inside the file, so its buffer is bounded by the file.
expected<std::vector<WcaNamespaceIndexEntry>, DatError> read_spans(const File& file,
                                                                   std::uint64_t offset,
                                                                   const WcaHeader& header) {
  std::vector<WcaNamespaceIndexEntry> spans;
  if (header.metadata_size == 0) return spans;
  std::vector<std::uint8_t> block(header.metadata_size);
  RETURN_IF_ERROR(read_at(file, block, offset));
  Cursor cursor(block);
  ASSIGN_OR_RETURN(const std::uint32_t count, cursor.read<std::uint32_t>());
  const std::uint64_t required = 4 + std::uint64_t{count} * WcaNamespaceIndexEntry::SIZE;
  if (header.metadata_size != required) {
    return unexpected(corruption(
        fmt::format("WCA metadata size mismatch: header says {}, metadata contents require {}",
                    header.metadata_size, required)));
  }
  spans.reserve(count);
  std::uint32_t expected_start = 0;
  for (std::uint32_t k = 0; k < count; ++k) {
    ASSIGN_OR_RETURN(const WcaNamespaceIndexEntry span, WcaNamespaceIndexEntry::read(cursor));
    ASSIGN_OR_RETURN(auto end, check_span(span, spans.empty() ? nullptr : &spans.back(),
                                          expected_start, header.entry_count));
    spans.push_back(span);
    expected_start = end;
  }
  if (expected_start != header.entry_count) {
    return unexpected(
        corruption(fmt::format("WCA namespace metadata covered {} entries but header declares {}",
                               expected_start, header.entry_count)));
  }
  return spans;
}

// The most bytes zstd data of `length` bytes can decode to, from the block structure alone:
// every block needs a 3-byte header and yields at most ZSTD_BLOCKSIZE_MAX bytes.
std::uint64_t block_structure_bound(std::size_t length) {
  return (std::uint64_t{length} / 3 + 1) * ZSTD_BLOCKSIZE_MAX;
}

// One decompression context per thread, reused: creating one per call costs more than
// decoding a small entry.
ZSTD_DCtx* decompression_context() {
  struct Free {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
  };
  thread_local const std::unique_ptr<ZSTD_DCtx, Free> context(ZSTD_createDCtx());
  return context.get();
}

// Compressed bytes live only until they are decompressed: one buffer per thread, reused, spares
// an allocation per entry and the allocator's work of recycling it.
std::vector<std::uint8_t>& compressed_buffer() {
  thread_local std::vector<std::uint8_t> buffer;
  return buffer;
}

}  // namespace

expected<WcaReader, DatError> WcaReader::open(const std::filesystem::path& path) {
  auto file = File::open_read(path);
  if (!file) return unexpected(dat_error::PathError{path, file.error()});
  return from_source(std::move(*file));
}

expected<WcaReader, DatError> WcaReader::from_source(File file) {
  ASSIGN_OR_RETURN(auto header, read_header(file));
  ASSIGN_OR_RETURN(const std::uint64_t file_len, FileExtPolyfill::len_compat(file));
  ASSIGN_OR_RETURN(auto metadata_offset, check_layout(header, file_len));
  ASSIGN_OR_RETURN(auto spans, read_spans(file, metadata_offset, header));
  // The layout checks have placed the index inside the file: its buffer is bounded by the file.
  std::vector<std::uint8_t> index(std::size_t{header.entry_count} * WcaEntry::SIZE);
  RETURN_IF_ERROR(read_at(file, index, header.index_offset));
  return WcaReader(header, std::move(spans), file_len, std::move(file), std::move(index));
}

expected<WcaEntry, DatError> WcaReader::read_entry_at(std::uint32_t index) const {
  const std::uint64_t at = std::uint64_t{index} * WcaEntry::SIZE;
  if (at < index_.size()) return decode<WcaEntry>(std::span(index_).subspan(at, WcaEntry::SIZE));
  // Beyond the index, where callers do not go: the bytes there, as the file holds them.
  std::array<std::uint8_t, WcaEntry::SIZE> raw{};
  const std::uint64_t offset = header_.index_offset + at;
  RETURN_IF_ERROR(read_at(file_, raw, offset));
  return decode<WcaEntry>(raw);
}

const WcaNamespaceIndexEntry* WcaReader::find_span(const ResourceNamespace& namespace_) const {
  const auto found = std::lower_bound(
      spans_.begin(), spans_.end(), namespace_.bytes(),
      [](const WcaNamespaceIndexEntry& span, const auto& key) { return span.namespace_ < key; });
  if (found == spans_.end() || found->namespace_ != namespace_.bytes()) return nullptr;
  return &*found;
}

expected<std::vector<std::uint8_t>, DatError> WcaReader::get_file_in_namespace(
    std::string_view label, std::uint32_t file_id) const {
  ASSIGN_OR_RETURN(auto namespace_, ResourceNamespace::new_(label));
  const DatError not_found = dat_error::NotFound{file_id};
  const WcaNamespaceIndexEntry* span = find_span(namespace_);
  if (span == nullptr || span->entry_count == 0) return unexpected(not_found);
  const std::uint64_t first = span->start_index;
  if (first + span->entry_count - 1 > U32_MAX) return unexpected(not_found);

  // Binary search over the span's records in the index held in memory.
  std::uint64_t lo = first;
  std::uint64_t hi = first + span->entry_count - 1;
  while (lo <= hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    ASSIGN_OR_RETURN(auto entry, read_entry_at(static_cast<std::uint32_t>(mid)));
    if (entry.file_id == file_id) return read_entry_data(entry);
    if (entry.file_id < file_id) {
      lo = mid + 1;
    } else {
      if (mid == first) return unexpected(not_found);
      hi = mid - 1;
    }
  }
  return unexpected(not_found);
}

expected<std::vector<std::uint8_t>, DatError> WcaReader::read_entry_data(
    const WcaEntry& entry) const {
  const std::uint32_t id = entry.file_id;
  if (entry.offset > std::numeric_limits<std::uint64_t>::max() - entry.comp_size) {
    return unexpected(
        corruption(fmt::format("Entry offset overflow for 0x{:08X}: offset {} + "
                               "comp_size {}",
                               id, entry.offset, entry.comp_size)));
  }
  if (entry.offset + entry.comp_size > file_len_) {
    return unexpected(corruption(fmt::format(
        "Entry range out of bounds for 0x{:08X}: offset {} + comp_size {} > file_len {}", id,
        entry.offset, entry.comp_size, file_len_)));
  }
  // Only now, with the range inside the file, is the buffer for the stored bytes allocated.
  if (!entry.compressed()) {
    std::vector<std::uint8_t> stored(entry.comp_size);
    RETURN_IF_ERROR(read_at(file_, stored, entry.offset));
    return stored;
  }
  std::vector<std::uint8_t>& stored = compressed_buffer();
  stored.resize(entry.comp_size);
  RETURN_IF_ERROR(read_at(file_, stored, entry.offset));
  auto bytes = decompress_zstd(stored, entry.size);
  if (!bytes) return unexpected(dat_error::DecompressionFailed{id});
  if (bytes->size() != entry.size) {
    return unexpected(
        corruption(fmt::format("Decompressed size mismatch for 0x{:08X}: "
                               "expected {}, got {}",
                               id, entry.size, bytes->size())));
  }
  return std::move(*bytes);
}

std::optional<std::vector<std::uint8_t>> decompress_zstd(std::span<const std::uint8_t> compressed,
                                                         std::uint64_t expected_size) {
  // The buffer is the smallest of: the expected size, the content size the frames declare (zstd
  // fails a frame whose output differs from its declaration) and the block-structure bound. No
  // frame can produce more than the latter two, so the outcome is the same as with a buffer of
  // `expected_size`, but a tiny frame claiming gigabytes costs only what it can produce.
  std::uint64_t capacity = std::min(expected_size, block_structure_bound(compressed.size()));
  const unsigned long long declared =
      ZSTD_findDecompressedSize(compressed.data(), compressed.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    capacity = std::min<std::uint64_t>(capacity, declared);
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(capacity));
  std::uint8_t no_room = 0;  // a valid destination when the capacity is zero
  ZSTD_DCtx* context = decompression_context();
  if (context == nullptr) return std::nullopt;
  const std::size_t produced =
      ZSTD_decompressDCtx(context, out.empty() ? &no_room : out.data(), out.size(),
                          compressed.data(), compressed.size());
  if (ZSTD_isError(produced)) return std::nullopt;
  out.resize(produced);
  return out;
}

}  // namespace wendlecrow::dat
