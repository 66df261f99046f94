#include "game_captures.hpp"
#include "paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "game.hpp"
#include "pack.hpp"
#include "text.hpp"

namespace veskarn_core::game {

namespace {

constexpr std::string_view kCreatorFile = "VeskarnCreator.lua";
constexpr std::string_view kPackFile = "VeskarnUI.lua";

using paths::Fd;

// A real folder inside `dir` (a link or anything else counts as absent).
Fd open_folder(int dir, const char* name) {
    return Fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The whole content of a regular file of at most `limit` bytes inside `dir`; nothing for a link,
// a folder, a FIFO, a larger (or growing) file or any read failure.
std::optional<std::string> read_small_in(int dir, std::string_view name, std::size_t limit) {
    Fd fd(::openat(dir, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit)
        return std::nullopt;
    // Read until the end, never past the limit: a file that grew since fstat is refused, not cut.
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        if (bytes.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
}

// The "WTF/Account" folder of a game folder, opened without following links, and the names of
// its entries in name order (bytes).
struct AccountRoot {
    Fd fd;
    std::vector<std::string> names;
};

AccountRoot account_root(const std::filesystem::path& folder) {
    AccountRoot out;
    Fd game(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!game) return out;
    Fd wtf = open_folder(game.get(), "WTF");
    if (!wtf) return out;
    Fd root = open_folder(wtf.get(), "Account");
    if (!root) return out;

    const int listing = ::dup(root.get());
    if (listing < 0) return out;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return out;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") out.names.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(out.names.begin(), out.names.end());
    out.fd = std::move(root);
    return out;
}

// The account's "SavedVariables" folder; not open when the account is no real folder or has
// no real "SavedVariables" folder.
Fd saved_variables(const AccountRoot& root, const std::string& account) {
    Fd folder = open_folder(root.fd.get(), account.c_str());
    if (!folder) return folder;
    return open_folder(folder.get(), "SavedVariables");
}

std::optional<std::string> saved_file(const Fd& saved, std::string_view file) {
    if (!saved) return std::nullopt;
    return read_small_in(saved.get(), file, pack::max_capture_bytes);
}

}  // namespace

std::vector<Found> captures(const std::filesystem::path& folder, const Game& game) {
    std::vector<Found> out;
    const AccountRoot root = account_root(folder);
    for (const auto& account : root.names) {
        if (!text::valid_utf8(account)) continue;
        const Fd saved = saved_variables(root, account);
        for (const auto file : {kCreatorFile, kPackFile}) {
            const auto bytes = saved_file(saved, file);
            if (!bytes) continue;
            auto capture = pack::read_capture(*bytes, game);
            if (!capture) continue;
            out.push_back({account, std::move(*capture)});
            break;
        }
    }
    // Already in name order: the accounts were listed sorted by bytes.
    return out;
}

std::optional<std::string_view> capture_problem(const std::filesystem::path& folder, const Game& game) {
    // Accounts are looked at in name order, like `captures`, so the answer does not depend on
    // the order the file system lists them in.
    const AccountRoot root = account_root(folder);
    for (const auto& account : root.names) {
        const auto bytes = saved_file(saved_variables(root, account), kCreatorFile);
        if (!bytes) continue;
        const auto capture = pack::read_capture(*bytes, game);
        if (capture) continue;
        switch (capture.error().kind) {
            case pack::PackError::Kind::no_capture: continue;
            case pack::PackError::Kind::key:
                if (capture.error().item == "layouts") return kCaptureNoEditMode;
                return kCaptureUnreadable;
            default: return kCaptureUnreadable;
        }
    }
    return std::nullopt;
}

}  // namespace veskarn_core::game
