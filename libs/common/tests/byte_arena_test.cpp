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

// Copies of every size, including ones that do not fit the rest of a block and one larger than
// a block, keep their bytes and their addresses while more are added and the arena is moved.
TEST(ByteArena, CopiesStayIntactAndInPlace) {
  const std::vector<std::size_t> sizes = {1,
                                          4096,
                                          ByteArena::BLOCK_BYTES - 4097,
                                          4098,  // the last one starts a second block
                                          0,
                                          ByteArena::BLOCK_BYTES + 3,
                                          17};  // one block of its own, then a third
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
  EXPECT_NE(copies[2].data() + copies[2].size(), copies[3].data());  // did not straddle blocks
  EXPECT_GE(moved.reserved(), 2 * ByteArena::BLOCK_BYTES + sizes[5]);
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

// Threads copying at once get places of their own: every copy holds its own bytes afterwards.
TEST(ByteArena, ThreadsCopyAtOnce) {
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kCopies = 2000;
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
