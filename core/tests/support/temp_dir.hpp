#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace veskarn_test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes bytes to a file, creating its parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Reads a whole file; fails the current test when it cannot.
std::string read_file(const std::filesystem::path& path);

// The public conformance data beside the checkout.
std::filesystem::path conformance_dir();
std::filesystem::path fixtures_dir();

}  // namespace veskarn_test
