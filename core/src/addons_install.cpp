// Installing one add-on group: the streamed download with its byte limit, extraction into a
// fresh staging folder, the fingerprint check, the comparison with what AddOns holds, the swap
// with a backup slot and the rewrite of the installed record.

#include "addons.hpp"
#include "archive.hpp"
#include "curseforge.hpp"
#include "fsx.hpp"
#include "hash.hpp"
#include "try.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>

namespace veskarn_core::addons {

namespace {

Got got(Got::Kind kind) { return Got{kind, {}, {}, 0, {}}; }

// The record in .veskarn-ui that describes what a swap of add-on folders installed.
constexpr std::string_view installed_record = "installed.json";

}  // namespace

// SHA-256 fed in pieces, through OpenSSL's EVP as hash.hpp uses it (the processor's SHA
// instructions where there are any). Outside the anonymous namespace: Hashing::Plain, a member
// of a public class, holds one.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
            EVP_MD_CTX_free(context_);
            throw std::bad_alloc();
        }
    }
    ~Sha256() { EVP_MD_CTX_free(context_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* bytes, std::size_t size) { EVP_DigestUpdate(context_, bytes, size); }
    hash::Digest finish() {
        hash::Digest d{};
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_, d.data(), &length);
        return d;
    }

private:
    EVP_MD_CTX* context_;
};

namespace {

// The digest of every file as the archive is unpacked, so the record need not read them again.
class ExtractedDigests final : public archive::Watcher {
public:
    std::unique_ptr<File> file(std::string_view path) override { return std::make_unique<One>(*this, path); }
    KnownDigests take() {
        std::lock_guard lock(mutex_);
        return std::move(known_);
    }

private:
    class One final : public File {
    public:
        One(ExtractedDigests& all, std::string_view path) : all_(all), path_(path) {}
        ~One() override {
            std::lock_guard lock(all_.mutex_);
            all_.known_[path_] = {size_, hash::hex(sha_.finish())};
        }
        void bytes(std::string_view chunk) override {
            sha_.update(chunk.data(), chunk.size());
            size_ += chunk.size();
        }

    private:
        ExtractedDigests& all_;
        std::string path_;
        Sha256 sha_;
        std::uint64_t size_ = 0;
    };
    std::mutex mutex_;
    KnownDigests known_;
};

// The record step of an install, in memory: the installed files walked and hashed, the project's
// earlier entries replaced by one new entry at the end. False when the files could not be read.
bool note_install(std::vector<Owned>& records, const fs::path& addons_dir, const Target& target, const Got& archive,
                  std::span<const std::string> names, const KnownDigests& known) {
    auto files = walk(addons_dir, names);
    if (!files) return false;
    auto entries = manifest(*files, &known);
    if (!entries) return false;
    std::erase_if(records, [&](const Owned& o) { return o.project == target.project; });
    records.push_back(Owned{target.project, target.file, archive.sha256, archive.size,
                            std::vector<std::string>(names.begin(), names.end()), std::move(*entries), target.version});
    return true;
}

// The outcome of a record that could not be written; kept tells whether the folders before the
// install are still in place.
Outcome unrecorded(const install::InstallError& error, bool kept) {
    Outcome o = unwritten(error);
    o.kept = kept && error.kind != install::InstallError::Kind::NotRestored;
    return o;
}

}  // namespace

// ---- writers ----

struct Hashing::Plain {
    Sha256 sha;
    std::uint64_t count = 0;
};

Hashing::Hashing(paths::Fd file, std::uint64_t limit)
    : plain_(std::make_unique<Plain>()), limit_(limit), file_(std::move(file)) {}

Hashing::Hashing(paths::Fd file, const hash::Digest& digest, std::uint64_t size)
    : verifying_(std::in_place, digest, size), limit_(size), file_(std::move(file)) {}

Hashing::~Hashing() = default;

std::uint64_t Hashing::counted() const { return plain_ ? plain_->count : verifying_->counted(); }

