#pragma once

// Folder snapshots and zip archives made by tests.

#include <filesystem>
#include <map>
#include <string>

namespace veskarn_test {

// Every entry under the folder as (path relative to it, content): a file's bytes, "<dir>" for a
// folder, "-> target" for a symbolic link (never followed). Empty when the folder is missing.
std::map<std::string, std::string> tree(const std::filesystem::path& folder);

// The entry at the path as it is, never followed: a link's target ("" to "-> target"), a file's
// bytes ("" to them), or everything in a folder as tree gives it; empty when nothing is there.
std::map<std::string, std::string> entry(const std::filesystem::path& path);

// A folder set immutable (FS_IMMUTABLE_FL) for the life of the object, so that even root may not
// change it; `set` is false where that cannot be done (not root, or a file system that keeps no
// such flag), and the test is then skipped with errno's reason.
struct Immutable {
    std::filesystem::path path;
    bool set = false;
    explicit Immutable(std::filesystem::path folder);
    ~Immutable();
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
};

// A zip archive of the files (path → content) written by libzip, as bytes; `scratch` is a
// folder the archive may be built in.
std::string zip_bytes(const std::filesystem::path& scratch, const std::map<std::string, std::string>& files);

}  // namespace veskarn_test
