// Installing an update: the tarball unpacked into a new folder beside the install root, checked
// (the program is there and runs on this machine), made durable, and swapped in by one atomic
// exchange, so that the install root holds a whole program at every instant; the old root stays
// beside it until the new program starts and removes it, or a failed start exchanges it back.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <mach-o/loader.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "fsx.hpp"
#include "install.hpp"
#include "paths.hpp"
#include "updates_self.hpp"

namespace veskarn_ui::updates {

namespace fs = std::filesystem;
using veskarn_core::paths::Fd;

namespace {

constexpr std::size_t block = 512;

thread_local ScopedStepProbe::Probe step_probe;

// The errno a test asks this step to fail with, else 0.
int step(std::string_view name) { return step_probe ? step_probe(name) : 0; }

UpdateError refused(std::string detail) { return {ErrorKind::Install, std::move(detail)}; }
// The signature names only the version: an archive made for another machine verifies and then
// never starts. It counts as not trusted.
UpdateError made_elsewhere() { return {ErrorKind::Signature, "the update's program is made for another machine"}; }
UpdateError system_error(std::string what, int err) {
    return {ErrorKind::FileSystem, std::move(what) + ": " + std::strerror(err)};
}

fs::path beside(const fs::path& root, std::string_view suffix) {
    return root.parent_path() / (root.filename().string() + std::string(suffix));
}

// Exchanges two folders in one step, each taking the other's name. 0 when done, -1 when the
// system or the file system offers no such call, else the errno.
int exchange(const fs::path& from, const fs::path& to) {
    if (int e = step("exchange")) {
        errno = e;  // a test's ENOSYS stands for a system without the call
    } else {
#if defined(__APPLE__)
        if (::renamex_np(from.c_str(), to.c_str(), RENAME_SWAP) == 0) return 0;
#elif defined(RENAME_EXCHANGE)
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) return 0;
#else
        (void)from, (void)to;
        errno = ENOSYS;
#endif
    }
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return -1;
    return errno;
}

int move(const fs::path& from, const fs::path& to) {
    if (int e = step("rename")) return e;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The folder's own entry made durable: an fsync of the folder that holds it.
int sync_folder(const fs::path& folder) {
    if (int e = step("sync")) return e;
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno;
    return ::fsync(fd.get()) == 0 ? 0 : errno;
}

// Everything under the folder on the disk before it is swapped in: each file and folder flushed
// (as an add-on install flushes what it staged), never the whole file system, whose other
// writers are not the update's to wait for.
int sync_tree(const fs::path& folder) {
    if (int e = step("sync")) return e;
    auto dir = veskarn_core::fsx::Dir::open(folder);
    if (!dir) return dir.error().code;
    const veskarn_core::fsx::Dir* tree[] = {&*dir};
    auto settled = veskarn_core::install::detail::settle(tree, {});
    if (settled) return 0;
    return settled.error().code() ? settled.error().code() : EIO;
}

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

// The first bytes of a file; through a link only when asked (the system's own /proc/self/exe).
std::vector<std::uint8_t> head_of(const fs::path& file, bool follow = false) {
    std::vector<std::uint8_t> head(4096);
    Fd fd(::open(file.c_str(), O_RDONLY | (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return {};
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    head.resize(got);
    return head;
}

std::optional<std::uint64_t> octal(const std::uint8_t* field, std::size_t size) {
    std::uint64_t v = 0;
    std::size_t i = 0;
    while (i < size && field[i] == ' ') ++i;
    bool any = false;
    for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i) {
        v = v * 8 + (field[i] - '0');
        any = true;
    }
    for (; i < size; ++i)
        if (field[i] != ' ' && field[i] != 0) return std::nullopt;
    if (!any) return std::nullopt;
    return v;
}

std::string text_field(const std::uint8_t* field, std::size_t size) {
    std::size_t n = 0;
    while (n < size && field[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(field), n);
}

// Opens (creating when asked) each folder of the path under the root, never through a link.
std::expected<Fd, UpdateError> open_folder(int root, const std::vector<std::string_view>& segments, bool create) {
    Fd current(::dup(root));
    for (auto segment : segments) {
        std::string name(segment);
        if (create) {
            if (int e = step("mkdir")) return std::unexpected(system_error("cannot make the folder " + name, e));
            if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
                return std::unexpected(refused("cannot make the folder " + name));
        }
        Fd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return std::unexpected(refused("cannot open the folder " + name));
        current = std::move(next);
    }
    return current;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

namespace {

// One entry of a ustar archive as both the install and the download's check read it: its path
// (confined: no "..", not absolute), whether it is a folder, its mode and its bytes.
struct TarEntry {
    const veskarn_core::paths::RelPath& path;
    bool folder;
    std::uint64_t mode;
    std::span<const std::uint8_t> body;
};

// Hands every entry to `visit` in archive order; refuses links, devices and anything else that is
// neither a file nor a folder, damaged or truncated archives, and the first error `visit` gives.
std::expected<void, UpdateError> each_tar_entry(std::span<const std::uint8_t> archive,
                                                const std::function<std::expected<void, UpdateError>(const TarEntry&)>& visit) {
    std::size_t at = 0;
    while (at + block <= archive.size()) {
        const std::uint8_t* h = archive.data() + at;
        if (std::all_of(h, h + block, [](std::uint8_t b) { return b == 0; })) return {};
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < block; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
        auto stored_sum = octal(h + 148, 8);
        if (!stored_sum || *stored_sum != sum) return std::unexpected(refused("a damaged archive header"));
        if (std::memcmp(h + 257, "ustar", 5) != 0) return std::unexpected(refused("not a ustar archive"));
        auto size = octal(h + 124, 12);
        auto mode = octal(h + 100, 8);
        if (!size || !mode) return std::unexpected(refused("a damaged archive header"));
        std::string name = text_field(h, 100);
        std::string prefix = text_field(h + 345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
        char type = static_cast<char>(h[156]);
        at += block;
        std::size_t padded = static_cast<std::size_t>((*size + block - 1) / block * block);
        if (*size > archive.size() || at + padded > archive.size())
            return std::unexpected(refused("a truncated archive"));
        const std::span<const std::uint8_t> body = archive.subspan(at, static_cast<std::size_t>(*size));
        at += padded;
        while (name.starts_with("./")) name.erase(0, 2);
        bool is_folder = type == '5';
        if (is_folder && name.ends_with('/')) name.pop_back();
        if (name.empty() || name == ".") continue;
        if (type != '0' && type != '\0' && type != '5')
            return std::unexpected(refused("an entry that is not a file or a folder: " + name));
        auto rel = veskarn_core::paths::RelPath::parse(name);
        if (!rel) return std::unexpected(refused("an entry outside the folder: " + name));
        if (auto visited = visit(TarEntry{*rel, is_folder, *mode, body}); !visited) return visited;
    }
    return std::unexpected(refused("a truncated archive"));
}

}  // namespace

std::expected<void, UpdateError> unpack(std::span<const std::uint8_t> archive, const fs::path& folder) {
    if (int e = step("mkdir")) return std::unexpected(system_error("cannot make " + folder.string(), e));
    if (::mkdir(folder.c_str(), 0755) != 0) return std::unexpected(refused("cannot make " + folder.string()));
    Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return std::unexpected(refused("cannot open " + folder.string()));
    int files = 0;
    auto walked = each_tar_entry(archive, [&](const TarEntry& entry) -> std::expected<void, UpdateError> {
        const std::string name(entry.path.text());
        auto segments = entry.path.segments();
        if (entry.folder) {
            auto made = open_folder(root.get(), segments, true);
            if (!made) return std::unexpected(made.error());
            return {};
        }
        std::string leaf(segments.back());
        segments.pop_back();
        auto parent = open_folder(root.get(), segments, true);
        if (!parent) return std::unexpected(parent.error());
        mode_t m = (entry.mode & 0111) ? 0755 : 0644;
        if (int e = step("create")) return std::unexpected(system_error("cannot write " + name, e));
        Fd file(::openat(parent->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, m));
        if (!file) return std::unexpected(refused("cannot write " + name));
        if (int e = step("write")) return std::unexpected(system_error("cannot write " + name, e));
        // Made durable with the whole folder before the swap (sync_tree).
        if (!write_all(file.get(), entry.body.data(), entry.body.size()))
            return std::unexpected(UpdateError{ErrorKind::FileSystem, "cannot write " + name});
        ++files;
        return {};
    });
    if (!walked) return walked;
    if (files == 0) return std::unexpected(refused("an empty archive"));
    return {};
}

std::expected<void, UpdateError> runs_on_this_machine(std::span<const std::uint8_t> archive,
                                                      const fs::path& program) {
    // The program's entry, at the path where the install will look for it.
    std::optional<std::span<const std::uint8_t>> body;
    auto walked = each_tar_entry(archive, [&](const TarEntry& entry) -> std::expected<void, UpdateError> {
        if (!body && !entry.folder && entry.path.text() == program.generic_string()) body = entry.body;
        return {};
    });
    if (!walked) return walked;
    if (body && !runs_here(program_kind(body->first(std::min<std::size_t>(body->size(), 4096))), running_kind()))
        return std::unexpected(made_elsewhere());
    return {};
}

void clean_previous(const fs::path& install_root) {
    std::error_code ec;
    fs::path old = beside(install_root, ".previous");
    if (fs::is_directory(fs::symlink_status(old, ec))) fs::remove_all(old, ec);
    fs::path staged = beside(install_root, ".update");
    if (fs::is_directory(fs::symlink_status(staged, ec))) fs::remove_all(staged, ec);
}

ScopedStepProbe::ScopedStepProbe(Probe probe) : previous_(std::exchange(step_probe, std::move(probe))) {}
ScopedStepProbe::~ScopedStepProbe() { step_probe = std::move(previous_); }

ProgramKind program_kind(std::span<const std::uint8_t> head) {
    using F = ProgramKind::Format;
    if (head.size() >= 2 && head[0] == '#' && head[1] == '!') return {F::Script, {}};
    if (head.size() >= 20 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') {
        const std::uint32_t cls = head[4], order = head[5];
        const std::uint32_t machine = order == 2 ? std::uint32_t(head[18]) << 8 | head[19]
                                                 : std::uint32_t(head[19]) << 8 | head[18];
        if ((cls != 1 && cls != 2) || (order != 1 && order != 2)) return {};
        return {F::Elf, {cls << 24 | order << 16 | machine}};
    }
    if (head.size() < 8) return {};
    const std::uint32_t big = be32(head.data()), little = le32(head.data());
    // A thin Mach-O file in either byte order: its CPU type.
    if (little == 0xfeedface || little == 0xfeedfacf) return {F::MachO, {le32(head.data() + 4)}};
    if (big == 0xfeedface || big == 0xfeedfacf) return {F::MachO, {be32(head.data() + 4)}};
    // A universal one (always big-endian): the CPU type of every slice. Java class files share
    // the magic; their version sits where the slice count would, far above any real count.
    if (big == 0xcafebabe || big == 0xcafebabf) {
        const std::uint32_t slices = be32(head.data() + 4);
        const std::size_t size = big == 0xcafebabe ? 20 : 32;
        if (slices == 0 || slices > 32 || 8 + slices * size > head.size()) return {};
        ProgramKind kind{F::MachO, {}};
        for (std::uint32_t i = 0; i < slices; ++i) kind.machines.push_back(be32(head.data() + 8 + i * size));
        return kind;
    }
    return {};
}

ProgramKind running_kind() {
#if defined(__APPLE__)
    // The slice the system loaded, whatever else a universal file holds.
    const mach_header* loaded = _dyld_get_image_header(0);
    if (!loaded) return {};
    return {ProgramKind::Format::MachO, {static_cast<std::uint32_t>(loaded->cputype)}};
#else
    return program_kind(head_of("/proc/self/exe", true));
#endif
}

bool runs_here(const ProgramKind& program, const ProgramKind& here) {
    using F = ProgramKind::Format;
    if (program.format == F::Script) return true;
    if (program.format == F::Unknown || program.format != here.format || here.machines.empty()) return false;
    return std::any_of(program.machines.begin(), program.machines.end(), [&](std::uint32_t m) {
        return std::find(here.machines.begin(), here.machines.end(), m) != here.machines.end();
    });
}

bool roll_back(const fs::path& root) {
    const fs::path old = beside(root, ".previous");
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(old, ec))) return false;
    const int exchanged = exchange(old, root);
    if (exchanged == 0) {
        // The failed version now sits under the kept root's name.
        (void)sync_folder(root.parent_path());
        if (step("remove") == 0) fs::remove_all(old, ec);
        return true;
    }
    if (exchanged > 0) return false;
    // No exchange here: the older two renames, with a moment where the root is missing.
    const fs::path failed = beside(root, ".update");
    fs::remove_all(failed, ec);
    if (move(root, failed) != 0) return false;
    if (move(old, root) != 0) {
        (void)move(failed, root);
        return false;
    }
    (void)sync_folder(root.parent_path());
    if (step("remove") == 0) fs::remove_all(failed, ec);
    return true;
}

std::expected<void, UpdateError> LinuxUpdater::install(const ReadyUpdate& update) {
    const fs::path& root = env_.install_root;
    const fs::path staged = beside(root, ".update");
    const fs::path old = beside(root, ".previous");
    std::error_code ec;
    auto discard = [&](UpdateError error) -> std::expected<void, UpdateError> {
        if (step("remove") == 0) fs::remove_all(staged, ec);
        return std::unexpected(std::move(error));
    };
    // Left by an earlier attempt that did not finish; both are ours by name.
    if (int e = step("remove")) return std::unexpected(system_error("cannot clear the folders beside the root", e));
    fs::remove_all(staged, ec);
    fs::remove_all(old, ec);
    if (auto unpacked = unpack(update.bytes, staged); !unpacked) return discard(unpacked.error());
    // The new root must hold the program where the running one has it, as an executable file.
    fs::path relative = env_.program.lexically_relative(root);
    struct stat st;
    if (relative.empty() || relative.native().starts_with("..") || ::lstat((staged / relative).c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || (st.st_mode & 0100) == 0)
        return discard(refused("the update holds no program " + relative.string()));
    // The signature names only the version: an archive made for another machine would verify
    // and then never start. Refused as not trusted, before anything is swapped.
    if (!runs_here(program_kind(head_of(staged / relative)), running_kind()))
        return discard(made_elsewhere());
    if (int e = sync_tree(staged)) return discard(system_error("cannot make the update durable", e));

    const int exchanged = exchange(staged, root);
    if (exchanged > 0) return discard(system_error("cannot swap in the update", exchanged));
    if (exchanged == 0) {
        // The old root now sits under the staged name; it is kept under its own for a roll-back.
        if (int e = move(staged, old)) {
            if (exchange(staged, root) == 0) return discard(system_error("cannot keep the old root", e));
            return std::unexpected(system_error("cannot keep the old root", e));
        }
    } else {
        // No exchange here: the older two renames, with a moment where the root is missing.
        if (int e = move(root, old)) return discard(system_error("cannot move the old root", e));
        if (int e = move(staged, root)) {
            (void)move(old, root);  // the running version stays in place
            return discard(system_error("cannot swap in the update", e));
        }
    }
    // The swap is made; a folder sync that fails now cannot undo it.
    (void)sync_folder(root.parent_path());
    return {};
}

}  // namespace veskarn_ui::updates
