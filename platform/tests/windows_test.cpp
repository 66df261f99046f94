/*
 * Checks the Windows naming rules for single path components and the case folding of single
 * characters. The table for check_name() pairs each name with the exact reason expected, or with
 * nothing when the name is allowed. Names that break two rules at once pin the order in which the
 * rules are tried. The short-name and folding tests then call their helpers directly for cases the
 * table does not separate.
 */
#include "windows.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace veskarn_platform::windows::path_policy;

// These texts are compared word for word with what check_name() returns, so a change of wording
// there must be made here too.
const std::string kTooLong = "a name is too long";
const std::string kForbidden = "a name holds a character Windows forbids";
const std::string kControl = "a name holds a control character";
const std::string kTrailing = "a name ends with a dot or a space";
const std::string kReserved = "a name is a reserved device name";
const std::string kShort = "a name has the form of a short (8.3) name, which can stand for another file";

std::string repeat(std::string_view unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

// Copies the result into an owned string, so it can be compared with the table's strings and
// printed on failure.
std::optional<std::string> reason(std::string_view name) {
    auto r = check_name(name);
    return r ? std::optional<std::string>(std::string(*r)) : std::nullopt;
}

TEST(CheckName, RulesInOrder) {
    // The literals "\x1f" "b" and "\x7f" "b" are split because b is a hex digit and would
    // otherwise be read as part of the escape. For short names the stem may have eight characters
    // and the extension three: PROGRA~1 just fits, ABCDEFGHI~1 has eleven, and the extension HTML
    // has four. The digits must end the stem, so A~1B passes.
    const struct {
        std::string name;
        std::optional<std::string> reason;
    } cases[] = {
        {"", std::nullopt},
        {"MyAddon.toc", std::nullopt},
        {repeat("a", 255), std::nullopt},
        {repeat("a", 256), kTooLong},
        {repeat("\U0001F600", 128), kTooLong},       // 256 UTF-16 units
        {repeat("\U0001F600", 127) + "a", std::nullopt},
        {repeat("\u00e9", 255), std::nullopt},        // 510 bytes, 255 units
        {repeat("a", 256) + "*", kTooLong},           // length comes first
        {"a|b", kForbidden},
        {"a\"b", kForbidden},
        {"a*b", kForbidden},
        {"a:b", kForbidden},
        {"a<b", kForbidden},
        {"a>b", kForbidden},
        {"a?b", kForbidden},
        {"a\\b", kForbidden},
        {"a/b", kForbidden},
        {"a\tb", kControl},
        {"a\x1f" "b", kControl},
        {"a\x7f" "b", std::nullopt},
        {"a\u0085b", std::nullopt},                  // C1 controls are not refused
        {"a\t|", kForbidden},                         // forbidden before control
        {"a.", kTrailing},
        {"a ", kTrailing},
        {".a", std::nullopt},
        {" a", std::nullopt},
        {"con", kReserved},
        {"Con.txt", kReserved},
        {"CON .lua", kReserved},
        {"lpt9.tar.gz", kReserved},
        {"com\u00b9", kReserved},
        {"LPT\u00b3.x", kReserved},
        {"AUX.a.b", kReserved},
        {"conin$", kReserved},
        {"Clock$.txt", kReserved},
        {"CONSOLE", std::nullopt},
        {"COM10", std::nullopt},
        {"xCON", std::nullopt},
        {"CON_1", std::nullopt},
        {"COM\u2074", std::nullopt},                  // superscript four is not in the list
        {"PROGRA~1", kShort},
        {"PROGRA~1.TXT", kShort},
        {"~1", kShort},
        {"A~B~2", kShort},
        {"ABCDEFGHI~1", std::nullopt},
        {"A~1.HTML", std::nullopt},
        {"A~", std::nullopt},
        {"A~1B", std::nullopt},
        {"\u00e9\u00e9\u00e9~1.lua", kShort},        // characters, not bytes
    };
    for (const auto& c : cases) EXPECT_EQ(reason(c.name), c.reason) << "name: " << c.name;
}

TEST(ShortName, SplitsAtTheLastDot) {
    // The stem is "A" and the extension "B~1", so the stem has no tilde and number.
    EXPECT_FALSE(looks_like_short_name("A.B~1"));     // the "~" stands in the extension
    EXPECT_TRUE(looks_like_short_name("X.Y~1.TXT"));  // the stem keeps its earlier dots
    EXPECT_FALSE(looks_like_short_name("ABC~1.TX~1"));  // extension of four
}

// One character goes in and one comes out, so a character whose upper case needs several is
// returned unchanged.
TEST(Fold, SingleCharacterUpperCaseOnly) {
    EXPECT_EQ(fold(U'a'), U'A');
    EXPECT_EQ(fold(U'Z'), U'Z');
    EXPECT_EQ(fold(U'1'), U'1');
    EXPECT_EQ(fold(U'\u00e9'), U'\u00c9');
    EXPECT_EQ(fold(U'\u00df'), U'\u00df');      // ß upper-cases to two letters
    EXPECT_EQ(fold(U'\u0149'), U'\u0149');      // ŉ likewise
    EXPECT_EQ(fold(U'\u1f80'), U'\u1f80');      // full mapping is two letters; no simple fallback
    EXPECT_EQ(fold(U'\u0131'), U'I');           // dotless i
    EXPECT_EQ(fold(U'\u03c3'), U'\u03a3');
    EXPECT_EQ(fold(U'\u00b9'), U'\u00b9');
    EXPECT_EQ(fold(U'\U00010428'), U'\U00010400');  // Deseret, above U+FFFF
}

}  // namespace
