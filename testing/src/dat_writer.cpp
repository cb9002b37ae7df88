// Byte layout of a written container (integers are little-endian u32):
//
//   0x000  320 zero bytes (never read)
//   0x140  header, 80 bytes: magic, block_size, file_size, dataset, subset, free_head,
//          free_tail, free_count, root_offset, new_lru, old_lru, use_lru, master_map_id,
//          engine_version, game_version, version_string (16 bytes), version_minor
//   0x190  zero up to the first block boundary (400 rounded up to the block size)
//   then   blocks: file chains in the order added, then the directory, children before parents
//
// A block: link to the next block of its chain (0 in the last), then block_size - 4 payload
// bytes. A chain's last block is padded with zeros to the block size (or, when it holds all the
// remaining bytes contiguously, to a multiple of it).
// A directory node (1716 bytes, stored as a chain): 62 branch offsets, the entry count, 61 slots
// of 24-byte records (bit_flags, id, offset, size, timestamp, version).
#include "wendlecrow/testing/dat_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "wendlecrow/common/byte_order.hpp"
#include "wendlecrow/testing/lrs_compressor.hpp"

namespace wendlecrow::testing {
namespace {

using common::append_le;
using dat::DatDirectoryNode;
using dat::DatFileEntry;
using dat::DatHeader;

constexpr std::size_t LINK_SIZE = 4;
// Appended blocks are written in pieces of about this size.
constexpr std::size_t FLUSH_AT = std::size_t{4} << 20;

std::uint64_t round_up(std::uint64_t value, std::uint64_t step) {
  return (value + step - 1) / step * step;
}

// How many entries a tree of `height` levels holds: 61 per node, 62 children per inner node.
std::uint64_t tree_capacity(unsigned height) {
  std::uint64_t capacity = DatDirectoryNode::MAX_ENTRIES;
  for (unsigned level = 1; level < height; ++level) {
    capacity = DatDirectoryNode::MAX_ENTRIES + DatDirectoryNode::BRANCH_COUNT * capacity;
  }
  return capacity;
}

unsigned tree_height(std::size_t entries) {
  unsigned height = 1;
  while (tree_capacity(height) < entries) ++height;
  return height;
}

// Sorted by id; of several records with one id only the last added stays.
std::vector<DatFileEntry> sorted_unique(std::vector<DatFileEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });
  std::vector<DatFileEntry> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].id == entries[i].id) continue;
    out.push_back(entries[i]);
  }
  return out;
}

// The stored forms of the container's records, as the writer lays them out.
std::vector<std::uint8_t> encode_header(const DatHeader& h) {
  std::vector<std::uint8_t> out;
  out.reserve(DatHeader::SIZE);
  for (const std::uint32_t field :
       {h.magic, h.block_size, h.file_size, h.dataset, h.subset, h.free_head, h.free_tail,
        h.free_count, h.root_offset, h.new_lru, h.old_lru, h.use_lru, h.master_map_id,
        h.engine_version, h.game_version}) {
    append_le(out, field);
  }
  common::append_bytes(out, h.version_string);
  append_le(out, h.version_minor);
  return out;
}

void append_entry(std::vector<std::uint8_t>& out, const DatFileEntry& e) {
  for (const std::uint32_t field : {e.bit_flags, e.id, e.offset, e.size, e.timestamp, e.version}) {
    append_le(out, field);
  }
}

// 62 branches, the node's `entry_count` as given (it may claim more than 61), then the listed
// entries (at most 61) in their slots, unused slots zero.
std::vector<std::uint8_t> encode_node(const DatDirectoryNode& node) {
  assert(node.entries.size() <= DatDirectoryNode::MAX_ENTRIES);
  std::vector<std::uint8_t> out;
  out.reserve(DatDirectoryNode::SIZE);
  for (const std::uint32_t branch : node.branches) append_le(out, branch);
  append_le(out, node.entry_count);
  for (const DatFileEntry& entry : node.entries) append_entry(out, entry);
  out.resize(DatDirectoryNode::SIZE, 0);
  return out;
}

}  // namespace

DatWriter::DatWriter(common::File file, std::uint32_t block_size)
    : file_(std::move(file)), block_size_(block_size) {
  header_.block_size = block_size;
  pending_.resize(round_up(DatHeader::OFFSET + DatHeader::SIZE, block_size), 0);
}

expected<DatWriter, common::IoError> DatWriter::create(const std::filesystem::path& path,
                                                       std::uint32_t block_size) {
  assert(block_size > LINK_SIZE);
  ASSIGN_OR_RETURN(auto file, common::File::create(path));
  return DatWriter(std::move(file), block_size);
}

DatFileEntry DatWriter::add_file(std::uint32_t id, std::span<const std::uint8_t> bytes,
                                 const FileOptions& options) {
  std::vector<std::uint8_t> compressed;
  if (options.compress) compressed = compress_lrs(bytes);
  const auto stored = options.compress ? std::span<const std::uint8_t>(compressed) : bytes;
  DatFileEntry entry;
  entry.bit_flags = options.bit_flags | (options.compress ? DatFileEntry::FLAG_COMPRESSED : 0);
  entry.id = id;
  entry.offset = write_chain(stored);
  entry.size = static_cast<std::uint32_t>(stored.size());
  entry.timestamp = options.timestamp;
  entry.version = options.version;
  entries_.push_back(entry);
  return entry;
}

