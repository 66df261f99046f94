#include "text.hpp"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string>

namespace text = veskarn_core::text;

namespace {

// ICU's encoder, so the decoder is checked against code other than its own.
std::string encode(char32_t cp) {
    std::uint8_t buf[U8_MAX_LENGTH];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(cp));
    return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

TEST(TextUtf8, EveryScalarValueIsValidAndDecodesToItself) {
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::string bytes = encode(cp);
        ASSERT_TRUE(text::valid_utf8(bytes)) << std::hex << static_cast<std::uint32_t>(cp);
        const auto d = text::decode(bytes, 0);
        ASSERT_TRUE(d.ok) << std::hex << static_cast<std::uint32_t>(cp);
        ASSERT_EQ(static_cast<std::uint32_t>(d.cp), static_cast<std::uint32_t>(cp));
        ASSERT_EQ(d.length, bytes.size());
    }
}

TEST(TextUtf8, IllFormedSequencesAreRefused) {
    const char* cases[] = {
        "\x80",              // a lone continuation byte
        "\xc0\x80",          // overlong NUL
        "\xc1\xbf",          // overlong two-byte form
        "\xe0\x9f\xbf",      // overlong three-byte form
        "\xf0\x8f\xbf\xbf",  // overlong four-byte form
        "\xed\xa0\x80",      // a surrogate
        "\xed\xbf\xbf",      // the last surrogate
        "\xf4\x90\x80\x80",  // past U+10FFFF
        "\xf5\x80\x80\x80",  // a lead that begins nothing
        "\xff",
        "\xc3",              // cut short
        "\xe2\x82",
        "\xf0\x9f\x98",
        "\xc3\x28",          // a continuation that is not one
        "\xe2\x28\xa1",
        "\xf0\x9f\x28\x80",
    };
    for (const char* bytes : cases) {
        EXPECT_FALSE(text::valid_utf8(bytes)) << bytes;
        EXPECT_FALSE(text::decode(bytes, 0).ok) << bytes;
    }
}

TEST(TextUtf8, TheAsciiFastPathStillSeesEveryByte) {
    // A bad byte at every offset of a text long enough for the eight-byte steps, and a good
    // multi-byte character straddling each step boundary.
    for (std::size_t at = 0; at < 40; ++at) {
        std::string bad(40, 'a');
        bad[at] = '\xff';
        EXPECT_FALSE(text::valid_utf8(bad)) << at;
        std::string good(40, 'a');
        good.insert(at, "\xf0\x9f\x98\x80");
        EXPECT_TRUE(text::valid_utf8(good)) << at;
        EXPECT_FALSE(text::valid_utf8(good.substr(0, at + 3))) << at;  // cut inside it
    }
    EXPECT_TRUE(text::valid_utf8(""));
    EXPECT_TRUE(text::valid_utf8(std::string_view("a\0b", 3)));
}

TEST(TextUtf8, DecodeGivesTheLengthOneReplacementStandsFor) {
    const struct {
        std::string bytes;
        std::size_t length;
    } cases[] = {
        {"\xff", 1},          {"\x80\x80", 1},      {"\xc0\x80", 1},     {"\xe2\x82", 2},
        {"\xe2\x82(", 2},     {"\xe0\x80\x80", 1},  {"\xed\xa0\x80", 1}, {"\xf0\x9f\x98", 3},
        {"\xf0\x9f\x98(", 3}, {"\xf4\x90\x80", 1},  {"\xc3", 1},         {"\xf0\x9f(", 2},
    };
    for (const auto& c : cases) {
        const auto d = text::decode(c.bytes, 0);
        EXPECT_FALSE(d.ok) << c.bytes;
        EXPECT_EQ(d.length, c.length) << c.bytes;
    }
    const auto mid = text::decode("ab\xe2\x82\xac", 2);
    EXPECT_TRUE(mid.ok);
    EXPECT_EQ(static_cast<std::uint32_t>(mid.cp), 0x20ACu);
    EXPECT_EQ(mid.length, 3u);
}

TEST(TextUtf8, LossyReplacesEachIllFormedPartOnce) {
    EXPECT_EQ(text::lossy_utf8("a\xff" "b\xe2\x82"), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
    EXPECT_EQ(text::lossy_utf8("\xf0\x9f\x98(\xc3\xa9"), "\xef\xbf\xbd(\xc3\xa9");
    EXPECT_EQ(text::lossy_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(text::lossy_utf8("plain \xe2\x9c\x93"), "plain \xe2\x9c\x93");
    EXPECT_EQ(text::lossy_utf8(""), "");
}

TEST(TextWhiteSpace, TheUnicodeWhiteSpaceSet) {
    for (char32_t cp : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                        U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
        EXPECT_TRUE(text::is_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
    for (char32_t cp : {U'\0', U'\x08', U'\x0E', U'a', U'\u0084', U'\u180E', U'\u200B', U'\u2060', U'\uFEFF'})
        EXPECT_FALSE(text::is_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
}

TEST(TextWhiteSpace, TrimRemovesWhiteSpaceAtBothEndsOnly) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"\xc2\xa0 x y\t\xe3\x80\x80", "x y"},
        {" \t ", ""},
        {"", ""},
        {"x", "x"},
        {"\xe2\x80\xa8" "a\xe2\x80\x83" "b\xe2\x80\xa9", "a\xe2\x80\x83" "b"},
        {"\xe2\x80\x8b" "a", "\xe2\x80\x8b" "a"},  // a zero-width space is not white space
        {" \xff ", "\xff"},                         // an ill-formed byte is kept as text
        {"a \xe2\x80", "a \xe2\x80"},               // a cut-short character is not white space
        {"\xf0\x9f\xc2\x85", "\xf0\x9f"},           // U+0085 after a cut-short character
        {"\x80\xe3\x80\x80", "\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << c.in;
}

// Folder names compare without case the way Unicode maps them, not only ASCII.
TEST(LowerCase, FullUnicodeMapping) {
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"MyAddon", "myaddon"},
        {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},  // ÉTÉ
        {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},    // ΣΑ
        {"A\xff", "a\xef\xbf\xbd"},                  // a byte that is not UTF-8 becomes U+FFFD
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::lower_case(c.in), c.out) << c.in;
}
