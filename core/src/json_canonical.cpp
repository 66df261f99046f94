#include "json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ostream>

namespace veskarn_core::json {

namespace {

// ---------------------------------------------------------------------------------------------
// Numbers

// Appends the digits of an integer below 2^64.
void append_integer(std::string& out, std::uint64_t n) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, static_cast<std::size_t>(end - buf));
}

// The shortest digits d1..dk of a positive finite x and its decimal exponent e, with
// x = d1.d2..dk * 10^e. Of the k-digit forms the correctly rounded one is preferred when it
// reads back as x (the shortest-form search already picks the nearest candidate, so this
// agrees with it; the check keeps the choice explicit).
struct Digits {
    char digits[24];
    int count = 0;
    int exponent = 0;
};

void split_scientific(const char* first, const char* last, Digits& d) {
    d.count = 0;
    const char* p = first;
    for (; p != last && *p != 'e'; ++p)
        if (*p != '.') d.digits[d.count++] = *p;
    int e = 0;
    if (p != last) std::from_chars(p + (p[1] == '+' ? 2 : 1), last, e);
    d.exponent = e;
}

Digits shortest_digits(double x) {
    Digits d;
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    split_scientific(buf, res.ptr, d);
    if (d.count > 1) {
        char again[40];
        auto rounded = std::to_chars(again, again + sizeof again, x, std::chars_format::scientific, d.count - 1);
        double back = 0;
        auto [ptr, ec] = std::from_chars(again, rounded.ptr, back);
        if (ec == std::errc{} && back == x) split_scientific(again, rounded.ptr, d);
    }
    // Trailing zeros carry no digit of the shortest form.
    while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
    return d;
}

void append_number(std::string& out, double x) {
    // Values never hold a non-finite number; should a hand-built one slip in, write what
    // ECMAScript's JSON.stringify writes for it rather than text that is not JSON.
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    if (x == 0) {
        out += '0';
        return;
    }
    if (x < 0) {
        out += '-';
        x = -x;
    }
    // Integers below 2^53 are written as themselves, which is what the general rule gives.
    if (x < 9007199254740992.0 && std::trunc(x) == x) {
        append_integer(out, static_cast<std::uint64_t>(x));
        return;
    }
    const Digits d = shortest_digits(x);
    const int k = d.count;
    const int n = d.exponent + 1;
    if (k <= n && n <= 21) {
        out.append(d.digits, static_cast<std::size_t>(k));
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out.append(d.digits, static_cast<std::size_t>(n));
        out += '.';
        out.append(d.digits + n, static_cast<std::size_t>(k - n));
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out.append(d.digits, static_cast<std::size_t>(k));
    } else {
        out += d.digits[0];
        if (k > 1) {
            out += '.';
            out.append(d.digits + 1, static_cast<std::size_t>(k - 1));
        }
        out += 'e';
        out += d.exponent >= 0 ? '+' : '-';
        append_integer(out, static_cast<std::uint64_t>(d.exponent >= 0 ? d.exponent : -d.exponent));
    }
}

// ---------------------------------------------------------------------------------------------
// Strings

// 0: copied as it is; 1: a short escape; 2: \u00XX.
struct EscapeTable {
    unsigned char kind[256];
    char short_form[256];
    constexpr EscapeTable() : kind(), short_form() {
        for (int c = 0; c < 0x20; ++c) kind[c] = 2;
        const struct {
            unsigned char c;
            char e;
        } shorts[] = {{0x08, 'b'}, {0x09, 't'}, {0x0A, 'n'}, {0x0C, 'f'}, {0x0D, 'r'}, {'"', '"'}, {'\\', '\\'}};
        for (auto s : shorts) {
            kind[s.c] = 1;
            short_form[s.c] = s.e;
        }
    }
};
constexpr EscapeTable kEscapes;

void append_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t run = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        const unsigned char kind = kEscapes.kind[c];
        if (kind == 0) continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        if (kind == 1) {
            const char esc[2] = {'\\', kEscapes.short_form[c]};
            out.append(esc, 2);
        } else {
            const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(esc, 6);
        }
    }
    out.append(s.data() + run, n - run);
    out += '"';
}

// ---------------------------------------------------------------------------------------------
// The walk

// One pending piece of output: a value to write, a member name to write as a string, or
// punctuation to copy.
struct Step {
    enum class Kind : std::uint8_t { Value, Name, Punct };
    Kind kind;
    char punct;
    const void* ref;

