/*
 * Checks the conversions between text and milliseconds since 1970: an instant to UTC text, UTC
 * text or an HTTP date back to an instant, and a civil date to a day count. The parsers give an
 * optional, so a refusal stays distinct from a valid negative instant. Formatting and parsing are
 * also run against each other, so a change to the text form has to be made on both sides.
 */
#include "time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace t = veskarn_core::time;

// Part seconds round down, not toward zero: -1 and -1000 both give 23:59:59 and -1001 gives
// 23:59:58, where plain integer division would put -1 at 00:00:00 in 1970.
TEST(FormatUtc, Table) {
    const struct {
        std::int64_t ms;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {-1000, "1969-12-31T23:59:59Z"},
        {-1001, "1969-12-31T23:59:58Z"},
        {1999, "1970-01-01T00:00:01Z"},
        {951782400000, "2000-02-29T00:00:00Z"},
        {1769850300123, "2026-01-31T09:05:00Z"},
        {-62167219200000, "0000-01-01T00:00:00Z"},
        {253402300799999, "9999-12-31T23:59:59Z"},
        {253402300800000, "10000-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(t::format_utc(c.ms), c.text) << c.ms;
}

TEST(FormatUtc, ExtremesDoNotOverflow) {
    // Far outside the readable range the text is longer, but it is still made.
    EXPECT_FALSE(t::format_utc(INT64_MAX).empty());
    EXPECT_FALSE(t::format_utc(INT64_MIN).empty());
    // The lowest instant lies before year 0, so the text starts with the sign of the year.
    EXPECT_EQ(t::format_utc(INT64_MIN).front(), '-');
}

// A fraction is absent or has three digits. Year 0 is a leap year: 31 days of January and 28 of
// February put its 29 February 59 days after 1 January.
TEST(ParseUtc, AcceptedTexts) {
    const struct {
        const char* text;
        std::int64_t ms;
    } cases[] = {
        {"2026-01-31T09:05:00Z", 1769850300000},
        {"2026-01-31T09:05:00.123Z", 1769850300123},
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"2000-02-29T00:00:00Z", 951782400000},
        {"0000-01-01T00:00:00Z", -62167219200000},
        {"0000-02-29T00:00:00Z", -62167219200000 + 59LL * 86400000},
        {"1969-12-31T23:59:59.999Z", -1},
        {"9999-12-31T23:59:59Z", 253402300799000},
        {"1970-01-01T00:00:00.000Z", 0},
    };
    for (const auto& c : cases) {
        const auto ms = t::parse_utc(c.text);
        ASSERT_TRUE(ms.has_value()) << c.text;
        EXPECT_EQ(*ms, c.ms) << c.text;
    }
}

// Several of these keep the accepted length of 20 bytes, such as the one-digit month with a
// trailing blank, so a length check alone would let them through.
TEST(ParseUtc, RefusedTexts) {
    const char* cases[] = {
        "2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2026-04-31T00:00:00Z", "2026-01-31T24:00:00Z",
        "2026-01-31T23:59:60Z", "2026-00-10T00:00:00Z", "2026-13-10T00:00:00Z", "2026-01-00T00:00:00Z",
        "2026-01-31T23:60:00Z", "2026-01-31t09:05:00Z", "2026-01-31T09:05:00z", "2026-01-31T09:05:00+02:00",
        "2026-01-31T09:05:00.12Z", "2026-01-31T09:05:00.1234Z", "2026-01-31T09:05:00,123Z",
        "+2026-01-31T09:05:00Z", "-026-01-31T09:05:00Z", "2026-01-31T09:05:00", "2026-01-31 09:05:00Z",
        "2026/01/31T09:05:00Z", "2026-01-31T09-05-00Z", "2026-1-31T09:05:00Z ", " 026-01-31T09:05:00Z",
        "2026-01-31T09:05:0aZ", "2026-01-31T09:05:00.12aZ", "", "2026-01-31T09:05:00.123",
        "2026-01-31T09:05:00Z\n", "202\xd9-01-31T09:05:00Z",
    };
    for (const char* text : cases) EXPECT_FALSE(t::parse_utc(text).has_value()) << text;
}

TEST(ParseUtc, RoundTripsFormattedInstants) {
    // Whole seconds only, since formatting drops the milliseconds: 1999 would come back as 1000.
    for (std::int64_t ms : {0LL, 1LL * 86400000, 951782400000LL, -62167219200000LL, 253402300799000LL,
                            1769850300000LL, -1000LL, 4107542400000LL}) {
        EXPECT_EQ(t::parse_utc(t::format_utc(ms)), ms) << ms;
    }
}

TEST(ParseHttpDate, Table) {
    const struct {
        const char* text;
        std::optional<std::int64_t> ms;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777000},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", 784111777000},  // the weekday is not checked
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},  // 28 bytes
        {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08-49:37 GMT", std::nullopt},
        {"Sun; 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun,  6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1000},
        {"Sat, 29 Feb 2020 00:00:00 GMT", 1582934400000},
    };
    for (const auto& c : cases) EXPECT_EQ(t::parse_http_date(c.text), c.ms) << c.text;
}

TEST(ParseHttpDate, NonAsciiAnywhereIsRefused) {
    // A non-ASCII byte where only the weekday or a blank is expected still refuses.
    const std::string base = "Sun, 06 Nov 1994 08:49:37 GMT";
    // Offsets 0 and 1 lie in the weekday, 7, 11 and 16 are blanks. Overwriting one byte keeps the
    // length at 29, so the length cannot be what refuses the text.
    for (std::size_t at : {0u, 1u, 7u, 11u, 16u}) {
        std::string text = base;
        text[at] = '\xe9';
        EXPECT_FALSE(t::parse_http_date(text).has_value()) << at;
    }
}

TEST(DaysFromCivil, AroundTheEpochAndCenturies) {
    EXPECT_EQ(t::days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(t::days_from_civil(1969, 12, 31), -1);
    // 10957 days lead to 2000-01-01, then 31 and 29 more. Taking 2000 for a common year would give
    // 11016.
    EXPECT_EQ(t::days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(t::days_from_civil(0, 1, 1), -719528);
    EXPECT_EQ(t::days_from_civil(-1, 12, 31), -719529);
}
