/*
 * Checks a parser for files of Lua assignments, as World of Warcraft saves them. sv::parse gives
 * either a list of names with values or an error with a kind and an offset; the helpers at the top
 * turn both into one line of text, so the accepted cases can be compared as strings. Further tests
 * cover refused texts, the limits on depth and size, duplicate keys in small and large tables,
 * lookup by key and damaged input. The last one drives sv::Reader step by step, where each call
 * goes on from the position the one before it reached.
 */
#include "savedvars.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace sv = veskarn_core::savedvars;
using sv::ErrorKind;

namespace {

// A compact rendering of a parse result: name=value pairs, tables as {key:value,...}.
std::string render(const sv::Lua& v);

// 17 significant digits are enough to tell any two doubles apart, so 2e-1 shows as
// 0.20000000000000001 and a rounding error can't hide. The sign of -0 is kept too. The longest
// output, such as -1.7976931348623157e+308, has 24 characters and fits the buffer.
std::string render_number(double d) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    return buf;
}

// Text keys get single quotes and number keys none, which keeps ["1"] and [1] apart in the
// expected strings. A key that isn't text is taken to be a number, so number() is dereferenced
// without a test.
std::string render_key(const sv::Key& k) {
    if (const auto* t = k.text()) return "'" + *t + "'";
    return render_number(*k.number());
}

// Calls itself for tables within tables. Text is written raw, with no escaping, so the expected
// strings hold the decoded bytes. There is no case for nil, because a nil entry never becomes a
// stored value.
std::string render(const sv::Lua& v) {
    switch (v.kind()) {
        case sv::Lua::Kind::Bool: return *v.as_bool() ? "true" : "false";
        case sv::Lua::Kind::Number: return render_number(*v.as_number());
        case sv::Lua::Kind::Text: return "\"" + *v.as_text() + "\"";
        case sv::Lua::Kind::Table: {
            std::string out = "{";
            bool first = true;
            // Entries are written in stored order without sorting, so the expected strings also
            // fix that order as the order of the source: { x = "y", [2] = true, "p" } gives keys
            // 'x', 2, 1.
            for (const auto& e : v.as_table()->entries) {
                if (!first) out += ",";
                first = false;
                out += render_key(e.key) + ":" + render(e.value);
            }
            return out + "}";
        }
    }
    return "?";
}

// Joins the assignments with one space. An empty list gives an empty string, which is what "A =
// nil" is expected to produce.
std::string render(const std::vector<sv::Assignment>& all) {
    std::string out;
    for (const auto& [name, value] : all) out += (out.empty() ? "" : " ") + name + "=" + render(value);
    return out;
}

// A failure becomes text as well, so a case that should have been accepted shows its error kind
// and offset in the mismatch.
std::string parsed(std::string_view text) {
    auto r = sv::parse(text);
    if (!r) return "error " + std::to_string(static_cast<int>(r.error().kind)) + " at " + std::to_string(r.error().offset);
    return render(*r);
}

// Builds that many tables, each the only entry of the one around it: nested(2) is "T = {{}}".
std::string nested(int tables) {
    std::string text = "T = ";
    for (int i = 0; i < tables; ++i) text += "{";
    for (int i = 0; i < tables; ++i) text += "}";
    return text;
}

}  // namespace

