#include "json.hpp"

#include "text.hpp"

#include <sodium.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <ostream>
#include <utility>

namespace veskarn_core::json {

// ---------------------------------------------------------------------------------------------
// Value

namespace {

bool is_nonempty_container(const Value& v) noexcept {
    if (const Array* a = v.as_array()) return !a->empty();
    if (const Object* o = v.as_object()) return !o->empty();
    return false;
}

bool holds_nested(const Value& v) noexcept {
    if (const Array* a = v.as_array()) {
        for (const Value& e : *a)
            if (is_nonempty_container(e)) return true;
    } else if (const Object* o = v.as_object()) {
        for (const Member& m : *o)
            if (is_nonempty_container(m.value)) return true;
    }
    return false;
}

// How many container destructors are running on this thread, one inside the other.
thread_local unsigned destroying = 0;
constexpr unsigned kDestroyByRecursion = 64;

}  // namespace

void Value::release_children() noexcept {
    // Shallow trees (every tree the usual limits allow) are released the plain way, with
    // the nesting counted; past the bound, nested containers go to a worklist so that the
    // call depth never grows further.
    if (destroying < kDestroyByRecursion) {
        ++destroying;
        if (Array* a = as_array()) {
            Array gone(std::move(*a));
        } else if (Object* o = as_object()) {
            Object gone(std::move(*o));
        }
        --destroying;
        return;
    }
    if (!holds_nested(*this)) return;
    // Children are moved out (leaving empty containers behind), so each destructor below
    // sees only flat children.
    std::vector<Value> pending;
    auto take_children = [&pending](Value& v) {
        if (Array* a = v.as_array()) {
            for (Value& e : *a)
                if (is_nonempty_container(e)) pending.push_back(std::move(e));
        } else if (Object* o = v.as_object()) {
            for (Member& m : *o)
                if (is_nonempty_container(m.value)) pending.push_back(std::move(m.value));
        }
    };
    take_children(*this);
    while (!pending.empty()) {
        Value current = std::move(pending.back());
        pending.pop_back();
        take_children(current);
    }
}

Value::Value(const Value& other) {
    // Leaves and containers without nested ones are copied the plain way: their children's
    // copies take this same path and go no deeper.
    if (!holds_nested(other)) {
        data_ = other.data_;
        return;
    }
    // Each container is copied one level at a time: scalars at once, nested containers as
    // empty shells filled later from the worklist. Shells live in vectors that are sized
    // before their addresses are taken, so the addresses stay valid.
    auto shell = [](const Value& v) -> Value {
        if (v.is_array()) return Value(Array{});
        if (v.is_object()) return Value(Object{});
        Value scalar;
        scalar.data_ = v.data_;
        return scalar;
    };
    std::vector<std::pair<Value*, const Value*>> todo;
    auto fill = [&](Value& dst, const Value& src) {
        if (const Array* a = src.as_array()) {
            Array& out = *dst.as_array();
            out.reserve(a->size());
            for (const Value& e : *a) out.push_back(shell(e));
            for (std::size_t i = 0; i < a->size(); ++i)
                if (is_nonempty_container((*a)[i])) todo.emplace_back(&out[i], &(*a)[i]);
        } else if (const Object* o = src.as_object()) {
            Object& out = *dst.as_object();
            out.reserve(o->size());
            for (const Member& m : *o) out.push_back(Member{m.name, shell(m.value)});
            for (std::size_t i = 0; i < o->size(); ++i)
                if (is_nonempty_container((*o)[i].value)) todo.emplace_back(&out[i].value, &(*o)[i].value);
        }
    };
    data_ = shell(other).data_;
    fill(*this, other);
    while (!todo.empty()) {
        auto [dst, src] = todo.back();
        todo.pop_back();
        fill(*dst, *src);
    }
}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

const Value* Value::get(std::string_view name) const noexcept {
    const Object* o = as_object();
    if (!o) return nullptr;
    for (const Member& m : *o)
        if (m.name == name) return &m.value;
    return nullptr;
}

Value* Value::get(std::string_view name) noexcept {
    return const_cast<Value*>(std::as_const(*this).get(name));
}

std::optional<bool> Value::as_bool() const noexcept {
    if (const bool* b = std::get_if<bool>(&data_)) return *b;
    return std::nullopt;
}

std::optional<double> Value::as_number() const noexcept {
    if (const double* x = std::get_if<double>(&data_)) return *x;
    return std::nullopt;
}

std::optional<std::string_view> Value::as_str() const noexcept {
    if (const std::string* s = std::get_if<std::string>(&data_)) return std::string_view(*s);
    return std::nullopt;
}

std::optional<std::int64_t> Value::as_safe_integer() const noexcept {
    const double* x = std::get_if<double>(&data_);
    if (!x) return std::nullopt;
    constexpr double kMaxSafe = 9007199254740991.0;
    if (!(std::fabs(*x) <= kMaxSafe) || std::trunc(*x) != *x) return std::nullopt;
    return static_cast<std::int64_t>(*x) + 0;  // -0.0 converts to 0
}

namespace {

// Equality of two values of the same kind that is not a container.
bool same_leaf(const Value& x, const Value& y) noexcept {
    switch (x.kind()) {
        case Kind::Bool: return *x.as_bool() == *y.as_bool();
        case Kind::Number: {
            // Exact equality, but negative zero and zero differ: the canonical text may
            // not, yet the values do.
            const double p = *x.as_number(), q = *y.as_number();
            return p == q && std::signbit(p) == std::signbit(q);
        }
        case Kind::String: return *x.as_str() == *y.as_str();
        default: return true;
    }
}

}  // namespace

bool operator==(const Value& a, const Value& b) noexcept {
    if (a.data_.index() != b.data_.index()) return false;
    if (a.data_.index() < Value::kFirstContainer) return same_leaf(a, b);
    // Iterative, like destruction: pairs still to compare wait on an explicit stack.
    std::vector<std::pair<const Value*, const Value*>> todo;
    todo.emplace_back(&a, &b);
    while (!todo.empty()) {
        auto [x, y] = todo.back();
        todo.pop_back();
        if (x->data_.index() != y->data_.index()) return false;
        switch (x->kind()) {
            case Kind::Array: {
                const Array& p = *x->as_array();
                const Array& q = *y->as_array();
                if (p.size() != q.size()) return false;
                for (std::size_t i = 0; i < p.size(); ++i) todo.emplace_back(&p[i], &q[i]);
                break;
            }
            case Kind::Object: {
                const Object& p = *x->as_object();
                const Object& q = *y->as_object();
                if (p.size() != q.size()) return false;
                for (std::size_t i = 0; i < p.size(); ++i) {
                    if (p[i].name != q[i].name) return false;
                    todo.emplace_back(&p[i].value, &q[i].value);
                }
                break;
            }
            default:
                if (!same_leaf(*x, *y)) return false;
                break;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Errors

namespace {

// Decodes one character of well-formed UTF-8 at `i`, advancing `i`.
char32_t decode_utf8(std::string_view s, std::size_t& i) noexcept {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    if (c < 0xE0 && i + 1 < s.size()) {
        char32_t cp = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
        i += 2;
        return cp;
    }
    if (c < 0xF0 && i + 2 < s.size()) {
        char32_t cp = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
        i += 3;
        return cp;
    }
    if (i + 3 < s.size()) {
        char32_t cp = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
                      (b(i + 3) & 0x3Fu);
        i += 4;
        return cp;
    }
    ++i;  // truncated sequence: only in names a caller built by hand
    return 0xFFFD;
}

// Controls, format characters, separators other than the plain space, private-use and
// unassigned code points are not printable: they are written as escapes.
bool printable(char32_t cp) {
    if (cp == U' ') return true;
    if (cp < 0x20 || cp == 0x7F) return false;
    if (cp < 0x7F) return true;
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return false;
        default:
            return true;
    }
}

void append_quoted(std::string& out, std::string_view name) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < name.size()) {
        std::size_t start = i;
        char32_t cp = decode_utf8(name, i);
        switch (cp) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case 0: out += "\\0"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            default: break;
        }
        if (printable(cp)) {
            out.append(name.substr(start, i - start));
            continue;
        }
        out += "\\u{";
        char digits[8];
        int n = 0;
        do {
            digits[n++] = kHex[cp & 0xF];
            cp >>= 4;
        } while (cp != 0);
        while (n > 0) out += digits[--n];
        out += '}';
    }
    out += '"';
}

}  // namespace

