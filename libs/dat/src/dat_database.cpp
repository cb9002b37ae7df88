#include "wendlecrow/dat/dat_database.hpp"

#include <fmt/format.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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
  ASSIGN_OR_RETURN(auto bytes, cursor.take(N));
  std::copy(bytes.begin(), bytes.end(), out.begin());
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
  RETURN_IF_ERROR(file.seek(DatHeader::OFFSET));
  std::array<std::uint8_t, DatHeader::SIZE> raw{};
  auto got = read_up_to(file, raw);
  if (!got) {
    // The read of the first field is the one that failed.
    return unexpected(DatError(ReadError::io(got.error()).with_context("magic", "DatHeader")));
  }
  Cursor cursor(std::span<const std::uint8_t>(raw.data(), *got));
  ASSIGN_OR_RETURN(const DatHeader header, DatHeader::read(cursor));
  return header;
}

expected<void, DatError> read_exact_at(const common::File& file, std::span<std::uint8_t> buffer,
                                       std::uint64_t offset) {
  RETURN_IF_ERROR(FileExtPolyfill::read_exact_at_compat(file, buffer, offset));
  return {};
}

// Completes a block whose link and payload were read only in part (`got` bytes from the link
// on): exact reads of what is missing, which also report the end of the file. The payload starts
// 4 bytes after the link in 32-bit offsets, so it may wrap around to the start of the file.
expected<void, DatError> finish_block(const common::File& file,
                                      std::array<std::uint8_t, LINK_SIZE>& link,
                                      std::span<std::uint8_t> payload, std::uint32_t block,
                                      std::size_t got) {
  const std::uint32_t data_at = block + static_cast<std::uint32_t>(LINK_SIZE);
  if (got < LINK_SIZE) {
    RETURN_IF_ERROR(read_exact_at(file, std::span(link).subspan(got), std::uint64_t{block} + got));
    return read_exact_at(file, payload, data_at);
  }
  const std::size_t payload_got = got - LINK_SIZE;
  return read_exact_at(file, payload.subspan(payload_got), std::uint64_t{data_at} + payload_got);
}

// The most blocks one vectored read covers: two buffers (link, payload) per block.
constexpr std::size_t MAX_RUN_BLOCKS = IOV_MAX / 2;

// One run of a chain: blocks that follow each other in the file, read with one system call on
// the guess that the chain continues with the next block in the file, as written chains do.
// Each link goes to `links`, each payload straight into the result; a guess that turns out wrong
// only means that the bytes read for the blocks after the wrong one are overwritten later.
class ChainRun {
 public:
  // Plans a run from `block` for `remaining` bytes in blocks of `payload` bytes, bounded by the
  // file's length and by the 32-bit offset space (no block's payload offset may wrap).
  ChainRun(std::uint32_t block, std::uint32_t payload, std::size_t remaining,
           std::uint64_t file_len)
      : block_(block), stride_(std::uint64_t{payload} + LINK_SIZE), payload_(payload) {
    const std::uint64_t needed = remaining / payload + (remaining % payload != 0 ? 1 : 0);
    const std::uint64_t in_file = file_len > block ? (file_len - block - 1) / stride_ + 1 : 1;
    const std::uint64_t last_link = std::uint64_t{UINT32_MAX} - LINK_SIZE;
    const std::uint64_t unwrapped = block <= last_link ? (last_link - block) / stride_ + 1 : 0;
    count_ = static_cast<std::size_t>(
        std::min({needed, in_file, unwrapped, std::uint64_t{MAX_RUN_BLOCKS}}));
  }

