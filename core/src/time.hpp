#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Instants are signed milliseconds since 1970-01-01T00:00:00 UTC, without leap seconds,
// on the proleptic Gregorian calendar.
namespace veskarn_core::time {

// YYYY-MM-DDTHH:MM:SSZ; the milliseconds below the second are dropped (towards the past).
std::string format_utc(std::int64_t ms);

// YYYY-MM-DDTHH:MM:SSZ or YYYY-MM-DDTHH:MM:SS.mmmZ, years 0000 to 9999.
std::optional<std::int64_t> parse_utc(std::string_view text);

// The fixed 29-byte HTTP date: Www, DD Mon YYYY HH:MM:SS GMT.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// Days from 1970-01-01 to the date (negative before it). The month (1 to 12) and the
// day must be valid; that is the caller's guarantee.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace veskarn_core::time
