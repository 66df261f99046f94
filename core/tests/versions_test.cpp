/*
 * Checks three steps of version handling with tables: reading the leading major and minor number,
 * wording a warning when the installed version does not fit the one a setup was made with, and
 * ranking pre-release texts. The warning cases follow the reading rules, since a version without a
 * readable major gives no warning and an absent minor is not compared.
 */
#include "versions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace v = veskarn_core::versions;
using v::Leading;

// Outer white space and a single v or V are skipped, then ASCII digits must follow. The minor
// counts only if its dot comes right after the major, so "3a.4" has none. The limit is 2^64 - 1: a
// larger major voids the whole result, a larger minor is merely absent. Size is judged by value,
// so 28 leading zeros before a 1 do no harm.
TEST(Leading, Table) {
    const struct {
        const char* text;
        std::optional<Leading> expected;
    } cases[] = {
        {"1.2.3", Leading{1, 2}},
        {"v10", Leading{10, std::nullopt}},
        {" V3.x ", Leading{3, std::nullopt}},
        {"3a.4", Leading{3, std::nullopt}},
        {"1.", Leading{1, std::nullopt}},
        {"1.5beta", Leading{1, 5}},
        {"10.0.7", Leading{10, 0}},
        {"3.4-beta", Leading{3, 4}},
        {"007.08", Leading{7, 8}},
        {"18446744073709551615.18446744073709551615", Leading{18446744073709551615ULL, 18446744073709551615ULL}},
        {"1.18446744073709551616", Leading{1, std::nullopt}},  // minor too large: absent
        {"00000000000000000000000000001", Leading{1, std::nullopt}},
        {"\t\n 2.1\r\n", Leading{2, 1}},
        {"\xc2\xa0" "4.2\xe3\x80\x80", Leading{4, 2}},    // no-break space, ideographic space
        {"\xe2\x80\x83v5.6\xe2\x80\xa8", Leading{5, 6}},  // em space, line separator
        {"", std::nullopt},
        {"   ", std::nullopt},
        {".5", std::nullopt},
        {"x1.2", std::nullopt},
        {"vv1", std::nullopt},
        {"v", std::nullopt},
        {"123456789012345678901", std::nullopt},   // 21 digits
        {"18446744073709551616", std::nullopt},    // 2^64
        {"\xef\xbc\x91.2", std::nullopt},          // full-width digit one
        {"\xd9\xa1.2", std::nullopt},              // Arabic-Indic digit one
        {"-1.2", std::nullopt},
        {"+1.2", std::nullopt},
        {"\xe2\x80\x8b" "1.2", std::nullopt},      // zero-width space is not white space
    };
    for (const auto& c : cases) EXPECT_EQ(v::leading(c.text), c.expected) << c.text;
}

// A higher installed major gives the first wording and a lower one the second. With equal majors
// only a lower installed minor warns, so 1.4 against 1.3 is silent, as is 1.3.9 against 1.3.1. The
// place appears only in the advice to update, and the versions are quoted as given, blanks
// included.
TEST(Warning, Table) {
    const std::string older_here = "Foo 1.2 is older than the setup (made with 1.3). Update it in CurseForge first.";
    const struct {
        const char* have;
        const char* made;
        std::optional<std::string_view> place;
        std::optional<std::string> expected;
    } cases[] = {
        {"2.0", "1.9", std::nullopt, "Made with Foo 1.9, you have 2.0: it may not import as made."},
        {"2.0", "1.9", "CurseForge", "Made with Foo 1.9, you have 2.0: it may not import as made."},
        {"1.2", "1.3", "CurseForge", older_here},
        {"1.2", "1.3", std::nullopt, "Foo 1.2 is older than the setup (made with 1.3). Update it first."},
        {"1.9", "2", std::nullopt, "Foo 1.9 is older than the setup (made with 2). Update it first."},
        {"v1.2", "1.3", std::nullopt, "Foo v1.2 is older than the setup (made with 1.3). Update it first."},
        {" 1.2 ", "V1.3", std::nullopt, "Foo  1.2  is older than the setup (made with V1.3). Update it first."},
        {"1", "1.3", std::nullopt, std::nullopt},
        {"1.3", "1", std::nullopt, std::nullopt},
        {"1.4", "1.3", std::nullopt, std::nullopt},
        {"1.3", "1.3", std::nullopt, std::nullopt},
        {"1.3.9", "1.3.1", std::nullopt, std::nullopt},
        {"unknown", "1.3", std::nullopt, std::nullopt},
        {"1.3", "unknown", std::nullopt, std::nullopt},
        {"3a.1", "3.2", std::nullopt, std::nullopt},  // the installed minor is absent
    };
    for (const auto& c : cases)
        EXPECT_EQ(v::warning("Foo", c.have, c.made, c.place), c.expected) << c.have << " / " << c.made;
}

// Pre-release texts in the order semantic versions rank them, each below the next; the empty
// text (no pre-release) ranks last.
TEST(PreRelease, RanksAsSemanticVersionsDo) {
    // Numbers rank below identifiers with letters or hyphens and compare by value, so 9 comes
    // before 10. The 20 and 21 digit entries do not fit in 64 bits and must still be ordered.
    const char* ascending[] = {
        "0",         "1",          "2",          "9",          "10",         "11",       "99999999999999999999",
        "100000000000000000000",   "-",          "1a",         "A",          "alpha",    "alpha.1",
        "alpha.1.0", "alpha.2",    "alpha.10",   "alpha.beta", "alpha0",     "beta",     "beta.2",
        "beta.9",    "beta.10",    "beta.11",    "beta.x",     "rc",         "rc.1",     "rc.2",
        "rc.10",     "rc.10.1",    "rc.10.a",    "",
    };
    const std::size_t n = std::size(ascending);
    // Compares each pair in both directions and each text with itself, so an order that is not
    // symmetric or not transitive shows up.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            const int expected = i < j ? -1 : i > j ? 1 : 0;
            EXPECT_EQ(v::compare_pre_release(ascending[i], ascending[j]), expected)
                << '"' << ascending[i] << "\" against \"" << ascending[j] << '"';
        }
    // Leading zeros (not valid in a semantic version) still give a total order.
    EXPECT_LT(v::compare_pre_release("beta.01", "beta.1"), 0);
    EXPECT_GT(v::compare_pre_release("beta.1", "beta.01"), 0);
    // The value decides before the zeros do: 01 counts as 1 and stays below 2.
    EXPECT_LT(v::compare_pre_release("beta.01", "beta.2"), 0);
}
