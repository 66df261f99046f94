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
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <cerrno>
#include <memory>

namespace veskarn_core::archive {

namespace fs = std::filesystem;
using paths::PathError;
using paths::PathErrorKind;

namespace {

constexpr std::size_t chunk_size = 65'536;
// Threads that unpack one archive at most (the caller's own among them).
constexpr std::size_t max_workers = 4;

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

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const unsigned char* p) { return static_cast<std::uint32_t>(le16(p)) | static_cast<std::uint32_t>(le16(p + 2)) << 16; }
std::uint64_t le64(const unsigned char* p) { return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

bool read_at(int fd, std::uint64_t offset, unsigned char* out, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Positioned reads of the archive through one small window: a directory is many small headers
// one after another, and each should cost a copy, not a system call.
class Window {
public:
    Window(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t size() const { return size_; }
    // Copies the `n` bytes at `offset` (n > 0); false past the end of the file or when the read fails.
    bool get(std::uint64_t offset, std::size_t n, unsigned char* out) {
        if (offset > size_ || n > size_ - offset) return false;
        if (offset < from_ || offset + n > from_ + held_) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(n, window_size), size_ - offset));
            buffer_.resize(want);
            held_ = 0;
            if (!read_at(fd_, offset, buffer_.data(), want)) return false;
            from_ = offset;
            held_ = want;
        }
        std::copy_n(buffer_.data() + (offset - from_), n, out);
        return true;
    }

private:
    static constexpr std::size_t window_size = 16'384;
    int fd_;
    std::uint64_t size_;
    std::vector<unsigned char> buffer_;
    std::uint64_t from_ = 0;
    std::size_t held_ = 0;
};

constexpr std::uint32_t end_magic = 0x06054b50, locator_magic = 0x07064b50, end64_magic = 0x06064b50,
                        central_magic = 0x02014b50;
constexpr std::size_t end_size = 22, locator_size = 20, end64_size = 56, central_size = 46;
constexpr std::uint64_t max_comment = 65'535;

// Where an end record puts the central directory, and the entries it says the directory holds.
struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t count = 0;
};

enum class Walked { Fills, DoesNotFill, PastCap, Spent };

// Follows the central headers from the extent's offset one after another, as the zip reader lists
// them: a directory it can read is headers that fill its size exactly. At most `cap` headers are
// followed (PastCap when more lead on without a fault), and at most `budget` over all calls
// (Spent), so that a tail full of end records costs no more than a few directories. `count`
// receives how many headers filled it; `with_nul`, when given, whether each of the first `wanted`
// names holds a NUL byte, in the name itself or in a Unicode path field (which readers may take as
// the name).
Walked walk(Window& file, const Extent& extent, std::uint64_t cap, std::uint64_t& budget, std::uint64_t& count,
            std::vector<bool>* with_nul, std::uint64_t wanted) {
    std::uint64_t at = extent.offset, left = extent.size;
    std::vector<unsigned char> variable;
    for (count = 0; left > 0; ++count) {
        if (count == cap) return Walked::PastCap;
        if (budget == 0) return Walked::Spent;
        --budget;
        unsigned char header[central_size];
        if (!file.get(at, sizeof header, header) || le32(header) != central_magic) return Walked::DoesNotFill;
        const std::size_t name_size = le16(header + 28), extra_size = le16(header + 30);
        const std::uint64_t size = sizeof header + name_size + extra_size + le16(header + 32);
        if (size > left) return Walked::DoesNotFill;
        if (with_nul && count < wanted) {
            variable.resize(name_size + extra_size);
            if (!variable.empty() && !file.get(at + sizeof header, variable.size(), variable.data()))
                return Walked::DoesNotFill;
            const auto name_end = variable.begin() + static_cast<std::ptrdiff_t>(name_size);
            bool nul = std::find(variable.begin(), name_end, 0) != name_end;
            // Extra fields: an id and a size, then the data; 0x7075 is the Unicode path (a version
            // byte, the CRC of the name above, then the name).
            for (std::size_t field = name_size; field + 4 <= variable.size();) {
                const std::uint16_t id = le16(&variable[field]), field_size = le16(&variable[field + 2]);
                const std::size_t data = field + 4;
                if (data + field_size > variable.size()) break;
                const auto data_end = variable.begin() + static_cast<std::ptrdiff_t>(data + field_size);
                if (id == 0x7075 && field_size > 5)
                    nul = nul || std::find(variable.begin() + static_cast<std::ptrdiff_t>(data + 5), data_end, 0) != data_end;
                field = data + field_size;
            }
            with_nul->push_back(nul);
        }
        at += size;
        left -= size;
    }
    return Walked::Fills;
}

