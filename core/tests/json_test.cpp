#include "json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace json = veskarn_core::json;
using json::JsonError;
using json::Value;

namespace {

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".json") out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::string syntax_at(std::size_t at) { return "not valid JSON at byte " + std::to_string(at); }

std::string error_text(std::string_view text) {
    auto r = json::parse_with(text, json::kMaxBytes, json::kMaxDepth);
    if (r) return "parsed";
    return r.error().display();
}

std::string nested(std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The public parsing suite: every y_ document parses, every n_ one is refused, i_ ones may go
// either way but must come back with an answer.

TEST(JsonConformance, ParsingSuite) {
    const auto dir = veskarn_test::conformance_dir() / "json-parsing";
    std::size_t yes = 0, no = 0, either = 0;
    for (const auto& path : files_in(dir)) {
        const std::string name = path.filename().string();
        const std::string bytes = veskarn_test::read_file(path);
        auto r = json::parse(bytes);
        if (name == "y_object_duplicated_key.json" || name == "y_object_duplicated_key_and_value.json") {
            // Valid for RFC 8259, refused here on purpose: a repeated name would let two
            // readers of one signed statement see different values.
            ASSERT_FALSE(r.has_value()) << name;
            EXPECT_EQ(r.error().kind, JsonError::Kind::DuplicateName) << name;
        } else if (name.starts_with("y_")) {
            ++yes;
            EXPECT_TRUE(r.has_value()) << name << ": " << r.error();
        } else if (name.starts_with("n_")) {
            ++no;
            EXPECT_FALSE(r.has_value()) << name << " parsed";
        } else if (name.starts_with("i_")) {
            ++either;
            if (!r) {
                EXPECT_FALSE(r.error().display().empty()) << name;
            }
        }
    }
    EXPECT_GT(yes, 90u);
    EXPECT_GT(no, 180u);
    EXPECT_GT(either, 25u);
}

// ---------------------------------------------------------------------------------------------
// Error texts and offsets

struct ErrorCase {
    std::string_view text;
    std::string expected;
};

TEST(JsonParser, ErrorsGiveTheirTextAndOffset) {
    const ErrorCase cases[] = {
        ErrorCase{"", syntax_at(0)}, ErrorCase{"  ", syntax_at(2)}, ErrorCase{"\xEF\xBB\xBF{}", syntax_at(0)},
        // numbers
        ErrorCase{"01", syntax_at(1)}, ErrorCase{"+1", syntax_at(0)}, ErrorCase{".5", syntax_at(0)},
        ErrorCase{"1.", syntax_at(2)}, ErrorCase{"1e", syntax_at(2)}, ErrorCase{"-", syntax_at(1)},
        ErrorCase{"1e+", syntax_at(3)}, ErrorCase{"-a", syntax_at(1)}, ErrorCase{"[1.x]", syntax_at(3)},
        ErrorCase{"-01", syntax_at(2)}, ErrorCase{"1e400", "a number is too large to be represented"},
        ErrorCase{"-1e400", "a number is too large to be represented"},
        ErrorCase{"[1e999999999999999999999]", "a number is too large to be represented"},
        ErrorCase{"0.0000000000000000000000001e+500", "a number is too large to be represented"},
        // literals
        ErrorCase{"truex", syntax_at(4)}, ErrorCase{"tru", syntax_at(0)}, ErrorCase{"[nul]", syntax_at(1)},
        ErrorCase{"True", syntax_at(0)}, ErrorCase{"[true false]", syntax_at(6)},
        // containers
        ErrorCase{"[1,]", syntax_at(3)}, ErrorCase{"{\"a\":1,}", syntax_at(7)}, ErrorCase{"[", syntax_at(1)},
        ErrorCase{"[1,", syntax_at(3)}, ErrorCase{"{\"a\":", syntax_at(5)}, ErrorCase{"{\"a\"", syntax_at(4)},
        ErrorCase{"{\"a\" 1}", syntax_at(5)}, ErrorCase{"{1:2}", syntax_at(1)}, ErrorCase{"{", syntax_at(1)},
        ErrorCase{"[1 2]", syntax_at(3)}, ErrorCase{"{\"a\":1 \"b\":2}", syntax_at(7)}, ErrorCase{"]", syntax_at(0)},
        ErrorCase{"[]]", syntax_at(2)}, ErrorCase{"{} x", syntax_at(3)}, ErrorCase{"[1}", syntax_at(2)},
        ErrorCase{"{\"a\":1]", syntax_at(6)}, ErrorCase{"{\"a\":1,", syntax_at(7)},
        ErrorCase{"[\f]", syntax_at(1)},
        // strings
        ErrorCase{"\"a\tb\"", syntax_at(2)}, ErrorCase{"\"abcdefghijkl\tmnopqrstu\"", syntax_at(13)},
        ErrorCase{"[\"abcdefghij\\xyzabcdefgh\"]", syntax_at(13)}, ErrorCase{"\"abc", syntax_at(4)}, ErrorCase{"\"\\u12\"", syntax_at(2)},
        ErrorCase{"\"\\u12", syntax_at(2)}, ErrorCase{"\"\\u12g4\"", syntax_at(2)}, ErrorCase{"\"\\x\"", syntax_at(2)},
        ErrorCase{"\"\\", syntax_at(2)}, ErrorCase{"\"\\ud83d\"", "a string holds a lone surrogate"},
        ErrorCase{"\"\\ude00x\"", "a string holds a lone surrogate"},
        ErrorCase{"\"\\ud83d\\u0041\"", "a string holds a lone surrogate"},
        ErrorCase{"\"\\ud83dx\\ude00\"", "a string holds a lone surrogate"},
        ErrorCase{"\"\\ud800\\ud800\\udc00\"", "a string holds a lone surrogate"},
        // a fault later in the string is reported before the unpaired half
        ErrorCase{"\"\\ud83d\\q\"", syntax_at(8)}, ErrorCase{"\"\\ud83d", syntax_at(7)},
        // duplicates, and the fault inside the repeated member's value first
        ErrorCase{"{\"a\":1,\"a\":2}", "an object names a member twice: \"a\""},
        ErrorCase{"{\"a\":1,\"a\":[}", syntax_at(12)},
        ErrorCase{"[{\"x\":{\"a\":1},\"y\":{\"a\":1},\"x\":0}]", "an object names a member twice: \"x\""},
        ErrorCase{"{\"a\\u0000\":1,\"a\\u0000\":2}", "an object names a member twice: \"a\\0\""},
        ErrorCase{"{\"q\\\"\\\\\\t\\n\\r\\u0001\\u00a0\\u2028\\u00e9\":1,\"q\\\"\\\\\\t\\n\\r\\u0001\\u00a0\\u2028\\u00e9\":2}",
                  "an object names a member twice: \"q\\\"\\\\\\t\\n\\r\\u{1}\\u{a0}\\u{2028}\xC3\xA9\""},
        // same name in sibling objects is fine; names are compared as exact text
        ErrorCase{"[{\"a\":1},{\"a\":1}]", "parsed"}, ErrorCase{"{\"a\":1,\"A\":1,\"\\u0061b\":1,\"ab\":2}",
                                                                  "an object names a member twice: \"ab\""},
        ErrorCase{"{\"\\u00e9\":1,\"e\\u0301\":2}", "parsed"},
    };
    for (const ErrorCase& c : cases) EXPECT_EQ(error_text(c.text), c.expected) << "input: " << c.text;
}

TEST(JsonParser, LimitsAreInclusive) {
    const std::string exact = "\"" + std::string(json::kMaxBytes - 2, 'a') + "\"";
    ASSERT_EQ(exact.size(), json::kMaxBytes);
    EXPECT_TRUE(json::parse(exact).has_value());
    EXPECT_EQ(json::parse(exact + " ").error().display(), "the JSON is larger than 2097152 bytes");
    // The size test comes before the UTF-8 test.
    EXPECT_EQ(json::parse(exact + "\xFF").error().kind, JsonError::Kind::TooLarge);
    EXPECT_EQ(json::parse_with("[1, 2]", 5, 32).error(), JsonError::too_large(5));
    EXPECT_TRUE(json::parse_with("[1,2]", 5, 32).has_value());

    EXPECT_TRUE(json::parse(nested(32)).has_value());
    EXPECT_EQ(json::parse(nested(33)).error().display(), "the JSON nests deeper than 32 levels");
    EXPECT_EQ(json::parse(nested(32, "[]")).error(), JsonError::too_deep(32));
    EXPECT_EQ(json::parse(nested(32, "{}")).error(), JsonError::too_deep(32));
    EXPECT_EQ(json::parse_with("{}", 10, 0).error(), JsonError::too_deep(0));
    EXPECT_TRUE(json::parse_with("1", 10, 0).has_value());
    // Depth counts containers of both kinds.
    std::string mixed;
    for (int i = 0; i < 16; ++i) mixed += "{\"a\":[";
    mixed += "1";
    for (int i = 0; i < 16; ++i) mixed += "]}";
    EXPECT_TRUE(json::parse(mixed).has_value());
    EXPECT_EQ(json::parse_with(mixed, json::kMaxBytes, 31).error(), JsonError::too_deep(31));
}

TEST(JsonParser, RefusesBytesThatAreNotUtf8) {
    for (std::string_view bad : {"\"\xFF\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"",
                                 "[1] \x80", "\"\xC3\""}) {
        auto r = json::parse(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().display(), "the JSON is not valid UTF-8");
    }
    // Bytes that are not UTF-8 are reported whatever else is wrong with the document, before or
    // after them.
    for (std::string_view bad : {"[1,] \"\xFF\"", "{\"a\":1,\"a\":\"\xC3\"}", "[[[\xE2\x82]", "\xFF[1]",
                                 "[\"abcdefghijklmnop\xC3(qrstuvwxyz\"]"}) {
        auto r = json::parse(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error(), JsonError::not_utf8()) << bad;
    }
    EXPECT_EQ(json::parse("[\"\xC3\xA9\xF0\x9F\x98\x80\", {\"\xE2\x82\xAC\":1}]").value(),
              Value(json::Array{"\xC3\xA9\xF0\x9F\x98\x80", json::Object{{"\xE2\x82\xAC", 1}}}));
    // A caller that skipped the check still gets a refusal, never a value holding bad text.
    EXPECT_EQ(json::parse_with("\"a\xFF\"", 100, 32).error(), JsonError::not_utf8());
    EXPECT_EQ(json::parse_with("\xFF", 100, 32).error(), JsonError::syntax(0));
}

TEST(JsonParser, ReadsValues) {
    auto v = json::parse(R"( {"b": [1, -0, 1E+2, 1e-400, "\ud83d\ude00", "\/", true, null], "a": {"c": false}} )");
    ASSERT_TRUE(v.has_value()) << v.error();
    const json::Object& top = *v->as_object();
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].name, "b");  // document order
    EXPECT_EQ(top[1].name, "a");
    const json::Array& b = *v->get("b")->as_array();
    ASSERT_EQ(b.size(), 8u);
    EXPECT_EQ(*b[0].as_number(), 1.0);
    EXPECT_TRUE(std::signbit(*b[1].as_number()));
    EXPECT_EQ(*b[2].as_number(), 100.0);
    EXPECT_EQ(*b[3].as_number(), 0.0);
    EXPECT_EQ(*b[4].as_str(), "\xF0\x9F\x98\x80");
    EXPECT_EQ(*b[5].as_str(), "/");
    EXPECT_EQ(b[6].as_bool(), true);
    EXPECT_TRUE(b[7].is_null());
    EXPECT_EQ(v->get("a")->get("c")->as_bool(), false);
    EXPECT_EQ(v->get("z"), nullptr);
    EXPECT_EQ(v->get("b")->get("a"), nullptr);
    EXPECT_FALSE(v->get("b")->as_str());

    auto s = json::parse(R"("\u0000\b\f\n\r\t\"\\\u00e9\u20AC")");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s->as_str(), std::string_view("\0\b\f\n\r\t\"\\\xC3\xA9\xE2\x82\xAC", 13));
    for (std::string_view bare : {"1", "\"x\"", "null", " true "}) EXPECT_TRUE(json::parse(bare).has_value()) << bare;
    const std::vector<std::uint8_t> raw = {'[', '7', ']'};
    EXPECT_EQ(json::parse(raw).value(), Value(json::Array{7}));
}

