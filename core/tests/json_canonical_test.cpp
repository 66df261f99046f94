/*
 * Pins down the exact bytes the canonical JSON writer produces, and that is_canonical agrees with
 * them. Fixed cases either go through parse and then canonical, or build a Value by hand to reach
 * states such as repeated names, non-finite numbers and extreme depth. Randomised cases check
 * properties instead: numbers survive a write and a read, canonical text is a fixed point of parse
 * and canonical, and member order matches utf16_order. The random engines have constant seeds, so
 * a failing run can be repeated.
 */
#include "json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>

#include "support/temp_dir.hpp"

namespace json = veskarn_core::json;
using json::Value;

namespace {

// A failed parse comes back as text starting with "error: ", which is not JSON, so it cannot match
// an expected document and the parser's message shows up in the test's own diff.
std::string canonical_of(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return "error: " + v.error().display();
    return json::canonical(*v);
}

}  // namespace

TEST(JsonCanonicalConformance, ReferenceFilesByteForByte) {
    const auto dir = veskarn_test::conformance_dir() / "json-canonical";
    std::size_t checked = 0;
    // Directory order is unspecified, which does no harm because each input is compared only with
    // the output file of the same name.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "input")) {
        const auto name = entry.path().filename();
        const std::string expected = veskarn_test::read_file(dir / "output" / name);
        const std::string written = canonical_of(veskarn_test::read_file(entry.path()));
        EXPECT_EQ(written, expected) << name;
        // Applied to the reference text rather than the writer's, so the two functions are held to
        // the same standard separately.
        EXPECT_TRUE(json::is_canonical(expected)) << name;
        ++checked;
    }
    // An empty input directory would otherwise pass without comparing anything.
    EXPECT_GE(checked, 6u);
}

TEST(JsonCanonical, SortsMembersAndDropsWhitespace) {
    EXPECT_EQ(canonical_of("{ \"b\" : [ 1 , { \"d\" : true ,\n \"c\" : null } ] ,\r\n\t\"a\" : \"x\" }"),
              R"({"a":"x","b":[1,{"c":null,"d":true}]})");
    // Names sort by code unit, not alphabetically: "B" (0x42) comes before "a" (0x61), and "a"
    // before "aa" because a prefix is the smaller name.
    EXPECT_EQ(canonical_of(R"({"b":0,"a":0,"aa":0,"B":0})"), R"({"B":0,"a":0,"aa":0,"b":0})");
    // U+1F600 (a surrogate pair in UTF-16) sorts before U+FFFD, though its UTF-8 bytes sort after.
    EXPECT_EQ(canonical_of("{\"\xEF\xBF\xBD\":1,\"\xF0\x9F\x98\x80\":2}"), "{\"\xF0\x9F\x98\x80\":2,\"\xEF\xBF\xBD\":1}");
    EXPECT_EQ(canonical_of("[]"), "[]");
    EXPECT_EQ(canonical_of("{}"), "{}");
    EXPECT_EQ(canonical_of(R"([{},[],""])"), R"([{},[],""])");
    // Sorting reaches objects inside arrays and objects inside objects, while array elements keep
    // their places.
    EXPECT_EQ(canonical_of(R"({"a":{"z":[{"y":1,"x":2}],"b":{}}})"), R"({"a":{"b":{},"z":[{"x":2,"y":1}]}})");

    // A hand-built object with a repeated name keeps the document order of the two.
    Value built(json::Object{{"b", 1}, {"a", 2}, {"b", 3}, {"a", 4}});
    EXPECT_EQ(json::canonical(built), R"({"a":2,"a":4,"b":1,"b":3})");
}