// The rows hold the finer rules. Positional entries count on their own, whatever explicit keys
// stand before them, and a nil uses up its position: { "a", nil, "c" } has keys 1 and 3. An
// earlier nil leaves its name or key free, so "A = nil A = 2" is accepted. A decimal escape takes
// at most three digits, so \0651 is "A" followed by "1". A number too small for a double becomes
// 0.
TEST(SavedVars, AcceptedTexts) {
    const struct {
        std::string text;
        // An owning string, since one expected text contains a NUL byte and must keep its full
        // length.
        std::string expected;
    } cases[] = {
        {"A = 1 B = { x = \"y\", [2] = true, \"p\", }", "A=1 B={'x':\"y\",2:true,1:\"p\"}"},
        {"A = nil", ""},
        {"", ""},
        {" \t\r\n ", ""},
        {"A = nil A = 2", "A=2"},
        {"T = { \"a\", nil, \"c\" }", "T={1:\"a\",3:\"c\"}"},
        {"T = { [\"1\"] = 1, [1] = 2 }", "T={'1':1,1:2}"},
        {"T = { [1] = nil, \"b\" }", "T={1:\"b\"}"},
        {"T={}", "T={}"},
        {"T = { 1; 2, 3 ; }", "T={1:1,2:2,3:3}"},
        {"T = { [ \"k\" ] = false, k2=true }", "T={'k':false,'k2':true}"},
        {"T = { nil, nil }", "T={}"},
        {"T = { [1.5] = 1, [-1] = 2, [0] = 3, [\"\"] = 4 }", "T={1.5:1,-1:2,0:3,'':4}"},
        {"N = -1.5e3", "N=-1500"},
        {"N = 007", "N=7"},
        {"N = 1E+2 M = 2e-1 O = -0", "N=100 M=0.20000000000000001 O=-0"},
        {"N = 1e-400", "N=0"},
        {"N = 4.9e-324", "N=4.9406564584124654e-324"},
        {"N = 1.7976931348623157e308", "N=1.7976931348623157e+308"},
        {"S = \"a\\nb\\65\\195\\169\"", "S=\"a\nbA\xc3\xa9\""},
        {"S = \"\\a\\b\\f\\r\\t\\v\\\\\\\"\\'\"", "S=\"\a\b\f\r\t\v\\\"'\""},
        {"S = \"line\\\nnext\"", "S=\"line\nnext\""},
        {"S = \"\\0651\"", "S=\"A1\""},
        {"S = \"\\0\"", std::string("S=\"") + '\0' + "\""},
        {"S = \"tab\there\"", "S=\"tab\there\""},
        {"_under_1 = true", "_under_1=true"},
        {"T = { goto = 1, [\"end\"] = 2 }", "T={'goto':1,'end':2}"},
        // the game's own line comments after positional entries
        {"T = {\n\t\"a\", -- [1]\n\t\"b\", -- [2]\n}", "T={1:\"a\",2:\"b\"}"},
        {"X = { 1 } -- comment", "X={1:1}"},
        {"-- head\nX = 1 --[ not long\n", "X=1"},
        {"X = -1 --", "X=-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

// A name or key is a duplicate once it holds a value, even if the later entry is nil: "A = 1 B = 2
// A = nil" is refused, while "A = nil A = 2" is not. Different spellings of one key clash as well,
// such as ["x"] and x, 1 and 1.0, or 0 and -0.
TEST(SavedVars, RefusedTexts) {
    const struct {
        // Offsets count bytes from 0. A bad escape is reported at the character after the
        // backslash, so 6 in S = "\q". A malformed or too large number is reported at its start,
        // but a stray character after a good number at that character: 4 for 1e999, 6 for 12abc.
        // Text that ends too soon gives its own length, as 8 for an unclosed S = "abc.
        std::string text;
        ErrorKind kind;
        std::size_t offset;  // checked for Unexpected only
    } cases[] = {
        {"A = 1 A = 2", ErrorKind::Duplicate, 0},
        {"A = 1 B = 2 A = nil", ErrorKind::Duplicate, 0},
        {"T = { [1] = \"a\", \"b\" }", ErrorKind::Duplicate, 0},
        {"T = { [\"x\"] = 1, x = 2 }", ErrorKind::Duplicate, 0},
        {"T = { [1] = 1, nil }", ErrorKind::Duplicate, 0},  // a nil entry is still checked
        {"T = { [0] = 1, [-0] = 2 }", ErrorKind::Duplicate, 0},
        {"T = { [1] = 1, [1.0] = 2 }", ErrorKind::Duplicate, 0},
        {"S = \"\\256\"", ErrorKind::Unexpected, 6},
        {"S = \"\\q\"", ErrorKind::Unexpected, 6},
        {"S = \"\\x41\"", ErrorKind::Unexpected, 6},
        {"S = \"\\z\"", ErrorKind::Unexpected, 6},
        {"S = \"\\u{41}\"", ErrorKind::Unexpected, 6},
        {"S = \"\\\r\"", ErrorKind::Unexpected, 6},
        {"S = \"\\255\"", ErrorKind::NotUtf8, 0},
        {"S = \"\xc3\"", ErrorKind::NotUtf8, 0},
        {"S = \"\xed\xa0\x80\"", ErrorKind::NotUtf8, 0},  // a surrogate
        {"S = \"\xc0\xaf\"", ErrorKind::NotUtf8, 0},      // overlong
        {"S = \"a\nb\"", ErrorKind::Unexpected, 6},
        {"S = \"a\rb\"", ErrorKind::Unexpected, 6},
        {"S = \"abc", ErrorKind::Unexpected, 8},
        {"S = \"abc\\", ErrorKind::Unexpected, 9},
        {"S = 'a'", ErrorKind::Unexpected, 4},
        {"S = [[a]]", ErrorKind::Unexpected, 4},
        {"N = 1.", ErrorKind::Unexpected, 4},
        {"N = .5", ErrorKind::Unexpected, 4},
        {"N = +1", ErrorKind::Unexpected, 4},
        {"N = 0x10", ErrorKind::Unexpected, 5},
        {"N = 1e999", ErrorKind::Unexpected, 4},
        {"N = -1e999", ErrorKind::Unexpected, 4},
        {"N = 12abc", ErrorKind::Unexpected, 6},
        {"N = 1e", ErrorKind::Unexpected, 4},
        {"N = 1e+", ErrorKind::Unexpected, 4},
        {"N = -", ErrorKind::Unexpected, 4},
        {"N = 1.5.3", ErrorKind::Unexpected, 7},
        {"N = 1_", ErrorKind::Unexpected, 5},
        {"N = inf", ErrorKind::Unexpected, 4},
        {"N = nan", ErrorKind::Unexpected, 4},
        {"X = { 1 } --[[ long ]]", ErrorKind::Unexpected, 10},
        {"X = { 1, --[==[ long\n ]==] }", ErrorKind::Unexpected, 9},
        {"end = 1", ErrorKind::Unexpected, 0},
        {"1x = 2", ErrorKind::Unexpected, 0},
        {"T = { end = 1 }", ErrorKind::Unexpected, 6},
        {"T = { x }", ErrorKind::Unexpected, 6},
        {"T = { true = 1 }", ErrorKind::Unexpected, 11},
        {"T = { [nil] = 1 }", ErrorKind::Unexpected, 7},
        {"T = { [true] = 1 }", ErrorKind::Unexpected, 7},
        {"T = { [{}] = 1 }", ErrorKind::Unexpected, 7},
        {"T = { [1 = 1 }", ErrorKind::Unexpected, 9},
        {"T = { [1] 1 }", ErrorKind::Unexpected, 10},
        {"T = { ,}", ErrorKind::Unexpected, 6},
        {"T = {;}", ErrorKind::Unexpected, 5},
        {"T = { 1 2 }", ErrorKind::Unexpected, 8},
        {"T = { 1,", ErrorKind::Unexpected, 8},
        {"T = {", ErrorKind::Unexpected, 5},
        {"T = ", ErrorKind::Unexpected, 4},
        {"T", ErrorKind::Unexpected, 1},
        {"T 1", ErrorKind::Unexpected, 2},
        {"A = 1; B = 2", ErrorKind::Unexpected, 5},
        {"A = B", ErrorKind::Unexpected, 4},
        {"A = f()", ErrorKind::Unexpected, 4},
        {"A = \"a\" .. \"b\"", ErrorKind::Unexpected, 8},
        {"local A = 1", ErrorKind::Unexpected, 0},
        {"A.b = 1", ErrorKind::Unexpected, 1},
        {std::string("A = {} \0", 8), ErrorKind::Unexpected, 7},
        {"\xef\xbb\xbf" "A = 1", ErrorKind::Unexpected, 0},  // a byte-order mark is no white space
        {"A\v= 1", ErrorKind::Unexpected, 1},
    };
    for (const auto& c : cases) {
        auto r = sv::parse(c.text);
        // An ASSERT, because error() may be read only from a result that holds no value.
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text;
        // Rows of the other kinds carry 0 as a filler, so their offset is not compared.
        if (c.kind == ErrorKind::Unexpected) {
            EXPECT_EQ(r.error().offset, c.offset) << c.text;
        }
    }
}

// Both sides of the bound are tried: 64 tables within each other are read and the 65th is refused.
TEST(SavedVars, NestingIsBoundedAt64Tables) {
    EXPECT_TRUE(sv::parse(nested(64)).has_value());
    auto deep = sv::parse(nested(65));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().kind, ErrorKind::TooDeep);
    // Far deeper input must not recurse: it stops at the bound.
    auto very = sv::parse(nested(1'000'000));
    ASSERT_FALSE(very.has_value());
    EXPECT_EQ(very.error().kind, ErrorKind::TooDeep);
    // Keys count as nested values too.
    std::string key_deep = "T = ";
    // Opens 64 tables, each in the key position of the one before, and the "{" added below is the
    // 65th. A table is no valid key, yet the expected error is TooDeep, not Unexpected: the reader
    // goes into a key's value before it refuses its type, so the depth bound must hold there too.
    for (int i = 0; i < 64; ++i) key_deep += "{[";
    auto k = sv::parse(key_deep + "{");
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().kind, ErrorKind::TooDeep);
}

TEST(SavedVars, SizeLimitIsExactly8MiB) {
    std::string text = "A = \"";
    // The opening part is 5 bytes and one more is kept for the closing quote, so the text comes to
    // exactly kMaxBytes and the string within it to kMaxBytes - 6.
    text.append(sv::kMaxBytes - text.size() - 1, 'x');
    text += "\"";
    // Fixes the limit as a plain number; the rest of the test would pass with any value of
    // kMaxBytes.
    ASSERT_EQ(text.size(), 8'388'608u);
    auto ok = sv::parse(text);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->at(0).second.as_text()->size(), sv::kMaxBytes - 6);
    // A space at the end adds nothing to the value, which shows that the limit applies to the
    // whole text and not to the string in it.
    text += " ";
    auto too = sv::parse(text);
    ASSERT_FALSE(too.has_value());
    EXPECT_EQ(too.error().kind, ErrorKind::TooLarge);
}

