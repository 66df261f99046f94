/*
 * Looks up files held in memory as brotli streams and lists the hash sources that go with a page.
 * A request runs from the path through a binary search over the sorted index to a record, whose
 * bytes are then decoded into a new string. The tables are only read and no result is kept between
 * calls; the views handed out for paths, stored bytes and hash sources point straight into the
 * table's data.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace veskarn_ui::assets {

namespace {
constexpr std::size_t piece = 4096;

std::string_view path_of(const Record& r) { return {r.path, static_cast<std::size_t>(r.path_length)}; }
}  // namespace

// Feeds the stream in pieces and collects what each step yields: a stream of 10,000 bytes goes in
// as 4,096, 4,096 and 1,808. Empty input gives none, because the first pass already finds nothing
// to feed.
std::optional<std::string> decompress(std::span<const unsigned char> stored) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;
    std::string out;
    out.reserve(stored.size());
    std::size_t offset = 0;
    std::uint8_t buffer[piece];
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    std::size_t available_in = 0;
    const std::uint8_t* next_in = nullptr;
    while (true) {
        // Input is replaced only when the decoder asks for more. When it stops because the buffer
        // is full, next_in and available_in still describe unread bytes and must stay as they are.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
            if (offset >= stored.size()) return std::nullopt;  // the input ended before the stream
            std::size_t n = std::min(piece, stored.size() - offset);
            next_in = stored.data() + offset;
            available_in = n;
            offset += n;
        }
        std::size_t available_out = piece;
        std::uint8_t* next_out = buffer;
        result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), piece - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
        if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    }
}

const Record* Table::find(std::string_view path) const {
    // Declared outside the branch because path may become a view of it and is read until the end.
    std::string with_slash;
    if (!path.starts_with('/')) {
        with_slash = "/" + std::string(path);
        path = with_slash;
    }
    const std::uint32_t* begin = data_->index;
    const std::uint32_t* end = data_->index + data_->count;
    // The search needs the index sorted by the same byte-wise comparison: for records "/b", "/a"
    // it must hold 1, 0.
    auto it = std::lower_bound(begin, end, path,
                               [&](std::uint32_t i, std::string_view p) { return path_of(data_->records[i]) < p; });
    // The search yields the first path not less than the one sought, which may be another path, so
    // equality is checked as well.
    if (it == end || path_of(data_->records[*it]) != path) return nullptr;
    return &data_->records[*it];
}

std::optional<std::string> Table::get(std::string_view path) const {
    const Record* r = find(path);
    if (!r) return std::nullopt;
    return decompress({r->data, static_cast<std::size_t>(r->data_length)});
}

std::vector<std::pair<std::string_view, std::span<const unsigned char>>> Table::iterate() const {
    std::vector<std::pair<std::string_view, std::span<const unsigned char>>> out;
    for (std::size_t i = 0; i < data_->count; ++i) {
        const Record& r = data_->records[i];
        out.emplace_back(path_of(r), std::span<const unsigned char>(r.data, static_cast<std::size_t>(r.data_length)));
    }
    return out;
}

std::vector<std::pair<HashKind, std::string_view>> Table::hashes_for(std::string_view page) const {
    std::vector<std::pair<HashKind, std::string_view>> out;
    for (std::size_t i = 0; i < data_->global_count; ++i)
        out.emplace_back(static_cast<HashKind>(data_->global[i].kind), data_->global[i].source);
    std::string with_slash;
    if (!page.starts_with('/')) {
        with_slash = "/" + std::string(page);
        page = with_slash;
    }
    // Pages are compared one by one, so their order does not matter here; an unknown page gets the
    // global list alone.
    for (std::size_t i = 0; i < data_->page_count; ++i) {
        if (page != data_->pages[i].page) continue;
        for (std::size_t j = 0; j < data_->pages[i].count; ++j)
            out.emplace_back(static_cast<HashKind>(data_->pages[i].entries[j].kind), data_->pages[i].entries[j].source);
    }
    return out;
}

}  // namespace veskarn_ui::assets
