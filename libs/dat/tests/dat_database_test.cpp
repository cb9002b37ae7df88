// DatDatabase over containers written by the test writer: every file read back, the directory's
// visiting rules, chain assembly, and broken containers ending with the right error.
#include "wendlecrow/dat/dat_database.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wendlecrow/common/byte_order.hpp"
#include "wendlecrow/testing/asset_like.hpp"
#include "wendlecrow/testing/dat_writer.hpp"
#include "wendlecrow/testing/lrs_compressor.hpp"
#include "wendlecrow/testing/temp_dir.hpp"

namespace wendlecrow::dat {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::DatWriter;

DatFileEntry record(std::uint32_t id, std::uint32_t timestamp = 0) {
  DatFileEntry entry;
  entry.id = id;
  entry.timestamp = timestamp;
  return entry;
}

DatDirectoryNode node(std::vector<DatFileEntry> entries,
                      std::vector<std::pair<std::size_t, std::uint32_t>> branches = {}) {
  DatDirectoryNode out;
  out.entry_count = static_cast<std::uint32_t>(entries.size());
  out.entries = std::move(entries);
  for (const auto& [index, offset] : branches) out.branches[index] = offset;
  return out;
}

class DatDatabaseTest : public ::testing::Test {
 protected:
  DatWriter writer(std::uint32_t block_size = 1024) {
    auto created = DatWriter::create(path_, block_size);
    EXPECT_TRUE(created);
    return std::move(*created);
  }

  static void finish(DatWriter& w) {
    auto done = w.finish();
    ASSERT_TRUE(done) << done.error().message();
  }

  DatDatabase open() {
    auto database = DatDatabase::new_(path_);
    EXPECT_TRUE(database) << database.error().message();
    return std::move(*database);
  }

  testing::TempDir dir_;
  std::filesystem::path path_ = dir_ / "client_test.dat";
};

// How many levels the directory has, counted along the leftmost branches.
int depth(const DatDatabase& database) {
  int levels = 0;
  for (std::uint32_t at = database.header().root_offset; at != 0; ++levels) {
    auto read = database.read_node(at);
    EXPECT_TRUE(read);
    at = read->branches[0];
  }
  return levels;
}

TEST_F(DatDatabaseTest, ReadsBackEveryFileAndTheHeader) {
  struct Case {
    std::uint32_t block_size;
    std::uint32_t files;
    int levels;
  };
  for (const Case c :
       {Case{256, 40, 1}, Case{1024, 40, 1}, Case{256, 4000, 3}, Case{1024, 4000, 3}}) {
    SCOPED_TRACE(::testing::Message() << "block size " << c.block_size << ", " << c.files);
    DatWriter w = writer(c.block_size);
    DatHeader& h = w.header();
    h.magic = 0x5442;
    h.dataset = 1;
    h.subset = 2;
    h.free_head = 3;
    h.free_tail = 4;
    h.free_count = 5;
    h.new_lru = 6;
    h.old_lru = 7;
    h.use_lru = 8;
    h.master_map_id = 1234;
    h.engine_version = 9;
    h.game_version = 10;
    h.version_string = {'v', '1', '.', '2'};
    h.version_minor = 11;
    const DatHeader written = h;
    std::map<std::uint32_t, Bytes> contents;
    for (std::uint32_t i = 0; i < c.files; ++i) {
      const std::uint32_t id = 0x06000000 + i * 3;
      contents[id] = testing::asset_like_bytes(i * 97 % 2600, i);
      w.add_file(id, contents[id], {.compress = i % 2 == 1, .timestamp = i, .version = 1});
    }
    finish(w);

    const DatDatabase database = open();
    DatHeader expected = written;
    expected.root_offset = database.header().root_offset;
    expected.file_size = static_cast<std::uint32_t>(std::filesystem::file_size(path_));
    EXPECT_EQ(database.header(), expected);
    EXPECT_EQ(depth(database), c.levels);
    ASSERT_EQ(database.files().size(), contents.size());
    for (const auto& [id, bytes] : contents) {
      const DatFileEntry& entry = database.files().at(id);
      EXPECT_EQ(entry.compressed(), (id - 0x06000000) / 3 % 2 == 1);
      auto got = database.get_file(id);
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(*got, bytes) << std::hex << id;
    }
  }
}

TEST_F(DatDatabaseTest, FetchDecompressesOnlyWhenBitZeroIsSet) {
  DatWriter w = writer();
  const Bytes content = testing::asset_like_bytes(3000, 1);
  const DatFileEntry compressed = w.add_file(1, content, {.compress = true});
  DatFileEntry other_flag = compressed;  // the same stored bytes, bit 0 clear
  other_flag.id = 2;
  other_flag.bit_flags = 0x00010000;
  w.add_entry(other_flag);
  w.add_entry({.bit_flags = 1, .id = 3, .offset = 0xFFFFFFF0, .size = 0});  // reads nothing
  finish(w);

  const DatDatabase database = open();
  EXPECT_EQ(compressed.bit_flags, 1u);
  EXPECT_EQ(database.get_file(1).value(), content);
  EXPECT_EQ(database.get_file(2).value(), testing::compress_lrs(content));
  EXPECT_EQ(database.get_file(3).value(), Bytes{});
  const auto missing = database.get_file(0x1F);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<dat_error::NotFound>());
  EXPECT_EQ(missing.error().message(), "File ID 0000001F not found in provider");
}