// get takes text and gives a pointer, null when the key is missing or the value is no table. A key
// written as ["name"] and one written as name are found alike.
TEST(SavedVars, GetFindsTextKeysOnly) {
    auto r = sv::parse("T = { [\"name\"] = 1, other = 2, [3] = 4, name = 5 }");
    // `name` twice is a duplicate; use distinct tables.
    ASSERT_FALSE(r.has_value());
    r = sv::parse("A = { [\"name\"] = 1 } B = { name = 2, [\"3\"] = 5, [3] = 4 } C = 7");
    ASSERT_TRUE(r.has_value());
    const auto& all = *r;
    ASSERT_EQ(all.size(), 3u);
    ASSERT_NE(all[0].second.get("name"), nullptr);
    EXPECT_EQ(*all[0].second.get("name")->as_number(), 1);
    EXPECT_EQ(*all[1].second.get("name")->as_number(), 2);
    EXPECT_EQ(*all[1].second.get("3")->as_number(), 5);  // never the number key 3
    EXPECT_EQ(all[1].second.get("missing"), nullptr);
    EXPECT_EQ(all[2].second.get("name"), nullptr);  // not a table
}

TEST(SavedVars, LargeTablesStillFindDuplicates) {
    // Past a handful of keys the duplicate test changes method; it must agree.
    for (int n : {5, 9, 100, 5000}) {
        // The key 0 is there for the [-0] case below. The text is left open after a comma, so that
        // either a closing brace or one more entry can follow.
        std::string text = "T = { [0] = 0,";
        for (int i = 0; i < n; ++i) text += " k" + std::to_string(i) + " = " + std::to_string(i) + ",";
        // With n = 5 these are the keys 6 to 10. The five positional entries after them take 1 to
        // 5, although they come later in the text.
        for (int i = 0; i < n; ++i) text += " [" + std::to_string(n + 1 + i) + "] = true,";
        for (int i = 0; i < n; ++i) text += " \"p\",";
        auto ok = sv::parse(text + " }");
        ASSERT_TRUE(ok.has_value()) << n;
        EXPECT_EQ(ok->at(0).second.as_table()->entries.size(), static_cast<std::size_t>(3 * n + 1));
        // Positional keys run 1..n and the explicit ones n+1..2n: none collide. Each of
        // these added entries does.
        for (const std::string& dup : std::vector<std::string>{" k0 = 1 }", " [\"k" + std::to_string(n - 1) + "\"] = 1 }",
                                       " [" + std::to_string(2 * n) + "] = 1 }", " [1] = 1 }",
                                       " [" + std::to_string(n + 1) + ".0] = 1 }", " \"last\" }", " [-0] = 1 }"}) {
            // With n = 5: k0 and ["k4"] meet named keys, [10] and [6.0] meet explicit ones, [1]
            // meets the first "p", [-0] meets [0], and "last" takes position 6, which is already
            // an explicit key.
            auto r = sv::parse(text + dup);
            ASSERT_FALSE(r.has_value()) << n << dup;
            EXPECT_EQ(r.error().kind, ErrorKind::Duplicate) << n << dup;
        }
    }
    std::string names;
    // Each name is set to nil and then to 1, on the way to 600 assignments for 300 names. Only the
    // second one is kept, so the list must have 300 entries and no duplicate.
    for (int i = 0; i < 300; ++i) names += "N" + std::to_string(i) + " = nil N" + std::to_string(i) + " = 1\n";
    auto ok = sv::parse(names);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->size(), 300u);
    // N150 already holds 1, so this one assignment is enough to refuse the whole text.
    auto dup = sv::parse(names + "N150 = 2");
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().kind, ErrorKind::Duplicate);
}

