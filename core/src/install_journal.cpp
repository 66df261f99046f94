// The journal of a swap in progress, .veskarn-ui/swap.json: which folders go into which backup
// slot and which staged folders come into AddOns. Written durably before the first move and
// removed after the last (or after the caller's record), so that the next install work on the
// game folder can tell a swap a killed process left half-done and undo it.

#include "install.hpp"

#include "hash.hpp"
#include "json.hpp"
#include "try.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace veskarn_core::install {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view work_name = ".veskarn-ui";
constexpr std::size_t journal_max_bytes = 1'048'576;
constexpr std::size_t record_max_bytes = 33'554'432;

std::unexpected<InstallError> failed(const fsx::Error& error) { return std::unexpected(from_fsx(error)); }

// The digest of a file of the work folder; empty when it is not there, "unreadable" when it
// cannot be read (too large, not a file): a record the caller rewrites reads again afterwards.
std::string digest_of(const fsx::Dir& work, std::string_view name) {
    auto text = work.read(name, record_max_bytes);
    if (!text) return text.error().code == ENOENT ? std::string() : std::string("unreadable");
    return hash::sha256_hex(*text);
}

std::string text_of(const detail::Journal& j) {
    json::Array aside, incoming;
    for (const std::string& name : j.aside) aside.emplace_back(name);
    for (const auto& [name, from] : j.incoming) incoming.emplace_back(json::Object{{"name", name}, {"from", from}});
    json::Object o{{"slot", j.slot}, {"aside", std::move(aside)}, {"incoming", std::move(incoming)}};
    if (j.record) {
        o.push_back({"record", *j.record});
        o.push_back({"recordSha256", j.record_sha256});
    }
    return json::canonical(json::Value(std::move(o)));
}

std::optional<detail::Journal> journal_of(std::string_view text) {
    auto value = json::parse_with(text, journal_max_bytes, 4);
    if (!value || !value->is_object()) return std::nullopt;
    auto str = [](const json::Value* v) -> std::optional<std::string> {
        if (!v || !v->as_str()) return std::nullopt;
        return std::string(*v->as_str());
    };
    detail::Journal j;
    auto slot = str(value->get("slot"));
    const json::Value* aside = value->get("aside");
    const json::Value* incoming = value->get("incoming");
    if (!slot || !aside || !aside->as_array() || !incoming || !incoming->as_array()) return std::nullopt;
    j.slot = std::move(*slot);
    for (const json::Value& a : *aside->as_array()) {
        auto name = str(&a);
        if (!name) return std::nullopt;
        j.aside.push_back(std::move(*name));
    }
    for (const json::Value& i : *incoming->as_array()) {
        auto name = str(i.get("name"));
        auto from = str(i.get("from"));
        if (!name || !from) return std::nullopt;
        j.incoming.emplace_back(std::move(*name), std::move(*from));
    }
    if (value->get("record")) {
        j.record = str(value->get("record"));
        auto digest = str(value->get("recordSha256"));
        if (!j.record || !digest) return std::nullopt;
        j.record_sha256 = std::move(*digest);
    }
    return j;
}

// One name of an entry directly in a folder: no separator, not "." or "..".
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

#if !defined(__linux__)
// Gathers every file and folder under the open folder (the folder itself last), opened for a
// flush, never through a link.
fsx::Result<void> gather(const fsx::Dir& dir, std::vector<paths::Fd>& out) {
    VESKARN_TRY(names, dir.list());
    for (const std::string& name : *names) {
        VESKARN_TRY(st, dir.stat(name));
        if (S_ISDIR(st->st_mode)) {
            VESKARN_TRY(inner, dir.dir(name));
            if (auto more = gather(*inner, out); !more) return more;
        } else if (S_ISREG(st->st_mode)) {
            VESKARN_TRY(fd, dir.open_file(name, O_RDONLY | O_NONBLOCK));
            out.push_back(std::move(*fd));
        }
    }
    paths::Fd self(::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!self) return std::unexpected(fsx::Error{"open", errno});
    out.push_back(std::move(self));
    return {};
}
#endif

// Flushes the descriptors one after the other, on this thread (a helper thread's hand-off costs
// more than it saves on a busy machine). On macOS each goes to the drive by fsync and the last one
// with F_FULLFSYNC, which empties the drive's cache of everything before it.
int flush_all(std::span<const paths::Fd> fds) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
#if defined(__APPLE__)
        if (i + 1 == fds.size() && ::fcntl(fds[i].get(), F_FULLFSYNC) == 0) continue;
#endif
        if (::fsync(fds[i].get()) != 0) return errno;
    }
    return 0;
}

}  // namespace

