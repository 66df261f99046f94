/*
 * Builds a matching pair of archive and target from one map of files, so the announced
 * fingerprints and size fit the zip's bytes. The files are written to disk first because the
 * fingerprints are taken from folders there.
 */
#include "support/releases.hpp"

#include "curseforge.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <stdexcept>

namespace veskarn_test {

namespace fs = std::filesystem;

Release release_of(const fs::path& scratch, std::uint64_t project, std::uint64_t file,
                   const std::map<std::string, std::string>& files) {
    // Project 7 and file 12 give source-7-12 and version 1.12, so different releases can share one
    // scratch folder.
    const fs::path source = scratch / ("source-" + std::to_string(project) + "-" + std::to_string(file));
    for (const auto& [name, content] : files) write_file(source / name, content);
    Release r;
    r.target.project = project;
    r.target.file = file;
    r.target.version = "1." + std::to_string(file);
    for (const auto& entry : fs::directory_iterator(source)) {
        const std::string name = entry.path().filename().string();
        auto fingerprint = veskarn_core::curseforge::folder_fingerprint(source, name);
        if (!fingerprint) throw std::runtime_error("cannot fingerprint " + name);
        r.target.folders.push_back({name, *fingerprint});
    }
    // Directory iteration has no fixed order; sorting by name makes the target the same on each
    // run.
    std::sort(r.target.folders.begin(), r.target.folders.end(), [](auto& a, auto& b) { return a.name < b.name; });
    r.archive = zip_bytes(scratch, files);
    r.target.size = r.archive.size();
    return r;
}

}  // namespace veskarn_test
