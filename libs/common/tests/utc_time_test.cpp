/*
 * Checks conversion between Unix seconds and UTC text in both directions. Chosen calendar edges
 * and refused inputs come first, then a walk over consecutive days that compares each formatted
 * date with its predecessor and parses it back.
 */
#include "wendlecrow/common/utc_time.hpp"

#include <gtest/gtest.h>

namespace wendlecrow::common {
namespace {

TEST(UtcTime, CalendarEdgesInBothForms) {
  struct Case {
    std::int64_t seconds;
    const char* extended;
    const char* basic;
  };
  // Times before the epoch are formatted as the epoch itself. The February and March rows cover
  // both century rules: 2000 has a 29 February, while 2100 goes from the 28th straight to 1 March.
  const Case cases[] = {
      {-86400, "1970-01-01T00:00:00Z", "19700101T000000Z"},
      {0, "1970-01-01T00:00:00Z", "19700101T000000Z"},
      {951868799, "2000-02-29T23:59:59Z", "20000229T235959Z"},
      {951868800, "2000-03-01T00:00:00Z", "20000301T000000Z"},
      {4107542400, "2100-03-01T00:00:00Z", "21000301T000000Z"},
      {4107542399, "2100-02-28T23:59:59Z", "21000228T235959Z"},
      {1710054300, "2024-03-10T07:05:00Z", "20240310T070500Z"},
      {1709967900, "2024-03-09T07:05:00Z", "20240309T070500Z"},
      {1735689599, "2024-12-31T23:59:59Z", "20241231T235959Z"},
      {253402300799, "9999-12-31T23:59:59Z", "99991231T235959Z"},
      {253402300800, "10000-01-01T00:00:00Z", "100000101T000000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_iso_8601(c.seconds), c.extended) << c.seconds;
    EXPECT_EQ(format_iso_8601_basic(c.seconds), c.basic) << c.seconds;
    // A negative input has been clamped, so its text parses to 0 and not to the original seconds.
    // The five-digit year is also left out of the round trip.
    if (c.seconds >= 0 && c.seconds < 253402300800) {
      EXPECT_EQ(parse_iso_8601(c.extended), c.seconds) << c.extended;
    }
  }
}

TEST(UtcTime, ParseRefusesAnythingButARealInstant) {
  for (const char* text :
       {"", "2024-03-10T07:05:00", "2024-03-10T07:05:00z", "2024-03-10 07:05:00Z",
        "2024-3-10T07:05:00Z", "1969-12-31T23:59:59Z", "2024-13-01T00:00:00Z",
        "2023-02-29T00:00:00Z", "2100-02-29T00:00:00Z", "2024-04-31T00:00:00Z",
        "2024-03-10T24:00:00Z", "2024-03-10T07:60:00Z", "2024-03-10T07:05:60Z",
        "2024-03-10T07:05:0xZ", "+024-03-10T07:05:00Z", "2024-03-10T07:05:00+00:00"}) {
    EXPECT_FALSE(parse_iso_8601(text)) << text;
  }
  EXPECT_EQ(parse_iso_8601("2024-02-29T00:00:00Z"), 1709164800);
}

// Every day of four centuries against a day-by-day count: the era arithmetic has no seam.
TEST(UtcTime, EveryDayFollowsTheOneBefore) {
  std::string previous = format_iso_8601(0);
  // 146097 days make 400 Gregorian years, so the last day, 146461, is 364 days after 2370-01-01.
  // Years keep four digits throughout, which lets plain string comparison stand for date order.
  for (std::int64_t day = 1; day < 146097 + 365; ++day) {
    const std::string text = format_iso_8601(day * 86400);
    ASSERT_LT(previous, text) << day;
    ASSERT_EQ(text.substr(10), "T00:00:00Z") << day;
    ASSERT_EQ(parse_iso_8601(text), day * 86400) << text;
    previous = text;
  }
  EXPECT_EQ(previous, "2370-12-31T00:00:00Z");
}

// Reads the machine's clock, so it fails on a host whose clock is set earlier than this bound.
TEST(UtcTime, NowIsAfterThisCodeWasWritten) { EXPECT_GT(unix_seconds_now(), 1790000000); }

}  // namespace
}  // namespace wendlecrow::common
