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
  const std::int64_t t = seconds < 0 ? 0 : seconds;
  const std::int64_t days = t / 86400 + 719468;
  const std::int64_t era = days / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2);
  const auto second_of_day = static_cast<unsigned>(t % 86400);
  return {year, month, day, second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60};
}

}  // namespace

std::string format_iso_8601(std::int64_t seconds) {
  const CivilTime c = civil_time(seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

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
