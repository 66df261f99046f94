#include "archive.hpp"
#include "paths.hpp"

#include "game.hpp"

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

using paths::Fd;

ArchiveError errno_error(int e) { return io(std::error_code(e, std::generic_category())); }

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

// Opens (creating when missing) each folder of `segments` in turn under `dir`, one level at a
// time and never through a link, and gives the last one.
std::expected<Fd, ArchiveError> open_folders(Fd dir, const std::vector<std::string_view>& segments) {
    for (auto segment : segments) {
        const std::string name(segment);
        if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno_error(errno));
        int next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            if (errno == ELOOP) return std::unexpected(ArchiveError::from_path(PathError::of(PathErrorKind::LinkOnPath)));
            if (errno == ENOTDIR)
                return std::unexpected(ArchiveError::from_path(PathError::of(PathErrorKind::NotFolder)));
            return std::unexpected(errno_error(errno));
        }
        dir = Fd(next);
    }
    return dir;
}

// Creates the file (an existing one is truncated), never through a link and never opening
// anything but a regular file.
std::expected<Fd, ArchiveError> create_file(int dir, const std::string& name) {
    int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return Fd(fd);
    if (errno != EEXIST) return std::unexpected(errno_error(errno));
    // Non-blocking so that a FIFO in the way cannot stall the open.
    fd = ::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) return std::unexpected(ArchiveError::from_path(PathError::of(PathErrorKind::LinkOnPath)));
        if (errno == ENXIO)
            return std::unexpected(ArchiveError::from_path(PathError::of(PathErrorKind::NotFileOrFolder)));
        return std::unexpected(errno_error(errno));
    }
    Fd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno_error(errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(ArchiveError::from_path(PathError::of(PathErrorKind::NotFileOrFolder)));
    if (::ftruncate(fd, 0) != 0) return std::unexpected(errno_error(errno));
    return file;
}

std::expected<void, ArchiveError> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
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
                                                                     std::uint64_t byte_limit) {
    using Kind = ArchiveError::Kind;

    // 1. The archive.
    // Non-blocking, so a FIFO in its place cannot stall the open; only a regular file is read.
    Fd archive_fd(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (archive_fd.get() < 0) return std::unexpected(errno_error(errno));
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

    // 4. Extraction pass.
    std::uint64_t total = 0;
    std::vector<char> buffer;
    for (const auto& r : records) {
        const bool loose_file = r.kind == paths::Kind::File && r.path.find('/') == std::string::npos;
        if (loose_file) continue;

        auto rel = paths::check(r.path, policy);
        if (!rel) return std::unexpected(ArchiveError::from_path(std::move(rel.error())));
        if (auto confined = paths::confine(destination, *rel, policy); !confined)
            return std::unexpected(ArchiveError::from_path(std::move(confined.error())));

        Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (root.get() < 0) return std::unexpected(errno_error(errno));
        auto segments = rel->segments();

        if (r.kind == paths::Kind::Folder) {
            auto made = open_folders(std::move(root), segments);
            if (!made) return std::unexpected(std::move(made.error()));
            continue;
        }

        const std::string name(segments.back());
        segments.pop_back();
        auto parent = open_folders(std::move(root), segments);
        if (!parent) return std::unexpected(std::move(parent.error()));

        std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(zip.get(), r.index, 0));
        if (!entry) return std::unexpected(ArchiveError::of(Kind::Unreadable));
        auto file = create_file(parent->get(), name);
        if (!file) return std::unexpected(std::move(file.error()));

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
            if (auto w = write_all(file->get(), buffer.data(), static_cast<std::size_t>(got)); !w)
                return std::unexpected(std::move(w.error()));
        }
    }

    // 5. Every top-level folder is an add-on with its own toc.
    for (const auto& top : tops)
        if (!game::has_toc(destination, top)) return std::unexpected(ArchiveError::no_toc(top));

    return tops;
}

}  // namespace veskarn_core::archive
