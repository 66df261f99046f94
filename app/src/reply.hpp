#pragma once

// The one writer of every reply the page reads: compact JSON whose members come out in the order
// the code writes them (views list their keys in the order the page expects, not sorted), with
// exact integers. Ids are unsigned 64-bit, release numbers and times signed 64-bit; neither ever
// passes through a double, so 18446744073709551615 reaches the page as written.

#include "json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veskarn_ui {

class Writer {
public:
    Writer() { out_.reserve(128); }

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    // The name of the next member; the value follows with one of the calls below.
    Writer& key(std::string_view name);

    Writer& str(std::string_view text);
    Writer& u64(std::uint64_t n);
    Writer& i64(std::int64_t n);
    Writer& boolean(bool b);
    Writer& null();
    // A parsed value written back with its members in document order (numbers as the JSON module
    // writes them; use u64/i64 for ids and times).
    Writer& value(const veskarn_core::json::Value& v);

    // A value already written as compact JSON by this writer (a nested view built elsewhere).
    Writer& raw(std::string_view json_text);

    Writer& opt_str(const std::optional<std::string>& text) { return text ? str(*text) : null(); }
    Writer& opt_i64(const std::optional<std::int64_t>& n) { return n ? i64(*n) : null(); }
    Writer& opt_u64(const std::optional<std::uint64_t>& n) { return n ? u64(*n) : null(); }
    Writer& str_list(const std::vector<std::string>& texts);

    // Shorthands for one member.
    Writer& field(std::string_view name, std::string_view text) { return key(name).str(text); }
    Writer& field(std::string_view name, const char* text) { return key(name).str(text); }
    Writer& field(std::string_view name, bool b) { return key(name).boolean(b); }

    const std::string& text() const& { return out_; }
    std::string text() && { return std::move(out_); }

private:
    void before_value();

    std::string out_;
    // One entry per open container: whether it holds anything yet.
    std::vector<bool> filled_;
    bool after_key_ = false;
};

// A JSON string literal of the text (quotes included), escaped minimally; invalid UTF-8 is
// replaced by U+FFFD so that the page always receives valid JSON.
void append_string(std::string& out, std::string_view text);

// Text shown for a path: its bytes with invalid UTF-8 sequences replaced by U+FFFD.
std::string path_text(const std::string& native);

}  // namespace veskarn_ui
