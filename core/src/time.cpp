/*
 * Converts between millisecond counts and UTC date text, with a day count as the middle step.
 * `format_utc` splits off the days and passes them to `civil_from_days`; `parse_utc` checks each
 * field before it calls `days_from_civil`. `parse_http_date` rearranges its text into the ISO form
 * and leaves the range checks to `parse_utc`.
 */
#include "time.hpp"

#include <array>
#include <cstdio>

namespace veskarn_core::time {

namespace {

// Plain division rounds towards zero, which would put instants before 1970 in the wrong second or
// day. Here -1 ms gives second -1 and day -1, so it prints as 1969-12-31T23:59:59Z.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The inverse of days_from_civil, on years that start on 1 March so the leap day is last.
constexpr Civil civil_from_days(std::int64_t z) {
    // Moves day 0 from 1970-01-01 to 0000-03-01; 146097 is the number of days in 400 Gregorian
    // years.
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);                  // [0, 146096]
    // Takes out the leap days before dividing by 365. For the last day, 146096, that is (146096 -
    // 100 + 4 - 1) / 365 = 399; without the final term it would be 400, outside the era.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
    // Months count from March as 0, and five of them in a row from March span 153 days. Day 31
    // gives (155 + 2) / 153 = 1, April, and the next line makes it the 1st.
    const unsigned mp = (5 * doy + 2) / 153;                                     // [0, 11]
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so their calendar year is one higher.
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned month_length(std::int64_t year, unsigned month) {
    switch (month) {
        case 2: return is_leap(year) ? 29 : 28;
        case 4: case 6: case 9: case 11: return 30;
        default: return 31;
    }
}

// A fixed-width run of ASCII digits, or -1.
int digits(std::string_view text, std::size_t at, std::size_t count) {
    // Signs and spaces are refused, unlike with strtol. The caller must make sure that `at +
    // count` lies within the text.
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    // For 2024-02-29, y is 2023, `doy` 365 and `doe` 8765, which gives 5 * 146097 + 8765 - 719468
    // = 19782.
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = floor_div(y, 400);
    const auto yoe = static_cast<unsigned>(y - era * 400);                        // [0, 399]
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // [0, 365]
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                   // [0, 146096]
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string format_utc(std::int64_t ms) {
    const std::int64_t seconds = floor_div(ms, 1000);
    const std::int64_t days = floor_div(seconds, 86400);
    const auto rest = static_cast<unsigned>(seconds - days * 86400);
    const Civil c = civil_from_days(days);
    // Ample room: the largest 64-bit millisecond count gives a year of nine digits.
    std::array<char, 64> buf{};
    const int n = std::snprintf(buf.data(), buf.size(), "%04lld-%02u-%02uT%02u:%02u:%02uZ",
                                static_cast<long long>(c.year), c.month, c.day, rest / 3600, rest / 60 % 60,
                                rest % 60);
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::optional<std::int64_t> parse_utc(std::string_view text) {
    // The length is settled first, as the fixed positions read below depend on it.
    const bool with_ms = text.size() == 24;
    if (!(text.size() == 20 || (with_ms && text[19] == '.'))) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        text.back() != 'Z')
        return std::nullopt;
    const int year = digits(text, 0, 4);
    const int month = digits(text, 5, 2);
    const int day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2);
    const int minute = digits(text, 14, 2);
    const int second = digits(text, 17, 2);
    const int millis = with_ms ? digits(text, 20, 3) : 0;
    // The -1 from `digits` fails these tests too. A second of 60 is refused, as leap seconds are
    // not represented.
    if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59 || millis < 0)
        return std::nullopt;
    // Must follow the month test, because `month_length` answers 31 for any month it does not
    // name.
    if (static_cast<unsigned>(day) > month_length(year, static_cast<unsigned>(month))) return std::nullopt;
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // `days` is 64 bits wide, which keeps the sum from overflowing an int. Before 1970 it is
    // negative and the time of day still counts forward from midnight.
    return (days * 86400 + hour * 3600 + minute * 60 + second) * 1000 + millis;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    if (text.size() != 29) return std::nullopt;
    for (char c : text)
        if (static_cast<unsigned char>(c) > 0x7f) return std::nullopt;
    if (text[3] != ',' || text[4] != ' ' || text.substr(25) != " GMT") return std::nullopt;
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::string_view name = text.substr(8, 3);
    unsigned month = 0;
    // Names match only in this exact spelling; "JAN" leaves the month at 0.
    for (unsigned i = 0; i < 12; ++i)
        if (kMonths[i] == name) month = i + 1;
    if (month == 0) return std::nullopt;
    std::string iso;
    iso.reserve(20);
    iso.append(text.substr(12, 4));
    iso.push_back('-');
    iso.push_back(static_cast<char>('0' + month / 10));
    iso.push_back(static_cast<char>('0' + month % 10));
    iso.push_back('-');
    iso.append(text.substr(5, 2));
    iso.push_back('T');
    // Copies the time with its colons, which `parse_utc` checks. "Thu, 01 Jan 1970 00:00:01 GMT"
    // becomes "1970-01-01T00:00:01Z" and yields 1000.
    iso.append(text.substr(17, 8));
    iso.push_back('Z');
    return parse_utc(iso);
}

}  // namespace veskarn_core::time
