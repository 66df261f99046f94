#include "game_captures.hpp"
#include "fsx.hpp"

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

// The "WTF/Account" folder of a game folder, opened without following links, and the names of
// its entries in name order (bytes).
struct AccountRoot {
    std::optional<fsx::Dir> dir;
    std::vector<std::string> names;
};

AccountRoot account_root(const std::filesystem::path& folder) {
    AccountRoot out;
    auto game = fsx::Dir::open(folder);
    if (!game) return out;
    auto wtf = game->dir("WTF");
    if (!wtf) return out;
    auto root = wtf->dir("Account");
    if (!root) return out;
    auto names = root->list();
    if (!names) return out;
    out.names = std::move(*names);
    std::sort(out.names.begin(), out.names.end());
    out.dir = std::move(*root);
    return out;
}

// The account's "SavedVariables" folder; nothing when the account is no real folder or has no
// real "SavedVariables" folder.
std::optional<fsx::Dir> saved_variables(const AccountRoot& root, const std::string& account) {
    if (!root.dir) return std::nullopt;
    auto folder = root.dir->dir(account);
    if (!folder) return std::nullopt;
    auto saved = folder->dir("SavedVariables");
    if (!saved) return std::nullopt;
    return std::move(*saved);
}

// The whole content of a regular file of at most the capture bound; nothing for a link, a
// folder, a FIFO, a larger (or growing) file or any read failure.
std::optional<std::string> saved_file(const std::optional<fsx::Dir>& saved, std::string_view file) {
    if (!saved) return std::nullopt;
    auto bytes = saved->read(file, pack::max_capture_bytes);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

std::vector<Found> captures(const std::filesystem::path& folder, const Game& game) {
    std::vector<Found> out;
    const AccountRoot root = account_root(folder);
    for (const auto& account : root.names) {
        if (!text::valid_utf8(account)) continue;
        const auto saved = saved_variables(root, account);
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
            case pack::PackError::Kind::NoCapture: continue;
            case pack::PackError::Kind::Key:
                if (capture.error().item == "layouts") return kCaptureNoEditMode;
                return kCaptureUnreadable;
            default: return kCaptureUnreadable;
        }
    }
    return std::nullopt;
}

}  // namespace veskarn_core::game
