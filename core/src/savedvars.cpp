/*
 * Parses text made of "name = value" assignments, with strings, numbers, booleans, nil and nested
 * tables as values, into owned data. parse and the Reader methods both drive ReaderAccess, whose
 * steps share one position and one error; value and table call each other for nesting. A step that
 * answers false ends the whole parse, and the caller then takes the stored error. KeyIndex finds
 * repeated keys within one table or among the top-level names, and must be asked before an entry
 * is stored and told afterwards.
 */
#include "savedvars.hpp"

#include "text.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace veskarn_core::savedvars {

namespace {

// Byte classes, looked up once per byte on the hot paths.
enum : std::uint8_t { kSpace = 1, kLetter = 2, kDigit = 4, kStringStop = 8 };

// The string-stop bits are OR-ed in last because newline and carriage return are already white
// space; a plain assignment would drop one of their two classes.
constexpr std::array<std::uint8_t, 256> make_classes() {
    std::array<std::uint8_t, 256> c{};
    c[' '] = c['\t'] = c['\n'] = c['\r'] = kSpace;
    for (int i = 'a'; i <= 'z'; ++i) c[i] = kLetter;
    for (int i = 'A'; i <= 'Z'; ++i) c[i] = kLetter;
    c['_'] = kLetter;
    for (int i = '0'; i <= '9'; ++i) c[i] = kDigit;
    c['"'] |= kStringStop;
    c['\\'] |= kStringStop;
    c['\n'] |= kStringStop;
    c['\r'] |= kStringStop;
    return c;
}
constexpr auto kClass = make_classes();

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed. Such
// bytes have class 0, so they pass through strings but end a word.
inline std::uint8_t cls(char c) { return kClass[static_cast<unsigned char>(c)]; }

bool is_reserved(std::string_view w) {
    static constexpr std::string_view kReserved[] = {
        "and", "break", "do",  "else", "elseif", "end",    "false", "for",  "function", "if",   "in",
        "local", "nil", "not", "or",   "repeat", "return", "then",  "true", "until",    "while"};
    // The shortest reserved words have two letters ("do", "if") and the longest has eight
    // ("function"); this must widen if a word outside that range is added.
    if (w.size() < 2 || w.size() > 8) return false;
    for (std::string_view r : kReserved)
        if (r == w) return true;
    return false;
}

// Duplicate detection within one table (or among the top-level names). Small tables are
// searched linearly; past a handful of keys an open-addressing index over the stored
// entries takes over, so a table of many thousand entries stays linear in time.
class KeyIndex {
public:
    static constexpr std::size_t kLinear = 8;

    // `stored` must be the number of entries key_of can reach at this moment. If the index was
    // built for another count, it is rebuilt before the search.
    template <class KeyOf>
    bool contains(const Key& key, std::size_t stored, KeyOf key_of) {
        if (stored <= kLinear) {
            for (std::size_t i = 0; i < stored; ++i)
                if (equal(key_of(i), key)) return true;
            return false;
        }
        if (indexed_ != stored) rebuild(stored, key_of);
        const std::size_t mask = slots_.size() - 1;
        // The probe ends because added() never lets the slots become more than half full, so it
        // meets either an equal key or an empty slot.
        for (std::size_t s = hash(key) & mask;; s = (s + 1) & mask) {
            // A slot holds the entry's position plus one, which leaves 0 to mean empty.
            const std::uint32_t slot = slots_[s];
            if (slot == 0) return false;
            if (equal(key_of(slot - 1), key)) return true;
        }
    }

    // Call after storing an entry with this key at position `at` (= stored - 1).
    template <class KeyOf>
    void added(const Key& key, std::size_t at, KeyOf key_of) {
        if (slots_.empty() || indexed_ != at) return;  // rebuilt on the next lookup
        if ((at + 1) * 2 > slots_.size()) {
            indexed_ = 0;  // too full: rebuild lazily, doubled
            return;
        }
        insert(key, at);
        indexed_ = at + 1;
        (void)key_of;
    }

private:
    // Text and number keys never match, so ["1"] and [1] can stand in one table.
    static bool equal(const Key& a, const Key& b) {
        if (a.value.index() != b.value.index()) return false;
        if (const auto* t = a.text()) return *t == *b.text();
        return *a.number() == *b.number();  // as floats: -0 equals 0
    }