TEST(JsonParser, ReadsNumbersCorrectlyRounded) {
    struct Case {
        std::string_view text;
        double value;
    };
    const Case cases[] = {
        {"0", 0.0},
        {"123456789012345", 123456789012345.0},
        {"9007199254740993", 9007199254740992.0},  // ties to even
        {"18446744073709551616", 18446744073709551616.0},
        {"0.1", 0.1},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"5e-324", std::numeric_limits<double>::denorm_min()},
        {"2.4703282292062328e-324", std::numeric_limits<double>::denorm_min()},
        {"2.4703282292062327e-324", 0.0},
        {"-1e-400", -0.0},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"0.30000000000000004", 0.30000000000000004},
        {"-12.5E-1", -1.25},
    };
    for (const Case& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
        EXPECT_EQ(*v->as_number(), c.value) << c.text;
        EXPECT_EQ(std::signbit(*v->as_number()), std::signbit(c.value)) << c.text;
    }
}

TEST(JsonValue, SafeIntegers) {
    EXPECT_EQ(Value(9007199254740991.0).as_safe_integer(), 9007199254740991);
    EXPECT_EQ(Value(-9007199254740991.0).as_safe_integer(), -9007199254740991);
    EXPECT_EQ(Value(-0.0).as_safe_integer(), 0);
    EXPECT_FALSE(Value(9007199254740992.0).as_safe_integer());
    EXPECT_FALSE(Value(1.5).as_safe_integer());
    EXPECT_FALSE(Value("1").as_safe_integer());
    EXPECT_FALSE(Value(nullptr).as_safe_integer());
}