TEST_F(DatDatabaseTest, RootOffsetZeroIsAnEmptyDirectory) {
  DatWriter w = writer();
  w.add_file(1, Bytes{1, 2, 3});
  w.set_root(0);
  finish(w);
  const DatDatabase database = open();
  EXPECT_TRUE(database.files().empty());
  EXPECT_FALSE(database.get_file(1));
}

// With 1024-byte blocks a 2500-byte file takes 1020 + 1020 + 460 bytes, in chain order rather
// than file order; a link of 0 means the rest follows contiguously; a link met once the length
// is reached is not followed.
TEST_F(DatDatabaseTest, AssemblesChains) {
  DatWriter w = writer(1024);
  const Bytes data = testing::random_bytes(2500, 3);
  const auto part = [&](std::size_t from, std::size_t to) {
    return std::span<const std::uint8_t>(data).subspan(from, to - from);
  };
  const std::uint32_t b0 = w.reserve(3 * 1020);
  const std::uint32_t b1 = b0 + 1024, b2 = b0 + 2048;
  w.write_u32_at(b2, b0);  // chain order: b2, b0, b1
  w.write_at(b2 + 4, part(0, 1020));
  w.write_u32_at(b0, b1);
  w.write_at(b0 + 4, part(1020, 2040));
  w.write_u32_at(b1, 0);
  w.write_at(b1 + 4, part(2040, 2500));
  const std::uint32_t early = w.write_chain(data, 2);
  const std::uint32_t long_link = w.write_chain(part(0, 2040));
  w.write_u32_at(long_link + 1024, 0xFFFFFF00);
  finish(w);

  const DatDatabase database = open();
  EXPECT_EQ(database.read_file_data(b2, 2500).value(), data);
  const Bytes raw = testing::read_file(path_);
  EXPECT_EQ(common::load_le<std::uint32_t>(raw.data() + early + 1024), 0u);
  EXPECT_EQ(database.read_file_data(early, 2500).value(), data);
  EXPECT_EQ(database.read_file_data(long_link, 2040).value(),
            Bytes(data.begin(), data.begin() + 2040));
  EXPECT_EQ(database.read_file_data(0xFFFFFF00, 0).value(), Bytes{});
}

// Writes a chain into a new region of `region_blocks` consecutive blocks: `order` lists the
// region's blocks in chain order, the last one linking to 0. Returns the region's first block.
std::uint32_t write_chain_in_order(DatWriter& w, std::span<const std::uint8_t> data,
                                   std::size_t region_blocks,
                                   const std::vector<std::size_t>& order) {
  const std::uint32_t block_size = w.block_size();
  const std::size_t payload = block_size - 4;
  const std::uint32_t base = w.reserve(region_blocks * payload);
  const auto at = [&](std::size_t index) {
    return base + static_cast<std::uint32_t>(index) * block_size;
  };
  for (std::size_t i = 0; i < order.size(); ++i) {
    w.write_u32_at(at(order[i]), i + 1 < order.size() ? at(order[i + 1]) : 0);
    const std::size_t from = std::min(i * payload, data.size());
    w.write_at(at(order[i]) + 4, data.subspan(from, std::min(payload, data.size() - from)));
  }
  return base;
}

std::vector<std::size_t> blocks_from(std::size_t first, std::size_t count) {
  std::vector<std::size_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = first + i;
  return out;
}

struct ChainCase {
  const char* name;
  std::uint32_t block_size;
  std::size_t region_blocks;
  std::vector<std::size_t> order;
  // Where the file ends, in bytes after the region's start; 0 leaves it where the writer ends it.
  std::uint64_t file_end = 0;
};

