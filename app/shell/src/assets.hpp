#pragma once

// The page and the isolation frame compiled into the program: each file one brotli stream, found
// by its path from the page root, decompressed on every request and never cached; beside each
// table, the hash sources that the content policy admits for the pages it serves.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veskarn_ui::assets {

// Four 64-bit words: the path (UTF-8, not terminated) and the stored brotli stream.
struct Record {
    const char* path;
    std::uint64_t path_length;
    const unsigned char* data;
    std::uint64_t data_length;
};

enum class HashKind : int { script = 0, style = 1 };

struct HashEntry {
    int kind;
    const char* source;  // 'sha256-<base64>', 53 characters
};

struct PageHashes {
    const char* page;
    const HashEntry* entries;
    std::size_t count;
};

// The generated form of one table (see tools/embed).
struct TableData {
    const Record* records;
    std::size_t count;
    const std::uint32_t* index;  // record numbers ordered by path
    const HashEntry* global;
    std::size_t global_count;
    const PageHashes* pages;  // ordered by page path
    std::size_t page_count;
};

namespace generated {
extern const TableData main_page;
extern const TableData isolation_frame;
}  // namespace generated

// A whole brotli stream decoded in 4,096-byte pieces; none for a corrupt or truncated stream.
std::optional<std::string> decompress(std::span<const unsigned char> stored);

class Table {
public:
    explicit Table(const TableData& data) : data_(&data) {}

    // A path without a leading "/" is looked up with one added; the match is exact and
    // case-sensitive. None for an unknown path or a stream that does not decode.
    std::optional<std::string> get(std::string_view path) const;
    // Every (path, stored bytes) in table order, not decompressed.
    std::vector<std::pair<std::string_view, std::span<const unsigned char>>> iterate() const;
    // The global list followed by the page's own entries.
    std::vector<std::pair<HashKind, std::string_view>> hashes_for(std::string_view page) const;

private:
    const Record* find(std::string_view path) const;
    const TableData* data_;
};

}  // namespace veskarn_ui::assets