bool Hashing::write(std::span<const std::uint8_t> chunk) {
    const std::uint64_t n = chunk.size();
    if (plain_) {
        plain_->count += n;
        plain_->sha.update(chunk.data(), chunk.size());
        if (plain_->count > limit_) {
            over_limit_ = true;
            error_ = over_limit_text;
            return false;
        }
    } else {
        const std::uint64_t before = verifying_->counted();
        const std::uint64_t after = n > std::numeric_limits<std::uint64_t>::max() - before
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : before + n;
        if (after > verifying_->expected_size()) {
            over_limit_ = true;
            error_ = over_limit_text;
            return false;
        }
        verifying_->update(chunk);
    }
    std::size_t done = 0;
    while (done < chunk.size()) {
        const ssize_t w = ::write(file_.get(), chunk.data() + done, chunk.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            const int failed = w < 0 ? errno : EIO;
            write_failure_ = install::Cause::of(std::error_code(failed, std::generic_category()));
            error_ = std::strerror(failed);
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    return true;
}

bool Hashing::close() {
    if (!file_) return true;
    return ::close(file_.release()) == 0;
}

std::expected<hash::Digest, hash::StreamingHash::Mismatch> Hashing::finish() {
    if (plain_) {
        return plain_->sha.finish();
    }
    VESKARN_TRY(done, std::move(*verifying_).finish());
    return done->digest;
}

bool Counting::write(std::span<const std::uint8_t> chunk) {
    if (!inner_.write(chunk)) return false;
    if (progress_) progress_(chunk.size());
    return true;
}

Fetched Counted::fetch(std::uint64_t project, std::uint64_t file, net::Sink& writer) {
    Counting counting(writer, progress_);
    return inner_.fetch(project, file, counting);
}

// ---- download ----

Got download_into(const fs::path& path, const std::optional<std::pair<hash::Digest, std::uint64_t>>& expected,
                  std::optional<std::uint64_t> known_size, const std::function<Fetched(net::Sink&)>& fetch) {
    // The download folder is the program's own: made when missing, the file never reached
    // through a link.
    const std::string name = path.filename().native();
    auto folder = fsx::Dir::open(path.parent_path());
    if (folder) (void)folder->unlink(name);
    if (expected && expected->second > download_limit) return got(Got::Kind::VerificationFailed);
    if (!folder) folder = fsx::Dir::open_making(path.parent_path());
    if (!folder) return got(Got::Kind::DownloadFailed);
    auto fd = folder->open_file(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd) return got(Got::Kind::DownloadFailed);

    const std::uint64_t limit = known_size && *known_size < download_limit ? *known_size : download_limit;
    Hashing writer = expected ? Hashing(std::move(*fd), expected->first, expected->second) : Hashing(std::move(*fd), limit);
    const Fetched result = fetch(writer);
    const bool closed = writer.close();

    // A partial or refused file never stays.
    auto fail = [&](Got::Kind kind) {
        (void)folder->unlink(name);
        return got(kind);
    };
    switch (result.kind) {
        case Fetched::Kind::ManualOnly: {
            Got g = fail(Got::Kind::ManualOnly);
            g.manual = result.manual;
            return g;
        }
        case Fetched::Kind::Failed: {
            Got g = fail(writer.over_limit() ? Got::Kind::VerificationFailed : Got::Kind::DownloadFailed);
            g.unwritten = writer.write_failure();
            return g;
        }
        case Fetched::Kind::Written: break;
    }
    if (!closed) return fail(Got::Kind::DownloadFailed);
    const std::uint64_t count = writer.counted();
    if (!expected && known_size && count != *known_size) return fail(Got::Kind::VerificationFailed);
    auto digest = writer.finish();
    if (!digest) return fail(Got::Kind::VerificationFailed);
    return Got{Got::Kind::File, path, hash::hex(*digest), count, {}};
}

Got download(Fetch& fetcher, const Target& target, const fs::path& downloads) {
    const fs::path path = downloads / (std::to_string(target.project) + "-" + std::to_string(target.file) + ".zip");
    return download_into(path, std::nullopt, target.size,
                         [&](net::Sink& writer) { return fetcher.fetch(target.project, target.file, writer); });
}

// ---- checks ----

bool fingerprints_match(const fs::path& extracted, std::span<const std::string> names, std::span<const Module> expected) {
    if (expected.empty() || names.empty()) return false;
    // Every folder of the archive must be one the catalog vouches for: an unlisted one would be
    // installed unchecked and the game would run it.
    for (const std::string& name : names)
        if (std::none_of(expected.begin(), expected.end(), [&](const Module& m) { return detail::same_ci(m.name, name); }))
            return false;
    for (const Module& m : expected) {
        auto there = std::find_if(names.begin(), names.end(), [&](const std::string& n) { return detail::same_ci(n, m.name); });
        if (there == names.end()) return false;
        if (curseforge::folder_fingerprint(extracted, *there) != m.fingerprint) return false;
    }
    return true;
}

bool same_trees(const fs::path& first, const fs::path& second, std::span<const std::string> names) {
    auto a = walk(first, names);
    auto b = walk(second, names);
    if (!a || !b || a->size() != b->size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i) {
        const WalkEntry& x = (*a)[i];
        const WalkEntry& y = (*b)[i];
        if (x.relative != y.relative || x.size != y.size) return false;
        auto bx = paths::read_bounded(x.full, archive::default_byte_limit);
        auto by = paths::read_bounded(y.full, archive::default_byte_limit);
        if (!bx || !by || *bx != *by) return false;
    }
    return true;
}

// ---- one group ----

namespace {

// The staging folder of the game's work folder. Installed one by one, a group gets a fresh one;
// in a run, the run makes it fresh once and each group unpacks into a folder of its own in it.
// A group's folder goes when the group ends without a swap. After a swap it stays until the record
// names the group: it is where recovery puts the group's folders back should the process die
// before. The whole staging folder goes at the end, unless the journal still sends recovery there.
// It is made, and each group unpacked into it, from the staging folder opened when the work folder
// was checked; what reads the unpacked folders afterwards goes by their path: the fingerprints, the
// comparison with AddOns, the swap (whose journal names them) and the record, which walks them
// where the swap put them.
class Staging {
public:
    explicit Staging(bool shared) : shared_(shared) {}
    ~Staging() {
        if (made_ && !kept_) (void)install::drop_staging(made_->work);
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    std::expected<const install::StagingFolder*, install::InstallError> folder(const Context& ctx) {
        if (made_) return &*made_;
        auto fresh = install::open_staging(ctx.game, *ctx.policy);
        if (!fresh) return std::unexpected(fresh.error());
        made_ = std::move(*fresh);
        return &*made_;
    }
    // The folder a group of the project unpacks into: the project's number, and in a run a
    // count, since a run may hold two groups of one project.
    std::string name_for(std::uint64_t project) {
        std::string name = std::to_string(project);
        if (shared_) name += "-" + std::to_string(count_++);
        return name;
    }
    // A group's extraction folder gone, when nothing names it.
    void discard(const std::string& name) const {
        if (made_) (void)made_->folder.remove_all(name);
    }
    // The staging folder stays for the recovery of a swap that is not recorded.
    void keep() { kept_ = true; }

private:
    bool shared_;
    std::atomic<unsigned> count_{0};
    std::optional<install::StagingFolder> made_;
    bool kept_ = false;
};

// The facts read before the download: the AddOns folder, and the target's project among the
// records.
struct Before {
    fs::path addons;
    std::optional<std::size_t> found;
};

// A record of the target's file whose files changed on the disk since: nothing is downloaded.
bool changed_before(const fs::path& addons, const Owned* found, const Target& t, bool take_over) {
    return found && !take_over && found->file == t.file && compare(addons, *found, false) == Comparison::Changed;
}

const Owned* found_in(std::span<const Owned> records, std::uint64_t project, std::optional<std::size_t>* at) {
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].project == project) {
            if (at) *at = i;
            return &records[i];
        }
    return nullptr;
}

// The steps before the download: AddOns made sure of, and the look for local changes.
std::expected<Before, Outcome> before_download(const Context& ctx, std::span<const Owned> records, const Target& t,
                                               bool take_over) {
    auto addons_dir = install::add_ons(ctx.game, *ctx.policy);
    if (!addons_dir) return std::unexpected(unwritten(addons_dir.error()));
    Before b{std::move(*addons_dir), std::nullopt};
    if (changed_before(b.addons, found_in(records, t.project, &b.found), t, take_over))
        return std::unexpected(Outcome::of(Outcome::Kind::ChangedLocally));
    return b;
}

// What the download, the extraction and the fingerprint check of a group left for its swap.
struct Prepared {
    bool skipped = false;          // not downloaded: the group looked changed locally
    std::optional<Outcome> failed;  // the outcome that ended it; nothing is left of it then
    Got archive;
    std::string folder;  // the extraction folder's name in the staging folder
    fs::path extracted;  // and its path
    std::vector<std::string> names;
    KnownDigests known;
};

Prepared prepare(const Context& ctx, const Target& t, Fetch& fetcher, Staging& staging) {
    Prepared p;
    p.archive = download(fetcher, t, ctx.downloads);
    switch (p.archive.kind) {
        case Got::Kind::ManualOnly:
            p.failed = Outcome::manual_only(p.archive.manual.value_or(curseforge::ManualOnly{}));
            return p;
        case Got::Kind::DownloadFailed:
            // A disk that filled up while the file was saved is this computer's write failure.
            p.failed = p.archive.unwritten ? Outcome::unwritten(*p.archive.unwritten, true)
                                           : Outcome::of(Outcome::Kind::DownloadFailed);
            return p;
        case Got::Kind::VerificationFailed: p.failed = Outcome::of(Outcome::Kind::VerificationFailed); return p;
        case Got::Kind::File: break;
    }

    auto folder = staging.folder(ctx);
    if (!folder) {
        ::unlink(p.archive.path.c_str());
        p.failed = unwritten(folder.error());
        return p;
    }
    p.folder = staging.name_for(t.project);
    p.extracted = (*folder)->path / p.folder;
    ExtractedDigests digests;
    auto extract = [&]() -> std::expected<std::vector<std::string>, archive::ArchiveError> {
        auto into = (*folder)->fresh(p.folder, *ctx.policy);
        if (!into) return std::unexpected(archive::io(into.error().error_code()));
        return archive::extract_within(p.archive.path, *into, *ctx.policy, archive::default_entry_limit,
                                       archive::default_byte_limit, &digests);
    };
    auto names = extract();
    p.known = digests.take();
    ::unlink(p.archive.path.c_str());
    if (!names) {
        staging.discard(p.folder);
        p.failed = names.error().kind == archive::ArchiveError::Kind::IoCause
                       ? Outcome::unwritten(names.error().failure, true)
                       : Outcome::of(Outcome::Kind::VerificationFailed);
        return p;
    }
    if (!fingerprints_match(p.extracted, *names, t.folders)) {
        staging.discard(p.folder);
        p.failed = Outcome::of(Outcome::Kind::VerificationFailed);
        return p;
    }
    p.names = std::move(*names);
    return p;
}

// The comparison with AddOns, the swap and the record in memory of a prepared group; the run's
// journal lists the swap until the caller writes the record.
Result commit(const Context& ctx, const Target& t, bool take_over, const Before& b, Prepared p, Staging& staging,
              std::vector<Owned>& records, install::SwapRun& run) {
    if (p.failed) return std::unexpected(*p.failed);
    const fs::path& a = b.addons;
    const std::vector<std::string>& names = p.names;
    const Owned* found = b.found ? &records[*b.found] : nullptr;

    const std::vector<std::string> old = found ? found->folders : std::vector<std::string>{};
    fsx::Look look(a);
    const Standing stands = standing(look, names, old);
    // Unlisted, AddOns shows only the names themselves: a folder in other letters where one goes
    // would be left beside it, unseen, and the install answer what the disk does not hold.
    if (stands.unlisted) {
        staging.discard(p.folder);
        return std::unexpected(unwritten(install::io(std::error_code(stands.unlisted, std::generic_category()))));
    }

    if (stands.compared() && same_trees(a, p.extracted, names)) {
        staging.discard(p.folder);
        if (!note_install(records, a, t, p.archive, names, p.known))
            return std::unexpected(Outcome::of(Outcome::Kind::VerificationFailed));
        return Done::Unchanged;
    }

    std::vector<std::string> aside = old;
    if (take_over) {
        aside.insert(aside.end(), stands.others.begin(), stands.others.end());
    } else {
        if (!stands.others.empty()) {
            staging.discard(p.folder);
            return std::unexpected(Outcome::of(Outcome::Kind::InstalledSeparately));
        }
        if (found && compare(a, *found, true) == Comparison::Changed) {
            staging.discard(p.folder);
            return std::unexpected(Outcome::of(Outcome::Kind::ChangedLocally));
        }
    }
    // Each name once; names that differ in letter case are entries of their own where the disk
    // tells them apart, and the swap moves one entry once where it does not.
    std::vector<std::string> once;
    for (std::string& n : aside)
        if (std::find(once.begin(), once.end(), n) == once.end()) once.push_back(std::move(n));

    std::vector<install::NewFolder> incoming;
    for (const std::string& n : names) incoming.push_back({n, p.extracted / n});
    // Taken over, whatever stands where a folder goes goes to the backup slot as it is, a link
    // included (moved, never followed).
    auto swapped = install::swap(ctx.game, incoming, once, *ctx.policy, ctx.now, *ctx.ops, &run,
                                 take_over ? install::Aside::AsTheyStand : install::Aside::Folders);
    if (!swapped) {
        // Rolled back, the staged folders are in their folder again and nothing names it; a swap
        // whose rolling back failed stays in the journal, which sends recovery there.
        if (swapped.error().kind == install::InstallError::Kind::NotRestored) staging.keep();
        else staging.discard(p.folder);
        return std::unexpected(unwritten(swapped.error()));
    }
    if (!note_install(records, a, t, p.archive, names, p.known)) {
        // The folders just put in place cannot be read back for the record: they are taken out
        // again rather than left in AddOns without one. What cannot be taken out stays in the
        // journal, which sends recovery to the staging folder.
        auto undone = run.undo_last(ctx.game, *ctx.policy);
        if (!undone) {
            staging.keep();
            return std::unexpected(unwritten(undone.error()));
        }
        staging.discard(p.folder);
        return std::unexpected(Outcome::of(Outcome::Kind::VerificationFailed));
    }
    return Done::Installed;
}

// Whatever a prepared group that is not swapped in left: its extraction folder.
void drop(const Prepared& p, const Staging& staging) {
    if (!p.failed && !p.skipped) staging.discard(p.folder);
}

// The record written at the end of a run, whatever ended it. When it cannot be written, the
// journal stays and sends the next install work on the folder to take the run's swaps back out,
// from the staging folder that stays for it.
std::optional<Outcome> write_run(const Context& ctx, std::span<const Owned> records, install::SwapRun& run,
                                 Staging& staging) {
    auto written = run.record(ctx.game, *ctx.policy, [&] { return write_record(ctx.game, records, *ctx.policy); });
    if (written) return std::nullopt;
    if (!run.empty()) staging.keep();
    return unrecorded(written.error(), run.empty());
}

}  // namespace

Result install_group(const Context& ctx, const std::optional<Target>& target, Fetch& fetcher, bool take_over) {
    if (!target) return Done::NothingToInstall;
    // A swap a killed process left half-done is undone before the record is read.
    if (auto recovered = install::recover(ctx.game, *ctx.policy); !recovered)
        return std::unexpected(unwritten(recovered.error()));
    std::vector<Owned> records = record(ctx.game);
    auto before = before_download(ctx, records, *target, take_over);
    if (!before) return std::unexpected(before.error());
    Staging staging(false);
    install::SwapRun run{std::string(installed_record)};
    Prepared p = prepare(ctx, *target, fetcher, staging);
    Result done = commit(ctx, *target, take_over, *before, std::move(p), staging, records, run);
    if (!done) return done;
    if (auto unwritten_record = write_run(ctx, records, run, staging)) return std::unexpected(*unwritten_record);
    return done;
}

std::optional<Outcome> install_groups(const Context& ctx, std::span<const std::optional<Target>> targets,
                                      Fetch& fetcher, bool take_over, const GroupHooks& hooks) {
    // A swap a killed process left half-done is undone before the record is read. The record is
    // read once, changed in memory by each group and written once when the run ends, however it
    // ends; until then the journal lists every group swapped in.
    std::optional<Outcome> unrecovered;
    if (auto recovered = install::recover(ctx.game, *ctx.policy); !recovered) unrecovered = unwritten(recovered.error());
    std::vector<Owned> records = unrecovered ? std::vector<Owned>{} : record(ctx.game);
    bool noted = false;
    Staging staging(true);
    install::SwapRun run{std::string(installed_record)};
    std::optional<Outcome> unrecorded_run;
    bool written = false;
    auto finish = [&] {
        written = true;
        if (noted) unrecorded_run = write_run(ctx, records, run, staging);
    };
    // On a way out by an exception too; after the download ahead has settled, before the staging
    // folder goes.
    struct Finish {
        bool& written;
        const std::function<void()> finish;
        ~Finish() {
            if (written) return;
            try {
                finish();
            } catch (...) {
            }
        }
    } finally{written, finish};

    // The next group's download and extraction, on a thread of its own while the current group
    // is swapped in. It touches neither AddOns nor the record: its look for local changes only
    // spares a download, and is made again before its swap.
    struct Ahead {
        std::size_t index = 0;
        std::future<Prepared> prepared;
    };
    std::optional<Ahead> ahead;
    // Waited for on every way out, so no download outlives the run and nothing of it stays.
    struct Settle {
        std::optional<Ahead>& ahead;
        const Staging& staging;
        ~Settle() {
            if (!ahead) return;
            try {
                drop(ahead->prepared.get(), staging);
            } catch (...) {
            }
        }
    } settle{ahead, staging};

    auto start = [&](std::size_t i) {
        const Target t = *targets[i];
        if (hooks.downloading) hooks.downloading(i);
        const Owned* found = found_in(records, t.project, nullptr);
        ahead = Ahead{i, std::async(std::launch::async, [&ctx, &fetcher, &staging, t, take_over,
                                                         found = found ? std::optional<Owned>(*found) : std::nullopt] {
                          auto addons_dir = install::add_ons_there(ctx.game, *ctx.policy);
                          if (addons_dir && *addons_dir &&
                              changed_before(**addons_dir, found ? &*found : nullptr, t, take_over)) {
                              Prepared skipped;
                              skipped.skipped = true;
                              return skipped;
                          }
                          return prepare(ctx, t, fetcher, staging);
                      })};
    };
    // Another group of the same project would find the record of the one before it unchanged:
    // it waits its turn.
    auto may_overlap = [&](std::size_t i, std::size_t next) {
        return next < targets.size() && targets[next] && targets[next]->project != targets[i]->project &&
               (!hooks.go_on || hooks.go_on(next));
    };

    for (std::size_t i = 0; i < targets.size(); ++i) {
        std::optional<Prepared> early;
        if (ahead && ahead->index == i) {
            early = ahead->prepared.get();
            ahead.reset();
        }
        if (hooks.go_on && !hooks.go_on(i)) {
            if (early) drop(*early, staging);
            break;
        }
        if (hooks.current) hooks.current(i);
        Result result = Done::NothingToInstall;
        if (targets[i]) {
            const Target& t = *targets[i];
            auto before = unrecovered ? std::expected<Before, Outcome>(std::unexpect, *unrecovered)
                                      : before_download(ctx, records, t, take_over);
            if (!before) {
                if (early) drop(*early, staging);
                result = std::unexpected(before.error());
            } else {
                if (!early || early->skipped) {
                    if (hooks.downloading) hooks.downloading(i);
                    early = prepare(ctx, t, fetcher, staging);
                }
                if (may_overlap(i, i + 1)) start(i + 1);
                result = commit(ctx, t, take_over, *before, std::move(*early), staging, records, run);
                if (result) {
                    noted = true;
                    if (hooks.noted) hooks.noted(i, records.back());
                }
            }
        }
        if (hooks.done && !hooks.done(i, result)) break;
    }
    finish();
    return unrecorded_run;
}

}  // namespace veskarn_core::addons
