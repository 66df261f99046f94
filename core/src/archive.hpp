#pragma once

// Unpacking one zip archive into a destination folder, trusting nothing in it: every name passes
// the archive-entry gate under the platform's name policy, every write is confined under the
// destination without following links, entries and bytes are capped, and each top-level folder
// must hold its own toc file.

#include "fsx.hpp"
#include "install.hpp"
#include "paths.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace veskarn_core::archive {

// The limits the install code passes.
inline constexpr std::size_t default_entry_limit = 20'000;
inline constexpr std::uint64_t default_byte_limit = 1'073'741'824;
// The most names one entry's path may have (the add-on folder, the folders below it and the
// file). Real add-ons go about a dozen deep; a path deeper than this is refused with TooDeep,
// so what an archive unpacks can always be walked and removed again.
inline constexpr std::size_t max_path_depth = 64;

struct ArchiveError {
    enum class Kind {
        Unreadable,          // the zip reader could not read or verify the archive or an entry
        Path,                // a name or target refused, or a limit reached
        Encrypted,           // an entry is encrypted
        LongerThanDeclared,  // an entry gave more bytes than it declared
        NoFolder,            // no top-level folder
        NoToc,               // a top-level folder holds none of its own toc files
        IoCause,             // opening the archive, creating a folder or file, or writing failed
    };

    Kind kind;
    std::optional<paths::PathError> path;  // Path only
    std::string folder;                    // NoToc only
    install::Failure failure{};            // IoCause only

    static ArchiveError of(Kind kind) { return {kind, {}, {}, {}}; }
    static ArchiveError from_path(paths::PathError error) { return {Kind::Path, std::move(error), {}, {}}; }
    static ArchiveError no_toc(std::string folder) { return {Kind::NoToc, {}, std::move(folder), {}}; }

    bool operator==(const ArchiveError&) const = default;
};

// IoCause with the Cause and code of the error.
ArchiveError io(std::error_code error);

// Shown every file's bytes while they are written, so that a caller needing them (a digest) does
// not read the files again. Files may be written on several threads at once: `file` is called once
// per file, on the thread that writes it, with its "/"-separated path under the destination, and
// what it gives sees that file's content in order.
class Watcher {
public:
    class File {
    public:
        virtual ~File() = default;
        virtual void bytes(std::string_view chunk) = 0;
    };
    virtual ~Watcher() = default;
    virtual std::unique_ptr<File> file(std::string_view path) = 0;
};

// Unpacks the archive into the open destination folder and gives its distinct top-level folder
// names in byte order. Everything is made, written and looked at from the destination's own
// descriptor, never by a path. Removes nothing after a failure: the caller passes a fresh staging
// folder and discards it.
std::expected<std::vector<std::string>, ArchiveError> extract_within(const std::filesystem::path& archive,
                                                                     const fsx::Dir& destination,
                                                                     const paths::PathPolicy& policy,
                                                                     std::size_t entry_limit,
                                                                     std::uint64_t byte_limit,
                                                                     Watcher* watcher = nullptr);
// The same into the folder at the path (which must exist).
std::expected<std::vector<std::string>, ArchiveError> extract_within(const std::filesystem::path& archive,
                                                                     const std::filesystem::path& destination,
                                                                     const paths::PathPolicy& policy,
                                                                     std::size_t entry_limit,
                                                                     std::uint64_t byte_limit,
                                                                     Watcher* watcher = nullptr);

}  // namespace veskarn_core::archive
