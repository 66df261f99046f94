#pragma once

// Icons of other programs for the page: an .ico file taken as it is, or the best icon cut out of a
// Windows program's resources and packed as a one-image .ico. These files belong to other
// programs and may hold anything, so every read is bounded and every offset is checked in 64 bits.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace veskarn_core::program_icon {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t max_ico_bytes = 524'288;
inline constexpr std::uint64_t max_sections = 96;
inline constexpr std::uint64_t max_resource_section = 16'777'216;
inline constexpr std::uint64_t max_directory_entries = 4'096;

inline constexpr std::uint32_t rt_icon = 3;
inline constexpr std::uint32_t rt_group_icon = 14;

// "data:image/x-icon;base64," followed by the icon, or nothing when the file gives no icon.
std::optional<std::string> icon_address(const std::filesystem::path& path);

// A one-image .ico file made from a program's best icon, or nothing.
std::optional<Bytes> icon_of(const std::filesystem::path& path);

// Exactly `length` bytes from `offset` of an open file, or nothing (also at an early end of file).
std::optional<Bytes> read_at(int fd, std::uint64_t offset, std::uint64_t length);

// A reader over one PE resource section: its bytes and the virtual address its data addresses
// are counted from.
class Resources {
public:
    Resources(std::span<const std::uint8_t> section, std::uint32_t virtual_address)
        : section_(section), virtual_address_(virtual_address) {}

    // The data of the first resource of the type (with the name id when one is given), first language.
    std::optional<std::span<const std::uint8_t>> first(std::uint32_t type, std::optional<std::uint32_t> id) const;

    // The (name or id, offset) pairs of the directory at `offset`, in table order.
    std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> entries(std::uint64_t offset) const;

private:
    std::span<const std::uint8_t> section_;
    std::uint32_t virtual_address_;
};

}  // namespace veskarn_core::program_icon