// The places the zip reader may take the directory from, for the end record `end` at `at`: its
// own values and, when a Zip64 locator stands just before it, those of the Zip64 end record the
// locator names. (libzip reads the Zip64 record whenever the locator is there, whatever the
// record's own values say; both are tried, so that no directory the reader could list is missed.)
std::vector<Extent> extents_of(Window& file, std::uint64_t at, const unsigned char* end) {
    std::vector<Extent> out{{le32(end + 16), le32(end + 12), le16(end + 10)}};
    unsigned char locator[locator_size], end64[end64_size];
    if (at >= locator_size && file.get(at - locator_size, sizeof locator, locator) && le32(locator) == locator_magic &&
        file.get(le64(locator + 8), sizeof end64, end64) && le32(end64) == end64_magic)
        out.push_back({le64(end64 + 48), le64(end64 + 40), le64(end64 + 32)});
    return out;
}

// The directory of the one end record, held to the shape every zip writer gives it: its comment
// lies within the file, it names one disk, and the directory ends exactly where the end records
// begin. Bytes after the comment are left unread, as libzip leaves them: a zip written to a pipe
// comes padded to a whole block (bsdtar's to 10,240 bytes). A Zip64 record (followed whenever its
// locator stands before the end record, as libzip does) ends exactly at its locator, and each
// 32-bit value beside it is either the Zip64 value or the marker that sends the reader there, so
// the two can never name two directories.
std::optional<Extent> checked_extent(Window& file, std::uint64_t at) {
    unsigned char end[end_size];
    if (!file.get(at, sizeof end, end) || le16(end + 20) > file.size() - at - sizeof end) return std::nullopt;
    const std::uint64_t disk = le16(end + 4), directory_disk = le16(end + 6), on_disk = le16(end + 8),
                        total = le16(end + 10), size = le32(end + 12), offset = le32(end + 16);
    unsigned char locator[locator_size];
    if (at < locator_size || !file.get(at - locator_size, sizeof locator, locator) || le32(locator) != locator_magic) {
        if (disk != 0 || directory_disk != 0 || on_disk != total || offset + size != at) return std::nullopt;
        return Extent{offset, size, total};
    }
    const std::uint64_t locator_at = at - locator_size, end64_at = le64(locator + 8);
    unsigned char end64[end64_size];
    if (le32(locator + 4) != 0 || end64_at > locator_at || locator_at - end64_at < sizeof end64 ||
        !file.get(end64_at, sizeof end64, end64) || le32(end64) != end64_magic ||
        le64(end64 + 4) != locator_at - end64_at - 12 || le32(end64 + 16) != 0 || le32(end64 + 20) != 0 ||
        le64(end64 + 24) != le64(end64 + 32))
        return std::nullopt;
    const Extent extent{le64(end64 + 48), le64(end64 + 40), le64(end64 + 32)};
    auto agrees = [](std::uint64_t value, std::uint64_t marker, std::uint64_t zip64) {
        return value == marker || value == zip64;
    };
    if (!agrees(disk, 0xffff, 0) || !agrees(directory_disk, 0xffff, 0) || !agrees(on_disk, 0xffff, extent.count) ||
        !agrees(total, 0xffff, extent.count) || !agrees(size, 0xffffffff, extent.size) ||
        !agrees(offset, 0xffffffff, extent.offset) || extent.offset > end64_at || end64_at - extent.offset != extent.size)
        return std::nullopt;
    return extent;
}