std::string JsonError::display() const {
    switch (kind) {
        case Kind::TooLarge: return "the JSON is larger than " + std::to_string(limit) + " bytes";
        case Kind::TooDeep: return "the JSON nests deeper than " + std::to_string(limit) + " levels";
        case Kind::NotUtf8: return "the JSON is not valid UTF-8";
        case Kind::DuplicateName: {
            std::string text = "an object names a member twice: ";
            append_quoted(text, name);
            return text;
        }
        case Kind::Syntax: return "not valid JSON at byte " + std::to_string(offset);
        case Kind::LoneSurrogate: return "a string holds a lone surrogate";
        case Kind::NumberTooLarge: return "a number is too large to be represented";
    }
    return "not valid JSON";
}

std::ostream& operator<<(std::ostream& os, const JsonError& e) { return os << e.display(); }

// ---------------------------------------------------------------------------------------------
// Parser

namespace {

// Keyed hash of member names; the key is drawn once per process from the system's secure
// random source, so a document cannot be built to make the names collide.
struct NameHasher {
    unsigned char key[crypto_shorthash_KEYBYTES];
    NameHasher() {
        // A failed set-up still leaves the system random source, which is all this needs.
        [[maybe_unused]] const int ready = sodium_init();
        randombytes_buf(key, sizeof key);
    }
    std::uint64_t operator()(std::string_view s) const noexcept {
        std::uint64_t h;
        crypto_shorthash(reinterpret_cast<unsigned char*>(&h), reinterpret_cast<const unsigned char*>(s.data()),
                         s.size(), key);
        return h;
    }
};

const NameHasher& name_hasher() {
    static const NameHasher hasher;
    return hasher;
}

// The set of member names finished so far in one open object, as indexes into the parser's
// list of names. One set per nesting level is kept for the whole parse; opening an object
// starts a new generation instead of clearing the table.
class NameSet {
public:
    void reset() {
        if (++generation_ == 0) {
            for (Slot& s : slots_) s.generation = 0;
            generation_ = 1;
        }
        count_ = 0;
    }