// Writes the case's chain (its last block not full) as the last thing in the file and reads it
// back, returning what was written and what was read.
std::pair<Bytes, expected<Bytes, DatError>> write_and_read_chain(const std::filesystem::path& path,
                                                                 const ChainCase& c) {
  auto w = DatWriter::create(path, c.block_size);
  EXPECT_TRUE(w);
  const Bytes data = testing::random_bytes(c.order.size() * (c.block_size - 4) - 3, 11);
  const std::uint32_t base = write_chain_in_order(*w, data, c.region_blocks, c.order);
  w->set_root(0);
  EXPECT_TRUE(w->finish());
  if (c.file_end != 0) std::filesystem::resize_file(path, base + c.file_end);
  auto database = DatDatabase::new_(path);
  EXPECT_TRUE(database);
  const std::uint32_t first = base + static_cast<std::uint32_t>(c.order.front()) * c.block_size;
  return {data, database->read_file_data(first, static_cast<std::uint32_t>(data.size()))};
}

// Consecutive blocks are read together, on the guess that the chain goes on with the next block
// in the file; each case breaks that guess somewhere else. In the last one the read of the
// chain's first two blocks runs past the end of the file, into a block the chain never visits.
TEST_F(DatDatabaseTest, AssemblesChainsWhateverTheBlockOrder) {
  std::vector<std::size_t> reversed = blocks_from(0, 10);
  std::reverse(reversed.begin(), reversed.end());
  const std::vector<ChainCase> cases = {
      {"consecutive", 1024, 3, {0, 1, 2}},
      {"consecutive, more blocks than one read takes", 5, 1500, blocks_from(0, 1500)},
      {"reverse order", 64, 10, reversed},
      {"two runs", 64, 10, {0, 1, 2, 7, 8, 9, 3, 4}},
      {"every other block", 64, 7, {0, 2, 4, 6, 1, 3, 5}},
      {"starting with the file's last block", 64, 6, {5, 0, 1, 2}},
      {"a read running past the end of the file", 64, 6, {4, 0, 1}, 5 * 64 + 10},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [data, read] = write_and_read_chain(path_, c);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, data);
  }
}

// A file that ends inside a chain fails as a short read, wherever the cut falls.
TEST_F(DatDatabaseTest, ChainCutByTheEndOfTheFileIsAShortRead) {
  const std::vector<ChainCase> cases = {
      {"in the last block's payload", 1024, 3, {0, 1, 2}, 2 * 1024 + 100},
      {"in the second block's link", 1024, 3, {0, 1, 2}, 1024 + 2},
      {"in the first block's payload", 1024, 3, {2, 0, 1}, 2 * 1024 + 100},
      {"in a block after a jump back", 64, 4, {1, 2, 0, 3}, 3 * 64 + 2},
      {"long consecutive chain", 5, 1500, blocks_from(0, 1500), 1400 * 5 + 3},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [data, read] = write_and_read_chain(path_, c);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "IO error: failed to fill whole buffer");
  }
}

// Offsets are 32-bit: the payload of a block 2 bytes below 4 GiB starts at file offset 2.
TEST_F(DatDatabaseTest, PayloadOffsetWrapsAround) {
  DatWriter w = writer();
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  w.write_at(2, hello);              // in the bytes before the header, never read otherwise
  w.write_u32_at(0xFFFFFFFEull, 0);  // a sparse file; the block's link is 0
  finish(w);
  EXPECT_EQ(open().read_file_data(0xFFFFFFFE, 5).value(), hello);
}

// Records are taken in depth-first pre-order, the last one met winning: a child's record over
// its parent's, a later slot over an earlier one, a right subtree over a left one.
TEST_F(DatDatabaseTest, LastRecordInPreOrderWins) {
  DatWriter w = writer();
  const std::uint32_t left = w.write_node(node({record(5, 2), record(9, 3), record(9, 4)}));
  const std::uint32_t right = w.write_node(node({record(9, 5)}));
  w.set_root(w.write_node(node({record(5, 1)}, {{0, left}, {1, right}})));
  finish(w);

  const DatDatabase database = open();
  ASSERT_EQ(database.files().size(), 2u);
  EXPECT_EQ(database.files().at(5).timestamp, 2u);
  EXPECT_EQ(database.files().at(9).timestamp, 5u);
}