    static Step value(const Value& v) { return {Kind::Value, 0, &v}; }
    static Step name(const std::string& n) { return {Kind::Name, 0, &n}; }
    static Step punctuation(char c) { return {Kind::Punct, c, nullptr}; }
};

bool member_less(const Member* a, const Member* b) noexcept { return utf16_order(a->name, b->name) < 0; }

class Writer {
public:
    std::string write(const Value& root) {
        std::string out;
        steps_.push_back(Step::value(root));
        while (!steps_.empty()) {
            const Step step = steps_.back();
            steps_.pop_back();
            switch (step.kind) {
                case Step::Kind::Punct: out += step.punct; break;
                case Step::Kind::Name: append_string(out, *static_cast<const std::string*>(step.ref)); break;
                case Step::Kind::Value: write_value(out, *static_cast<const Value*>(step.ref)); break;
            }
        }
        return out;
    }

private:
    void write_value(std::string& out, const Value& v) {
        switch (v.kind()) {
            case Kind::Null: out += "null"; return;
            case Kind::Bool: out += *v.as_bool() ? "true" : "false"; return;
            case Kind::Number: append_number(out, *v.as_number()); return;
            case Kind::String: append_string(out, *v.as_str()); return;
            case Kind::Array: {
                const Array& a = *v.as_array();
                out += '[';
                steps_.push_back(Step::punctuation(']'));
                for (std::size_t i = a.size(); i-- > 0;) {
                    steps_.push_back(Step::value(a[i]));
                    if (i != 0) steps_.push_back(Step::punctuation(','));
                }
                return;
            }
            case Kind::Object: {
                const Object& o = *v.as_object();
                out += '{';
                members_.clear();
                for (const Member& m : o) members_.push_back(&m);
                // Stable, so equal names (only hand-built objects have them) keep their order.
                if (!std::is_sorted(members_.begin(), members_.end(), member_less))
                    std::stable_sort(members_.begin(), members_.end(), member_less);
                steps_.push_back(Step::punctuation('}'));
                for (std::size_t i = members_.size(); i-- > 0;) {
                    steps_.push_back(Step::value(members_[i]->value));
                    steps_.push_back(Step::punctuation(':'));
                    steps_.push_back(Step::name(members_[i]->name));
                    if (i != 0) steps_.push_back(Step::punctuation(','));
                }
                members_.clear();
                return;
            }
        }
    }

    std::vector<Step> steps_;
    std::vector<const Member*> members_;
};

}  // namespace

std::string write_number(double x) {
    std::string out;
    append_number(out, x);
    return out;
}

std::string canonical(const Value& value) {
    Writer writer;
    return writer.write(value);
}

std::ostream& operator<<(std::ostream& os, const Value& v) { return os << canonical(v); }

bool is_canonical(std::string_view text) {
    auto parsed = parse_with(text, kMaxBytes, kMaxDepth);
    return parsed && canonical(*parsed) == text;
}

std::strong_ordering utf16_order(std::string_view a, std::string_view b) noexcept {
    const std::size_t common = std::min(a.size(), b.size());
    const auto* p = reinterpret_cast<const unsigned char*>(a.data());
    const auto* q = reinterpret_cast<const unsigned char*>(b.data());
    std::size_t i = 0;
    while (i < common && p[i] == q[i]) ++i;
    if (i == common) return a.size() <=> b.size();
    // UTF-8 byte order is code point order; UTF-16 differs only where a character above
    // U+FFFF (lead byte F0..F4, a surrogate pair in UTF-16) meets one in U+E000..U+FFFF (lead
    // byte EE or EF): the surrogate pair sorts first. The differing byte is a lead byte only
    // when it starts a character, which is the case when it is not a continuation byte.
    const unsigned char x = p[i], y = q[i];
    if ((x & 0xC0) != 0x80 && (y & 0xC0) != 0x80) {
        const bool x_astral = x >= 0xF0, y_astral = y >= 0xF0;
        const bool x_high_bmp = x == 0xEE || x == 0xEF, y_high_bmp = y == 0xEE || y == 0xEF;
        if (x_astral && y_high_bmp) return std::strong_ordering::less;
        if (y_astral && x_high_bmp) return std::strong_ordering::greater;
    }
    return x <=> y;
}

}  // namespace veskarn_core::json