TEST(SavedVars, WowStyleFile) {
    // The text has the layout of a saved file, with tabs, a comma after each last entry and a
    // blank first line. In the macro body, \\n is a backslash and an n in the file, which the
    // parser has to turn into a line break.
    const std::string text =
        "\nVeskarnCreatorDB = {\n"
        "\t[\"capture\"] = {\n"
        "\t\t[\"version\"] = 6,\n"
        "\t\t[\"character\"] = \"Th\xc3\xa9ra\",\n"
        "\t\t[\"addons\"] = {\n\t\t\t[\"Details\"] = true,\n\t\t},\n"
        "\t\t[\"macros\"] = {\n\t\t\t{\n\t\t\t\t[\"body\"] = \"/cast X\\n/say \\\"hi\\\"\",\n\t\t\t},\n\t\t},\n"
        "\t\t[\"at\"] = 1769850300,\n"
        "\t},\n"
        "}\n"
        "VeskarnUIDB = nil\n";
    auto r = sv::parse(text);
    ASSERT_TRUE(r.has_value()) << r.error().offset;
    // VeskarnUIDB is nil, so only VeskarnCreatorDB is left in the list.
    ASSERT_EQ(r->size(), 1u);
    const sv::Lua* capture = r->at(0).second.get("capture");
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(*capture->get("version")->as_number(), 6);
    EXPECT_EQ(*capture->get("character")->as_text(), "Th\xc3\xa9ra");
    const auto& macros = capture->get("macros")->as_table()->entries;
    ASSERT_EQ(macros.size(), 1u);
    // The macro table has no key of its own in the text and gets the position 1 as a number.
    EXPECT_EQ(*macros[0].key.number(), 1);
    EXPECT_EQ(*macros[0].value.get("body")->as_text(), "/cast X\n/say \"hi\"");
}