// An inner node with k records visits branches 0 to k, skipping zeros; a leaf (branch 0 is 0)
// visits none, whatever the other branches hold.
TEST_F(DatDatabaseTest, VisitsBranchesZeroToCountOnly) {
  DatWriter w = writer();
  const std::uint32_t a = w.write_node(node({record(10)}));
  const std::uint32_t c = w.write_node(node({record(30)}));
  const std::uint32_t d = w.write_node(node({record(40)}));
  const std::uint32_t inner =
      w.write_node(node({record(1), record(2)}, {{0, a}, {2, c}, {3, d}, {61, 0xFFFFFF00}}));
  const std::uint32_t leaf = w.write_node(node({record(3)}, {{1, d}}));
  w.set_root(w.write_node(node({record(0)}, {{0, inner}, {1, leaf}})));
  finish(w);

  const DatDatabase database = open();
  std::vector<std::uint32_t> ids;
  for (const auto& [id, entry] : database.files()) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 1, 2, 3, 10, 30}));
}

// 10 000 nested inner nodes: the walk needs no call stack per level.
TEST_F(DatDatabaseTest, OpensADeepTree) {
  DatWriter w = writer(4 + DatDirectoryNode::SIZE);
  std::uint32_t below = w.write_node(node({record(7)}));
  for (int level = 0; level < 10000; ++level) below = w.write_node(node({}, {{0, below}}));
  w.set_root(below);
  finish(w);
  EXPECT_EQ(open().files().size(), 1u);
}

TEST_F(DatDatabaseTest, MissingFileIsAPathError) {
  const auto database = DatDatabase::new_(dir_ / "missing.dat");
  ASSERT_FALSE(database);
  const auto* error = database.error().get_if<dat_error::PathError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->path, dir_ / "missing.dat");
  EXPECT_EQ(database.error().message(), "Failed to open file at " +
                                            (dir_ / "missing.dat").string() +
                                            ": No such file or directory (os error 2)");
}

TEST_F(DatDatabaseTest, ShortHeaderNamesTheFieldBeingRead) {
  const std::pair<std::size_t, const char*> cases[] = {{0, "magic"},
                                                       {320, "magic"},
                                                       {323, "magic"},
                                                       {324, "block_size"},
                                                       {352, "root_offset"},
                                                       {355, "root_offset"},
                                                       {380, "version_string"},
                                                       {395, "version_string"},
                                                       {396, "version_minor"},
                                                       {399, "version_minor"}};
  for (const auto& [length, field] : cases) {
    testing::write_file(path_, Bytes(length, 0));
    const auto database = DatDatabase::new_(path_);
    ASSERT_FALSE(database) << length;
    EXPECT_EQ(database.error().message(),
              std::string("Binary read error: failed to fill whole buffer (While parsing field '") +
                  field + "' in DatHeader)")
        << length;
  }
}

struct BrokenCase {
  const char* name;
  // Builds the container and returns the expected display text of the error.
  std::function<std::string(DatWriter&)> build;
  // The file whose fetch fails, when opening succeeds.
  std::optional<std::uint32_t> fetch;
  std::uint32_t block_size = 1024;
  // Bytes cut off the file's end after writing.
  std::uint64_t cut = 0;
};

std::string corruption(const std::string& text) { return "Corruption detected: " + text; }

std::string hex8(std::uint32_t value) { return fmt::format("{:08X}", value); }