    // Adds the name at `index`; false when an equal name is already in the set. `name_at`
    // gives a name's text by its index.
    template <class NameAt>
    bool insert(std::size_t index, std::uint64_t hash, const NameAt& name_at) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        std::size_t mask = slots_.size() - 1;
        const std::string_view name = name_at(index);
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.generation != generation_) {
                s = {hash, index, generation_};
                ++count_;
                return true;
            }
            if (s.hash == hash && name_at(s.index) == name) return false;
        }
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::size_t index = 0;
        std::uint32_t generation = 0;
    };

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
        std::uint32_t gen = generation_;
        std::size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.generation != gen) continue;
            std::size_t i = s.hash & mask;
            while (slots_[i].generation == gen) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
    std::uint32_t generation_ = 0;
};

// Where a text read from the document is: in the document itself when it holds no escape,
// else in the parser's buffer of decoded texts.
struct TextRef {
    std::size_t offset = 0;
    std::size_t length = 0;
    bool decoded = false;
};

// A member name with its first eight bytes as one number, which tells most unequal names
// apart without comparing their texts.
struct Name {
    TextRef text;
    std::uint64_t head = 0;
};

// A finished value waiting for its container to close. Scalars and texts stay as they were
// read (a text as its place), so that each is built once, in its final place, when the
// container closes; finished containers wait in the parser's list of built values.
struct Pending {
    enum Tag : std::uint8_t { Null, False, True, Number, Text, EmptyArray, EmptyObject, Built };
    Tag tag = Null;
    bool decoded = false;  // Text: in the buffer of decoded texts
    std::size_t length = 0;  // Text
    union {
        double number = 0;  // Number
        std::size_t at;     // Text: offset; Built: index
    };
};

// One open container: where its children, its member names, its built children and the
// texts decoded inside it begin in the parser's shared lists.
struct Frame {
    bool object;
    std::size_t values;
    std::size_t names;
    std::size_t built;
    std::size_t decoded;
};

// Makes its value when converted, so that emplace_back builds an element in place from a
// function's result instead of moving a temporary.
template <class Make>
struct MadeBy {
    Make make;
    operator std::invoke_result_t<const Make&>() const { return make(); }
};
template <class Make>
MadeBy(Make) -> MadeBy<Make>;

