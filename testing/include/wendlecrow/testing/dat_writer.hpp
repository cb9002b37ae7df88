// Test support: writes DAT containers for tests, benchmarks and the sample-world generator.
//
// Files are stored as they are added (streamed through a bounded buffer), so containers of
// hundreds of thousands of files need memory only for their 24-byte directory records. On
// `finish` the writer builds a B-tree directory of 1716-byte nodes over the added records and
// writes the header. Block-level calls (chains, raw patches, hand-made nodes, an explicit root)
// build the broken containers that reader tests need.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/common/file.hpp"
#include "wendlecrow/common/io_error.hpp"
#include "wendlecrow/dat/dat_database.hpp"

namespace wendlecrow::testing {

class DatWriter {
 public:
  static constexpr std::size_t NO_BLOCK_LIMIT = std::numeric_limits<std::size_t>::max();

  struct FileOptions {
    bool compress = false;  // store LRS-compressed, with bit 0 of bit_flags set
    // Further flag bits to store; bit 0 without `compress` marks bytes compressed by the caller.
    std::uint32_t bit_flags = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t version = 0;
  };

  // Creates or truncates `path`. Block sizes below 5 cannot hold a chain; give such a size
  // through header() instead.
  static expected<DatWriter, common::IoError> create(const std::filesystem::path& path,
                                                     std::uint32_t block_size);

  // Every header field is settable. finish() fills root_offset (unless set_root was called) and
  // file_size (when left 0); block_size starts as the layout's block size.
  dat::DatHeader& header() { return header_; }
  std::uint32_t block_size() const { return block_size_; }
  // The allocation end: where the next block goes.
  std::uint64_t end() const { return pending_at_ + pending_.size(); }

  // Stores a file and lists it in the directory; a later record with the same id replaces it.
  dat::DatFileEntry add_file(std::uint32_t id, std::span<const std::uint8_t> bytes,
                             const FileOptions& options);
  dat::DatFileEntry add_file(std::uint32_t id, std::span<const std::uint8_t> bytes) {
    return add_file(id, bytes, FileOptions{});
  }
  // Lists a record without storing anything (for instance size 0 with a bogus offset).
  void add_entry(const dat::DatFileEntry& entry) { entries_.push_back(entry); }

  // Block level. A chain occupies consecutive blocks; with `max_blocks` its last block (link 0)
  // holds all remaining bytes contiguously.
  std::uint32_t reserve(std::size_t stored_size, std::size_t max_blocks = NO_BLOCK_LIMIT);
  std::uint32_t write_chain(std::span<const std::uint8_t> bytes,
                            std::size_t max_blocks = NO_BLOCK_LIMIT);
  void write_chain_at(std::uint32_t offset, std::span<const std::uint8_t> bytes,
                      std::size_t max_blocks = NO_BLOCK_LIMIT);
  // Overwrites bytes anywhere (links, counts, past the end).
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  void write_u32_at(std::uint64_t offset, std::uint32_t value);

  // Hand-made directory nodes; reserve first to let a node point at itself or an ancestor.
  std::uint32_t reserve_node() { return reserve(dat::DatDirectoryNode::SIZE); }
  std::uint32_t write_node(const dat::DatDirectoryNode& node);
  void write_node_at(std::uint32_t offset, const dat::DatDirectoryNode& node);
  // Uses a hand-made directory: finish() builds none and writes this root offset.
  void set_root(std::uint32_t offset) { root_ = offset; }

  // Writes the directory (unless set_root) and the header, closes the file and reports the
  // first I/O failure of any call.
  expected<void, common::IoError> finish();

 private:
  DatWriter(common::File file, std::uint32_t block_size);

  std::size_t chain_span(std::size_t stored_size, std::size_t max_blocks) const;
  void encode_chain(std::vector<std::uint8_t>& out, std::uint32_t offset,
                    std::span<const std::uint8_t> bytes, std::size_t max_blocks) const;
  std::uint32_t allocate(std::size_t bytes);
  void flush();
  void pwrite_all(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  std::uint32_t write_tree(std::span<const dat::DatFileEntry> sorted);

  common::File file_;
  std::uint32_t block_size_;
  dat::DatHeader header_;
  std::vector<dat::DatFileEntry> entries_;
  std::optional<std::uint32_t> root_;
  // Appended blocks not yet written, starting at file offset pending_at_.
  std::vector<std::uint8_t> pending_;
  std::uint64_t pending_at_ = 0;
  std::vector<std::uint8_t> scratch_;
  std::optional<common::IoError> error_;
};

}  // namespace wendlecrow::testing
