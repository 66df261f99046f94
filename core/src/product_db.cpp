/*
 * Parses protocol-buffer wire bytes without a schema and picks the World of Warcraft installs out
 * of three nested messages: the database, an install record and its location. `fields` splits one
 * message by walking it with a bounds-checked cursor, and `wow_installs` calls it again on a
 * payload to go one level down. Payloads are views into the caller's bytes, so those bytes must
 * outlive the field lists; the product code and path are copied into the result at the end.
 * Malformed bytes at the top give an empty result, while a malformed record or location drops just
 * that record.
 */
#include "product_db.hpp"

#include "text.hpp"

#include <algorithm>
#include <string_view>

namespace veskarn_core::product_db {

namespace {

// Keeps `pos_` at or below the size of the bytes, so the remaining length `bytes_.size() - pos_`
// never wraps below zero.
class Reader {
public:
    explicit Reader(std::span<const std::byte> bytes) : bytes_(bytes) {}

    bool at_end() const { return pos_ >= bytes_.size(); }

    // Little-endian 7-bit groups; at most 10 bytes, bits past the 64th dropped.
    std::optional<std::uint64_t> varint() {
        // The bytes AC 02 give 0x2c from the first and 2 << 7 from the second, 44 + 256 = 300.
        std::uint64_t value = 0;
        for (int i = 0; i < 10; ++i) {
            if (pos_ >= bytes_.size()) return std::nullopt;
            auto b = static_cast<std::uint8_t>(bytes_[pos_++]);
            const int shift = 7 * i;
            if (shift < 64) value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return value;
        }
        return std::nullopt;  // the 10th byte still announced another one
    }

    bool skip(std::uint64_t count) {
        // Compared with what is left, since `pos_ + count` could wrap for a count near 2^64 read
        // from the bytes.
        if (count > bytes_.size() - pos_) return false;
        pos_ += static_cast<std::size_t>(count);
        return true;
    }

    std::optional<std::span<const std::byte>> take(std::uint64_t count) {
        if (count > bytes_.size() - pos_) return std::nullopt;
        auto out = bytes_.subspan(pos_, static_cast<std::size_t>(count));
        pos_ += static_cast<std::size_t>(count);
        return out;
    }

private:
    std::span<const std::byte> bytes_;
    std::size_t pos_ = 0;
};

// A non-empty UTF-8 text without NUL bytes, or nothing.
std::optional<std::string_view> text_of(const std::optional<std::span<const std::byte>>& payload) {
    if (!payload || payload->empty()) return std::nullopt;
    std::string_view s(reinterpret_cast<const char*>(payload->data()), payload->size());
    if (s.find('\0') != std::string_view::npos || !text::valid_utf8(s)) return std::nullopt;
    return s;
}

const Field* first(const std::vector<Field>& list, std::uint64_t number) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Field& f) { return f.number == number; });
    return it == list.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::vector<Field>> fields(std::span<const std::byte> bytes) {
    Reader in(bytes);
    std::vector<Field> out;
    while (!in.at_end()) {
        auto key = in.varint();
        if (!key) return std::nullopt;
        Field field;
        // The low three bits hold the wire type: key 0x12 is 18, so field 2 with type 2, a length
        // and its payload.
        field.number = *key >> 3;
        switch (*key & 7) {
            case 0:
                if (!in.varint()) return std::nullopt;
                break;
            case 1:
                if (!in.skip(8)) return std::nullopt;
                break;
            case 5:
                if (!in.skip(4)) return std::nullopt;
                break;
            case 2: {
                auto length = in.varint();
                if (!length) return std::nullopt;
                auto payload = in.take(*length);
                if (!payload) return std::nullopt;
                field.payload = *payload;
                break;
            }
            default:
                return std::nullopt;  // groups and undefined wire types
        }
        out.push_back(field);
    }
    return out;
}

std::vector<WowInstall> wow_installs(std::span<const std::byte> bytes) {
    std::vector<WowInstall> out;
    if (bytes.size() > max_bytes) return out;
    auto top = fields(bytes);
    if (!top) return out;
    for (const Field& record_field : *top) {
        if (record_field.number != 1 || !record_field.payload) continue;
        auto record = fields(*record_field.payload);
        if (!record) continue;

        // A repeated field counts by its first occurrence; one that is not length-delimited has no
        // payload, which `text_of` turns down.
        const Field* code_field = first(*record, 2);
        if (!code_field) continue;
        auto code = text_of(code_field->payload);
        // Matching the prefix also lets longer codes such as wow_classic through.
        if (!code || !code->starts_with("wow")) continue;

        const Field* location_field = first(*record, 3);
        if (!location_field || !location_field->payload) continue;
        auto location = fields(*location_field->payload);
        if (!location) continue;

        const Field* path_field = first(*location, 1);
        if (!path_field) continue;
        auto path = text_of(path_field->payload);
        if (!path || !path->starts_with('/')) continue;

        out.push_back({std::string(*code), std::string(*path)});
    }
    return out;
}

}  // namespace veskarn_core::product_db
