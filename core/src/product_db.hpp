#pragma once

// Reader of the game launcher's product database: one protocol-buffer message in the wire
// format, read only for the World of Warcraft installs it names.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace veskarn_core::product_db {

// The launcher's database is read only up to this size; larger counts as empty.
inline constexpr std::size_t max_bytes = 1'048'576;

// One field of a message: its number and, for a length-delimited field only, its payload
// (a view into the bytes being read).
struct Field {
    std::uint64_t number = 0;
    std::optional<std::span<const std::byte>> payload;
};

// The top-level fields of one message, in byte order; nothing when the bytes are malformed
// (never a partial list).
std::optional<std::vector<Field>> fields(std::span<const std::byte> bytes);

struct WowInstall {
    std::string product_code;
    std::string path;
    friend bool operator==(const WowInstall&, const WowInstall&) = default;
};

// The World of Warcraft installs the database names, in its order; malformed bytes give none.
std::vector<WowInstall> wow_installs(std::span<const std::byte> bytes);

}  // namespace veskarn_core::product_db
