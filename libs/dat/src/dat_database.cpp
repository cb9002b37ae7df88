#include "wendlecrow/dat/dat_database.hpp"

#include <fmt/format.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "wendlecrow/dat/utils.hpp"

namespace wendlecrow::dat {
namespace {

using common::IoError;
using common::ReadError;
using common::Record;

constexpr std::size_t LINK_SIZE = 4;

template <std::size_t N>
ReadResult<void> read_byte_array(Cursor& cursor, std::array<std::uint8_t, N>& out) {
  auto bytes = cursor.take(N);
  if (!bytes) return unexpected(std::move(bytes).error());
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return {};
}

// Reads from the file's current position until `buffer` is full or the file ends; returns the
// number of bytes read. A short header is then reported by the record reader, field by field.
expected<std::size_t, IoError> read_up_to(const common::File& file,
                                          std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = ::read(file.fd(), buffer.data() + filled, buffer.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::last_os_error());
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

expected<DatHeader, DatError> read_header(const common::File& file) {
  if (auto seek = file.seek(DatHeader::OFFSET); !seek) return unexpected(DatError(seek.error()));
  std::array<std::uint8_t, DatHeader::SIZE> raw{};
  auto got = read_up_to(file, raw);
  if (!got) {
    // The read of the first field is the one that failed.
    return unexpected(DatError(ReadError::io(got.error()).with_context("magic", "DatHeader")));
  }
  Cursor cursor(std::span<const std::uint8_t>(raw.data(), *got));
  auto header = DatHeader::read(cursor);
  if (!header) return unexpected(DatError(std::move(header).error()));
  return *header;
}

expected<void, DatError> read_exact_at(const common::File& file, std::span<std::uint8_t> buffer,
                                       std::uint64_t offset) {
  auto done = FileExtPolyfill::read_exact_at_compat(file, buffer, offset);
  if (!done) return unexpected(DatError(done.error()));
  return {};
}

// Reads a block's link and the start of its payload, which follow each other in the file, with
// one vectored read (one system call per block instead of two); a short read is completed with
// exact reads, which also report the end of the file.
expected<void, DatError> read_block(const common::File& file,
                                    std::array<std::uint8_t, LINK_SIZE>& link,
                                    std::span<std::uint8_t> payload, std::uint32_t block) {
  const std::uint32_t data_at = block + static_cast<std::uint32_t>(LINK_SIZE);  // 32-bit offsets
  std::size_t got = 0;
  if (data_at > block) {  // not wrapped around: link and payload are adjacent
    iovec parts[2] = {{link.data(), LINK_SIZE}, {payload.data(), payload.size()}};
    ssize_t read;
    do {
      read = ::preadv(file.fd(), parts, 2, static_cast<off_t>(block));
    } while (read < 0 && errno == EINTR);
    if (read < 0) return unexpected(DatError(IoError::last_os_error()));
    got = static_cast<std::size_t>(read);
  }
  if (got < LINK_SIZE) {
    auto rest = read_exact_at(file, std::span(link).subspan(got), std::uint64_t{block} + got);
    if (!rest) return rest;
    return read_exact_at(file, payload, data_at);
  }
  const std::size_t payload_got = got - LINK_SIZE;
  return read_exact_at(file, payload.subspan(payload_got), std::uint64_t{data_at} + payload_got);
}

// The blocks one chain has visited. Most chains have a few blocks: those are kept in a small
// inline list, and only a long chain moves to a hash set.
class ChainBlocks {
 public:
  // Adds `block`; false when the chain has already visited it.
  bool insert(std::uint32_t block) {
    if (!many_.empty()) return many_.insert(block).second;
    const auto end = few_.begin() + static_cast<std::ptrdiff_t>(count_);
    if (std::find(few_.begin(), end, block) != end) return false;
    if (count_ < few_.size()) {
      few_[count_++] = block;
      return true;
    }
    many_.insert(few_.begin(), few_.end());
    return many_.insert(block).second;
  }
  std::size_t size() const { return many_.empty() ? count_ : many_.size(); }

 private:
  std::array<std::uint32_t, 16> few_{};
  std::size_t count_ = 0;
  std::unordered_set<std::uint32_t> many_;
};

}  // namespace

ReadResult<DatHeader> DatHeader::read(Cursor& cursor) {
  DatHeader h;
  return Record(cursor, "DatHeader")
      .field("magic", h.magic)
      .field("block_size", h.block_size)
      .field("file_size", h.file_size)
      .field("dataset", h.dataset)
      .field("subset", h.subset)
      .field("free_head", h.free_head)
      .field("free_tail", h.free_tail)
      .field("free_count", h.free_count)
      .field("root_offset", h.root_offset)
      .field("new_lru", h.new_lru)
      .field("old_lru", h.old_lru)
      .field("use_lru", h.use_lru)
      .field("master_map_id", h.master_map_id)
      .field("engine_version", h.engine_version)
      .field("game_version", h.game_version)
      .field_with("version_string", [&](Cursor& c) { return read_byte_array(c, h.version_string); })
      .field("version_minor", h.version_minor)
      .result(std::move(h));
}

ReadResult<DatFileEntry> DatFileEntry::read(Cursor& cursor) {
  DatFileEntry e;
  return Record(cursor, "DatFileEntry")
      .field("bit_flags", e.bit_flags)
      .field("id", e.id)
      .field("offset", e.offset)
      .field("size", e.size)
      .field("timestamp", e.timestamp)
      .field("version", e.version)
      .result(std::move(e));
}

ReadResult<DatDirectoryNode> DatDirectoryNode::read(Cursor& cursor) {
  DatDirectoryNode node;
  for (auto& branch : node.branches) {
    if (auto read = common::read_value(cursor, branch); !read) return unexpected(read.error());
  }
  if (auto read = common::read_value(cursor, node.entry_count); !read) {
    return unexpected(read.error());
  }
  // Only the first k slots are records; a count above 61 runs past the node's last slot and
  // fails there, naming the record field that could not be read.
  auto entries = common::read_list(cursor, node.entry_count, node.entries, DatFileEntry::SIZE);
  if (!entries) return unexpected(std::move(entries).error());
  return node;
}

expected<DatDatabase, DatError> DatDatabase::new_(const std::filesystem::path& path) {
  auto file = common::File::open_read(path);
  if (!file) return unexpected(DatError(dat_error::PathError{path, file.error()}));
  auto header = read_header(*file);
  if (!header) return unexpected(std::move(header).error());
  // Every chain needs a link and at least one payload byte per block, or it would never advance.
  if (header->block_size < MIN_BLOCK_SIZE) {
    return unexpected(DatError::corruption(fmt::format(
        "block size {} is below the minimum of {} bytes", header->block_size, MIN_BLOCK_SIZE)));
  }
  auto file_len = FileExtPolyfill::len_compat(*file);
  if (!file_len) return unexpected(DatError(file_len.error()));

  DatDatabase database(std::move(*file), *header, *file_len);
  if (auto directory = database.read_directory(); !directory) {
    return unexpected(std::move(directory).error());
  }
  return database;
}

// Depth-first pre-order with an explicit stack, so a deep crafted tree cannot overflow the call
// stack. A node offset met twice (a branch back to an ancestor, or a shared subtree) would make
// the walk endless or repeat work, and a sound tree never has more nodes than its file can
// store; both end the walk as corruption.
expected<void, DatError> DatDatabase::read_directory() {
  if (header_.root_offset == 0) return {};
  const std::uint64_t max_nodes = file_len_ / DatDirectoryNode::SIZE + 1;
  std::unordered_set<std::uint32_t> visited;
  std::vector<std::uint32_t> pending{header_.root_offset};
  while (!pending.empty()) {
    const std::uint32_t offset = pending.back();
    pending.pop_back();
    if (!visited.insert(offset).second) {
      return unexpected(DatError::corruption(
          fmt::format("directory node at offset 0x{:08X} is reached twice", offset)));
    }
    if (visited.size() > max_nodes) {
      return unexpected(DatError::corruption(
          fmt::format("directory has more nodes than a file of {} bytes can hold", file_len_)));
    }
    auto node = read_node(offset);
    if (!node) return unexpected(std::move(node).error());
    for (const DatFileEntry& entry : node->entries) files_.insert_or_assign(entry.id, entry);
    if (node->is_leaf()) continue;
    // Branches 0 to k, never beyond the last one; pushed right to left so the left one is next.
    const std::size_t last =
        std::min<std::size_t>(node->entry_count, DatDirectoryNode::BRANCH_COUNT - 1);
    for (std::size_t b = last + 1; b-- > 0;) {
      if (node->branches[b] != 0) pending.push_back(node->branches[b]);
    }
  }
  return {};
}

expected<DatDirectoryNode, DatError> DatDatabase::read_node(std::uint32_t offset) const {
  if (offset == 0) return DatDirectoryNode{};
  auto bytes = read_file_data(offset, DatDirectoryNode::SIZE);
  if (!bytes) return unexpected(std::move(bytes).error());
  Cursor cursor(*bytes);
  auto node = DatDirectoryNode::read(cursor);
  if (!node) return unexpected(DatError(std::move(node).error()));
  return std::move(*node);
}

// Follows the chain block by block, reading each payload straight into the result. The last
// block (link 0) holds all remaining bytes contiguously; a chain that reaches the length stops
// there whatever its link says. A size beyond the file's length could never be read, so it fails
// as the read would, before anything is allocated. A link back to a block of the same chain
// would repeat bytes (or, without payload, never end), and a sound chain never has more blocks
// than the file: both are corruption.
expected<std::vector<std::uint8_t>, DatError> DatDatabase::read_file_data(
    std::uint32_t offset, std::uint32_t size) const {
  if (size == 0) return std::vector<std::uint8_t>{};
  if (size > file_len_) return unexpected(DatError(IoError::unexpected_eof()));

  std::vector<std::uint8_t> out(size);
  const std::uint32_t payload = header_.block_size - LINK_SIZE;
  const std::uint64_t max_blocks = file_len_ / header_.block_size + 1;
  ChainBlocks visited;
  visited.insert(offset);
  std::uint32_t block = offset;
  std::size_t position = 0;
  std::size_t remaining = size;
  for (;;) {
    std::array<std::uint8_t, LINK_SIZE> link_bytes{};
    const std::size_t take = std::min<std::size_t>(payload, remaining);
    auto read = read_block(file_, link_bytes, std::span(out).subspan(position, take), block);
    if (!read) return unexpected(read.error());
    const auto link = common::load_le<std::uint32_t>(link_bytes.data());
    position += take;
    remaining -= take;
    if (link == 0) {  // the last block: the rest of the length follows contiguously
      const std::uint64_t rest_at =
          std::uint64_t{static_cast<std::uint32_t>(block + LINK_SIZE)} + take;
      auto rest = read_exact_at(file_, std::span(out).subspan(position, remaining), rest_at);
      if (!rest) return unexpected(rest.error());
      break;
    }
    if (remaining == 0) break;
    if (!visited.insert(link)) {
      return unexpected(DatError::corruption(fmt::format(
          "block chain at offset 0x{:08X} links back to its block 0x{:08X}", offset, link)));
    }
    if (visited.size() > max_blocks) {
      return unexpected(DatError::corruption(fmt::format(
          "block chain at offset 0x{:08X} has more blocks than the file holds", offset)));
    }
    block = link;
  }
  return out;
}

expected<std::vector<std::uint8_t>, DatError> DatDatabase::get_file(std::uint32_t file_id) const {
  const auto found = files_.find(file_id);
  if (found == files_.end()) return unexpected(DatError(dat_error::NotFound{file_id}));
  auto stored = read_file_data(found->second.offset, found->second.size);
  if (!stored || !found->second.compressed()) return stored;
  return decompress_lrs(*stored);
}

}  // namespace wendlecrow::dat