    static std::size_t hash(const Key& k) {
        if (const auto* t = k.text()) {
            std::uint64_t h = 1469598103934665603ULL;
            for (unsigned char c : *t) h = (h ^ c) * 1099511628211ULL;
            return mix(h);
        }
        double d = *k.number();
        // Negative zero has other bits than zero but equals it, so without this [0] and [-0] could
        // land in different slots and the duplicate would be missed.
        if (d == 0) d = 0;  // one hash for both zeros
        return mix(std::bit_cast<std::uint64_t>(d) ^ 0x5bd1e9955bd1e995ULL);
    }

    // The finaliser of splitmix64: every input bit reaches the low bits the mask keeps
    // (whole numbers differ only in their high bits).
    static std::size_t mix(std::uint64_t x) {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        x ^= x >> 31;
        return static_cast<std::size_t>(x);
    }

    // Does not look for an equal key; contains() must have ruled one out already.
    void insert(const Key& key, std::size_t at) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t s = hash(key) & mask;
        while (slots_[s] != 0) s = (s + 1) & mask;
        slots_[s] = static_cast<std::uint32_t>(at + 1);
    }

    // Starts at most a quarter full: 9 keys need 36 slots and get 64. The 33rd key passes half of
    // 64, and the next lookup then rebuilds with 256.
    template <class KeyOf>
    void rebuild(std::size_t stored, KeyOf key_of) {
        std::size_t size = 32;
        while (size < stored * 4) size *= 2;
        slots_.assign(size, 0);
        for (std::size_t i = 0; i < stored; ++i) insert(key_of(i), i);
        indexed_ = stored;
    }

    std::vector<std::uint32_t> slots_;
    // How many leading entries the slots cover; a value that differs from the stored count makes
    // the next indexed lookup rebuild.
    std::size_t indexed_ = 0;
};

}  // namespace

// The reading steps. Failures are kept in `error` and every step answers false once one
// happened, so the hot path passes plain booleans instead of expected values.
struct ReaderAccess {
    std::string_view text;
    // A reference, so progress made here is seen directly by the Reader or by parse, also after a
    // failure.
    std::size_t& pos;
    // Means something only after a step has answered false; before that it is a placeholder.
    ParseError error{ErrorKind::Unexpected, 0};

    bool fail(ErrorKind kind, std::size_t at) {
        error = ParseError{kind, at};
        return false;
    }
    bool unexpected(std::size_t at) { return fail(ErrorKind::Unexpected, at); }

    bool at_end() const { return pos >= text.size(); }

    // The game writes a "-- [n]" line comment after every positional entry it saves, so
    // short comments count as white space; long comments ("--[[", "--[==[") stay refused.
    void skip_space() {
        for (;;) {
            while (pos < text.size() && (cls(text[pos]) & kSpace)) ++pos;
            // At the end of the text compare() sees an empty piece and this returns. A refused
            // long comment leaves the position on its first dash, where the next step fails.
            if (text.compare(pos, 2, "--") != 0 || opens_long_bracket(pos + 2)) return;
            const std::size_t end = text.find('\n', pos + 2);
            pos = end == std::string_view::npos ? text.size() : end + 1;
        }
    }

    // Needs the second bracket: "--[==[" opens a long comment, while "--[1]" and "--[=x" are still
    // short ones.
    bool opens_long_bracket(std::size_t at) const {
        if (at >= text.size() || text[at] != '[') return false;
        ++at;
        while (at < text.size() && text[at] == '=') ++at;
        return at < text.size() && text[at] == '[';
    }

    // Gives an empty word and does not move when no letter or underscore stands here. Reserved
    // words are returned like others; callers decide about them.
    std::string_view word() {
        const std::size_t start = pos;
        if (pos < text.size() && (cls(text[pos]) & kLetter)) {
            ++pos;
            while (pos < text.size() && (cls(text[pos]) & (kLetter | kDigit))) ++pos;
        }
        return text.substr(start, pos - start);
    }

    bool name(std::string& out) {
        skip_space();
        const std::size_t start = pos;
        const std::string_view w = word();
        if (w.empty() || is_reserved(w)) {
            pos = start;
            return unexpected(start);
        }
        out.assign(w);
        return true;
    }

