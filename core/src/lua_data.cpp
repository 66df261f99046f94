/*
 * Turns a tree of Data into Lua source text. write_value() and write_entries() call each other
 * down the tree and append to one string, with the depth setting the indentation; a refused key
 * returns false through every level. write() then cuts the string back to its old length, and
 * setup_file() places the finished table between a header line and a tail that shares it out.
 */
#include "lua_data.hpp"

#include "try.hpp"

#include <array>
#include <charconv>

namespace veskarn_core::lua_data {

namespace {

constexpr std::string_view kNotIdentifier = "a key the app made is no identifier";

// The reserved words of Lua 5.1. The word goto is absent because it became reserved only in 5.2.
constexpr std::string_view kReserved[] = {"and",   "break", "do",   "else", "elseif", "end",    "false",
                                          "for",   "function", "if", "in",   "local",  "nil",    "not",
                                          "or",    "repeat", "return", "then", "true", "until", "while"};

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A key written bare before '=' must have this form: "a1" passes, while "1a", "end" and an empty
// key do not.
bool is_identifier(std::string_view key) {
    if (key.empty() || !is_letter(key.front())) return false;
    for (char c : key)
        if (!is_letter(c) && !is_digit(c)) return false;
    for (std::string_view word : kReserved)
        if (key == word) return false;
    return true;
}

void indent(std::string& out, std::size_t depth) { out.append(2 * depth, ' '); }

void append_literal(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (ch == '"') {
            out.append("\\\"");
        } else if (ch == '\\') {
            out.append("\\\\");
        } else if (b < 0x20 || b > 0x7e) {
            // Lua reads up to three decimal digits after a backslash, so all three are written. A
            // line feed followed by "5" becomes \0105, which reads back as byte 10 and then 5; as
            // \105 it would be the letter i.
            const char escaped[4] = {'\\', static_cast<char>('0' + b / 100), static_cast<char>('0' + b / 10 % 10),
                                     static_cast<char>('0' + b % 10)};
            out.append(escaped, 4);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
}

// Declared ahead because it and write_entries() call each other.
bool write_value(std::string& out, const Data& data, std::size_t depth);

bool write_entries(std::string& out, const std::vector<Entry>& entries, std::size_t depth) {
    out.append("{\n");
    for (const Entry& e : entries) {
        indent(out, depth + 1);
        // Keys go out unquoted and untested, so write_value() checks those of a Map before it
        // calls this.
        out.append(e.key);
        out.append(" = ");
        if (!write_value(out, e.value, depth + 1)) return false;
        // Lua allows a comma after the last entry, so that entry needs no special case.
        out.append(",\n");
    }
    indent(out, depth);
    out.push_back('}');
    return true;
}

// The data is built by the program, not read from outside, so its nesting is the program's own.
bool write_value(std::string& out, const Data& data, std::size_t depth) {
    // kind() is the index of the variant's alternative, so Kind must list its names in the
    // variant's order; otherwise std::get throws.
    switch (data.kind()) {
        case Data::Kind::Text:
            append_literal(out, std::get<std::string>(data.value));
            return true;
        case Data::Kind::Integer: {
            // The longest value, -9223372036854775808, takes 20 characters, so the conversion
            // cannot run out of room and its error code is not tested.
            std::array<char, 24> buf;
            const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), std::get<std::int64_t>(data.value));
            out.append(buf.data(), r.ptr);
            return true;
        }
        case Data::Kind::Bool:
            out.append(std::get<bool>(data.value) ? "true" : "false");
            return true;
        case Data::Kind::Fields:
            return write_entries(out, std::get<Fields>(data.value).entries, depth);
        case Data::Kind::Map: {
            const auto& entries = std::get<Map>(data.value).entries;
            for (const Entry& e : entries)
                if (!is_identifier(e.key)) return false;
            return write_entries(out, entries, depth);
        }
        case Data::Kind::List: {
            out.append("{\n");
            for (const Data& item : std::get<List>(data.value).items) {
                indent(out, depth + 1);
                // What was appended so far stays in out on failure; write() removes it.
                if (!write_value(out, item, depth + 1)) return false;
                out.append(",\n");
            }
            indent(out, depth);
            out.push_back('}');
            return true;
        }
    }
    return true;
}

}  // namespace

std::string string_literal(std::string_view text) {
    std::string out;
    // Room for the text and its two quotes; escapes make the string grow beyond that.
    out.reserve(text.size() + 2);
    append_literal(out, text);
    return out;
}

std::expected<void, WriteError> write(std::string& out, const Data& data, std::size_t depth) {
    const std::size_t before = out.size();
    if (!write_value(out, data, depth)) {
        out.resize(before);
        return std::unexpected(WriteError{std::string(kNotIdentifier)});
    }
    return {};
}

std::expected<std::string, WriteError> setup_file(std::string_view header, std::string_view addon,
                                                  std::string_view global, std::string_view local_name,
                                                  const Data& data) {
    // The four names and texts are inserted as given, without escaping. The header must be a
    // single line, since a line break would end the Lua comment, and global and local_name must be
    // usable as Lua names.
    std::string out;
    out.append("-- ").append(header).append("\n");
    out.append("local addon, ns = ...\n");
    out.append("local ").append(local_name).append(" = ");
    VESKARN_TRY(written, write(out, data, 0));
    // The choice is made when the file is loaded. The named add-on publishes its table as the
    // global; any other loader stores the global in its namespace if one is set, and its own copy
    // if not.
    out.append("\nif addon == \"").append(addon).append("\" then\n");
    out.append("  ").append(global).append(" = ").append(local_name).append("\n");
    out.append("else\n");
    out.append("  ns.").append(local_name).append(" = ").append(global).append(" or ").append(local_name).append("\n");
    out.append("end\n");
    return out;
}

}  // namespace veskarn_core::lua_data
