/*
 * Pins how Unix seconds become UTC text, and checks the current time by shape alone because its
 * value changes on each run.
 */
#include <gtest/gtest.h>

#include "wendlecrow/tools/packsplit/pipeline.hpp"

namespace wendlecrow::tools {
namespace {

TEST(Iso8601, CalendarEdges) {
  // A second before the epoch is clamped to it; 2000 has a 29 February, 2100 does not, and a fifth
  // year digit is kept.
  const std::pair<std::int64_t, const char*> cases[] = {
      {-86400, "1970-01-01T00:00:00Z"},       {0, "1970-01-01T00:00:00Z"},
      {951868799, "2000-02-29T23:59:59Z"},    {4107542400, "2100-03-01T00:00:00Z"},
      {1710054300, "2024-03-10T07:05:00Z"},   {1709967900, "2024-03-09T07:05:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"}, {253402300800, "10000-01-01T00:00:00Z"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_iso_8601(seconds), text) << seconds;
}

TEST(Iso8601, NowHasTheShape) {
  const std::string now = iso_8601_now();
  ASSERT_EQ(now.size(), 20u);
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.back(), 'Z');
}

}  // namespace
}  // namespace wendlecrow::tools
