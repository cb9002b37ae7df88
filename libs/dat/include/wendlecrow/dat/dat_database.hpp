// DatDatabase: reads one of the game client's DAT container files.
//
// A container is a block store: every stored file and every directory node is a chain of
// fixed-size blocks (a u32 link to the next block, then block_size - 4 payload bytes), and the
// directory is a tree of 1716-byte nodes holding 24-byte file records. Opening reads the header
// and the whole directory into a map from file id to record; file contents are read on demand.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <unordered_map>
#include <vector>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/common/file.hpp"
#include "wendlecrow/common/record_reader.hpp"
#include "wendlecrow/dat/error.hpp"

namespace wendlecrow::dat {

using common::Cursor;
using common::ReadResult;

// The container header: 80 bytes at file offset 320. Only block_size and root_offset drive
// reading; the other fields are carried for callers (master_map_id is the container's iteration).
struct DatHeader {
  static constexpr std::uint64_t OFFSET = 320;
  static constexpr std::size_t SIZE = 80;

  std::uint32_t magic = 0;
  std::uint32_t block_size = 0;
  std::uint32_t file_size = 0;
  std::uint32_t dataset = 0;
  std::uint32_t subset = 0;
  std::uint32_t free_head = 0;
  std::uint32_t free_tail = 0;
  std::uint32_t free_count = 0;
  std::uint32_t root_offset = 0;  // first block of the root node; 0 for an empty directory
  std::uint32_t new_lru = 0;
  std::uint32_t old_lru = 0;
  std::uint32_t use_lru = 0;
  std::uint32_t master_map_id = 0;
  std::uint32_t engine_version = 0;
  std::uint32_t game_version = 0;
  std::array<std::uint8_t, 16> version_string{};
  std::uint32_t version_minor = 0;

  static ReadResult<DatHeader> read(Cursor& cursor);
  bool operator==(const DatHeader&) const = default;
};

// One directory record (24 bytes).
struct DatFileEntry {
  static constexpr std::size_t SIZE = 24;
  // Bit 0 of bit_flags: the stored bytes are LRS-compressed.
  static constexpr std::uint32_t FLAG_COMPRESSED = 1;

  std::uint32_t bit_flags = 0;
  std::uint32_t id = 0;
  std::uint32_t offset = 0;  // first block of the file's chain
  std::uint32_t size = 0;    // stored length (compressed length incl. its size prefix when flagged)
  std::uint32_t timestamp = 0;
  std::uint32_t version = 0;

  static ReadResult<DatFileEntry> read(Cursor& cursor);
  bool compressed() const { return (bit_flags & FLAG_COMPRESSED) != 0; }
  bool operator==(const DatFileEntry&) const = default;
};

// A decoded directory node: 62 branch offsets, the entry count k and the first k records.
// A node whose first branch is 0 is a leaf; otherwise branches 0 to k lead to its children.
struct DatDirectoryNode {
  static constexpr std::size_t SIZE = 1716;
  static constexpr std::size_t BRANCH_COUNT = 62;
  static constexpr std::size_t MAX_ENTRIES = 61;
  static constexpr std::size_t ENTRIES_OFFSET = 252;

  std::array<std::uint32_t, BRANCH_COUNT> branches{};
  std::uint32_t entry_count = 0;
  std::vector<DatFileEntry> entries;

  // Decodes the node's 1716 stored bytes; a count above 61 runs out of bytes in the entry slots.
  static ReadResult<DatDirectoryNode> read(Cursor& cursor);
  bool is_leaf() const { return branches[0] == 0; }
};

class DatDatabase {
 public:
  // The smallest block that holds a link and at least one payload byte.
  static constexpr std::uint32_t MIN_BLOCK_SIZE = 5;

  // Opens the container, reads its header and its whole directory.
  static expected<DatDatabase, DatError> new_(const std::filesystem::path& path);

  const DatHeader& header() const { return header_; }
  // The directory: file id -> record. When an id occurs more than once in the tree, the record
  // met last in depth-first pre-order wins.
  const std::unordered_map<std::uint32_t, DatFileEntry>& files() const { return files_; }

  // The file's bytes, LRS-decompressed when its record is flagged.
  expected<std::vector<std::uint8_t>, DatError> get_file(std::uint32_t file_id) const;
  // `size` bytes assembled from the block chain starting at `offset`.
  expected<std::vector<std::uint8_t>, DatError> read_file_data(std::uint32_t offset,
                                                               std::uint32_t size) const;
  // The directory node whose chain starts at `offset`.
  expected<DatDirectoryNode, DatError> read_node(std::uint32_t offset) const;

 private:
  DatDatabase(common::File file, DatHeader header, std::uint64_t file_len)
      : file_(std::move(file)), header_(header), file_len_(file_len) {}

  expected<void, DatError> read_directory();

  common::File file_;
  DatHeader header_;
  std::uint64_t file_len_ = 0;
  std::unordered_map<std::uint32_t, DatFileEntry> files_;
};

}  // namespace wendlecrow::dat
