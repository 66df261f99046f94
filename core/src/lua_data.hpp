#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Writes data as a Lua 5.1 table literal for the game to load: one entry per line,
// two-space indentation, and strings escaped so that every byte arrives unchanged.
namespace veskarn_core::lua_data {

struct Data;
struct Entry;

// A table whose keys are fixed names chosen by the program (written unchecked).
struct Fields {
    std::vector<Entry> entries;
};
// A table whose keys are made at run time; each must be a Lua identifier and no reserved word.
struct Map {
    std::vector<Entry> entries;
};
// A table of positional entries.
struct List {
    std::vector<Data> items;
};

struct Data {
    enum class Kind { Text, Integer, Bool, Fields, Map, List };
    std::variant<std::string, std::int64_t, bool, Fields, Map, List> value;

    static Data text(std::string s) { return Data{std::move(s)}; }
    static Data integer(std::int64_t n) { return Data{n}; }
    static Data boolean(bool b) { return Data{b}; }
    static Data fields(std::vector<Entry> entries);
    static Data map(std::vector<Entry> entries);
    static Data list(std::vector<Data> items) { return Data{List{std::move(items)}}; }

    Kind kind() const { return static_cast<Kind>(value.index()); }
};

struct Entry {
    std::string key;
    Data value;
};

inline Data Data::fields(std::vector<Entry> entries) { return Data{Fields{std::move(entries)}}; }
inline Data Data::map(std::vector<Entry> entries) { return Data{Map{std::move(entries)}}; }

// A fault of the calling code: the only one is a map key that is no identifier.
struct WriteError {
    std::string text;
};

// Appends the Lua text of `data`, nested `depth` levels deep (0 for the top table).
// On failure `out` is left as it was.
std::expected<void, WriteError> write(std::string& out, const Data& data, std::size_t depth);

// A double-quoted Lua string literal that gives back every byte of `text`.
std::string string_literal(std::string_view text);

// The whole data file: a header comment, the table as a local, and the tail that hands it
// to the add-on named `addon` as `global`, or to any other loader's namespace as `local_name`.
std::expected<std::string, WriteError> setup_file(std::string_view header, std::string_view addon,
                                                  std::string_view global, std::string_view local_name,
                                                  const Data& data);

}  // namespace veskarn_core::lua_data
