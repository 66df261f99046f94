/*
 * Keeps the sign-in token as one password item in the desktop's keyring. CredentialManager holds
 * the item's service and account names and passes them to a Keyring; the one here turns each
 * request into a synchronous libsecret call, so the calling thread waits for the reply. Details of
 * a GError are dropped on the way up: callers see a single keychain error. A missing item is a
 * normal answer, not a failure.
 */
#include "credentials.hpp"

#include <libsecret/secret.h>

#include <cstring>

namespace veskarn_platform::credentials {

namespace texts = veskarn_core::platform::texts;

namespace {

// Static because callers get its address. Items are matched by this schema name and both
// attributes, so changing any of them would leave items already stored unfound. The entry with a
// null name ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.veskarn.ui.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

PlatformError keychain() { return PlatformError::failed(texts::keychain); }

// Whether the keyring holds the item, asking nothing of the user (no unlock, no secret loaded).
bool locked_item_there(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &error, "service",
                                               service.c_str(), "account", account.c_str(), nullptr);
    // A failed search leaves the list null, so it answers false just as an empty result does.
    if (error) g_error_free(error);
    const bool there = items != nullptr;
    g_list_free_full(items, g_object_unref);
    return there;
}

}  // namespace

std::expected<std::optional<SecretBuffer>, std::monostate> SecretServiceKeyring::lookup(
    std::string_view service, std::string_view account) const {
    const std::string s(service), a(account);
    GError* error = nullptr;
    gchar* password = secret_password_lookup_nonpageable_sync(schema(), nullptr, &error, "service", s.c_str(),
                                                              "account", a.c_str(), nullptr);
    // Null alone can't tell a failure from a missing item, so the error is looked at first.
    if (error) {
        g_error_free(error);
        if (password) secret_password_free(password);
        return std::unexpected(std::monostate{});
    }
    if (!password) {
        // A locked keyring whose unlock the user dismissed gives no password and no error: an
        // item that is there but locked is a keyring that couldn't be used, not "no sign-in".
        if (locked_item_there(s, a)) return std::unexpected(std::monostate{});
        return std::optional<SecretBuffer>{};
    }
    // The buffer must hold its own bytes before the next line frees the source.
    SecretBuffer bytes{std::string_view(password, std::strlen(password))};
    secret_password_free(password);  // wipes before it frees
    return std::optional<SecretBuffer>(std::move(bytes));
}

bool SecretServiceKeyring::store(std::string_view service, std::string_view account, std::string_view password) const {
    const std::string s(service), a(account);
    // libsecret wants a NUL-terminated password: build it in a wiped buffer.
    SecretBuffer terminated(password);
    terminated.push_back('\0');
    // The label is for people browsing the keyring; lookups go by the attributes. Service "App"
    // and account "host" give "App (host)".
    const std::string label = s + " (" + a + ")";
    GError* error = nullptr;
    // An item with the same attributes is replaced, so saving twice leaves one item.
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), terminated.data(),
                                                   nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error) g_error_free(error);
    return ok && !error;
}

bool SecretServiceKeyring::clear(std::string_view service, std::string_view account) const {
    const std::string s(service), a(account);
    GError* error = nullptr;
    // The call's result is ignored because it is false both for a failure and for no match; only
    // the error tells them apart.
    secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error) {
        g_error_free(error);
        return false;
    }
    return true;  // removed, or there was no item
}

const Keyring& secret_service() {
    static const SecretServiceKeyring keyring;
    return keyring;
}

std::expected<std::optional<Secret>, PlatformError> CredentialManager::load() const {
    auto bytes = keyring_->lookup(service_, account_);
    if (!bytes) return std::unexpected(keychain());
    // The outer level says whether the keyring answered, the inner one whether it had an item.
    if (!*bytes) return std::optional<Secret>{};
    return Secret::from_stored(std::move(**bytes));
}

std::expected<void, PlatformError> CredentialManager::save(const Secret& token) const {
    if (!keyring_->store(service_, account_, token.expose())) return std::unexpected(keychain());
    return {};
}

std::expected<void, PlatformError> CredentialManager::remove() const {
    if (!keyring_->clear(service_, account_)) return std::unexpected(keychain());
    return {};
}

}  // namespace veskarn_platform::credentials