  // Reads the run into `out` from `position`; returns how many bytes the system call delivered.
  expected<std::size_t, DatError> read(const common::File& file, std::span<std::uint8_t> out,
                                       std::size_t position) {
    std::array<iovec, 2 * MAX_RUN_BLOCKS> parts;  // the first 2 * count_ are filled below
    std::size_t remaining = out.size() - position;
    for (std::size_t j = 0; j < count_; ++j) {
      const std::size_t take = std::min<std::size_t>(payload_, remaining);
      parts[2 * j] = {links_[j].data(), LINK_SIZE};
      parts[2 * j + 1] = {out.data() + position, take};
      position += take;
      remaining -= take;
    }
    ssize_t got;
    do {
      got = ::preadv(file.fd(), parts.data(), static_cast<int>(2 * count_),
                     static_cast<off_t>(block_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return unexpected(DatError(IoError::last_os_error()));
    return static_cast<std::size_t>(got);
  }

  // Whether the run can be planned at all: false for a block whose payload offset wraps.
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  std::uint32_t block(std::size_t j) const {
    return static_cast<std::uint32_t>(block_ + j * stride_);
  }
  std::array<std::uint8_t, LINK_SIZE>& link(std::size_t j) { return links_[j]; }

 private:
  std::uint64_t block_;
  std::uint64_t stride_;
  std::uint32_t payload_;
  std::size_t count_ = 0;
  // Filled by the read, or by finish_block for a block the read did not cover (no zeroing: a
  // run is set up once per resource, and most resources need a few of its 512 slots).
  std::array<std::array<std::uint8_t, LINK_SIZE>, MAX_RUN_BLOCKS> links_;
};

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

// Assembles the stored bytes of one chain, run by run (see ChainRun): a chain of consecutive
// blocks costs one system call per MAX_RUN_BLOCKS blocks, a scattered one a call per stretch of
// consecutive blocks. The last block (link 0) holds all remaining bytes contiguously; a chain
// that reaches the length stops there whatever its link says. A link back to a block of the same
// chain would repeat bytes (or, without payload, never end), and a sound chain never has more
// blocks than the file: both are corruption.
class ChainReader {
 public:
  ChainReader(const common::File& file, std::uint32_t block_size, std::uint64_t file_len,
              std::uint32_t offset)
      : file_(file),
        payload_(block_size - static_cast<std::uint32_t>(LINK_SIZE)),
        file_len_(file_len),
        max_blocks_(file_len / block_size + 1),
        offset_(offset),
        block_(offset) {
    visited_.insert(offset);
  }

  expected<void, DatError> read_into(std::span<std::uint8_t> out) {
    std::size_t position = 0;
    while (position < out.size()) {
      ASSIGN_OR_RETURN(auto read, read_run(out, position));
      position = read;
    }
    return {};
  }

 private:
  // Reads one run from the current block and takes its blocks for as long as each links to the
  // next one in the file; returns the new position in `out`, the current block being the next
  // one to read.
  expected<std::size_t, DatError> read_run(std::span<std::uint8_t> out, std::size_t position) {
    ChainRun run(block_, payload_, out.size() - position, file_len_);
    std::size_t got = 0;
    if (!run.empty()) {
      ASSIGN_OR_RETURN(auto read, run.read(file_, out, position));
      got = read;
    }
    for (std::size_t j = 0; j < std::max<std::size_t>(run.size(), 1); ++j) {
      const std::size_t take = std::min<std::size_t>(payload_, out.size() - position);
      auto& link_bytes = run.link(j);
      if (got < LINK_SIZE + take) {
        // The read ended inside this block: a later block of the run starts a run of its own,
        // the first one is completed (or fails) with exact reads.
        if (j > 0) return position;
        RETURN_IF_ERROR(finish_block(file_, link_bytes, out.subspan(position, take), block_, got));
        got = LINK_SIZE + take;
      }
      got -= LINK_SIZE + take;
      position += take;
      const auto link = common::load_le<std::uint32_t>(link_bytes.data());
      if (link == 0) return read_rest(out, position, take);
      if (position == out.size()) return position;
      RETURN_IF_ERROR(step(link));
      if (j + 1 >= run.size() || link != run.block(j + 1)) return position;
    }
    return position;
  }

  // The current block is the last one: the rest of the length follows its payload.
  expected<std::size_t, DatError> read_rest(std::span<std::uint8_t> out, std::size_t position,
                                            std::size_t take) {
    const std::uint64_t rest_at =
        std::uint64_t{static_cast<std::uint32_t>(block_ + LINK_SIZE)} + take;
    RETURN_IF_ERROR(read_exact_at(file_, out.subspan(position), rest_at));
    return out.size();
  }

  expected<void, DatError> step(std::uint32_t link) {
    if (!visited_.insert(link)) {
      return unexpected(DatError::corruption(fmt::format(
          "block chain at offset 0x{:08X} links back to its block 0x{:08X}", offset_, link)));
    }
    if (visited_.size() > max_blocks_) {
      return unexpected(DatError::corruption(fmt::format(
          "block chain at offset 0x{:08X} has more blocks than the file holds", offset_)));
    }
    block_ = link;
    return {};
  }

  const common::File& file_;
  std::uint32_t payload_;
  std::uint64_t file_len_;
  std::uint64_t max_blocks_;
  std::uint32_t offset_;
  std::uint32_t block_;
  ChainBlocks visited_;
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
    RETURN_IF_ERROR(common::read_value(cursor, branch));
  }
  RETURN_IF_ERROR(common::read_value(cursor, node.entry_count));
  // Only the first k slots are records; a count above 61 runs past the node's last slot and
  // fails there, naming the record field that could not be read.
  RETURN_IF_ERROR(common::read_list(cursor, node.entry_count, node.entries, DatFileEntry::SIZE));
  return node;
}

expected<DatDatabase, DatError> DatDatabase::new_(const std::filesystem::path& path) {
  auto file = common::File::open_read(path);
  if (!file) return unexpected(DatError(dat_error::PathError{path, file.error()}));
  ASSIGN_OR_RETURN(auto header, read_header(*file));
  // Every chain needs a link and at least one payload byte per block, or it would never advance.
  if (header.block_size < MIN_BLOCK_SIZE) {
    return unexpected(DatError::corruption(fmt::format(
        "block size {} is below the minimum of {} bytes", header.block_size, MIN_BLOCK_SIZE)));
  }
  ASSIGN_OR_RETURN(const std::uint64_t file_len, FileExtPolyfill::len_compat(*file));

  DatDatabase database(std::move(*file), header, file_len);
  RETURN_IF_ERROR(database.read_directory());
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
    ASSIGN_OR_RETURN(auto node, read_node(offset));
    for (const DatFileEntry& entry : node.entries) files_.insert_or_assign(entry.id, entry);
    if (node.is_leaf()) continue;
    // Branches 0 to k, never beyond the last one; pushed right to left so the left one is next.
    const std::size_t last =
        std::min<std::size_t>(node.entry_count, DatDirectoryNode::BRANCH_COUNT - 1);
    for (std::size_t b = last + 1; b-- > 0;) {
      if (node.branches[b] != 0) pending.push_back(node.branches[b]);
    }
  }
  return {};
}

expected<DatDirectoryNode, DatError> DatDatabase::read_node(std::uint32_t offset) const {
  if (offset == 0) return DatDirectoryNode{};
  ASSIGN_OR_RETURN(auto bytes, read_file_data(offset, DatDirectoryNode::SIZE));
  Cursor cursor(bytes);
  ASSIGN_OR_RETURN(DatDirectoryNode node, DatDirectoryNode::read(cursor));
  return node;
}

// A size beyond the file's length could never be read, so it fails as the read would, before
// anything is allocated.
expected<std::vector<std::uint8_t>, DatError> DatDatabase::read_file_data(
    std::uint32_t offset, std::uint32_t size) const {
  if (size == 0) return std::vector<std::uint8_t>{};
  if (size > file_len_) return unexpected(DatError(IoError::unexpected_eof()));
  std::vector<std::uint8_t> out(size);
  ChainReader chain(file_, header_.block_size, file_len_, offset);
  RETURN_IF_ERROR(chain.read_into(out));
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
