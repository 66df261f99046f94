#include "archive.hpp"
#include "fsx.hpp"
#include "paths.hpp"

#include "game.hpp"
#include "try.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace veskarn_core::archive {

namespace fs = std::filesystem;
using paths::PathError;
using paths::PathErrorKind;

namespace {

constexpr std::size_t chunk_size = 65'536;

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

ArchiveError errno_error(int e) { return io(std::error_code(e, std::generic_category())); }

// A step of the folder layer as this module reports it: a link (or an entry the policy refuses)
// on the way, a non-folder where a folder must be, else the system's error.
ArchiveError from_fsx(const fsx::Error& error) {
    if (auto refused = fsx::path_refusal(error)) return ArchiveError::from_path(std::move(*refused));
    return errno_error(error.code);
}

struct Record {
    zip_uint64_t index;
    std::string path;
    paths::Kind kind;
    zip_uint64_t declared;
};

paths::EntryKind kind_of(zip_uint32_t attributes, std::string_view decoded) {
    const zip_uint32_t mode = attributes >> 16;
    if (mode != 0 && (mode & 0100000) && (mode & 0020000)) return paths::EntryKind::Link;
    if (!decoded.empty() && (decoded.back() == '/' || decoded.back() == '\\')) return paths::EntryKind::Folder;
    return paths::EntryKind::File;
}

// Opens (creating when missing) each folder of `segments` in turn under `root`, one level at a
// time and never through a link, and gives the last one.
std::expected<fsx::Dir, ArchiveError> open_folders(const fsx::Dir& root, const std::vector<std::string_view>& segments,
                                                   const paths::PathPolicy& policy) {
    // Loose files are never extracted, so there is always at least one folder.
    auto walked = root.walk(segments, &policy, true);
    if (!walked) return std::unexpected(from_fsx(walked.error()));
    return std::move(*walked);
}

// Creates the file (an existing one is truncated), never through a link and never opening
// anything but a regular file.
std::expected<paths::Fd, ArchiveError> create_file(const fsx::Dir& dir, const std::string& name) {
    auto made = dir.open_file(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (made) return std::move(*made);
    if (made.error().code != EEXIST) return std::unexpected(errno_error(made.error().code));
    // Non-blocking so that a FIFO in the way cannot stall the open.
    auto there = dir.open_file(name, O_WRONLY | O_NONBLOCK);
    if (!there) {
        if (there.error().code == ELOOP) return std::unexpected(ArchiveError::from_path(PathError::of(PathErrorKind::LinkOnPath)));
        if (there.error().code == ENXIO)
            return std::unexpected(ArchiveError::from_path(PathError::of(PathErrorKind::NotFileOrFolder)));
        return std::unexpected(errno_error(there.error().code));
    }
    struct stat st {};
    if (::fstat(there->get(), &st) != 0) return std::unexpected(errno_error(errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(ArchiveError::from_path(PathError::of(PathErrorKind::NotFileOrFolder)));
    if (::ftruncate(there->get(), 0) != 0) return std::unexpected(errno_error(errno));
    return std::move(*there);
}

}  // namespace

ArchiveError io(std::error_code error) {
    ArchiveError e = ArchiveError::of(ArchiveError::Kind::IoCause);
    e.failure = install::Cause::of(error);
    return e;
}

std::expected<std::vector<std::string>, ArchiveError> extract_within(const fs::path& archive,
                                                                     const fs::path& destination,
                                                                     const paths::PathPolicy& policy,
                                                                     std::size_t entry_limit,
                                                                     std::uint64_t byte_limit,
                                                                     Watcher* watcher) {
    using Kind = ArchiveError::Kind;

    // 1. The archive.
    // Non-blocking, so a FIFO in its place cannot stall the open; only a regular file is read.
    auto place = fsx::place(archive);
    if (!place) return std::unexpected(errno_error(place.error().code));
    auto archive_file = place->dir.open_file(place->name, O_RDONLY | O_NONBLOCK);
    if (!archive_file) return std::unexpected(errno_error(archive_file.error().code));
    paths::Fd archive_fd = std::move(*archive_file);
    struct stat archive_st {};
    if (::fstat(archive_fd.get(), &archive_st) != 0) return std::unexpected(errno_error(errno));
    if (!S_ISREG(archive_st.st_mode)) return std::unexpected(ArchiveError::of(Kind::Unreadable));
    int zip_error = 0;
    std::unique_ptr<zip_t, ZipCloser> zip(zip_fdopen(archive_fd.get(), ZIP_RDONLY, &zip_error));
    if (!zip) return std::unexpected(ArchiveError::of(Kind::Unreadable));
    archive_fd.release();  // the reader owns it now

    // 2. Listing pass: nothing is written before every name has passed.
    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    if (count < 0) return std::unexpected(ArchiveError::of(Kind::Unreadable));
    paths::PathSet set(policy);
    std::vector<Record> records;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip.get(), i, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
            return std::unexpected(ArchiveError::of(Kind::Unreadable));
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            return std::unexpected(ArchiveError::of(Kind::Encrypted));
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(zip.get(), i, 0, &system, &attributes) != 0)
            return std::unexpected(ArchiveError::of(Kind::Unreadable));
        const char* decoded = zip_get_name(zip.get(), i, ZIP_FL_ENC_GUESS);
        const char* raw = zip_get_name(zip.get(), i, ZIP_FL_ENC_RAW);
        if (!decoded || !raw) return std::unexpected(ArchiveError::of(Kind::Unreadable));
        const paths::EntryKind kind = kind_of(attributes, decoded);

        if (i == entry_limit) return std::unexpected(ArchiveError::from_path(PathError::of(PathErrorKind::TooManyEntries)));

        auto path = paths::archive_entry(raw, kind, set);
        if (!path) return std::unexpected(ArchiveError::from_path(std::move(path.error())));
        records.push_back({i, std::string(path->text()),
                           kind == paths::EntryKind::Folder ? paths::Kind::Folder : paths::Kind::File, st.size});
    }

    // 3. Top-level folders.
    std::vector<std::string> tops;
    for (const auto& r : records) {
        auto slash = r.path.find('/');
        if (slash != std::string::npos) tops.push_back(r.path.substr(0, slash));
        else if (r.kind == paths::Kind::Folder) tops.push_back(r.path);
    }
    std::sort(tops.begin(), tops.end());
    tops.erase(std::unique(tops.begin(), tops.end()), tops.end());
    if (tops.empty()) return std::unexpected(ArchiveError::of(Kind::NoFolder));

    // 4. Extraction pass, every entry written through folders opened from the destination's
    // own handle.
    auto root = fsx::Dir::open(destination);
    if (!root) return std::unexpected(errno_error(root.error().code));
    std::uint64_t total = 0;
    std::vector<char> buffer;
    std::optional<fsx::Dir> parent;
    std::string parent_path;
    for (const auto& r : records) {
        const bool loose_file = r.kind == paths::Kind::File && r.path.find('/') == std::string::npos;
        if (loose_file) continue;

        auto rel = paths::check(r.path, policy);
        if (!rel) return std::unexpected(ArchiveError::from_path(std::move(rel.error())));
        auto segments = rel->segments();

        if (r.kind == paths::Kind::Folder) {
            VESKARN_TRY(made, open_folders(*root, segments, policy));
            continue;
        }

        const std::string name(segments.back());
        segments.pop_back();
        // Files of one folder mostly follow each other: its handle, opened once, serves them all.
        const std::string_view folder = rel->text().substr(0, rel->text().size() - name.size());
        if (!parent || folder != parent_path) {
            parent.reset();
            VESKARN_TRY(opened, open_folders(*root, segments, policy));
            parent.emplace(std::move(*opened));
            parent_path = folder;
        }

        std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(zip.get(), r.index, 0));
        if (!entry) return std::unexpected(ArchiveError::of(Kind::Unreadable));
        VESKARN_TRY(file, create_file(*parent, name));

        if (watcher) watcher->file(rel->text());
        buffer.resize(chunk_size);
        std::uint64_t own = 0;
        while (true) {
            const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
            if (n < 0) return std::unexpected(ArchiveError::of(Kind::Unreadable));  // a CRC mismatch included
            if (n == 0) break;
            const auto got = static_cast<std::uint64_t>(n);
            total = got > UINT64_MAX - total ? UINT64_MAX : total + got;
            if (total > byte_limit) return std::unexpected(ArchiveError::from_path(PathError::of(PathErrorKind::TooManyBytes)));
            own += got;
            if (own > r.declared) return std::unexpected(ArchiveError::of(Kind::LongerThanDeclared));
            const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
            if (auto w = fsx::write_all(file->get(), chunk); !w) return std::unexpected(errno_error(w.error().code));
            if (watcher) watcher->bytes(chunk);
        }
#if defined(__linux__)
        // Its writing-out begins now, beside the next entries' work: the flush before the swap
        // then finds it mostly done.
        (void)::sync_file_range(file->get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    }

    // 5. Every top-level folder is an add-on with its own toc.
    for (const auto& top : tops)
        if (!game::has_toc(destination, top)) return std::unexpected(ArchiveError::no_toc(top));

    return tops;
}

}  // namespace veskarn_core::archive
