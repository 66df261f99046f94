/*
 * Builds JSON text for replies piece by piece in one string. Each value and key first passes
 * through `before_value`, which decides on the comma from a stack with one flag for each open
 * container. Calls must nest as the JSON does, with each begin matched by its end and each key
 * followed by one value; the writer does not check this.
 */
#include "reply.hpp"

#include "text.hpp"

#include <charconv>

namespace veskarn_ui {

namespace json = veskarn_core::json;

void append_string(std::string& out, std::string_view text) {
    // The canonical writer's string form is the minimal escape the page's parser needs.
    if (veskarn_core::text::valid_utf8(text))
        out += json::canonical(json::Value(text));
    else
        out += json::canonical(json::Value(veskarn_core::text::lossy_utf8(text)));
}

// A native path need not be valid UTF-8, so the result is for showing and may no longer name the
// file.
std::string path_text(const std::string& native) { return veskarn_core::text::lossy_utf8(native); }

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // For {"a":1,"b":2} the flag is false at key a, so no comma is written; the 1 follows its key
    // and returns above; at key b the flag is true and the comma goes in.
    if (!filled_.empty()) {
        if (filled_.back()) out_ += ',';
        filled_.back() = true;
    }
}

Writer& Writer::begin_object() {
    before_value();
    out_ += '{';
    filled_.push_back(false);
    return *this;
}

Writer& Writer::end_object() {
    out_ += '}';
    filled_.pop_back();
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_ += '[';
    filled_.push_back(false);
    return *this;
}

Writer& Writer::end_array() {
    out_ += ']';
    filled_.pop_back();
    return *this;
}

Writer& Writer::key(std::string_view name) {
    before_value();
    append_string(out_, name);
    out_ += ':';
    after_key_ = true;
    return *this;
}

Writer& Writer::str(std::string_view text) {
    before_value();
    append_string(out_, text);
    return *this;
}

template <class N>
static void append_integer(std::string& out, N n) {
    // The longest 64-bit values, 18446744073709551615 and -9223372036854775808, take 20
    // characters, so the conversion cannot run out of room and `ec` needs no check.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
    (void)ec;
    out.append(buffer, end);
}

Writer& Writer::u64(std::uint64_t n) {
    before_value();
    append_integer(out_, n);
    return *this;
}

Writer& Writer::i64(std::int64_t n) {
    before_value();
    append_integer(out_, n);
    return *this;
}

Writer& Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

// The text goes in unescaped and unchecked, so it must be exactly one complete JSON value.
Writer& Writer::raw(std::string_view json_text) {
    before_value();
    out_ += json_text;
    return *this;
}

Writer& Writer::str_list(const std::vector<std::string>& texts) {
    begin_array();
    for (const auto& t : texts) str(t);
    return end_array();
}

// Calls itself for nested items, so the call depth follows the nesting of the value.
Writer& Writer::value(const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::Null: return null();
        case json::Kind::Bool: return boolean(*v.as_bool());
        case json::Kind::Number:
            before_value();
            out_ += json::write_number(*v.as_number());
            return *this;
        case json::Kind::String: return str(*v.as_str());
        case json::Kind::Array:
            begin_array();
            for (const auto& item : *v.as_array()) value(item);
            return end_array();
        case json::Kind::Object:
            begin_object();
            for (const auto& m : *v.as_object()) {
                key(m.name);
                value(m.value);
            }
            return end_object();
    }
    return *this;
}

}  // namespace veskarn_ui
