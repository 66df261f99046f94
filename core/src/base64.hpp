#pragma once

// Standard base64 (RFC 4648 alphabet) through libsodium, in one place: decoding the whole of a
// text strictly (no stray characters, no white space, no non-zero trailing bits, padding as asked),
// with empty text decoding to no bytes rather than reaching the library with an empty buffer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veskarn_core::base64 {

enum class Padding {
    Required,  // "=" padding to a multiple of four characters
    Optional,  // padded, or without any padding
};

// The bytes of the whole text; none when any of it is not base64.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text, Padding padding = Padding::Required);

// Decodes the whole text into exactly out.size() bytes; false when it is not base64 or decodes to
// another length (out's contents are then unspecified: a caller holding a secret wipes them).
bool decode_exact(std::string_view text, std::span<std::uint8_t> out);

// The padded encoding of the bytes.
std::string encode(std::span<const std::uint8_t> bytes);

}  // namespace veskarn_core::base64
