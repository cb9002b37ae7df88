// WcaStreamWriter: entry bytes are written directly as they arrive; the namespace table and the
// index, made of many small records, pass through 8192-byte buffers at the end.
#include "wendlecrow/dat/archive_writer.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <zstd.h>

#include <algorithm>
#include <cassert>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "wendlecrow/common/byte_order.hpp"

namespace wendlecrow::dat {
namespace {

using common::File;
using common::IoError;

constexpr int COMPRESSION_LEVEL = 3;
constexpr std::size_t RECORD_BUFFER_SIZE = 8192;
constexpr const char* LOGGER_NAME = "wendlecrow_dat::archive";

std::shared_ptr<spdlog::logger> archive_logger() {
  if (auto logger = spdlog::get(LOGGER_NAME)) return logger;
  try {
    return spdlog::stderr_logger_mt(LOGGER_NAME);
  } catch (const spdlog::spdlog_ex&) {
    return spdlog::get(LOGGER_NAME);  // registered meanwhile under the same name
  }
}

// One zstd frame of `bytes` when it is strictly shorter than `bytes`; nothing otherwise. A failing
// compressor is logged, not returned: the entry is then simply stored raw.
std::optional<std::vector<std::uint8_t>> shorter_frame(std::string_view label,
                                                       std::uint32_t file_id,
                                                       std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> frame(ZSTD_compressBound(bytes.size()));
  const std::size_t written =
      ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), COMPRESSION_LEVEL);
  if (ZSTD_isError(written)) {
    if (auto logger = archive_logger()) {
      logger->warn("Compression failed for {}:0x{:08X}: {}", label, file_id,
                   ZSTD_getErrorName(written));
    }
    return std::nullopt;
  }
  if (written >= bytes.size()) return std::nullopt;
  frame.resize(written);
  return frame;
}

// Refuses what the format cannot describe rather than store truncated numbers: its length
// fields are 32-bit (stored bytes are never longer than the bytes, so one check covers both), and
// the reader accepts at most WCA_MAX_ENTRIES index records.
std::optional<DatError> check_entry_bounds(std::string_view label, std::uint32_t file_id,
                                           std::size_t length, std::size_t entry_count) {
  if (length > std::numeric_limits<std::uint32_t>::max()) {
    return DatError::other(fmt::format(
        "entry {}:0x{:08X} is {} bytes long; archive entries must be shorter than 4 GiB", label,
        file_id, length));
  }
  if (entry_count >= WCA_MAX_ENTRIES) {
    return DatError::other(
        fmt::format("archive already holds {} entries, the most it can index; "
                    "cannot add {}:0x{:08X}",
                    entry_count, label, file_id));
  }
  return std::nullopt;
}

// Collects small records and writes them in chunks of at most RECORD_BUFFER_SIZE bytes.
class RecordBuffer {
 public:
  explicit RecordBuffer(const File& file) : file_(file) { buffer_.reserve(RECORD_BUFFER_SIZE); }

  // Appends a record, first writing out the buffer when the record would not fit.
  template <class R>
  expected<void, IoError> put(const R& record) {
    if (buffer_.size() + R::SIZE > RECORD_BUFFER_SIZE) {
      RETURN_IF_ERROR(flush());
    }
    record.append_to(buffer_);
    return {};
  }
  void put_u32(std::uint32_t value) { common::append_le(buffer_, value); }
  expected<void, IoError> flush() {
    auto written = file_.write_all(buffer_);
    buffer_.clear();
    return written;
  }

 private:
  const File& file_;
  std::vector<std::uint8_t> buffer_;
};

// A failed record write is reported as a record-coding error carrying the I/O failure.
DatError record_write_error(IoError error) { return DatError(common::ReadError::io(error)); }

expected<void, DatError> write_metadata(const File& file,
                                        const std::vector<WcaNamespaceIndexEntry>& spans) {
  RecordBuffer buffer(file);
  buffer.put_u32(static_cast<std::uint32_t>(spans.size()));
  for (const auto& span : spans) {
    if (auto put = buffer.put(span); !put) return unexpected(record_write_error(put.error()));
  }
  RETURN_IF_ERROR(buffer.flush());
  return {};
}