// The central directory that the zip reader lists, read from the archive's own bytes: its count of
// entries (none when it holds more than `wanted`, so that only the entry limit can end the
// listing) and, for its first `wanted` entries in its order, whether the name holds a NUL byte.
// The zip reader hands names on as C strings, in which such a name turns into another one (libzip
// reads the NUL as a space; a reader stopping at it keeps only what comes before), so an entry
// lands under a name the archive does not give it, and two entries can land in one file; only the
// directory's own bytes tell.
//
// That only holds when this is the directory the reader lists. libzip looks at every end record
// that starts in the last 65,558 bytes (anywhere in a smaller archive), whatever bytes follow it,
// takes the directory of any it can read (through a Zip64 locator whenever one stands before it),
// and picks among several by their entries. The tail read here, the last 65,577 bytes, holds all
// of those; a tail in which more than one end record leads to a readable directory is refused, and
// the one that does is held to the plain shape (`checked_extent`). None when the archive is
// refused.
struct DirectoryNames {
    std::optional<std::uint64_t> count;
    std::vector<bool> with_nul;
};
std::optional<DirectoryNames> read_directory(int fd, std::uint64_t file_size, std::uint64_t wanted) {
    if (file_size < end_size) return std::nullopt;
    Window file(fd, file_size);
    const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, locator_size + end_size + max_comment);
    const std::uint64_t tail_from = file_size - tail_size;
    std::vector<unsigned char> tail(tail_size);
    if (!read_at(fd, tail_from, tail.data(), tail.size())) return std::nullopt;
    const std::uint64_t cap = wanted == UINT64_MAX ? wanted : wanted + 1;
    std::uint64_t budget = cap > (UINT64_MAX - 65'536) / 2 ? UINT64_MAX : 2 * cap + 65'536;

    std::optional<std::uint64_t> found;
    for (std::uint64_t i = 0; i + end_size <= tail_size; ++i) {
        if (le32(&tail[i]) != end_magic) continue;
        bool readable = false;
        for (const Extent& extent : extents_of(file, tail_from + i, &tail[i])) {
            std::uint64_t count = 0;
            const Walked walked = walk(file, extent, cap, budget, count, nullptr, 0);
            if (walked == Walked::Spent) return std::nullopt;
            if (walked != Walked::DoesNotFill) {
                readable = true;
                break;
            }
        }
        if (!readable) continue;
        if (found) return std::nullopt;
        found = tail_from + i;
    }
    if (!found) return std::nullopt;
    const auto extent = checked_extent(file, *found);
    if (!extent) return std::nullopt;

    DirectoryNames out;
    std::uint64_t count = 0, unbounded = UINT64_MAX;
    switch (walk(file, *extent, cap, unbounded, count, &out.with_nul, wanted)) {
    case Walked::Fills:
        if (count != extent->count) return std::nullopt;
        out.count = count;
        return out;
    case Walked::PastCap:
        if (extent->count < cap) return std::nullopt;
        return out;
    default:
        return std::nullopt;
    }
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

// Whether the unpacked folder of that name holds one of its own toc files, a regular file.
bool holds_toc(const fsx::Dir& root, const std::string& top) {
    auto folder = root.dir(top);
    if (!folder) return false;
    auto names = folder->list();
    if (!names) return false;
    return std::any_of(names->begin(), names->end(), [&](const std::string& name) {
        auto st = folder->stat(name);
        return game::own_toc_file(top, name, st ? &*st : nullptr);
    });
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
    auto root = fsx::Dir::open(destination);
    if (!root) return std::unexpected(errno_error(root.error().code));
    return extract_within(archive, *root, policy, entry_limit, byte_limit, watcher);
}

std::expected<std::vector<std::string>, ArchiveError> extract_within(const fs::path& archive,
                                                                     const fsx::Dir& root,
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
    // Entries from the limit on are never listed. Read before the reader takes the descriptor.
    const auto directory = read_directory(archive_fd.get(), static_cast<std::uint64_t>(archive_st.st_size), entry_limit);
    if (!directory) return std::unexpected(ArchiveError::of(Kind::Unreadable));
    int zip_error = 0;
    std::unique_ptr<zip_t, ZipCloser> zip(zip_fdopen(archive_fd.get(), ZIP_RDONLY, &zip_error));
    if (!zip) return std::unexpected(ArchiveError::of(Kind::Unreadable));
    archive_fd.release();  // the reader owns it now

    // 2. Listing pass: nothing is written before every name has passed.
    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    if (count < 0 || (directory->count ? static_cast<std::uint64_t>(count) != *directory->count
                                       : static_cast<std::uint64_t>(count) <= entry_limit))
        return std::unexpected(ArchiveError::of(Kind::Unreadable));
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

        if (directory->with_nul[i]) return std::unexpected(ArchiveError::from_path(PathError::of(PathErrorKind::NulByte)));
        auto path = paths::archive_entry(raw, kind, set);
        if (!path) return std::unexpected(ArchiveError::from_path(std::move(path.error())));
        if (const std::string_view text = path->text();
            static_cast<std::size_t>(std::count(text.begin(), text.end(), '/')) >= max_path_depth)
            return std::unexpected(ArchiveError::from_path(PathError::of(PathErrorKind::TooDeep)));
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
    std::vector<const Record*> work;
    std::uint64_t declared = 0;
    for (const auto& r : records) {
        if (r.kind == paths::Kind::File && r.path.find('/') == std::string::npos) continue;  // loose files are never extracted
        work.push_back(&r);
        if (r.kind == paths::Kind::File) declared = r.declared > UINT64_MAX - declared ? UINT64_MAX : declared + r.declared;
    }
    // Entries are unpacked on several threads when the sum of the declared sizes, with the one
    // chunk an entry may give past its size before it is refused, keeps within the byte limit:
    // then no entry can meet the limit, each entry's result depends on it alone, and the failure
    // reported is the first entry's in the archive's order, as when unpacked one by one.
    const std::size_t workers =
        declared <= byte_limit && byte_limit - declared >= chunk_size ? std::min<std::size_t>(work.size() / 4, max_workers) : 0;
    std::vector<std::unique_ptr<zip_t, ZipCloser>> readers;
    for (std::size_t w = 1; w < workers; ++w) {
        auto again = place->dir.open_file(place->name, O_RDONLY | O_NONBLOCK);
        if (!again) break;
        struct stat st {};
        // Only the same file is read again: one put in its place meanwhile is not.
        if (::fstat(again->get(), &st) != 0 || st.st_dev != archive_st.st_dev || st.st_ino != archive_st.st_ino) break;
        std::unique_ptr<zip_t, ZipCloser> reader(zip_fdopen(again->get(), ZIP_RDONLY, &zip_error));
        if (!reader || zip_get_num_entries(reader.get(), 0) != count) break;
        again->release();
        readers.push_back(std::move(reader));
    }

    // The first failure in the archive's order, and the bytes written so far (one by one only).
    std::mutex failed_mutex;
    std::optional<std::pair<std::size_t, ArchiveError>> failed;
    std::atomic<std::size_t> failed_at{SIZE_MAX};
    auto fail_at = [&](std::size_t at, ArchiveError error) {
        std::lock_guard lock(failed_mutex);
        if (!failed || at < failed->first) {
            failed.emplace(at, std::move(error));
            failed_at = at;
        }
    };
    std::uint64_t total = 0;
    const bool counting = readers.empty();
    std::atomic<std::size_t> next{0};

    auto run = [&](zip_t* reader) {
        std::vector<char> buffer(chunk_size);
        std::optional<fsx::Dir> parent;
        std::string parent_path;
        // One entry; the error that ends it.
        auto one = [&](const Record& r) -> std::optional<ArchiveError> {
            auto rel = paths::check(r.path, policy);
            if (!rel) return ArchiveError::from_path(std::move(rel.error()));
            auto segments = rel->segments();
            if (r.kind == paths::Kind::Folder) {
                if (auto made = open_folders(root, segments, policy); !made) return made.error();
                return std::nullopt;
            }
            const std::string name(segments.back());
            segments.pop_back();
            // Files of one folder mostly follow each other: its handle, opened once, serves them all.
            const std::string_view folder = rel->text().substr(0, rel->text().size() - name.size());
            if (!parent || folder != parent_path) {
                parent.reset();
                auto opened = open_folders(root, segments, policy);
                if (!opened) return opened.error();
                parent.emplace(std::move(*opened));
                parent_path = folder;
            }
            std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(reader, r.index, 0));
            if (!entry) return ArchiveError::of(Kind::Unreadable);
            auto file = create_file(*parent, name);
            if (!file) return file.error();
            std::unique_ptr<Watcher::File> seen = watcher ? watcher->file(rel->text()) : nullptr;
            std::uint64_t own = 0;
            while (true) {
                const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
                if (n < 0) return ArchiveError::of(Kind::Unreadable);  // a CRC mismatch included
                if (n == 0) break;
                const auto got = static_cast<std::uint64_t>(n);
                if (counting) {
                    total = got > UINT64_MAX - total ? UINT64_MAX : total + got;
                    if (total > byte_limit) return ArchiveError::from_path(PathError::of(PathErrorKind::TooManyBytes));
                }
                own += got;
                if (own > r.declared) return ArchiveError::of(Kind::LongerThanDeclared);
                const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
                if (auto w = fsx::write_all(file->get(), chunk); !w) return errno_error(w.error().code);
                if (seen) seen->bytes(chunk);
            }
#if defined(__linux__)
            // Its writing-out begins now, beside the next entries' work: the flush before the swap
            // then finds it mostly done.
            (void)::sync_file_range(file->get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
            return std::nullopt;
        };
        for (std::size_t at = next++; at < work.size() && at < failed_at; at = next++)
            if (auto error = one(*work[at])) fail_at(at, std::move(*error));
    };

    if (readers.empty()) {
        run(zip.get());
    } else {
        std::vector<std::thread> helpers;
        std::vector<std::exception_ptr> thrown(readers.size());
        for (std::size_t w = 0; w < readers.size(); ++w)
            helpers.emplace_back([&, w] {
                try {
                    run(readers[w].get());
                } catch (...) {
                    thrown[w] = std::current_exception();
                    fail_at(0, ArchiveError::of(Kind::Unreadable));
                }
            });
        std::exception_ptr own;
        try {
            run(zip.get());
        } catch (...) {
            own = std::current_exception();
            fail_at(0, ArchiveError::of(Kind::Unreadable));
        }
        for (auto& h : helpers) h.join();
        if (own) std::rethrow_exception(own);
        for (auto& t : thrown)
            if (t) std::rethrow_exception(t);
    }
    if (failed) return std::unexpected(std::move(failed->second));

    // 5. Every top-level folder is an add-on with its own toc.
    for (const auto& top : tops)
        if (!holds_toc(root, top)) return std::unexpected(ArchiveError::no_toc(top));

    return tops;
}

}  // namespace veskarn_core::archive
