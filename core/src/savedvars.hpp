#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// A strict reader of the data subset of Lua that World of Warcraft writes into SavedVariables
// files: top-level `Name = value` assignments of nil, booleans, numbers, double-quoted
// strings and nested tables. Nothing is executed; any other construct refuses the file.
namespace veskarn_core::savedvars {

inline constexpr std::size_t kMaxBytes = 8'388'608;  // 8 MiB
inline constexpr std::size_t kMaxDepth = 64;         // nested tables

struct Lua;
struct Entry;

// The key of a table entry: a text (from `name =` or `["name"] =`) or a number (from
// `[1] =` or from position).
struct Key {
    std::variant<std::string, double> value;

    bool is_text() const { return value.index() == 0; }
    const std::string* text() const { return std::get_if<std::string>(&value); }
    const double* number() const { return std::get_if<double>(&value); }
};

struct Table {
    std::vector<Entry> entries;  // in file order; entries whose value was nil are left out
};

struct Lua {
    enum class Kind { Bool, Number, Text, Table };
    std::variant<bool, double, std::string, Table> value;

    Kind kind() const { return static_cast<Kind>(value.index()); }
    const bool* as_bool() const { return std::get_if<bool>(&value); }
    const double* as_number() const { return std::get_if<double>(&value); }
    const std::string* as_text() const { return std::get_if<std::string>(&value); }
    const Table* as_table() const { return std::get_if<Table>(&value); }

    // For a table, the value of the first entry whose key is the text `name`; nothing for
    // other kinds, a missing name, or a number key.
    const Lua* get(std::string_view name) const;
};

struct Entry {
    Key key;
    Lua value;
};

enum class ErrorKind {
    TooLarge,    // more than kMaxBytes
    TooDeep,     // a table nested more than kMaxDepth deep
    NotUtf8,     // a string's bytes, after its escapes, are not UTF-8
    Duplicate,   // a top-level name, or a key within one table, occurs twice
    Unexpected,  // anything else
};

struct ParseError {
    ErrorKind kind;
    std::size_t offset;  // where reading stopped (the offending byte for Unexpected)
};

// One top-level assignment whose value is not nil.
using Assignment = std::pair<std::string, Lua>;

// Every top-level assignment in file order, or the first failure; nothing partial.
std::expected<std::vector<Assignment>, ParseError> parse(std::string_view text);

// The cursor over one text. The steps of `parse`, exposed for callers that read a
// single value.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::size_t position() const { return pos_; }

    // A value at `depth` tables deep (0 at top level); for a nil, `nil` is true and `lua`
    // holds nothing of meaning.
    struct Value {
        bool nil;
        Lua lua;
    };
    std::expected<Value, ParseError> value(std::size_t depth);
    // Skips white space and reads a word that is not a reserved word.
    std::expected<std::string, ParseError> name();
    // Reads a word (an ASCII letter or '_' followed by letters, digits and '_') at the
    // cursor, without skipping anything; empty when there is none.
    std::string_view word();

private:
    friend struct ReaderAccess;
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace veskarn_core::savedvars