TEST(JsonValue, BuildsAndCompares) {
    Value built(json::Object{{"a", 1}, {"b", json::Array{true, nullptr, "x", 2.5}}});
    auto parsed = json::parse(R"({"a":1,"b":[true,null,"x",2.5]})");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(built, *parsed);
    EXPECT_NE(built, Value(json::Object{{"b", json::Array{true, nullptr, "x", 2.5}}, {"a", 1}}));
    EXPECT_NE(Value(0.0), Value(-0.0));
    EXPECT_NE(Value(1), Value("1"));
    EXPECT_EQ(Value(std::string("s")).kind(), json::Kind::String);
}

// ---------------------------------------------------------------------------------------------
// Resource bounds

TEST(JsonParser, DeepNestingNeedsNoCallStack) {
    // A caller-given limit far above the usual one: parse, walk and destroy 200,000
    // levels without recursion.
    const std::size_t depth = 200'000;
    auto v = json::parse_with(nested(depth), 4 * depth, depth);
    ASSERT_TRUE(v.has_value());
    const Value* cur = &*v;
    std::size_t levels = 0;
    while (cur->as_array() && !cur->as_array()->empty()) {
        cur = &cur->as_array()->front();
        ++levels;
    }
    EXPECT_EQ(levels, depth - 1);
    EXPECT_EQ(json::parse_with(nested(depth), 4 * depth, depth - 1).error(), JsonError::too_deep(depth - 1));
}

