#pragma once

// An add-on release file as a catalog serves it, made by tests: its archive and the target that
// announces it (folders with their fingerprints, size, version).

#include "addons.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace veskarn_test {

struct Release {
    veskarn_core::addons::Target target;
    std::string archive;  // the zip's bytes
};

// The files (path → content, each path starting with its add-on folder) written under `scratch`
// as the release's source, fingerprinted and zipped; the version reads "1.<file>".
Release release_of(const std::filesystem::path& scratch, std::uint64_t project, std::uint64_t file,
                   const std::map<std::string, std::string>& files);

}  // namespace veskarn_test
