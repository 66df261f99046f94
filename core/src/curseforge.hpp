#pragma once

// CurseForge on the install side: the folder fingerprints that recognise an add-on folder as a
// CurseForge file, and the client side of the catalog's CurseForge endpoints.

#include "addons.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veskarn_core::curseforge {

// ---------------------------------------------------------------------------------------------
// Folder fingerprints
//
// Only the files the game loads for a folder count: its own toc files, what they list, what the
// listed XML files include, and a top-level bindings.xml. Each is hashed with 32-bit MurmurHash2
// (seed 1) over its bytes without TAB, LF, CR and space; the file hashes are combined by hashing
// their sorted decimal texts.

// Limits, all inclusive.
inline constexpr std::size_t fingerprint_max_files = 20'000;
inline constexpr std::uint64_t fingerprint_max_file_bytes = 67'108'864;
inline constexpr std::uint64_t fingerprint_max_pass_bytes = 268'435'456;

// Lower-cased relative name ("folder/sub/file.lua") to the file's path.
using FileTable = std::map<std::string, std::filesystem::path>;
// The counting files, ascending by relative name.
using Counted = std::vector<std::pair<std::string, std::filesystem::path>>;
// Whether a file name directly in the folder is one of the folder's own toc files.
using TocTest = std::function<bool(std::string_view folder, std::string_view file)>;

// The fingerprint of addons/folder; none when it cannot be fingerprinted.
std::optional<std::uint32_t> folder_fingerprint(const std::filesystem::path& addons, std::string_view folder);

std::optional<Counted> files_loaded_by(const std::filesystem::path& addons, std::string_view folder,
                                       const TocTest& toc_test);

// Every regular file under the folder (links and other entries ignored, never followed); none
// when a folder cannot be listed, a name is not UTF-8 or there are more than 20,000 files.
std::optional<FileTable> files_under(const std::filesystem::path& addons, std::string_view folder);

// The .lua and .xml lines of a toc text, in file order and their own case.
std::vector<std::string> toc_includes(std::string_view text);
// The file values of the Script and Include elements of an XML text.
std::vector<std::string> xml_includes(std::string_view text);

// One file's bytes when it is a regular file of at most 64 MiB and the pass's running total,
// which this adds the file's size to, stays within 256 MiB.
std::optional<std::string> read_capped(const std::filesystem::path& path, std::uint64_t& total);

// MurmurHash2 (seed 1) of the bytes without TAB, LF, CR and space.
std::uint32_t file_hash(std::string_view bytes);
// The hash of the ascending file hashes written in decimal one after the other.
std::uint32_t combine(std::span<const std::uint32_t> hashes);

}  // namespace veskarn_core::curseforge
