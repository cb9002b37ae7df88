// Instants as text in UTC, whole seconds since 1970: the one date formatter of the project,
// used for the manifest's `generated_at` and for request signing's timestamps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wendlecrow::common {

// YYYY-MM-DDTHH:MM:SSZ (ISO 8601 extended). Instants before 1970 read as 1970; years past 9999
// keep all their digits.
std::string format_iso_8601(std::int64_t seconds);

// YYYYMMDDTHHMMSSZ (ISO 8601 basic), the form request signatures carry; same rules.
std::string format_iso_8601_basic(std::int64_t seconds);

// The instant `text` names in the extended form above, exactly 20 characters from 1970 to 9999
// (a real calendar date and time, no leap second); nullopt for anything else.
std::optional<std::int64_t> parse_iso_8601(std::string_view text);

// Whole seconds since 1970 now, from the system clock.
std::int64_t unix_seconds_now();

// format_iso_8601 of now.
std::string iso_8601_now();

}  // namespace wendlecrow::common