TEST(JsonParser, ManyMembersParseQuickly) {
    // 100,000 members in one object whose names share their length, their first and their
    // last bytes (the names a weak hash would pile into few buckets): duplicate detection
    // must stay linear.
    std::string doc = "{";
    for (int i = 0; i < 100'000; ++i) {
        if (i) doc += ',';
        doc += "\"k";
        std::string n = std::to_string(i);
        doc += std::string(7 - n.size(), '0') + n;
        doc += "zzzzz\":" + std::to_string(i % 7);
    }
    doc += "}";
    ASSERT_LT(doc.size(), json::kMaxBytes);
    const auto start = std::chrono::steady_clock::now();
    auto v = json::parse(doc);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->as_object()->size(), 100'000u);
    // Quadratic detection would take minutes; linear takes milliseconds, even under sanitizers.
    EXPECT_LT(elapsed, std::chrono::seconds(20));

    doc.back() = ',';
    doc += "\"k0099999zzzzz\":1}";
    EXPECT_EQ(json::parse(doc).error().display(), "an object names a member twice: \"k0099999zzzzz\"");
}

// Small objects look for a repeated name one by one, larger ones through their hash set: a repeat
// is found on either side of that change and across it, and distinct names pass at every size.
TEST(JsonParser, RepeatedNamesAtEverySize) {
    auto object = [](int count, int repeat_of) {
        std::string doc = "{";
        for (int i = 0; i < count; ++i) doc += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
        if (repeat_of >= 0) doc += ",\"m" + std::to_string(repeat_of) + "\":{\"m" + std::to_string(repeat_of) + "\":1}";
        return doc + "}";
    };
    for (int count : {1, 2, 31, 32, 33, 34, 65, 200}) {
        EXPECT_TRUE(json::parse(object(count, -1)).has_value()) << count;
        for (int repeat_of : {0, count / 2, count - 1}) {
            const auto r = json::parse(object(count, repeat_of));
            ASSERT_FALSE(r.has_value()) << count << " " << repeat_of;
            EXPECT_EQ(r.error(), JsonError::duplicate_name("m" + std::to_string(repeat_of))) << count;
        }
    }
    // Nested objects each keep their own names, whatever their sizes.
    EXPECT_TRUE(json::parse("{\"a\":" + object(20, -1) + ",\"b\":" + object(3, -1) + ",\"c\":" + object(40, -1) + "}")
                    .has_value());

    // Names told apart only past their first eight bytes, or only by their length, and names
    // equal only once their escapes are decoded, on both sides of the change of method.
    const std::string long_names[] = {"\"abcdefghX\"", "\"abcdefghY\"", "\"abcdefgh\"", "\"abcdefg\"",
                                      "\"abcdefghXY\"", "\"abcdefgh\\u0000\"", "\"abcdefg\\u0000\""};
    for (int filler : {0, 40}) {
        std::string doc = "{";
        for (int i = 0; i < filler; ++i) doc += "\"f" + std::to_string(i) + "\":0,";
        for (const std::string& n : long_names) doc += n + ":1,";
        doc += "\"z\":2}";
        EXPECT_TRUE(json::parse(doc).has_value()) << filler;
        doc.pop_back();
        EXPECT_EQ(json::parse(doc + ",\"abcdefgh\\u0059\":3}").error(), JsonError::duplicate_name("abcdefghY")) << filler;
        EXPECT_EQ(json::parse(doc + ",\"abcdefg\\u0000\":3}").error(),
                  JsonError::duplicate_name(std::string("abcdefg\0", 8)))
            << filler;
    }
}

