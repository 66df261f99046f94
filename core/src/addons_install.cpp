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
#include <cerrno>
#include <cstring>
#include <limits>

namespace veskarn_core::addons {

namespace {

std::error_code errno_code(int err) { return {err, std::system_category()}; }

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

Got got(Got::Kind kind) { return Got{kind, {}, {}, 0, {}}; }

// The record in .veskarn-ui that describes what a swap of add-on folders installed.
constexpr std::string_view installed_record = "installed.json";

// SHA-256 fed in pieces, through OpenSSL's EVP as hash.hpp uses it (the processor's SHA
// instructions where there are any).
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

// The digest of every file as the archive is unpacked, so the record need not read them again.
class ExtractedDigests final : public archive::Watcher {
public:
    void file(std::string_view path) override {
        close_file();
        path_ = path;
        size_ = 0;
        sha_.emplace();
    }
    void bytes(std::string_view chunk) override {
        sha_->update(chunk.data(), chunk.size());
        size_ += chunk.size();
    }
    KnownDigests take() {
        close_file();
        return std::move(known_);
    }

private:
    void close_file() {
        if (!sha_) return;
        known_[path_] = {size_, hash::hex(sha_->finish())};
        sha_.reset();
    }
    std::optional<Sha256> sha_;
    std::string path_;
    std::uint64_t size_ = 0;
    KnownDigests known_;
};

// The record step of an install: the installed files walked and hashed, the project's earlier
// entries replaced by one new entry at the end.
Result record_install(const Context& ctx, const fs::path& addons_dir, std::vector<Owned> records, const Target& target,
                      const Got& archive, std::span<const std::string> names, bool swapped, Done done,
                      const KnownDigests& known) {
    auto files = walk(addons_dir, names);
    if (!files) return std::unexpected(Outcome::of(Outcome::Kind::VerificationFailed));
    auto entries = manifest(*files, &known);
    if (!entries) return std::unexpected(Outcome::of(Outcome::Kind::VerificationFailed));
    std::erase_if(records, [&](const Owned& o) { return o.project == target.project; });
    records.push_back(Owned{target.project, target.file, archive.sha256, archive.size,
                            std::vector<std::string>(names.begin(), names.end()), std::move(*entries), target.version});
    if (auto written = write_record(ctx.game, records, *ctx.policy); !written) {
        Outcome o = unwritten(written.error());
        o.kept = !swapped && written.error().kind != install::InstallError::Kind::NotRestored;
        return std::unexpected(o);
    }
    return done;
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
            error_ = std::strerror(w < 0 ? errno : EIO);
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
        case Fetched::Kind::Failed: return fail(writer.over_limit() ? Got::Kind::VerificationFailed : Got::Kind::DownloadFailed);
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

Result install_group(const Context& ctx, const std::optional<Target>& target, Fetch& fetcher, bool take_over) {
    if (!target) return Done::NothingToInstall;
    const Target& t = *target;
    const paths::PathPolicy& policy = *ctx.policy;

    auto addons_dir = install::add_ons(ctx.game, policy);
    if (!addons_dir) return std::unexpected(unwritten(addons_dir.error()));
    const fs::path& a = *addons_dir;

    // A swap a killed process left half-done is undone before the record is read.
    if (auto recovered = install::recover(ctx.game, policy); !recovered)
        return std::unexpected(unwritten(recovered.error()));
    std::vector<Owned> records = record(ctx.game);
    const Owned* found = nullptr;
    for (const Owned& o : records)
        if (o.project == t.project) {
            found = &o;
            break;
        }
    if (found && !take_over && found->file == t.file && compare(a, *found, false) == Comparison::Changed)
        return std::unexpected(Outcome::of(Outcome::Kind::ChangedLocally));

    const Got archive = download(fetcher, t, ctx.downloads);
    switch (archive.kind) {
        case Got::Kind::ManualOnly: return std::unexpected(Outcome::manual_only(archive.manual.value_or(curseforge::ManualOnly{})));
        case Got::Kind::DownloadFailed: return std::unexpected(Outcome::of(Outcome::Kind::DownloadFailed));
        case Got::Kind::VerificationFailed: return std::unexpected(Outcome::of(Outcome::Kind::VerificationFailed));
        case Got::Kind::File: break;
    }

    auto staging = install::staging(ctx.game, policy);
    if (!staging) {
        ::unlink(archive.path.c_str());
        return std::unexpected(unwritten(staging.error()));
    }
    const fs::path extracted = *staging / std::to_string(t.project);
    ExtractedDigests digests;
    std::expected<std::vector<std::string>, archive::ArchiveError> names =
        ::mkdir(extracted.c_str(), 0777) == 0
            ? archive::extract_within(archive.path, extracted, policy, archive::default_entry_limit,
                                      archive::default_byte_limit, &digests)
            : std::unexpected(archive::io(errno_code(errno)));
    const KnownDigests known = digests.take();
    ::unlink(archive.path.c_str());
    if (!names) {
        remove_quietly(*staging);
        if (names.error().kind == archive::ArchiveError::Kind::IoCause)
            return std::unexpected(Outcome::unwritten(names.error().failure, true));
        return std::unexpected(Outcome::of(Outcome::Kind::VerificationFailed));
    }

    if (!fingerprints_match(extracted, *names, t.folders)) {
        remove_quietly(*staging);
        return std::unexpected(Outcome::of(Outcome::Kind::VerificationFailed));
    }

    const std::vector<std::string> old = found ? found->folders : std::vector<std::string>{};
    std::vector<std::string> others;
    for (const std::string& n : *names)
        if (!detail::listed_ci(old, n) && detail::exists_as_itself(a / n)) others.push_back(n);
    const bool stale = std::any_of(old.begin(), old.end(),
                                   [&](const std::string& o) { return detail::exists_as_itself(a / o) && !detail::listed_ci(*names, o); });
    const bool all_present =
        std::all_of(names->begin(), names->end(), [&](const std::string& n) { return detail::exists_as_itself(a / n); });

    if (!stale && all_present && same_trees(a, extracted, *names)) {
        remove_quietly(*staging);
        return record_install(ctx, a, std::move(records), t, archive, *names, false, Done::Unchanged, known);
    }

    std::vector<std::string> aside;
    if (take_over) {
        aside = old;
        aside.insert(aside.end(), others.begin(), others.end());
    } else {
        if (!others.empty()) {
            remove_quietly(*staging);
            return std::unexpected(Outcome::of(Outcome::Kind::InstalledSeparately));
        }
        if (found && compare(a, *found, true) == Comparison::Changed) {
            remove_quietly(*staging);
            return std::unexpected(Outcome::of(Outcome::Kind::ChangedLocally));
        }
        aside = old;
    }
    // Each name once, whatever its letter case.
    std::vector<std::string> once;
    for (std::string& n : aside)
        if (!detail::listed_ci(once, n)) once.push_back(std::move(n));

    std::vector<install::NewFolder> incoming;
    for (const std::string& n : *names) incoming.push_back({n, extracted / n});
    // The journal of the swap stays until the record describes the new folders: a process killed
    // in between leaves the swap to be undone, never folders the record does not list.
    auto swapped = install::swap(ctx.game, incoming, once, policy, ctx.now, *ctx.ops, installed_record);
    remove_quietly(*staging);
    if (!swapped) return std::unexpected(unwritten(swapped.error()));
    Result done = record_install(ctx, a, std::move(records), t, archive, *names, true, Done::Installed, known);
    if (done) install::swap_done(ctx.game);
    return done;
}

}  // namespace veskarn_core::addons