    // The position must be on the opening quote, and on success it ends just after the closing
    // one. Plain stretches are appended in one piece; the loop stops only for a quote, a backslash
    // or a line break.
    bool string(std::string& out) {
        ++pos;  // the opening quote
        out.clear();
        while (true) {
            const std::size_t run = pos;
            while (pos < text.size() && !(cls(text[pos]) & kStringStop)) ++pos;
            out.append(text.data() + run, pos - run);
            if (pos >= text.size()) return unexpected(text.size());
            const char c = text[pos];
            if (c == '"') {
                ++pos;
                break;
            }
            // A bare line break is refused, but one after a backslash is accepted below and stored
            // as a newline.
            if (c == '\n' || c == '\r') return unexpected(pos);
            // A backslash.
            ++pos;
            if (pos >= text.size()) return unexpected(text.size());
            const char e = text[pos];
            char byte;
            switch (e) {
                case 'n': case '\n': byte = '\n'; break;
                case '"': case '\'': case '\\': byte = e; break;
                case 'a': byte = '\a'; break;
                case 'b': byte = '\b'; break;
                case 'f': byte = '\f'; break;
                case 'r': byte = '\r'; break;
                case 't': byte = '\t'; break;
                case 'v': byte = '\v'; break;
                // Takes up to three decimal digits: \0651 gives byte 65 and then a plain "1",
                // while \300 is refused for exceeding a byte. The `continue` skips the final step
                // forward, since the digits have already been passed.
                default: {
                    if (!(cls(e) & kDigit)) return unexpected(pos);
                    unsigned value = 0;
                    std::size_t digits = 0;
                    const std::size_t first = pos;
                    while (digits < 3 && pos < text.size() && (cls(text[pos]) & kDigit)) {
                        value = value * 10 + static_cast<unsigned>(text[pos] - '0');
                        ++pos;
                        ++digits;
                    }
                    if (value > 255) return unexpected(first);
                    out.push_back(static_cast<char>(value));
                    continue;
                }
            }
            out.push_back(byte);
            ++pos;
        }
        // Checked after decoding because escapes can build a character together: \195\169 forms
        // one valid two-byte character, while \195 alone does not.
        if (!text::valid_utf8(out)) return fail(ErrorKind::NotUtf8, pos);
        return true;
    }