expected<void, DatError> write_index(const File& file, const std::vector<WcaEntry>& sorted) {
  RecordBuffer buffer(file);
  for (const auto& entry : sorted) {
    if (auto put = buffer.put(entry); !put) return unexpected(record_write_error(put.error()));
  }
  RETURN_IF_ERROR(buffer.flush());
  return {};
}

expected<void, DatError> write_header(const File& file, const WcaHeader& header) {
  RETURN_IF_ERROR(file.seek(0));
  std::vector<std::uint8_t> bytes;
  header.append_to(bytes);
  if (auto written = file.write_all(bytes); !written) {
    return unexpected(record_write_error(written.error()));
  }
  return {};
}

}  // namespace

expected<WcaStreamWriter, DatError> WcaStreamWriter::create(const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(auto file, File::create(path));
  return start(std::move(file));
}

expected<WcaStreamWriter, DatError> WcaStreamWriter::start(File file) {
  RETURN_IF_ERROR(write_header(file, WcaHeader::current(0, 0, 0)));
  return WcaStreamWriter(std::move(file));
}

expected<void, DatError> WcaStreamWriter::add(std::string_view label, std::uint32_t file_id,
                                              std::uint32_t type_id,
                                              std::span<const std::uint8_t> bytes) {
  return add_entry(label, file_id, type_id, bytes, false);
}

bool WcaStreamWriter::mark_seen(const ResourceNamespace& namespace_, std::uint32_t file_id) {
  const auto number =
      namespace_numbers_
          .try_emplace(namespace_, static_cast<std::uint32_t>(namespace_numbers_.size()))
          .first->second;
  return seen_.insert(std::uint64_t{number} << 32 | file_id).second;
}

expected<void, DatError> WcaStreamWriter::add_entry(std::string_view label, std::uint32_t file_id,
                                                    std::uint32_t type_id,
                                                    std::span<const std::uint8_t> bytes,
                                                    bool excluded_from_listings) {
  assert(file_.is_open() && "WcaStreamWriter used after finish");
  ASSIGN_OR_RETURN(auto namespace_, ResourceNamespace::new_(label));
  if (auto refused = check_entry_bounds(label, file_id, bytes.size(), entries_.size())) {
    return unexpected(std::move(*refused));
  }
  if (!mark_seen(namespace_, file_id)) {
    return unexpected(dat_error::DuplicateNamespacedId{std::string(label), file_id});
  }

  std::optional<std::vector<std::uint8_t>> frame;
  if (compress_) frame = shorter_frame(label, file_id, bytes);
  const std::span<const std::uint8_t> stored =
      frame ? std::span<const std::uint8_t>(*frame) : bytes;
  std::uint8_t flags = frame ? WCA_FLAG_COMPRESSED : 0;
  if (excluded_from_listings) flags |= WCA_FLAG_EXCLUDED_FROM_LISTINGS;

  ASSIGN_OR_RETURN(const std::uint64_t offset, file_.position());
  RETURN_IF_ERROR(file_.write_all(stored));
  entries_.push_back(WcaEntry{namespace_.bytes(), file_id, type_id, offset,
                              static_cast<std::uint32_t>(bytes.size()),
                              static_cast<std::uint32_t>(stored.size()), flags, 0, 0});
  return {};
}

expected<void, DatError> WcaStreamWriter::finish() {
  assert(file_.is_open() && "WcaStreamWriter::finish called twice");
  // Take the state out of the writer: the file closes and the memory is released on every path.
  const File file = std::move(file_);
  std::vector<WcaEntry> entries = std::move(entries_);
  namespace_numbers_ = {};
  seen_ = {};

  std::stable_sort(entries.begin(), entries.end(), wca_index_less);
  const auto spans = wca_namespace_spans(entries);

  ASSIGN_OR_RETURN(const std::uint64_t metadata_start, file.position());
  RETURN_IF_ERROR(write_metadata(file, spans));
  ASSIGN_OR_RETURN(const std::uint64_t index_offset, file.position());
  RETURN_IF_ERROR(write_index(file, entries));
  return write_header(
      file, WcaHeader::current(static_cast<std::uint32_t>(entries.size()), index_offset,
                               static_cast<std::uint32_t>(index_offset - metadata_start)));
}

}  // namespace wendlecrow::dat