std::size_t DatWriter::chain_span(std::size_t stored_size, std::size_t max_blocks) const {
  assert(max_blocks >= 1);
  const std::size_t payload = block_size_ - LINK_SIZE;
  const std::size_t blocks = std::max<std::size_t>(1, (stored_size + payload - 1) / payload);
  if (blocks <= max_blocks) return blocks * block_size_;
  const std::size_t rest = stored_size - (max_blocks - 1) * payload;
  return (max_blocks - 1) * block_size_ + round_up(LINK_SIZE + rest, block_size_);
}

void DatWriter::encode_chain(std::vector<std::uint8_t>& out, std::uint32_t offset,
                             std::span<const std::uint8_t> bytes, std::size_t max_blocks) const {
  const std::size_t payload = block_size_ - LINK_SIZE;
  const std::size_t base = out.size();
  out.resize(base + chain_span(bytes.size(), max_blocks), 0);
  const std::size_t blocks =
      std::min(max_blocks, std::max<std::size_t>(1, (bytes.size() + payload - 1) / payload));
  std::size_t taken = 0;
  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint8_t* block = out.data() + base + i * block_size_;
    const bool last = i + 1 == blocks;
    common::store_le<std::uint32_t>(
        block, last ? 0 : static_cast<std::uint32_t>(offset + (i + 1) * block_size_));
    const std::size_t take = last ? bytes.size() - taken : payload;
    if (take > 0) std::memcpy(block + LINK_SIZE, bytes.data() + taken, take);
    taken += take;
  }
}

std::uint32_t DatWriter::allocate(std::size_t bytes) {
  const std::uint64_t offset = end();
  assert(offset + bytes <= 0xFFFFFFFFull && "block offsets are 32-bit");
  pending_.resize(pending_.size() + bytes, 0);
  if (pending_.size() >= FLUSH_AT) flush();
  return static_cast<std::uint32_t>(offset);
}

std::uint32_t DatWriter::reserve(std::size_t stored_size, std::size_t max_blocks) {
  return allocate(chain_span(stored_size, max_blocks));
}

std::uint32_t DatWriter::write_chain(std::span<const std::uint8_t> bytes, std::size_t max_blocks) {
  const std::uint64_t offset = end();
  assert(offset + chain_span(bytes.size(), max_blocks) <= 0xFFFFFFFFull);
  encode_chain(pending_, static_cast<std::uint32_t>(offset), bytes, max_blocks);
  if (pending_.size() >= FLUSH_AT) flush();
  return static_cast<std::uint32_t>(offset);
}

void DatWriter::write_chain_at(std::uint32_t offset, std::span<const std::uint8_t> bytes,
                               std::size_t max_blocks) {
  scratch_.clear();
  encode_chain(scratch_, offset, bytes, max_blocks);
  write_at(offset, scratch_);
}

void DatWriter::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  const std::uint64_t stop = offset + bytes.size();
  if (offset >= pending_at_ && stop <= end()) {
    std::memcpy(pending_.data() + (offset - pending_at_), bytes.data(), bytes.size());
    return;
  }
  const std::uint64_t old_end = end();
  flush();
  pwrite_all(offset, bytes);
  // Later blocks go after anything written past the old end.
  if (stop > old_end) pending_at_ = round_up(stop, block_size_);
}

void DatWriter::write_u32_at(std::uint64_t offset, std::uint32_t value) {
  std::uint8_t bytes[4];
  common::store_le(bytes, value);
  write_at(offset, bytes);
}

std::uint32_t DatWriter::write_node(const DatDirectoryNode& node) {
  return write_chain(encode_node(node));
}

void DatWriter::write_node_at(std::uint32_t offset, const DatDirectoryNode& node) {
  write_chain_at(offset, encode_node(node));
}

// A B-tree of minimal height: a leaf holds up to 61 records; an inner node with k records has
// k + 1 children, its records separating the children's id ranges. Children are written first,
// so every node is appended once.
std::uint32_t DatWriter::write_tree(std::span<const DatFileEntry> sorted) {
  DatDirectoryNode node;
  if (sorted.size() <= DatDirectoryNode::MAX_ENTRIES) {
    node.entries.assign(sorted.begin(), sorted.end());
  } else {
    const std::uint64_t child_capacity = tree_capacity(tree_height(sorted.size()) - 1);
    const std::size_t children =
        static_cast<std::size_t>((sorted.size() + 1 + child_capacity) / (child_capacity + 1));
    const std::size_t below = sorted.size() - (children - 1);
    std::size_t at = 0;
    for (std::size_t child = 0; child < children; ++child) {
      const std::size_t take = below / children + (child < below % children ? 1 : 0);
      node.branches[child] = write_tree(sorted.subspan(at, take));
      at += take;
      if (child + 1 < children) node.entries.push_back(sorted[at++]);
    }
  }
  node.entry_count = static_cast<std::uint32_t>(node.entries.size());
  return write_node(node);
}

expected<void, common::IoError> DatWriter::finish() {
  if (root_) {
    header_.root_offset = *root_;
  } else {
    const auto sorted = sorted_unique(std::move(entries_));
    header_.root_offset = sorted.empty() ? 0 : write_tree(sorted);
  }
  entries_.clear();
  flush();
  if (header_.file_size == 0) header_.file_size = static_cast<std::uint32_t>(end());
  pwrite_all(DatHeader::OFFSET, encode_header(header_));
  file_.close();
  if (error_) return unexpected(*error_);
  return {};
}

void DatWriter::flush() {
  pwrite_all(pending_at_, pending_);
  pending_at_ += pending_.size();
  pending_.clear();
}

void DatWriter::pwrite_all(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty() && !error_) {
    const ssize_t written =
        ::pwrite(file_.fd(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) error_ = common::IoError::last_os_error();
    if (written == 0) error_ = common::IoError::write_zero();
    if (written <= 0) return;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
}

}  // namespace wendlecrow::testing