// Each case ends with its error, never hangs and never allocates what the file cannot hold.
TEST_F(DatDatabaseTest, BrokenContainersEndWithTheirError) {
  const std::string eof = "IO error: failed to fill whole buffer";
  const std::vector<BrokenCase> cases = {
      {"node chain cut short",
       [&](DatWriter& w) {
         w.set_root(w.write_node(node({record(1)})));  // two blocks, the second one cut off
         return eof;
       },
       std::nullopt, 1024, 1024},
      {"file chain cut short",
       [&](DatWriter& w) {
         const std::uint32_t root = w.reserve_node();
         const std::uint32_t block = w.reserve(1020);  // the file's last block
         w.write_node_at(root, node({{.id = 1, .offset = block, .size = 1500}}));
         w.set_root(root);
         return eof;
       },
       1},
      {"size beyond the file",
       [&](DatWriter& w) {
         w.set_root(w.write_node(
             node({{.id = 1, .offset = w.write_chain(Bytes(8, 1)), .size = 0xFFFFFFFF}})));
         return eof;
       },
       1},
      {"node with 62 entries",
       [&](DatWriter& w) {
         DatDirectoryNode full = node(std::vector<DatFileEntry>(61, record(1)));
         full.entry_count = 62;
         w.set_root(w.write_node(full));
         return std::string(
             "Binary read error: failed to fill whole buffer (While parsing field 'bit_flags' in "
             "DatFileEntry)");
       },
       std::nullopt},
      {"branch to itself",
       [&](DatWriter& w) {
         const std::uint32_t root = w.reserve_node();
         w.write_node_at(root, node({record(1)}, {{0, root}}));
         w.set_root(root);
         return corruption("directory node at offset 0x" + hex8(root) + " is reached twice");
       },
       std::nullopt},
      {"branch back to the root",
       [&](DatWriter& w) {
         const std::uint32_t root = w.reserve_node();
         const std::uint32_t child = w.write_node(node({}, {{0, root}}));
         w.write_node_at(root, node({}, {{0, child}}));
         w.set_root(root);
         return corruption("directory node at offset 0x" + hex8(root) + " is reached twice");
       },
       std::nullopt},
      {"two branches to one node",
       [&](DatWriter& w) {
         const std::uint32_t leaf = w.write_node(node({record(2)}));
         w.set_root(w.write_node(node({record(1)}, {{0, leaf}, {1, leaf}})));
         return corruption("directory node at offset 0x" + hex8(leaf) + " is reached twice");
       },
       std::nullopt},
      {"more nodes than the file can hold",
       [&](DatWriter& w) {
         // Nodes 4 bytes apart, each an inner node with no records whose branch 0 is the next.
         // Node i's branch 0 is the word at 4 * (i + 1), its count the word at 4 * (i + 63).
         const std::uint32_t base = w.reserve(DatDirectoryNode::SIZE);
         for (std::uint32_t i = 1; i <= 3; ++i) w.write_u32_at(base + 4 * i, base + 4 * i);
         w.set_root(base);
         return corruption("directory has more nodes than a file of 4096 bytes can hold");
       },
       std::nullopt, 2048},
      {"self-linked chain with block size 4",
       [&](DatWriter& w) {
         const std::uint32_t block = w.write_chain(Bytes(10, 1));
         w.write_u32_at(block, block);
         w.set_root(w.write_node(node({{.id = 1, .offset = block, .size = 10}})));
         w.header().block_size = 4;
         return corruption("block size 4 is below the minimum of 5 bytes");
       },
       std::nullopt},
      {"self-linked chain",
       [&](DatWriter& w) {
         const std::uint32_t block = w.write_chain(Bytes(2500, 1), 1);
         w.write_u32_at(block, block);
         w.set_root(w.write_node(node({{.id = 1, .offset = block, .size = 2500}})));
         return corruption("block chain at offset 0x" + hex8(block) +
                           " links back to its block 0x" + hex8(block));
       },
       1},
      {"chain looping over two blocks",
       [&](DatWriter& w) {
         const std::uint32_t a = w.write_chain(Bytes(3000, 1));
         w.write_u32_at(a + 1024, a);
         w.set_root(w.write_node(node({{.id = 1, .offset = a, .size = 3000}})));
         return corruption("block chain at offset 0x" + hex8(a) + " links back to its block 0x" +
                           hex8(a));
       },
       1},
      {"chain with more blocks than the file",
       [&](DatWriter& w) {
         // Blocks 4 bytes apart, each linking to the next: no block repeats, yet 1 MiB of data
         // would take more 1024-byte blocks than the file has.
         const std::uint32_t base = w.reserve(1 << 20);
         for (std::uint32_t i = 0; i < 2048; ++i) w.write_u32_at(base + 4 * i, base + 4 * i + 4);
         const std::uint32_t root = w.reserve_node();
         const auto file_len = static_cast<std::uint32_t>(w.end());
         w.write_node_at(root, node({{.id = 1, .offset = base, .size = file_len}}));
         w.set_root(root);
         return corruption("block chain at offset 0x" + hex8(base) +
                           " has more blocks than the file holds");
       },
       1},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    DatWriter w = writer(c.block_size);
    const std::string expected = c.build(w);
    finish(w);
    if (c.cut != 0) std::filesystem::resize_file(path_, std::filesystem::file_size(path_) - c.cut);
    auto database = DatDatabase::new_(path_);
    if (!c.fetch) {
      ASSERT_FALSE(database);
      EXPECT_EQ(database.error().message(), expected);
      continue;
    }
    ASSERT_TRUE(database) << database.error().message();
    const auto fetched = database->get_file(*c.fetch);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), expected);
  }
}

}  // namespace
}  // namespace wendlecrow::dat