TEST(SavedVars, MalformedInputNeverCrashes) {
    // Cut and mutated forms of a valid file: every outcome is a value, never a crash.
    const std::string base =
        "A = { [\"k\"] = { 1, 2.5e3, -7, \"s\\n\\065\\195\\169\", true, false, nil, { x = { y = {} } } }, z = 1 }\n"
        "B = \"text\" C = -0.5";
    ASSERT_TRUE(sv::parse(base).has_value());
    // Tries every prefix from the empty text to the whole one. The results are dropped because
    // some prefixes are valid, the empty one among them.
    for (std::size_t cut = 0; cut <= base.size(); ++cut) (void)sv::parse(std::string_view(base).substr(0, cut));
    // A fixed seed makes every run try the same 3000 texts, so a failure can be repeated.
    std::mt19937 rng(12345);
    // Mostly characters that mean something to the parser, plus three bytes above ASCII. One byte
    // is picked at a time, so half of a two-byte character can land on its own, and 0xff is never
    // valid UTF-8.
    const std::string alphabet = "{}[]=,;\"\\-.0123456789eExtruefalsnil \n\t\r\xc3\xa9\xff";
    for (int round = 0; round < 3000; ++round) {
        std::string text = base;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = rng() % text.size();
            switch (rng() % 3) {
                case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
                case 1: text.erase(at, 1 + rng() % 3); break;
                default: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
            }
            // An erase can remove the last characters, and the next edit takes a remainder by
            // text.size(), which must not be zero.
            if (text.empty()) text = "{";
        }
        auto r = sv::parse(text);
        if (!r) {
            // The offset may equal the size, as it does when the text ends too early, but it may
            // not point past the end.
            EXPECT_LE(r.error().offset, text.size());
        }
    }
}

