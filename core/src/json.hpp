#pragma once

// The program's own JSON model: one value type, a strict non-recursive parser with byte and
// depth limits, and the canonical writer (RFC 8785) whose output is what hashes and
// signatures are computed over.

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veskarn_core::json {

class Value;
struct Member;

using Array = std::vector<Value>;
// Members in document order; the parser never puts two members with the same name in one.
using Object = std::vector<Member>;

// The kinds of a value, in this order.
enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// One JSON value. It owns all of its parts (a tree). Numbers are always finite: the parser
// never makes NaN or an infinity, and code that builds values must not put one in.
class Value {
public:
    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : data_(b) {}
    Value(double x) noexcept : data_(x) {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    Value(T n) noexcept : data_(static_cast<double>(n)) {}
    Value(std::string s) noexcept : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::in_place_type<std::string>, s) {}
    Value(const char* s) : data_(std::in_place_type<std::string>, s) {}
    Value(Array a) noexcept : data_(std::move(a)) {}
    Value(Object o) noexcept : data_(std::move(o)) {}

    // Copying, comparing and destroying take a bounded call depth however deep the tree is
    // (nested containers wait on worklists).
    Value(const Value& other);
    Value(Value&&) noexcept = default;
    Value& operator=(const Value& other);
    Value& operator=(Value&&) noexcept = default;
    // Scalars and texts go the plain way, inline; only containers take the bounded walk.
    ~Value() {
        if (data_.index() >= kFirstContainer) release_children();
    }

    Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    bool is_bool() const noexcept { return kind() == Kind::Bool; }
    bool is_number() const noexcept { return kind() == Kind::Number; }
    bool is_string() const noexcept { return kind() == Kind::String; }
    bool is_array() const noexcept { return kind() == Kind::Array; }
    bool is_object() const noexcept { return kind() == Kind::Object; }

    // For an object, the value of the first member named exactly `name` (a linear search);
    // nothing for a missing name and for every other kind.
    const Value* get(std::string_view name) const noexcept;
    Value* get(std::string_view name) noexcept;

    std::optional<bool> as_bool() const noexcept;
    std::optional<double> as_number() const noexcept;
    std::optional<std::string_view> as_str() const noexcept;
    // A number without fractional part whose magnitude is at most 2^53 - 1, as an integer
    // (negative zero gives 0); nothing for every other number or kind.
    std::optional<std::int64_t> as_safe_integer() const noexcept;
    const Array* as_array() const noexcept { return std::get_if<Array>(&data_); }
    Array* as_array() noexcept { return std::get_if<Array>(&data_); }
    const Object* as_object() const noexcept { return std::get_if<Object>(&data_); }
    Object* as_object() noexcept { return std::get_if<Object>(&data_); }

    // Same kind and same content; objects compare member by member in order.
    friend bool operator==(const Value& a, const Value& b) noexcept;
    // Writes the canonical text (for test failure messages and logs of non-secret data).
    friend std::ostream& operator<<(std::ostream& os, const Value& v);

private:
    static constexpr std::size_t kFirstContainer = 4;
    // Empties a container whose children must go first (see the destructor).
    void release_children() noexcept;

    std::variant<std::nullptr_t, bool, double, std::string, Array, Object> data_{nullptr};
};

struct Member {
    std::string name;
    Value value;
    friend bool operator==(const Member&, const Member&) noexcept = default;
};

// The failure of a parse.
struct JsonError {
    enum class Kind : std::uint8_t {
        TooLarge,        // limit: the byte limit
        TooDeep,         // limit: the nesting limit
        NotUtf8,
        DuplicateName,   // name: the repeated member name
        Syntax,          // offset: 0-based byte offset into the text
        LoneSurrogate,
        NumberTooLarge,
    };

    Kind kind = Kind::Syntax;
    std::size_t limit = 0;
    std::size_t offset = 0;
    std::string name;

    static JsonError too_large(std::size_t max_bytes) { return {Kind::TooLarge, max_bytes, 0, {}}; }
    static JsonError too_deep(std::size_t max_depth) { return {Kind::TooDeep, max_depth, 0, {}}; }
    static JsonError not_utf8() { return {Kind::NotUtf8, 0, 0, {}}; }
    static JsonError duplicate_name(std::string n) { return {Kind::DuplicateName, 0, 0, std::move(n)}; }
    static JsonError syntax(std::size_t at) { return {Kind::Syntax, 0, at, {}}; }
    static JsonError lone_surrogate() { return {Kind::LoneSurrogate, 0, 0, {}}; }
    static JsonError number_too_large() { return {Kind::NumberTooLarge, 0, 0, {}}; }

    // The English text of the failure, for callers that compose a message of their own.
    std::string display() const;

    friend bool operator==(const JsonError&, const JsonError&) = default;
    friend std::ostream& operator<<(std::ostream& os, const JsonError& e);
};

// The limits every caller uses, except the installed-add-on record.
inline constexpr std::size_t kMaxBytes = 2'097'152;
inline constexpr std::size_t kMaxDepth = 32;

// Parses `text` (UTF-8) with a byte limit and a limit on the number of nested containers.
// All or nothing: nothing partial is returned.
std::expected<Value, JsonError> parse_with(std::string_view text, std::size_t max_bytes, std::size_t max_depth);

// The usual entry for raw bytes (a file's or an answer's content): more than 2 MiB is
// TooLarge, bytes that are not UTF-8 are NotUtf8, else parse_with with the usual limits.
std::expected<Value, JsonError> parse(std::string_view bytes);
std::expected<Value, JsonError> parse(std::span<const std::uint8_t> bytes);

// The canonical text of `value` (RFC 8785): no whitespace, members sorted by the UTF-16 code
// units of their names, minimal string escapes, ECMAScript shortest number form.
std::string canonical(const Value& value);

// True when `text` parses with the usual limits and its canonical text is `text` itself.
bool is_canonical(std::string_view text);

// Orders two UTF-8 texts by their UTF-16 code units (a proper prefix is less).
std::strong_ordering utf16_order(std::string_view a, std::string_view b) noexcept;

// The ECMAScript Number-to-String form of a finite number.
std::string write_number(double x);

}  // namespace veskarn_core::json