// Texts with escapes are decoded into the parser's own buffer, which each closed container gives
// back: the names and values decoded before a nested container, inside it and after it all keep
// their text.
TEST(JsonParser, DecodedTextsAroundNestedContainers) {
    auto v = json::parse(R"({"a\u0062":{"x\u0079":["\u0063", {"\u0064":"\u00e9\n"}], "p":"q"},"c\u0064":"\u0065",)"
                         R"("l":["\u0066",[],{},["\u0067"]],"n":"\u0068"})");
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(json::canonical(*v), "{\"ab\":{\"p\":\"q\",\"xy\":[\"c\",{\"d\":\"\u00e9\\n\"}]},\"cd\":\"e\",\"l\":[\"f\",[],{},[\"g\"]],"
                                  "\"n\":\"h\"}");
    EXPECT_EQ(json::parse(R"({"a\u0062":{"x\u0079":1},"a\u0062":2})").error(), JsonError::duplicate_name("ab"));
    EXPECT_EQ(json::parse(R"({"a\u0062":{"x\u0079":1},"ab":2})").error(), JsonError::duplicate_name("ab"));
    // A root that is a bare text, with and without escapes.
    EXPECT_EQ(json::parse(R"("plain")")->as_str(), "plain");
    EXPECT_EQ(json::parse(R"("e\u0073caped")")->as_str(), "escaped");
}