namespace detail {

std::expected<void, InstallError> settle(std::span<const fsx::Dir* const> trees, std::span<const fsx::Dir* const> folders,
                                         std::vector<paths::Fd> fds) {
    auto failed_with = [](int err) { return std::unexpected(io(std::error_code(err, std::generic_category()))); };
#if defined(__linux__)
    // Whole trees of new files: one syncfs of their file system writes them all out with one
    // commit, where a flush per file would wait for a commit each.
    if (!trees.empty()) {
        if (::syncfs(trees.front()->fd()) != 0) return failed_with(errno);
        return {};
    }
#else
    for (const fsx::Dir* tree : trees)
        if (auto gathered = gather(*tree, fds); !gathered) return failed(gathered.error());
#endif
    for (const fsx::Dir* folder : folders) {
        paths::Fd self(::openat(folder->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!self) return failed_with(errno);
        fds.push_back(std::move(self));
    }
    if (int err = flush_all(fds)) return failed_with(err);
    return {};
}

std::expected<void, InstallError> begin(const fsx::Dir& work, Journal& journal) {
    if (journal.record) journal.record_sha256 = digest_of(work, *journal.record);
    // Written without a flush of its own: the settle that follows makes it durable together
    // with the staged folders.
    auto part = work.write_part(journal_name, text_of(journal), 0666, fsx::Durability::Plain);
    if (!part) return failed(part.error());
    if (auto renamed = work.rename(*part, work, journal_name); !renamed) {
        (void)work.unlink(*part);
        return failed(renamed.error());
    }
    return {};
}

void end(const fsx::Dir& work, bool durable) {
    if (!work.unlink(journal_name)) return;
    if (durable) (void)work.sync();
}

}  // namespace detail

void swap_done(const fs::path& game) {
    auto game_dir = fsx::Dir::open(game);
    if (!game_dir) return;
    auto work = game_dir->dir(work_name);
    // A leftover journal of a completed swap is harmless: its record has changed since.
    if (work) detail::end(*work, false);
}

std::expected<bool, InstallError> recover(const fs::path& game, const paths::PathPolicy& policy) {
    VESKARN_TRY(game_dir, open_root(game));
    auto work = game_dir->dir(work_name, &policy);
    if (!work) {
        if (work.error().code == ENOENT) return false;
        return failed(work.error());
    }
    auto text = work->read(journal_name, journal_max_bytes);
    if (!text) {
        if (text.error().code == ENOENT) return false;
        return failed(text.error());
    }
    auto journal = journal_of(*text);
    // The journal is renamed into place whole; one that does not read was not written by a swap.
    if (!journal) {
        detail::end(*work, true);
        return false;
    }
    if (journal->record) {
        if (digest_of(*work, *journal->record) != journal->record_sha256) {
            // The caller rewrote its record after the last move: the swap is complete.
            detail::end(*work, true);
            return false;
        }
    }

    // Made again if the user removed it meanwhile: the folders in the slot belong there.
    VESKARN_TRY(addons, under(*game_dir, "Interface/AddOns", policy, true));
    bool undone = false;
    std::optional<InstallError> stuck;

    // The new folders first, newest move first, so that the old ones find their names free.
    for (auto it = journal->incoming.rbegin(); it != journal->incoming.rend(); ++it) {
        const auto& [name, from] = *it;
        if (!plain_name(name) || !addons->stat(name)) continue;
        const fs::path source = fs::path(from).is_absolute() ? fs::path(from) : game / from;
        auto place = fsx::place(source);
        if (place && place->dir.stat(place->name)) continue;  // never moved in
        if (place && addons->rename(name, place->dir, place->name, fsx::Replace::Refused)) {
            undone = true;
            continue;
        }
        // Where it came from is gone (the staging folder was cleared): the copy in AddOns is the
        // only one left of a download, and the folder it replaced comes back from the slot.
        if (auto gone = addons->remove_all(name); gone) undone = true;
        else stuck = from_fsx(gone.error());
    }

    fsx::Dir slot;
    if (!journal->slot.empty() && plain_name(journal->slot)) {
        auto backups_dir = under(*game_dir, ".veskarn-ui/backups", policy, false);
        if (backups_dir) {
            if (auto opened = backups_dir->dir(journal->slot, &policy)) slot = std::move(*opened);
        }
        if (slot) {
            for (auto it = journal->aside.rbegin(); it != journal->aside.rend(); ++it) {
                const std::string& name = *it;
                if (!plain_name(name) || !slot.stat(name)) continue;  // never moved aside
                auto back = slot.rename(name, *addons, name, fsx::Replace::Refused);
                if (back) undone = true;
                // Something the user put there since under that name stays, and so does the
                // backup beside it.
                else if (back.error().code != EEXIST && back.error().code != ENOTEMPTY) stuck = from_fsx(back.error());
            }
            if (auto left = slot.list(); left && left->empty() && backups_dir) (void)backups_dir->rmdir(journal->slot);
        }
    }
    if (stuck) return std::unexpected(InstallError::not_restored(Failure{stuck->cause(), stuck->code()}));

    // The folders back in place on the disk before the journal that describes them goes.
    const fsx::Dir* touched[] = {&*addons};
    VESKARN_TRY(settled, detail::settle({}, touched));
    detail::end(*work, true);
    return undone;
}

}  // namespace veskarn_core::install