TEST(JsonCanonical, Utf16Order) {
    struct Case {
        std::string_view a, b;
        std::strong_ordering expected;
    };
    // Characters above U+FFFF are compared by their surrogates. U+10000 is D800 DC00 in UTF-16, so
    // it falls after U+D7FF but before U+E000, although its first UTF-8 byte F0 is greater than
    // EE. U+1F601 and U+1F600 share the unit D83D and differ only in the second, DE01 against
    // DE00.
    const Case cases[] = {
        {"", "", std::strong_ordering::equal},
        {"a", "aa", std::strong_ordering::less},
        {"B", "a", std::strong_ordering::less},
        {"\xF0\x9F\x98\x80", "\xEF\xBF\xBD", std::strong_ordering::less},       // U+1F600 < U+FFFD
        {"\xF0\x90\x80\x80", "\xEE\x80\x80", std::strong_ordering::less},       // U+10000 < U+E000
        {"\xED\x9F\xBF", "\xF0\x90\x80\x80", std::strong_ordering::less},       // U+D7FF < U+10000
        {"x\xF0\x9F\x98\x80", "x\xEF\xBF\xBD", std::strong_ordering::less},
        {"\xF0\x9F\x98\x81", "\xF0\x9F\x98\x80", std::strong_ordering::greater},
        {"\xC3\xA9", "\xC3\xA9", std::strong_ordering::equal},
        {"\x7F", "\xC2\x80", std::strong_ordering::less},
        {"\xEF\xBF\xBD", "\xF0\x9F\x98\x80", std::strong_ordering::greater},
    };
    for (const Case& c : cases) EXPECT_EQ(json::utf16_order(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(JsonCanonical, EscapesStringsMinimally) {
    EXPECT_EQ(json::canonical(Value(std::string("\x1F\x0B\x7F", 3))), "\"\\u001f\\u000b\x7F\"");
    // The length of 9 is needed because the text begins with a NUL, at which a plain C string
    // would end. The slash stays unescaped.
    EXPECT_EQ(json::canonical(Value(std::string("\0\b\t\n\f\r\"\\/", 9))), R"("\u0000\b\t\n\f\r\"\\/")");
    EXPECT_EQ(json::canonical(Value("a\xE2\x80\xA8z")), "\"a\xE2\x80\xA8z\"");  // U+2028 stays raw
    EXPECT_EQ(json::canonical(Value("")), "\"\"");
    EXPECT_EQ(json::canonical(Value("</script>")), "\"</script>\"");
    // Escapes are decoded but the text is not normalised: A followed by U+030A stays two
    // characters, and the pair d83d de00 becomes one four-byte character.
    EXPECT_EQ(canonical_of(R"("\u00e9\u0041\u030a\ud83d\ude00")"), "\"\xC3\xA9\x41\xCC\x8A\xF0\x9F\x98\x80\"");
    EXPECT_EQ(json::canonical(Value(json::Object{{std::string("\x01\n", 2), nullptr}})), R"({"\u0001\n":null})");
}

TEST(JsonCanonical, NumberForms) {
    struct Case {
        double x;
        std::string_view text;
    };
    // Digits are the fewest that read back as the same double, padded with zeros:
    // 295147905179352825856 keeps 17 digits and ends in 0000. The cases straddle both switches to
    // exponent form: 1e20 is written out but 1e21 is not, and 0.000001 is written out but
    // 0.0000001 is not.
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {100, "100"},
        {1.5, "1.5"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123456789012345680000.0, "123456789012345680000"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {0.000001, "0.000001"},
        {0.0000001, "1e-7"},
        {0.00001234, "0.00001234"},
        {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"},
        {-5e-324, "-5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {9007199254740991.0, "9007199254740991"},
        {9007199254740992.0, "9007199254740992"},
        {9007199254740994.0, "9007199254740994"},
        {295147905179352825856.0, "295147905179352830000"},
        {1e23, "1e+23"},
        {9.999999999999997e22, "9.999999999999997e+22"},
        {5e-7, "5e-7"},
        {1.0000000000000002, "1.0000000000000002"},
        {333333333.33333329, "333333333.3333333"},
        {1e30, "1e+30"},
        {4.5, "4.5"},
        {2e-3, "0.002"},
        {1e-27, "1e-27"},
        {123.456, "123.456"},
        {-1234567.0, "-1234567"},
        {1.0 / 3.0, "0.3333333333333333"},
        {2.0 / 3.0, "0.6666666666666666"},
        {1e-6 * 1.5, "0.0000015"},
        {1.2345e-7, "1.2345e-7"},
        {12345678901234567890.0, "12345678901234567000"},
    };
    for (const Case& c : cases) EXPECT_EQ(json::write_number(c.x), c.text) << c.text;
    // Never put in by the parser; a hand-built one still yields JSON.
    EXPECT_EQ(json::canonical(Value(json::Array{std::numeric_limits<double>::quiet_NaN(),
                                                -std::numeric_limits<double>::infinity()})),
              "[null,null]");
}

TEST(JsonCanonical, NumbersRoundTripExactly) {
    // Random bit patterns over the whole range, plus random integers and short decimals:
    // every form reads back as the same double, and writing is stable under a re-read.
    std::mt19937_64 rng(20261216);
    for (int i = 0; i < 200'000; ++i) {
        double x;
        switch (i % 3) {
            case 0: {
                std::uint64_t bits = rng();
                x = std::bit_cast<double>(bits);
                // Random bits can form a NaN or an infinity, which have no JSON number; the
                // continue moves on to the next round of the for loop.
                if (!std::isfinite(x)) continue;
                break;
            }
            // The random shift of 0 to 63 bits spreads the magnitudes, from full 64-bit integers
            // down to 0 or -1, instead of nearly all being huge.
            case 1: x = static_cast<double>(static_cast<std::int64_t>(rng()) >> (rng() % 64)); break;
            default: x = static_cast<double>(rng() % 1'000'000) / std::pow(10.0, static_cast<double>(rng() % 12)); break;
        }
        const std::string text = json::write_number(x);
        auto back = json::parse(text);
        ASSERT_TRUE(back.has_value()) << text;
        const double y = *back->as_number();
        // Negative zero is written as "0" and reads back positive, so the sign is not compared for
        // zeros.
        ASSERT_TRUE(y == x && (x == 0 || std::signbit(x) == std::signbit(y))) << text;
        ASSERT_EQ(json::write_number(y), text);
        ASSERT_TRUE(json::is_canonical(text)) << text;
    }
}

TEST(JsonCanonical, IsCanonical) {
    EXPECT_TRUE(json::is_canonical(R"({"a":1})"));
    EXPECT_TRUE(json::is_canonical(R"({"a":[true,null,"\u001f"],"b":-1.5e-7})"));
    EXPECT_TRUE(json::is_canonical("0"));
    // Some of these are valid JSON in another spelling, such as wrong member order, 1.0 for 1, or
    // needless escapes. Others are not JSON at all, such as the cut-off object, the empty text and
    // the trailing comma.
    for (std::string_view text : {"{ \"a\":1}", R"({"b":1,"a":2})", "1.0", "1E2", "{\"a\":1}\n", "{\"a\":", "-0",
                                  R"("\u0041")", R"("\/")", "\"\\u001F\"", "", "[1,]", "\"\xFF\""})
        EXPECT_FALSE(json::is_canonical(text)) << text;
    // Canonical but over the usual depth: not accepted, as the parser with the usual limits refuses it.
    EXPECT_FALSE(json::is_canonical(std::string(33, '[') + std::string(33, ']')));
    EXPECT_TRUE(json::is_canonical(std::string(32, '[') + std::string(32, ']')));
}

TEST(JsonCanonical, DeepValuesNeedNoCallStack) {
    Value root = json::Array{};
    Value* cur = &root;
    const std::size_t depth = 100'000;
    // Each step nests one more object and array in the innermost array. The pointer stays valid
    // because nothing is pushed to an outer array once cur has moved inward.
    for (std::size_t i = 1; i < depth; ++i) {
        cur->as_array()->push_back(json::Object{{"k", json::Array{}}});
        cur = cur->as_array()->back().get("k");
    }
    const std::string text = json::canonical(root);
    // The root array takes 2 bytes and each further level adds the 8 bytes of {"k":[]}, giving 2 +
    // 99,999 * 8 = 799,994.
    EXPECT_EQ(text.size(), 2 + (depth - 1) * 8);
    EXPECT_TRUE(text.starts_with("[{\"k\":[{\"k\":["));
    // Both values are also destroyed when the test ends, so teardown at this depth is exercised
    // too.
    Value copy = root;  // copying and comparing are bounded by the value, not the call stack
    EXPECT_EQ(copy, root);
}

TEST(JsonCanonical, MutatedDocumentsNeverBreakTheParserOrTheWriter) {
    // Byte flips, insertions and cuts of the public suites' documents: the parser answers
    // every one, and whatever it accepts writes to a canonical text that reads back to
    // the same canonical text.
    std::vector<std::string> seeds;
    for (const char* sub : {"json-parsing", "json-canonical/input"})
        for (const auto& entry : std::filesystem::directory_iterator(veskarn_test::conformance_dir() / sub))
            if (entry.path().extension() == ".json") seeds.push_back(veskarn_test::read_file(entry.path()));
    ASSERT_FALSE(seeds.empty());
    // Drawn from JSON's punctuation, number and literal letters, and pieces of UTF-8 sequences, so
    // edits tend to land near the parser's decisions rather than being plain noise.
    const char alphabet[] = "{}[],:\"\\u0aeE+-.1 tfn\xC3\xA9\xF0\x9F\x98\x80\xED\xFF";
    std::mt19937_64 rng(7);
    std::size_t accepted = 0;
    for (const std::string& seed : seeds) {
        for (int round = 0; round < 40; ++round) {
            std::string doc = seed;
            // One to three edits pile up on the same copy, and each round starts again from the
            // untouched seed.
            for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
                // The position may equal the size, which lets an insertion append. Overwriting and
                // erasing check for that case, since there is no byte there.
                const std::size_t at = doc.empty() ? 0 : rng() % (doc.size() + 1);
                // The sizeof counts the literal's terminating NUL, so 1 is taken off to keep it
                // from being drawn.
                const char c = alphabet[rng() % (sizeof alphabet - 1)];
                switch (rng() % 4) {
                    case 0: if (at < doc.size()) doc[at] = c; break;
                    case 1: doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at), c); break;
                    case 2: if (at < doc.size()) doc.erase(at, 1); break;
                    // A cut never grows the document, because the position is at most its size.
                    default: doc.resize(at); break;
                }
            }
            auto v = json::parse(doc);
            if (!v) {
                ASSERT_FALSE(v.error().display().empty());
                continue;
            }
            ++accepted;
            const std::string text = json::canonical(*v);
            auto again = json::parse(text);
            ASSERT_TRUE(again.has_value()) << text;
            ASSERT_EQ(json::canonical(*again), text);
            ASSERT_TRUE(json::is_canonical(text)) << text;
        }
    }
    // Guards against a run in which nearly every mutant is refused and the writer is hardly
    // tested.
    EXPECT_GT(accepted, 100u);
}

// The writer's order is utf16_order's for names that share long beginnings, differ only in
// length, or mix characters whose UTF-8 and UTF-16 orders differ.
TEST(JsonCanonical, MembersInUtf16OrderWhateverTheirBeginnings) {
    const char* const pieces[] = {"a", "b", "\xC3\xA9", "\xEE\x80\x80", "\xEF\xBF\xBD", "\xF0\x9F\x98\x80", "\x7F",
                                  "abcdefgh"};
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        json::Object object;
        std::vector<std::string> names;
        for (int m = 0, count = 1 + static_cast<int>(rng() % 12); m < count; ++m) {
            std::string name;
            for (int p = 0, n = static_cast<int>(rng() % 6); p < n; ++p) {
                // Values 0 to 7 index pieces. 8 stands for a NUL byte, which cannot be an entry
                // there because building a string from a C string stops at it.
                const unsigned k = rng() % 9;
                name += k == 8 ? std::string(1, '\0') : std::string(pieces[k]);
            }
            // With repeats skipped, the names are distinct and have only one sorted order to
            // compare with.
            if (std::find(names.begin(), names.end(), name) != names.end()) continue;
            names.push_back(name);
            object.push_back({name, json::Value(m)});
        }
        // Only the list of names is sorted; the object keeps its random insertion order, so the
        // writer has to do its own sorting.
        std::stable_sort(names.begin(), names.end(),
                         [](const std::string& a, const std::string& b) { return json::utf16_order(a, b) < 0; });
        const auto back = json::parse(json::canonical(json::Value(object)));
        ASSERT_TRUE(back.has_value());
        std::vector<std::string> written;
        for (const auto& m : *back->as_object()) written.push_back(m.name);
        ASSERT_EQ(written, names) << round;
    }
}
