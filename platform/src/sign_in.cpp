/*
 * Keeps the sign-in token in the private file or in the keyring, and remembers under a mutex which
 * token was last loaded or kept and where. Loading asks the file first, and the keyring only if
 * the marker is set. keep writes the new place before clearing the old one, so a failure midway
 * does not lose the token. save is told no place and always fails. The two platform functions at
 * the end differ in the class that supplies the data folder.
 */
#include "sign_in.hpp"

#include "linux.hpp"
#include "macos.hpp"

namespace veskarn_platform::sign_in {

namespace texts = veskarn_core::platform::texts;

namespace {

// An empty optional matches nothing, so with no token remembered keep goes on to write.
bool same_bytes(const std::optional<Secret>& a, const Secret& b) { return a && a->expose() == b.expose(); }

}  // namespace

void ByAccount::remember(std::optional<Secret> token, bool in_keychain) {
    std::lock_guard lock(mutex_);
    remembered_ = std::move(token);
    remembered_in_keychain_ = in_keychain;
}

std::expected<std::optional<Secret>, PlatformError> ByAccount::load() {
    auto from_file = file_.load();
    if (!from_file) return from_file;
    if (*from_file) {
        remember(*from_file, false);
        return from_file;
    }
    if (!marker_.is_set()) return from_file;
    auto from_keyring = manager_.load();
    if (!from_keyring) return from_keyring;
    remember(*from_keyring, true);
    return from_keyring;
}

std::expected<void, PlatformError> ByAccount::save(const Secret&) {
    return std::unexpected(PlatformError::failed(texts::account_unknown));
}

std::expected<void, PlatformError> ByAccount::keep(const Secret& token, bool in_keychain) {
    {
        std::lock_guard lock(mutex_);
        // Both token and place must match to skip the work; the same token with the other place is
        // a move. The lock ends with this block because remember takes the mutex again below.
        if (same_bytes(remembered_, token) && remembered_in_keychain_ == in_keychain) return {};
    }
    if (in_keychain) {
        if (auto r = manager_.save(token); !r) return r;
        // The marker must be set before the file goes: with neither present, load would not ask
        // the keyring and the token would seem lost.
        if (auto r = marker_.set(); !r) return r;
        if (auto r = file_.remove(); !r) return r;
    } else {
        if (auto r = file_.save(token); !r) return r;
        // The item goes whether or not the marker says it is there, so no token stays behind in
        // the keyring. Without the marker nothing is known to be there, so a keyring that cannot
        // be reached does not fail the move.
        const bool marked = marker_.is_set();
        auto cleared = manager_.remove();
        if (marked) {
            if (!cleared) return cleared;
            // Cleared last, so that if the keyring item could not be removed the marker still
            // points to it.
            if (auto r = marker_.clear(); !r) return r;
        }
    }
    // Reached only when every required step worked. After an error the remembered pair is
    // unchanged, so repeating the call is not skipped.
    remember(token, in_keychain);
    return {};
}

std::expected<void, PlatformError> ByAccount::remove() {
    // Forgotten first, so that even after a failed removal a later keep of the same token writes
    // it again.
    remember(std::nullopt, false);
    auto file_result = file_.remove();
    std::expected<void, PlatformError> keyring_result;
    const bool marked = marker_.is_set();
    auto cleared = manager_.remove();  // tried in every case: signing out leaves no token stored
    if (marked) {
        keyring_result = cleared;
        if (cleared) keyring_result = marker_.clear();
    }
    // A failure on the file does not stop the keyring removal, but it is the one reported if both
    // fail.
    if (!file_result) return file_result;
    return keyring_result;
}

std::unique_ptr<veskarn_core::platform::CredentialStore> store(const veskarn_core::platform::AppPaths& paths,
                                                               std::string service, std::string account,
                                                               const credentials::Keyring& keyring) {
    std::optional<std::filesystem::path> folder;
    // Without a data folder the store is still made, but it finds no file and no marker, and keep
    // fails.
    if (auto f = paths.data_folder()) folder = *f;
    return std::make_unique<ByAccount>(macos::sign_in_file::SignInFile(folder),
                                       macos::sign_in_file::KeychainMarker(folder),
                                       credentials::CredentialManager(std::move(service), std::move(account), keyring));
}

}  // namespace veskarn_platform::sign_in

namespace veskarn_platform::macos::active {
std::unique_ptr<veskarn_core::platform::CredentialStore> sign_in_store(std::string service, std::string account,
                                                                       std::string identifier) {
    // Needed only during the call: store copies the folder out of it.
    const ApplicationSupport paths(std::move(identifier));
    return sign_in::store(paths, std::move(service), std::move(account), credentials::secret_service());
}
}  // namespace veskarn_platform::macos::active

namespace veskarn_platform::linux_os {
std::unique_ptr<veskarn_core::platform::CredentialStore> sign_in_store(std::string service, std::string account,
                                                                       std::string identifier) {
    const DataFolder paths(std::move(identifier));
    return sign_in::store(paths, std::move(service), std::move(account), credentials::secret_service());
}
}  // namespace veskarn_platform::linux_os
