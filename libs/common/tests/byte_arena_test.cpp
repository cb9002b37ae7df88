#include "wendlecrow/common/byte_arena.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace wendlecrow::common {
namespace {

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

bool holds(std::span<const std::uint8_t> copy, const std::vector<std::uint8_t>& original) {
  return std::vector(copy.begin(), copy.end()) == original;
}

// Copies of every size keep their bytes and their addresses while more are added and the arena
// is moved: small ones fill a block and then a second, a large one gets a block of its own and
// the block being filled goes on after it.
TEST(ByteArena, CopiesStayIntactAndInPlace) {
  constexpr std::size_t kBlock = ByteArena::BLOCK_BYTES;
  const std::vector<std::size_t> sizes = {
      1,
      4096,
      kBlock / 4,
      kBlock / 4,
      kBlock / 4,
      kBlock / 4 - 4097 - 10,  // 10 bytes left in the first block
      11,                      // starts the second block
      0,
      kBlock + 3,  // a block of its own
      17};         // goes on in the second block
  std::vector<std::vector<std::uint8_t>> originals;
  std::vector<std::span<const std::uint8_t>> copies;
  ByteArena arena;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    originals.push_back(pattern(sizes[i], static_cast<std::uint8_t>(i)));
    copies.push_back(arena.copy(originals.back()));
    EXPECT_EQ(copies.back().size(), sizes[i]);
  }
  ByteArena moved = std::move(arena);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(holds(copies[i], originals[i]));
  }
  EXPECT_EQ(copies[4].data() + copies[4].size(), copies[5].data());
  EXPECT_NE(copies[5].data() + copies[5].size(), copies[6].data());
  EXPECT_EQ(copies[6].data() + copies[6].size(), copies[9].data());
  EXPECT_EQ(moved.reserved(), 2 * kBlock + (kBlock + (std::size_t{2} << 20)));
}

TEST(ByteArena, SmallCopiesShareABlock) {
  ByteArena arena;
  const auto first = arena.copy(pattern(100, 1));
  const auto second = arena.copy(pattern(50, 2));
  EXPECT_EQ(first.data() + first.size(), second.data());
  EXPECT_EQ(arena.reserved(), ByteArena::BLOCK_BYTES);
  EXPECT_TRUE(arena.copy({}).empty());
  EXPECT_EQ(arena.reserved(), ByteArena::BLOCK_BYTES);
}

TEST(ByteArena, SmallCopiesAfterALargeFirstOneGoElsewhere) {
  ByteArena arena;
  const auto large_bytes = pattern(ByteArena::BLOCK_BYTES / 2, 3);
  const auto large = arena.copy(large_bytes);
  const auto small = arena.copy(pattern(100, 4));
  EXPECT_TRUE(holds(large, large_bytes));
  EXPECT_TRUE(holds(small, pattern(100, 4)));
}

// Threads copying at once get places of their own: every copy holds its own bytes afterwards.
TEST(ByteArena, ThreadsCopyAtOnce) {
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kCopies = 500;  // about 40 MB in all: several blocks
  ByteArena arena;
  std::vector<std::vector<std::span<const std::uint8_t>>> copies(kThreads);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = 0; i < kCopies; ++i) {
          copies[t].push_back(
              arena.copy(pattern(1 + (i * 997) % 40000, static_cast<std::uint8_t>(t))));
        }
      });
    }
  }
  for (std::size_t t = 0; t < kThreads; ++t) {
    for (std::size_t i = 0; i < kCopies; ++i) {
      ASSERT_TRUE(holds(copies[t][i], pattern(1 + (i * 997) % 40000, static_cast<std::uint8_t>(t))))
          << "thread " << t << ", copy " << i;
    }
  }
}

}  // namespace
}  // namespace wendlecrow::common