// Bytes that end a plain run inside a string: the quote, the backslash, the controls and every
// byte 0x80 and above (checked as UTF-8 on the spot).
struct StopTable {
    bool stop[256];
    constexpr StopTable() : stop() {
        for (int c = 0; c < 256; ++c) stop[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    }
};
constexpr StopTable kStops;

// Eight bytes of the text from `p` as one number, the first byte lowest.
inline std::uint64_t load8(const unsigned char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    return w;
}

// The top bit of each of the eight bytes (first byte lowest) that ends a plain run. Bits above
// the lowest may be false alarms (a borrow carries upwards), but the lowest is exact.
inline std::uint64_t run_ends(std::uint64_t w) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const std::uint64_t controls = (w - ones * 0x20) & ~w;
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t backslash = w ^ (ones * '\\');
    return (controls | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | w) & highs;
}

inline bool is_ws(unsigned char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

int hex_value(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The cursor over the text and everything the parse holds: the stack of open containers and
// the finished children of all of them, kept in shared lists (a container's children are the
// tail of each list from its frame's marks; closing it builds its value from them).
class Parser {
public:
    Parser(std::string_view text, std::size_t max_depth)
        : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), max_depth_(max_depth) {}

    std::expected<Value, JsonError> run();

private:
    bool fail(JsonError e) {
        error_ = std::move(e);
        return false;
    }
    bool syntax(std::size_t at) { return fail(JsonError::syntax(at)); }

    void skip_ws() noexcept {
        while (pos_ < n_ && is_ws(s_[pos_])) ++pos_;
    }

    // Moves pos_ over plain text inside a string, eight bytes at a time where it can; bytes
    // above 0x7F not yet checked are checked here. False for bytes that are not UTF-8.
    bool skip_plain() {
        for (;;) {
            unsigned char stop = 0;  // the byte that ended the run (0 at the end of the text)
            for (;;) {
                if (pos_ + 8 > n_) {
                    while (pos_ < n_ && !kStops.stop[s_[pos_]]) ++pos_;
                    if (pos_ < n_) stop = s_[pos_];
                    break;
                }
                const std::uint64_t w = load8(s_ + pos_);
                if (const std::uint64_t ends = run_ends(w); ends != 0) {
                    const int bit = std::countr_zero(ends) - 7;  // the lowest bit of that byte
                    pos_ += static_cast<std::size_t>(bit) / 8;
                    stop = static_cast<unsigned char>(w >> bit);
                    break;
                }
                pos_ += 8;
            }
            if (stop >= 0x80) {
                const std::size_t len = text::sequence_length(s_, pos_, n_);
                if (len == 0) return fail(JsonError::not_utf8());
                pos_ += len;
                continue;
            }
            return true;
        }
    }

    std::string_view text_of(const TextRef& t) const noexcept {
        const char* base = t.decoded ? decoded_.data() : reinterpret_cast<const char*>(s_);
        return {base + t.offset, t.length};
    }

    // The first eight bytes of a text (fewer for a shorter one, the rest zero) as one number.
    std::uint64_t head_of(const TextRef& t) const noexcept {
        const auto* p = reinterpret_cast<const unsigned char*>(text_of(t).data());
        std::uint64_t head = 0;
        if (!t.decoded && t.offset + 8 <= n_) {
            head = load8(p);  // bytes past a short name are the document's own, masked off
            if (t.length < 8) head &= (std::uint64_t{1} << (8 * t.length)) - 1;
        } else {
            for (std::size_t i = 0; i < std::min<std::size_t>(t.length, 8); ++i) head |= std::uint64_t{p[i]} << (8 * i);
        }
        return head;
    }

    bool read_string(TextRef& out);
    bool read_number(double& out);
    bool read_name();
    bool name_seen(std::size_t depth);
    Value take(const Pending& p);
    void close();
    // The record for the value about to be read: the open container's next child, or the root.
    Pending& next_value() { return frames_.empty() ? root_ : values_.emplace_back(); }

    const unsigned char* s_;
    std::size_t n_;
    std::size_t pos_ = 0;
    std::size_t max_depth_;

    std::vector<Frame> frames_;
    std::vector<Pending> values_;
    Pending root_;
    std::vector<Name> names_;
    std::vector<Value> built_;
    std::string decoded_;
    std::vector<NameSet> name_sets_;
    JsonError error_;
};

// Reads a string whose opening quote is at pos_; leaves pos_ after the closing quote.
bool Parser::read_string(TextRef& out) {
    ++pos_;
    std::size_t run = pos_;
    // The common case: no escapes, so the text stays where it is in the document.
    if (!skip_plain()) return false;
    if (pos_ < n_ && s_[pos_] == '"') {
        out = {run, pos_ - run, false};
        ++pos_;
        return true;
    }
    const std::size_t start = decoded_.size();
    decoded_.append(reinterpret_cast<const char*>(s_ + run), pos_ - run);

    // A high surrogate from an escape waits for its low half; anything else in between
    // leaves it unpaired. An unpaired surrogate is only reported at the closing quote, so a
    // syntax fault later in the string takes precedence.
    char32_t high = 0;
    bool lone = false;
    for (;;) {
        if (pos_ >= n_) return syntax(n_);
        unsigned char c = s_[pos_];
        if (c == '"') {
            ++pos_;
            if (high != 0) lone = true;
            if (lone) return fail(JsonError::lone_surrogate());
            out = {start, decoded_.size() - start, true};
            return true;
        }
        if (c == '\\') {
            std::size_t at = pos_ + 1;
            if (at >= n_) return syntax(at);
            unsigned char e = s_[at];
            if (e == 'u') {
                if (at + 4 >= n_) return syntax(at);
                char32_t unit = 0;
                for (std::size_t k = 1; k <= 4; ++k) {
                    int h = hex_value(s_[at + k]);
                    if (h < 0) return syntax(at);
                    unit = (unit << 4) | static_cast<char32_t>(h);
                }
                pos_ = at + 5;
                if (high != 0) {
                    if (unit >= 0xDC00 && unit <= 0xDFFF) {
                        append_utf8(decoded_, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
                        high = 0;
                        continue;
                    }
                    lone = true;
                    high = 0;
                }
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    high = unit;
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    lone = true;
                } else {
                    append_utf8(decoded_, unit);
                }
                continue;
            }
            char plain;
            switch (e) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                default: return syntax(at);
            }
            if (high != 0) {
                lone = true;
                high = 0;
            }
            decoded_ += plain;
            pos_ = at + 1;
            continue;
        }
        if (c < 0x20) return syntax(pos_);
        // A run of plain text (possibly starting with a non-ASCII byte to check).
        if (high != 0) {
            lone = true;
            high = 0;
        }
        run = pos_;
        if (!skip_plain()) return false;
        decoded_.append(reinterpret_cast<const char*>(s_ + run), pos_ - run);
    }
}
// Reads a number starting at pos_ ('-' or a digit), by the RFC 8259 grammar exactly.
bool Parser::read_number(double& out) {
    const std::size_t start = pos_;
    bool negative = false;
    if (s_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    auto digit = [this](std::size_t at) { return at < n_ && s_[at] >= '0' && s_[at] <= '9'; };
    if (!digit(pos_)) return syntax(pos_);
    const std::size_t int_start = pos_;
    std::uint64_t mantissa = 0;
    if (s_[pos_] == '0') {
        ++pos_;
    } else {
        while (digit(pos_)) {
            mantissa = mantissa * 10 + (s_[pos_] - '0');
            ++pos_;
            if (pos_ - int_start > 18) break;  // the slow path below takes over
        }
        while (digit(pos_)) ++pos_;
    }
    const std::size_t int_end = pos_;
    bool simple = true;
    if (pos_ < n_ && s_[pos_] == '.') {
        simple = false;
        ++pos_;
        if (!digit(pos_)) return syntax(pos_);
        while (digit(pos_)) ++pos_;
    }
    std::size_t exp_start = 0;
    if (pos_ < n_ && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
        simple = false;
        ++pos_;
        if (pos_ < n_ && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
        exp_start = pos_;
        if (!digit(pos_)) return syntax(pos_);
        while (digit(pos_)) ++pos_;
    }

    // Integers of up to 15 digits are exact as doubles.
    if (simple && int_end - int_start <= 15) {
        double x = static_cast<double>(mantissa);
        out = negative ? -x : x;
        return true;
    }

    const char* first = reinterpret_cast<const char*>(s_ + start);
    const char* last = reinterpret_cast<const char*>(s_ + pos_);
    double x = 0;
    auto [ptr, ec] = std::from_chars(first, last, x, std::chars_format::general);
    if (ec == std::errc{} && ptr == last) {
        if (!std::isfinite(x)) return fail(JsonError::number_too_large());
        out = x;
        return true;
    }
    if (ec != std::errc::result_out_of_range) return syntax(start);  // the grammar was checked above

    // Out of range either way: tell overflow from underflow by the decimal magnitude, the
    // position of the first significant digit plus the exponent.
    long long magnitude = 0;
    bool found = false;
    for (std::size_t i = int_start; i < int_end; ++i)
        if (s_[i] != '0') {
            magnitude = static_cast<long long>(int_end - i);
            found = true;
            break;
        }
    if (!found && int_end < n_ && s_[int_end] == '.') {
        for (std::size_t i = int_end + 1; i < pos_ && s_[i] >= '0' && s_[i] <= '9'; ++i)
            if (s_[i] != '0') {
                magnitude = -static_cast<long long>(i - int_end - 1);
                found = true;
                break;
            }
    }
    if (exp_start != 0) {
        long long e = 0;
        for (std::size_t i = exp_start; i < pos_; ++i) {
            e = e * 10 + (s_[i] - '0');
            if (e > 1'000'000'000) break;  // saturate: far beyond either end of the range
        }
        if (s_[exp_start - 1] == '-') e = -e;
        magnitude += e;
    }
    if (magnitude > 0) return fail(JsonError::number_too_large());
    out = negative ? -0.0 : 0.0;
    return true;
}

// Reads `"name"` and `:` at pos_ (after whitespace) and pushes the name for the coming value.
bool Parser::read_name() {
    if (pos_ >= n_) return syntax(n_);
    if (s_[pos_] != '"') return syntax(pos_);
    // Read into its place in the list (a refused name ends the parse, list and all).
    Name& name = names_.emplace_back();
    if (!read_string(name.text)) return false;
    skip_ws();
    if (pos_ >= n_) return syntax(n_);
    if (s_[pos_] != ':') return syntax(pos_);
    ++pos_;
    name.head = head_of(name.text);
    return true;
}

// Objects of up to this many members look for a repeated name by comparing with each earlier
// one; past it, the object's names go into its keyed hash set.
constexpr std::size_t kLinearNames = 32;

// Whether the newest name of the innermost object repeats one of its earlier names.
bool Parser::name_seen(std::size_t depth) {
    const std::size_t start = frames_.back().names;
    const std::size_t index = names_.size() - 1;
    const std::size_t before = index - start;
    const Name& last = names_[index];
    if (before < kLinearNames) {
        for (std::size_t i = start; i < index; ++i) {
            const Name& other = names_[i];
            if (other.head == last.head && other.text.length == last.text.length &&
                (last.text.length <= 8 || text_of(other.text) == text_of(last.text)))
                return true;
        }
        return false;
    }
    NameSet& set = name_sets_[depth];
    auto name_at = [this](std::size_t i) { return text_of(names_[i].text); };
    if (before == kLinearNames) {
        set.reset();
        for (std::size_t i = start; i < index; ++i) set.insert(i, name_hasher()(name_at(i)), name_at);
    }
    return !set.insert(index, name_hasher()(name_at(index)), name_at);
}

// The value a finished child stands for (a built container is moved out of its list).
Value Parser::take(const Pending& p) {
    switch (p.tag) {
        case Pending::Null: break;
        case Pending::False: return Value(false);
        case Pending::True: return Value(true);
        case Pending::Number: return Value(p.number);
        case Pending::Text: return Value(text_of({p.at, p.length, p.decoded}));
        case Pending::EmptyArray: return Value(Array{});
        case Pending::EmptyObject: return Value(Object{});
        case Pending::Built: return std::move(built_[p.at]);
    }
    return Value(nullptr);
}

// Closes the innermost container: its children become its elements or members, each built in
// place in a vector of exactly their number.
void Parser::close() {
    const Frame f = frames_.back();
    frames_.pop_back();
    const std::size_t count = values_.size() - f.values;
    Value container;
    if (f.object) {
        Object members;
        members.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const Name& name = names_[f.names + i];
            const Pending& value = values_[f.values + i];
            members.emplace_back(MadeBy{[&] { return Member{std::string(text_of(name.text)), take(value)}; }});
        }
        names_.resize(f.names);
        container = Value(std::move(members));
    } else {
        Array elements;
        elements.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const Pending& value = values_[f.values + i];
            elements.emplace_back(MadeBy{[&] { return take(value); }});
        }
        container = Value(std::move(elements));
    }
    values_.resize(f.values);
    built_.resize(f.built);  // the children moved out above
    decoded_.resize(f.decoded);
    built_.push_back(std::move(container));
    Pending& result = next_value();
    result.tag = Pending::Built;
    result.at = built_.size() - 1;
}

std::expected<Value, JsonError> Parser::run() {
    for (;;) {
        // A value starts here. Its record is written in place, in the open container's list.
        skip_ws();
        if (pos_ >= n_) return std::unexpected(JsonError::syntax(n_));
        const unsigned char c = s_[pos_];
        if (c == '[' || c == '{') {
            const bool object = c == '{';
            if (frames_.size() >= max_depth_) return std::unexpected(JsonError::too_deep(max_depth_));
            ++pos_;
            skip_ws();
            if (pos_ < n_ && s_[pos_] == (object ? '}' : ']')) {
                ++pos_;
                next_value().tag = object ? Pending::EmptyObject : Pending::EmptyArray;
            } else {
                frames_.push_back({object, values_.size(), names_.size(), built_.size(), decoded_.size()});
                if (object) {
                    if (!read_name()) return std::unexpected(std::move(error_));
                    if (name_sets_.size() < frames_.size()) name_sets_.resize(frames_.size());
                }
                continue;
            }
        } else if (c == '"') {
            TextRef text;
            if (!read_string(text)) return std::unexpected(std::move(error_));
            Pending& value = next_value();
            value.tag = Pending::Text;
            value.decoded = text.decoded;
            value.at = text.offset;
            value.length = text.length;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            double x = 0;  // set by read_number when it succeeds
            if (!read_number(x)) return std::unexpected(std::move(error_));
            Pending& value = next_value();
            value.tag = Pending::Number;
            value.number = x;
        } else {
            static constexpr std::string_view kTrue = "true", kFalse = "false", kNull = "null";
            const std::string_view rest(reinterpret_cast<const char*>(s_ + pos_), n_ - pos_);
            Pending::Tag tag;
            if (rest.starts_with(kTrue)) {
                tag = Pending::True;
                pos_ += kTrue.size();
            } else if (rest.starts_with(kFalse)) {
                tag = Pending::False;
                pos_ += kFalse.size();
            } else if (rest.starts_with(kNull)) {
                tag = Pending::Null;
                pos_ += kNull.size();
            } else {
                return std::unexpected(JsonError::syntax(pos_));
            }
            next_value().tag = tag;
        }

        // A value is complete: check it against its container, closing containers as they end.
        for (;;) {
            if (frames_.empty()) {
                skip_ws();
                if (pos_ != n_) return std::unexpected(JsonError::syntax(pos_));
                return take(root_);
            }
            const bool object = frames_.back().object;
            if (object && name_seen(frames_.size() - 1))
                return std::unexpected(JsonError::duplicate_name(std::string(text_of(names_.back().text))));
            skip_ws();
            if (pos_ >= n_) return std::unexpected(JsonError::syntax(n_));
            const unsigned char next = s_[pos_];
            if (next == ',') {
                ++pos_;
                if (object) {
                    skip_ws();
                    if (!read_name()) return std::unexpected(std::move(error_));
                }
                break;  // the next value
            }
            if (next == (object ? '}' : ']')) {
                ++pos_;
                close();
                continue;
            }
            return std::unexpected(JsonError::syntax(pos_));
        }
    }
}

}  // namespace

std::expected<Value, JsonError> parse_with(std::string_view text, std::size_t max_bytes, std::size_t max_depth) {
    if (text.size() > max_bytes) return std::unexpected(JsonError::too_large(max_bytes));
    Parser parser(text, max_depth);
    return parser.run();
}

std::expected<Value, JsonError> parse(std::string_view bytes) {
    if (bytes.size() > kMaxBytes) return std::unexpected(JsonError::too_large(kMaxBytes));
    // The parser checks the text of every string as UTF-8 and takes no other byte above 0x7F,
    // so a document it accepts is UTF-8 throughout; only a refused one needs the whole check,
    // whose answer comes before the parser's.
    auto parsed = parse_with(bytes, kMaxBytes, kMaxDepth);
    if (!parsed && !text::valid_utf8(bytes)) return std::unexpected(JsonError::not_utf8());
    return parsed;
}

std::expected<Value, JsonError> parse(std::span<const std::uint8_t> bytes) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace veskarn_core::json
