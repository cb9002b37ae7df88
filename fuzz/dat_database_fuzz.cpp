// DatDatabase over an arbitrary file: open it, then fetch every file its directory lists.
//
// The file is the input itself, so a plain in-memory reading of the container (below) serves as
// the reference: whenever the database opens, the reference must find the same directory, and
// every chain the database assembles must hold the bytes the reference assembles. The database
// refuses chains and trees that come back to a block or node they already passed (they would
// repeat or never end), and the reference stops at those too. The database also refuses, before
// reading, chains longer than the file or with more blocks than it holds: only blocks that
// overlap each other can make such a chain readable, so the reference's reading of those is not
// required of the database.
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "fuzz_support.hpp"
#include "wendlecrow/common/byte_order.hpp"
#include "wendlecrow/dat/dat_database.hpp"
#include "wendlecrow/dat/utils.hpp"

namespace {

using namespace wendlecrow;
using dat::DatDirectoryNode;
using dat::DatFileEntry;

struct Chain {
  std::optional<fuzz::Bytes> bytes;  // absent when a read fell outside the file or looped
  std::size_t blocks = 0;            // blocks passed
};

class ReferenceContainer {
 public:
  ReferenceContainer(std::span<const std::uint8_t> file, std::uint32_t block_size)
      : file_(file), payload_(block_size - 4) {}

  // The blocks' payloads in chain order, cut to `size`; the last block (link 0) holds the rest.
  Chain read_chain(std::uint32_t block, std::uint32_t size) const {
    Chain chain{fuzz::Bytes{}};
    if (size == 0) return chain;
    std::unordered_set<std::uint32_t> seen{block};
    for (;; ++chain.blocks) {
      if (!readable(block, 4)) return {};
      const auto link = common::load_le<std::uint32_t>(&file_[block]);
      const std::size_t remaining = size - chain.bytes->size();
      const std::size_t take = link == 0 ? remaining : std::min<std::size_t>(payload_, remaining);
      const std::uint32_t data_at = block + 4;  // 32-bit offsets
      if (!readable(data_at, take)) return {};
      chain.bytes->insert(chain.bytes->end(), &file_[data_at], &file_[data_at] + take);
      if (link == 0 || chain.bytes->size() == size) {
        ++chain.blocks;
        return chain;
      }
      if (!seen.insert(link).second) return {};
      block = link;
    }
  }

  std::uint64_t file_len() const { return file_.size(); }

  // The directory in depth-first pre-order, later records replacing earlier ones; absent when a
  // node cannot be read or is reached twice.
  std::optional<std::unordered_map<std::uint32_t, DatFileEntry>> directory(std::uint32_t root) {
    std::unordered_map<std::uint32_t, DatFileEntry> files;
    std::unordered_set<std::uint32_t> visited;
    if (root != 0 && !visit(root, files, visited)) return std::nullopt;
    return files;
  }

 private:
  bool readable(std::uint64_t offset, std::uint64_t length) const {
    return offset + length <= file_.size();
  }

  bool visit(std::uint32_t offset, std::unordered_map<std::uint32_t, DatFileEntry>& files,
             std::unordered_set<std::uint32_t>& visited) {
    if (!visited.insert(offset).second) return false;
    const Chain node = read_chain(offset, DatDirectoryNode::SIZE);
    if (!node.bytes) return false;
    const std::uint8_t* bytes = node.bytes->data();
    const auto count = common::load_le<std::uint32_t>(bytes + 4 * DatDirectoryNode::BRANCH_COUNT);
    if (count > DatDirectoryNode::MAX_ENTRIES) return false;
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint8_t* slot = bytes + DatDirectoryNode::ENTRIES_OFFSET + DatFileEntry::SIZE * k;
      const auto word = [&](int i) { return common::load_le<std::uint32_t>(slot + 4 * i); };
      files.insert_or_assign(word(1),
                             DatFileEntry{word(0), word(1), word(2), word(3), word(4), word(5)});
    }
    const auto branch = [&](std::uint32_t b) {
      return common::load_le<std::uint32_t>(bytes + 4 * b);
    };
    if (branch(0) == 0) return true;
    for (std::uint32_t b = 0; b <= count && b < DatDirectoryNode::BRANCH_COUNT; ++b) {
      if (branch(b) != 0 && !visit(branch(b), files, visited)) return false;
    }
    return true;
  }

  std::span<const std::uint8_t> file_;
  std::uint32_t payload_;
};

void check_file(const dat::DatDatabase& database, const ReferenceContainer& reference,
                const DatFileEntry& entry) {
  const auto stored = database.read_file_data(entry.offset, entry.size);
  const Chain chain = reference.read_chain(entry.offset, entry.size);
  if (stored) {
    fuzz::check(chain.bytes && *stored == *chain.bytes, "chain bytes match the reference");
  } else {
    const std::uint64_t file_len = reference.file_len();
    const bool overlapping =
        entry.size > file_len || chain.blocks > file_len / database.header().block_size + 1;
    fuzz::check(!chain.bytes || overlapping, "a chain the reference reads can be read");
  }
  const auto file = database.get_file(entry.id);
  fuzz::check(file.has_value() == stored.has_value(), "get_file fails as its chain does");
  if (file) {
    fuzz::check(*file == (entry.compressed() ? dat::decompress_lrs(*stored) : *stored),
                "get_file returns the chain, decompressed when flagged");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::input_bytes(data, size);
  const auto database = dat::DatDatabase::new_(fuzz::scratch_file(input));
  if (!database) return 0;
  ReferenceContainer reference(input, database->header().block_size);
  const auto directory = reference.directory(database->header().root_offset);
  fuzz::check(directory && *directory == database->files(), "directory matches the reference");
  for (const auto& [id, entry] : database->files()) check_file(*database, reference, entry);
  return 0;
}
