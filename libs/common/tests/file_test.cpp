// Owned files: exact positional reads, whole-file reads and anonymous files in memory.
#include "wendlecrow/common/file.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace wendlecrow::common {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(File, MemoryFileReadsBackWhatWasWrittenAtAnyOffset) {
  auto file = File::memory("test-scratch");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all(bytes_of("boot pack")));
  EXPECT_EQ(file->size(), 9u);
  EXPECT_EQ(file->read_all(), bytes_of("boot pack"));
  std::vector<std::uint8_t> middle(4);
  ASSERT_TRUE(file->read_exact_at(middle, 5));
  EXPECT_EQ(middle, bytes_of("pack"));
  // Positional reads leave the position where the writes put it.
  EXPECT_EQ(file->position(), 9u);
}

TEST(File, ReadingPastTheEndFailsAsAShortRead) {
  auto file = File::memory("test-scratch");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all(bytes_of("abc")));
  std::vector<std::uint8_t> four(4);
  auto read = file->read_exact_at(four, 0);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "failed to fill whole buffer");
  EXPECT_FALSE(file->read_exact_at(std::span(four).first(1), 3));
}

}  // namespace
}  // namespace wendlecrow::common
