// The update check: the manifest (the beta one first for admins), the download and its signature,
// and the outcome recorded in the update cells.

#include <unistd.h>

#include <cstdlib>

#include "base64.hpp"
#include "core.hpp"
#include "text.hpp"
#include "linux.hpp"
#include "updates_self.hpp"

namespace veskarn_ui::updates {

namespace {
// Runs one update check from manifest to recorded outcome. check() reads the version already
// waiting and the session's role, hands them to download(), and turns the answer into a status
// word in the update cells. download() goes from the cheap tests to the costly ones, and bytes
// become a ready update only after signature, signed version and machine type have all passed.
// install_and_restart() is a separate, later step that takes such an update, swaps it in and
// replaces the running process.
constexpr std::uint64_t manifest_cap = 64 * 1024;
constexpr std::uint64_t signature_cap = 16 * 1024;
constexpr std::uint8_t admin_role = 2;

std::int64_t now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A system clock set before 1970 gives a negative count, recorded as 0.
    return ms < 0 ? 0 : ms;
}
}  // namespace

LinuxUpdater::LinuxUpdater(UpdaterConfig config, UpdaterEnvironment environment)
    : config_(std::move(config)), env_(std::move(environment)), key_(parse_public_key(config_.pubkey)) {
    // Hooks left empty get the real system calls here, so later code calls writable and exec
    // without testing them.
    if (!env_.writable) env_.writable = [](const std::filesystem::path& f) { return veskarn_core::paths::writable(f); };
    if (!env_.exec) {
        env_.exec = [](const std::filesystem::path& program, const std::vector<std::string>& argv) {
            std::vector<char*> args;
            // execv wants mutable pointers; these borrow the strings of argv, which outlive the
            // call. The null added below ends the list.
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(program.c_str(), args.data());
        };
    }
}

std::expected<Found, UpdateError> LinuxUpdater::download(const std::optional<std::string>& ready_version, bool admin) {
    auto running = parse_version(env_.running_version);
    if (!running) return std::unexpected(UpdateError{ErrorKind::VersionText, env_.running_version});
    std::vector<std::string> endpoints = config_.endpoints;
    // Admins follow the beta manifest first, then the stable one.
    if (admin && !config_.endpoints.empty()) endpoints = {beta_of(config_.endpoints.front()), config_.endpoints.front()};
    if (endpoints.empty()) return std::unexpected(UpdateError{ErrorKind::NoEndpoint, ""});

    std::optional<Offer> offer;
    std::optional<UpdateError> last_error;
    bool answered = false;
    // Each endpoint is a copy, so filling in the target leaves the configured text unchanged. The
    // 10 below is the length of the placeholder.
    for (auto endpoint : endpoints) {
        for (std::size_t at = endpoint.find("{{target}}"); at != std::string::npos; at = endpoint.find("{{target}}"))
            endpoint.replace(at, 10, env_.target);
        auto body = fetch(endpoint, manifest_cap, env_.fetch);
        if (!body) {
            last_error = body.error();
            continue;
        }
        auto read = read_manifest(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()),
                                  env_.target, *running);
        if (!read) {
            last_error = read.error();
            continue;
        }
        // A manifest that reads without error ends the search, even when it offers nothing newer.
        // The next endpoint is asked only after a failed fetch or an unreadable manifest.
        answered = true;
        offer = std::move(*read);
        break;
    }
    // The list was not empty, so having no answer means at least one failure was stored; the last
    // one is reported.
    if (!answered) return std::unexpected(*last_error);
    if (!offer) return Found{};
    if (ready_version && *ready_version == offer->version) return Found{};  // already downloaded

    // The program cannot replace itself: the new version is only reported.
    if (!env_.writable(env_.install_root.parent_path())) {
        // It is the parent folder that must be writable, because the install unpacks and renames
        // beside the root. The installer address is passed on only when it shares the first
        // endpoint's origin; otherwise the version is reported alone.
        Found f;
        f.kind = Found::Kind::ProtectedUpdate;
        f.protected_.version = offer->version;
        if (!config_.endpoints.empty() && same_origin(offer->url, config_.endpoints.front()))
            f.protected_.installer = offer->url;
        return f;
    }
    // A key that did not parse at construction surfaces only here, so a protected install still
    // learns of new versions without one.
    if (!key_) return std::unexpected(UpdateError{ErrorKind::Signature, "no usable public key"});
    // The length is tested before decoding; an oversized text and one that is not base64 end in
    // the same error.
    auto signature = offer->signature.size() > signature_cap ? std::nullopt : veskarn_core::base64::decode(offer->signature);
    if (!signature) return std::unexpected(UpdateError{ErrorKind::SignatureBase64, ""});
    std::string signature_text(signature->begin(), signature->end());
    if (!veskarn_core::text::valid_utf8(signature_text))
        return std::unexpected(UpdateError{ErrorKind::SignatureText, ""});
    // The announced size bounds the download, and no update may pass the hard ceiling.
    if (offer->size > env_.ceiling) return std::unexpected(UpdateError{ErrorKind::TooLarge, offer->url});
    auto bytes = fetch(offer->url, offer->size, env_.fetch);
    if (!bytes) return std::unexpected(bytes.error());
    auto trusted = verify_signature(*key_, signature_text, *bytes);
    if (!trusted) return std::unexpected(trusted.error());
    // Ties the archive to the announcement: a valid signature naming 1.2.0 is refused when the
    // manifest announces 1.3.0. With require_signed_version off, a missing version passes, but a
    // differing one still fails.
    auto version = signed_version(*trusted);
    if (!version && config_.require_signed_version)
        return std::unexpected(UpdateError{ErrorKind::VersionMissing, *trusted});
    if (version && *version != offer->version) return std::unexpected(UpdateError{ErrorKind::VersionMismatch, *version});
    // Verified, it must still be able to install here: a program for another machine never will.
    if (auto here = runs_on_this_machine(*bytes, env_.program.lexically_relative(env_.install_root)); !here)
        return std::unexpected(here.error());
    Found f;
    f.kind = Found::Kind::Ready;
    f.update.version = offer->version;
    f.update.bytes = std::move(*bytes);
    return f;
}

