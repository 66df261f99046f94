#include "json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ostream>

namespace veskarn_core::json {

namespace {

// The text being written: a string grown by doubling and never cleared before being written
// over, with the few appends the writer uses (std::string's own each check and may reallocate
// out of line, which shows on texts of megabytes).
class Out {
public:
    explicit Out(std::size_t hint) { grow(std::max<std::size_t>(hint, 32)); }

    void append(const char* p, std::size_t n) {
        need(n);
        std::memcpy(text_.data() + used_, p, n);
        used_ += n;
    }
    void append(std::size_t n, char c) {
        need(n);
        std::memset(text_.data() + used_, c, n);
        used_ += n;
    }
    Out& operator+=(char c) {
        need(1);
        text_[used_++] = c;
        return *this;
    }
    Out& operator+=(std::string_view s) {
        append(s.data(), s.size());
        return *this;
    }
    std::string take() && {
        text_.resize(used_);
        return std::move(text_);
    }

private:
    void need(std::size_t n) {
        if (text_.size() - used_ < n) grow(std::max(text_.size() * 2, used_ + n));
    }
    void grow(std::size_t size) {
        text_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
    }
    std::string text_;
    std::size_t used_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Numbers

// Appends the digits of an integer below 2^64.
void append_integer(Out& out, std::uint64_t n) {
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

void append_number(Out& out, double x) {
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

// Whether any of the eight bytes is a control, a quote or a backslash (may also say so for a word
// without one; never misses one).
inline bool may_escape(std::uint64_t w) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const std::uint64_t controls = (w - ones * 0x20) & ~w & highs;
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t backslash = w ^ (ones * '\\');
    return (controls | ((quote - ones) & ~quote & highs) | ((backslash - ones) & ~backslash & highs)) != 0;
}

void append_string(Out& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < n) {
        // Eight plain bytes at a time; a word that may hold one to escape goes byte by byte.
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (!may_escape(w)) {
                i += 8;
                continue;
            }
        }
        const std::size_t end = std::min(n, i + 8);
        for (; i < end; ++i) {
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
    }
    out.append(s.data() + run, n - run);
    out += '"';
}

// ---------------------------------------------------------------------------------------------
// Member order

// Bytes renumbered so that plain byte order is the UTF-16 order of utf16_order: lead bytes of
// U+E000..U+FFFF (EE, EF) after every byte from F0 up, every other byte in its own order.
struct OrderTable {
    unsigned char rank[256];
    constexpr OrderTable() : rank() {
        for (int b = 0; b < 256; ++b)
            rank[b] = static_cast<unsigned char>(b < 0xEE ? b : b == 0xEE ? 0xFE : b == 0xEF ? 0xFF : b - 2);
    }
};
constexpr OrderTable kOrder;

// A member with the first eight bytes of its name, renumbered, as one number: names whose
// numbers differ are in that order, and only equal numbers need the full comparison.
struct Keyed {
    std::uint64_t key;
    const Member* member;
};

std::uint64_t order_key(std::string_view name) noexcept {
    std::uint64_t key = 0;
    const std::size_t n = std::min<std::size_t>(8, name.size());
    for (std::size_t i = 0; i < n; ++i) key = (key << 8) | kOrder.rank[static_cast<unsigned char>(name[i])];
    // An empty name is 0 (a shift by all 64 bits would be undefined).
    return n == 8 || n == 0 ? key : key << (8 * (8 - n));
}

bool keyed_less(const Keyed& a, const Keyed& b) noexcept {
    if (a.key != b.key) return a.key < b.key;
    return utf16_order(a.member->name, b.member->name) < 0;
}

// ---------------------------------------------------------------------------------------------
// The walk

// One open container: the next child to write and, for an object, where its members begin in
// the writer's list of sorted members.
struct WriteFrame {
    const Value* value;
    std::size_t next;
    std::size_t sorted_begin;
};

class Writer {
public:
    std::string write(const Value& root) {
        Out out(4096);
        open(out, root);
        while (!frames_.empty()) {
            WriteFrame& f = frames_.back();
            if (const Array* a = f.value->as_array()) {
                if (f.next == a->size()) {
                    out += ']';
                    frames_.pop_back();
                    continue;
                }
                if (f.next != 0) out += ',';
                const Value& element = (*a)[f.next++];
                open(out, element);  // may add a frame: `f` is not used after this
                continue;
            }
            const std::size_t size = f.value->as_object()->size();
            if (f.next == size) {
                out += '}';
                sorted_.resize(f.sorted_begin);
                frames_.pop_back();
                continue;
            }
            if (f.next != 0) out += ',';
            const Member& m = *sorted_[f.sorted_begin + f.next++].member;
            append_string(out, m.name);
            out += ':';
            open(out, m.value);
        }
        return std::move(out).take();
    }

private:
    // Writes a scalar or an empty container whole; opens any other container.
    void open(Out& out, const Value& v) {
        switch (v.kind()) {
            case Kind::Null: out += "null"; return;
            case Kind::Bool: out += *v.as_bool() ? "true" : "false"; return;
            case Kind::Number: append_number(out, *v.as_number()); return;
            case Kind::String: append_string(out, *v.as_str()); return;
            case Kind::Array:
                if (v.as_array()->empty()) {
                    out += "[]";
                    return;
                }
                out += '[';
                frames_.push_back({&v, 0, 0});
                return;
            case Kind::Object: {
                const Object& o = *v.as_object();
                if (o.empty()) {
                    out += "{}";
                    return;
                }
                out += '{';
                const std::size_t begin = sorted_.size();
                for (const Member& m : o) sorted_.push_back({order_key(m.name), &m});
                const auto first = sorted_.begin() + static_cast<std::ptrdiff_t>(begin);
                // Stable, so equal names (only hand-built objects have them) keep their order.
                if (!std::is_sorted(first, sorted_.end(), keyed_less)) std::stable_sort(first, sorted_.end(), keyed_less);
                frames_.push_back({&v, 0, begin});
                return;
            }
        }
    }

    std::vector<WriteFrame> frames_;
    std::vector<Keyed> sorted_;
};

}  // namespace

std::string write_number(double x) {
    Out out(32);
    append_number(out, x);
    return std::move(out).take();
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