    // The decimal exponent of the first significant digit, for telling an underflow (the
    // nearest float is zero) from an overflow when the conversion reports a range error.
    static bool is_tiny(std::string_view number) {
        // For 0.00012 the first significant digit is the fourth decimal, so lead is -4; for 12.5
        // it is 1. With exponents, 1e-400 sums to -400 (tiny) and 12.5e400 to 401 (not tiny).
        std::size_t i = number.front() == '-' ? 1 : 0;
        std::int64_t lead = 0;  // position of the first significant digit relative to the point
        bool found = false;
        std::int64_t int_digits = 0;
        while (i < number.size() && cls(number[i]) & kDigit) {
            if (!found && number[i] != '0') {
                found = true;
                lead = 0;
                int_digits = 0;
            }
            if (found) ++int_digits;
            ++i;
        }
        if (found) lead = int_digits - 1;
        if (i < number.size() && number[i] == '.') {
            ++i;
            std::int64_t k = 0;
            while (i < number.size() && cls(number[i]) & kDigit) {
                ++k;
                if (!found && number[i] != '0') {
                    found = true;
                    lead = -k;
                }
                ++i;
            }
        }
        std::int64_t exp = 0;
        if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
            ++i;
            bool negative = false;
            if (number[i] == '-' || number[i] == '+') negative = number[i++] == '-';
            for (; i < number.size(); ++i) {
                // Digits stop counting once the value reaches 100000, so a very long exponent
                // cannot overflow the integer and keeps its sign.
                if (exp < 100000) exp = exp * 10 + (number[i] - '0');
            }
            if (negative) exp = -exp;
        }
        return lead + exp < 0;
    }

    // Needs the position on a minus sign or a digit. It fixes the number's extent first and
    // converts afterwards, requiring that the conversion uses exactly that stretch. A digit must
    // stand on both sides of a point, so "5." and "-.5" are refused.
    bool number(double& out) {
        const std::size_t start = pos;
        const auto digits = [&] {
            const std::size_t from = pos;
            while (pos < text.size() && (cls(text[pos]) & kDigit)) ++pos;
            return pos - from;
        };
        if (text[pos] == '-') ++pos;
        if (digits() == 0) return unexpected(start);
        if (pos < text.size() && text[pos] == '.') {
            ++pos;
            if (digits() == 0) return unexpected(start);
        }
        if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
            ++pos;
            if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
            if (digits() == 0) return unexpected(start);
        }
        // Refuses text glued to a number, such as 0x10, 12abc or 1.2.3, instead of reading just
        // its start.
        if (pos < text.size() && ((cls(text[pos]) & kLetter) || text[pos] == '.')) return unexpected(pos);
        const std::string_view matched = text.substr(start, pos - start);
        const auto r = std::from_chars(matched.data(), matched.data() + matched.size(), out,
                                       std::chars_format::general);
        // from_chars leaves `out` unset on a range error, so the zero is written here with its
        // sign kept: -1e-400 becomes -0.0, while 1e400 is refused.
        if (r.ec == std::errc::result_out_of_range && is_tiny(matched)) {
            out = matched.front() == '-' ? -0.0 : 0.0;
        } else if (r.ec != std::errc() || r.ptr != matched.data() + matched.size() || !std::isfinite(out)) {
            return unexpected(start);
        }
        return true;
    }

    // Reads one value; `nil` tells a nil apart (then `out` is untouched).
    bool value(std::size_t depth, Lua& out, bool& nil) {
        skip_space();
        nil = false;
        if (at_end()) return unexpected(text.size());
        const char c = text[pos];
        if (c == '"') {
            std::string s;
            if (!string(s)) return false;
            out.value = std::move(s);
            return true;
        }
        if (c == '-' || (cls(c) & kDigit)) {
            double d;
            if (!number(d)) return false;
            out.value = d;
            return true;
        }
        if (c == '{') {
            // Checked before recursing, so the input cannot drive the call depth past the limit. A
            // top-level value has depth 0, which allows exactly kMaxDepth nested tables.
            if (depth + 1 > kMaxDepth) return fail(ErrorKind::TooDeep, pos);
            ++pos;
            Table t;
            if (!table(depth, t)) return false;
            out.value = std::move(t);
            return true;
        }
        const std::size_t start = pos;
        const std::string_view w = word();
        if (w == "nil") {
            nil = true;
            return true;
        }
        if (w == "true" || w == "false") {
            out.value = w == "true";
            return true;
        }
        // Goes back to the start of the unknown word, so the position agrees with the reported
        // error.
        pos = start;
        return unexpected(start);
    }

    // The entries of a table whose `{` was consumed; the table itself is at depth + 1.
    bool table(std::size_t depth, Table& t) {
        KeyIndex index;
        // Looks entries up by position through the table, because push_back may move them and
        // would leave pointers dangling.
        const auto key_of = [&t](std::size_t i) -> const Key& { return t.entries[i].key; };
        // The key for the next positional entry. Explicit keys do not advance it, so {[1]="a",
        // "b"} gives key 1 twice and is refused as a duplicate.
        double counter = 1;
        while (true) {
            skip_space();
            if (at_end()) return unexpected(text.size());
            const char c = text[pos];
            if (c == '}') {
                ++pos;
                return true;
            }
            Key key;
            bool positional = false;
            if (c == '[') {
                ++pos;
                skip_space();
                const std::size_t key_at = pos;
                Lua k;
                bool nil;
                if (!value(depth + 1, k, nil)) return false;
                if (nil) return unexpected(key_at);
                if (auto* s = std::get_if<std::string>(&k.value)) {
                    key.value = std::move(*s);
                } else if (auto* d = std::get_if<double>(&k.value)) {
                    key.value = *d;
                } else {
                    // Booleans and tables read correctly as values but are refused as keys.
                    return unexpected(key_at);
                }
                skip_space();
                if (at_end() || text[pos] != ']') return unexpected(pos);
                ++pos;
                skip_space();
                if (at_end() || text[pos] != '=') return unexpected(pos);
                ++pos;
            } else if (cls(c) & kLetter) {
                const std::size_t start = pos;
                const std::string_view w = word();
                skip_space();
                // A word is a key only if "=" follows. Otherwise the position goes back and the
                // word is read as a value, which accepts true, false and nil and refuses other
                // words.
                if (!is_reserved(w) && pos < text.size() && text[pos] == '=') {
                    key.value = std::string(w);
                    ++pos;
                } else {
                    pos = start;
                    positional = true;
                }
            } else {
                positional = true;
            }
            Lua v;
            bool nil;
            if (!value(depth + 1, v, nil)) return false;
            if (positional) {
                key.value = counter;
                // Advances for nil too: {nil, 5} stores one entry, with key 2.
                counter += 1;
            }
            const std::size_t stored = t.entries.size();
            // Runs before the nil test, so {a=1, a=nil} is refused; {a=nil, a=1} is accepted
            // because a nil entry is never stored.
            if (index.contains(key, stored, key_of)) return fail(ErrorKind::Duplicate, pos);
            if (!nil) {
                t.entries.push_back(Entry{std::move(key), std::move(v)});
                // The key was moved into the table, so it must be taken from there; `stored` is
                // now its position.
                index.added(t.entries.back().key, stored, key_of);
            }
            skip_space();
            if (at_end()) return unexpected(text.size());
            const char sep = text[pos];
            // A separator may stand before the closing brace, as in {1,}, but {,} fails because a
            // value is expected first. The brace itself is consumed at the top of the loop.
            if (sep == ',' || sep == ';') {
                ++pos;
            } else if (sep != '}') {
                return unexpected(pos);
            }
        }
    }
};