void LinuxUpdater::check(Core& core) {
    std::optional<std::string> ready_version;
    {
        // The guard ends with this block, so the cell is not held locked during the download.
        auto guard = core.updates.ready.lock();
        if (const auto& r = core.updates.ready.locked_value()) ready_version = r->version;
    }
    bool admin = core.session->snapshot().role == admin_role;
    auto outcome = download(ready_version, admin);
    if (outcome && outcome->kind == Found::Kind::Ready) {
        core.updates.ready.set(std::move(outcome->update));
        core.updates.last.set(std::string_view("ready"));
    } else if (outcome && outcome->kind == Found::Kind::ProtectedUpdate) {
        core.updates.protected_update.set(std::move(outcome->protected_));
        core.updates.last.set(std::string_view("protected"));
    } else if (ready_version) {
        // Nothing new, or a failed attempt, leaves the earlier download in place, so the status
        // stays "ready" and the error is not shown.
        core.updates.last.set(std::string_view("ready"));
    } else if (outcome) {
        core.updates.last.set(std::string_view("up_to_date"));
    } else {
        if (!outcome && std::getenv("VESKARN_UI_TRACE_IPC"))
            veskarn_platform::linux_os::say("veskarn-ui: update check: " + outcome.error().detail);
        // Signature kinds mean that an update was found but refused; every other kind counts as
        // not reached.
        core.updates.last.set(std::string_view(is_signature_kind(outcome.error().kind) ? "not_trusted" : "unreachable"));
    }
    // Set after failures too: it records when a check ended, not when one succeeded.
    core.updates.checked_at.set(now_ms());
}

void LinuxUpdater::install_and_restart(Core&, ReadyUpdate update) {
    // On failure the process keeps running and has not yet given up its single-instance guard.
    auto installed = install(update);
    if (!installed) {
        veskarn_platform::linux_os::say("veskarn-ui: the update to " + update.version +
                                        " did not install: " + installed.error().detail);
        return;
    }
    // The new program must find the single-instance guard free, or it would defer to this one.
    if (env_.before_restart) env_.before_restart();
    // The path is rebuilt under the root: /opt/app/bin/x relative to /opt/app is bin/x, which
    // after the swap names the new file. On success this call does not return.
    env_.exec(env_.install_root / env_.program.lexically_relative(env_.install_root), env_.argv);
    // execv returned: put the running version back so that it stays runnable.
    (void)roll_back(env_.install_root);
    veskarn_platform::linux_os::say("veskarn-ui: the new version could not be started");
}

}  // namespace veskarn_ui::updates
