/*
 * Converts between Unix seconds and ISO 8601 text in UTC, without the system's time zone data.
 * Formatting splits the seconds into calendar fields; parsing checks a fixed 20-character shape
 * and the field ranges, then turns the date back into a day count. Both directions count years
 * from March, which puts the leap day at the end of a year.
 */
#include "wendlecrow/common/utc_time.hpp"

#include <fmt/format.h>

#include <chrono>

namespace wendlecrow::common {
namespace {

struct CivilTime {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// The proleptic Gregorian date of a day count since 1970-01-01, by the era arithmetic of
// Howard Hinnant's `civil_from_days` (400-year eras of 146097 days, years starting in March).
CivilTime civil_time(std::int64_t seconds) {
  // Times before 1970 are clamped to the epoch, which also keeps the divisions below on
  // non-negative numbers.
  const std::int64_t t = seconds < 0 ? 0 : seconds;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 2000-02-29 the count is 11016
  // + 719468 = 730484, which is era 4, day 146096, the last day of its era.
  const std::int64_t days = t / 86400 + 719468;
  const std::int64_t era = days / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  // The corrections take out leap days before dividing by 365. Day 146096 gives (146096 - 100 + 4
  // - 1) / 365 = 399; without the last term it would give 400, a year outside the era.
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Five months starting from March span 153 days, which this line inverts. Day 365 of the year
  // gives 1827 / 153 = 11, and the next two lines make that day 29 of month 2.
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  // January and February close the March-based year, so their calendar year is one higher: 399 +
  // 1600 + 1 = 2000.
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2);
  const auto second_of_day = static_cast<unsigned>(t % 86400);
  return {year, month, day, second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60};
}

// Days since 1970-01-01 of a proleptic Gregorian date: the inverse of `civil_time`'s arithmetic
// (Howard Hinnant's `days_from_civil`).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  // Division truncates toward zero, so the shifted year must not be negative; the parser admits
  // only 1970 and later. For 1970-01-01 the shifted year is 1969, day 135080 of era 4, and the
  // result is 0.
  const std::int64_t era = year / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// The month must be 1 to 12, as it indexes the table.
unsigned days_in_month(std::int64_t year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The decimal number of `text[at, at + count)`, or nullopt when any of it is not a digit.
std::optional<unsigned> digits_at(std::string_view text, std::size_t at, std::size_t count) {
  // The caller must have checked that the range lies within the text. With at most four digits,
  // the value cannot overflow.
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<std::int64_t> parse_iso_8601(std::string_view text) {
  // The length is tested first, which makes the fixed positions after it valid to read.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  const auto year = digits_at(text, 0, 4), month = digits_at(text, 5, 2),
             day = digits_at(text, 8, 2), hour = digits_at(text, 11, 2),
             minute = digits_at(text, 14, 2), second = digits_at(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The month's range is tested before days_in_month uses it as an index. A leap second written as
  // 60 is refused.
  if (*year < 1970 || *month < 1 || *month > 12 || *day < 1 ||
      *day > days_in_month(*year, *month) || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  // The day count is 64-bit, so the sum is too: "1970-01-02T00:00:01Z" gives 86401.
  return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

std::string format_iso_8601(std::int64_t seconds) {
  const CivilTime c = civil_time(seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// The same fields without separators, as in 19700101T000000Z; parse_iso_8601 does not accept this
// form.
std::string format_iso_8601_basic(std::int64_t seconds) {
  const CivilTime c = civil_time(seconds);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

std::int64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

std::string iso_8601_now() { return format_iso_8601(unix_seconds_now()); }

}  // namespace wendlecrow::common