TEST(SavedVarsReader, StepsReadSingleValues) {
    // name() skips the two leading spaces and stops right after the word, at position 6. The
    // equals sign is still unread, which is why the values below are tried on a reader of their
    // own.
    sv::Reader reader("  name = { 1 } nil");
    auto name = reader.name();
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, "name");
    EXPECT_EQ(reader.position(), 6u);
    sv::Reader after_eq("{ 1 } nil");
    auto table = after_eq.value(0);
    ASSERT_TRUE(table.has_value());
    EXPECT_FALSE(table->nil);
    EXPECT_EQ(render(table->lua), "{1:1}");
    // The second call goes on after the table. A nil is a successful result with its flag set, not
    // an error, so a caller has to test the flag as well as has_value().
    auto nil = after_eq.value(0);
    ASSERT_TRUE(nil.has_value());
    EXPECT_TRUE(nil->nil);
    sv::Reader deep("{}");
    // The argument is the number of tables already open. With 64 of them, even an empty table
    // would be the 65th.
    auto too_deep = deep.value(64);
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error().kind, ErrorKind::TooDeep);
    // A reserved word is refused as a name, though it is spelled like one.
    sv::Reader reserved(" while");
    EXPECT_FALSE(reserved.name().has_value());
    // word() takes letters, digits and underscores and stops before the equals sign.
    sv::Reader w("abc_1=");
    EXPECT_EQ(w.word(), "abc_1");
}