// Searches in order and compares text keys only, so get("1") does not find [1]. The pointer leads
// into this value's table and is valid only while that entry stays in place.
const Lua* Lua::get(std::string_view name) const {
    const auto* t = as_table();
    if (t == nullptr) return nullptr;
    for (const Entry& e : t->entries)
        if (const auto* k = e.key.text(); k != nullptr && *k == name) return &e.value;
    return nullptr;
}

std::expected<Reader::Value, ParseError> Reader::value(std::size_t depth) {
    ReaderAccess r{text_, pos_};
    // When the value is nil, the `false` set here stays in `lua`, so callers must look at `nil`
    // first.
    Value v{false, Lua{false}};
    if (!r.value(depth, v.lua, v.nil)) return std::unexpected(r.error);
    return v;
}

std::expected<std::string, ParseError> Reader::name() {
    ReaderAccess r{text_, pos_};
    std::string out;
    if (!r.name(out)) return std::unexpected(r.error);
    return out;
}

// Unlike name(), this skips no white space and accepts reserved words.
std::string_view Reader::word() {
    ReaderAccess r{text_, pos_};
    return r.word();
}

std::expected<std::vector<Assignment>, ParseError> parse(std::string_view text) {
    if (text.size() > kMaxBytes) return std::unexpected(ParseError{ErrorKind::TooLarge, kMaxBytes});
    std::size_t pos = 0;
    ReaderAccess r{text, pos};
    std::vector<Assignment> result;
    // The top-level names go through the same duplicate index as table keys.
    std::vector<Key> names;
    KeyIndex index;
    const auto key_of = [&names](std::size_t i) -> const Key& { return names[i]; };
    // Assignments need no separator between them, and a semicolon at this level is refused because
    // a name is expected.
    while (true) {
        r.skip_space();
        if (r.at_end()) return result;
        std::string name;
        if (!r.name(name)) return std::unexpected(r.error);
        r.skip_space();
        // Must come before the next line, which reads text[pos].
        if (r.at_end()) return std::unexpected(ParseError{ErrorKind::Unexpected, text.size()});
        if (text[pos] != '=') return std::unexpected(ParseError{ErrorKind::Unexpected, pos});
        ++pos;
        Lua v;
        bool nil;
        if (!r.value(0, v, nil)) return std::unexpected(r.error);
        Key key{std::move(name)};
        // As in tables, a name set to nil is not remembered: X = nil may be followed by X = 1, but
        // not the other way round.
        if (index.contains(key, names.size(), key_of)) return std::unexpected(ParseError{ErrorKind::Duplicate, pos});
        if (!nil) {
            // Copies the name out before the next line moves the key away.
            result.emplace_back(*key.text(), std::move(v));
            names.push_back(std::move(key));
            index.added(names.back(), names.size() - 1, key_of);
        }
    }
}

}  // namespace veskarn_core::savedvars
