/*
 * Gives tests a private folder and simple whole-file reading and writing. A TempDir creates its
 * folder on construction and deletes the tree on destruction, so paths taken from it are valid
 * only during its lifetime. File errors are reported as failures of the running test, which then
 * carries on.
 */
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace veskarn_test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "veskarn-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, so links are ruled out separately; otherwise the change of
        // permissions would reach a folder outside the tree. It happens before the iterator steps
        // on, which is when the folder gets opened.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // The failure does not stop the test: the caller gets an empty string, the same as for an
        // empty file.
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::filesystem::path conformance_dir() { return VESKARN_CONFORMANCE_DIR; }
std::filesystem::path fixtures_dir() { return VESKARN_FIXTURES_DIR; }

}  // namespace veskarn_test
