/*
 * Checks reads at an explicit file offset against a 100-byte file in which byte n holds the value
 * n, so a returned byte shows where it came from. The fixture writes and opens that file anew for
 * each test. The tests then cover a read up to the last byte, reads that pass the end, and an
 * empty read.
 */
#include "wendlecrow/dat/utils.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "wendlecrow/testing/temp_dir.hpp"

namespace wendlecrow::dat {
namespace {

class PositionalRead : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::uint8_t> bytes(100);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    testing::write_file(dir_ / "data.bin", bytes);
    file_ = std::move(*common::File::open_read(dir_ / "data.bin"));
  }
  // Declared before file_, so that file_ is destroyed first.
  testing::TempDir dir_;
  common::File file_;
};

TEST_F(PositionalRead, ReadsAtAnOffsetWithoutMovingTheCursor) {
  std::vector<std::uint8_t> buffer(10);
  ASSERT_TRUE(FileExtPolyfill::read_exact_at_compat(file_, buffer, 90));
  EXPECT_EQ(buffer.front(), 90);
  EXPECT_EQ(buffer.back(), 99);
  EXPECT_EQ(*file_.position(), 0u);
  EXPECT_EQ(*FileExtPolyfill::len_compat(file_), 100u);
}

TEST_F(PositionalRead, EndOfFileIsAnUnexpectedEnd) {
  // 90 + 11 is 101, one byte past the end, so a partly available range fails just like one that
  // starts beyond the file.
  std::vector<std::uint8_t> buffer(11);
  auto read = FileExtPolyfill::read_exact_at_compat(file_, buffer, 90);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "failed to fill whole buffer");
  auto past = FileExtPolyfill::read_exact_at_compat(file_, buffer, 1000);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "failed to fill whole buffer");
}

TEST_F(PositionalRead, EmptyRequestReadsNothing) {
  std::vector<std::uint8_t> none;
  // An empty request succeeds even at an offset far past the end.
  EXPECT_TRUE(FileExtPolyfill::read_exact_at_compat(file_, none, 1u << 30));
}

}  // namespace
}  // namespace wendlecrow::dat
