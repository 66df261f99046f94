#pragma once

// The operating-system services the core reaches only through these interfaces. The platform
// library implements them (macOS rules, with the Linux primitives under them); the shell and the
// command layer choose an implementation and pass it to the core operations that need it.

#include "secret.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veskarn_core::platform {

// Why a platform operation did not do its work. The text names the refused request or the
// failing service; it is for diagnostics only and never shown to the user.
struct PlatformError {
    enum class Kind { Unsupported, Failed };
    Kind kind;
    std::string_view text;  // always one of the fixed texts below

    static PlatformError unsupported(std::string_view text) { return {Kind::Unsupported, text}; }
    static PlatformError failed(std::string_view text) { return {Kind::Failed, text}; }
    friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

namespace texts {
inline constexpr std::string_view start_on_mac = "starting another updater on a Mac";
inline constexpr std::string_view not_https = "opening anything but an HTTPS link";
inline constexpr std::string_view browser = "the default browser";
inline constexpr std::string_view not_a_folder = "opening anything but a folder that is there";
inline constexpr std::string_view file_browser = "the file browser";
inline constexpr std::string_view application_support = "the Application Support folder";
inline constexpr std::string_view data_folder = "the application data folder";
inline constexpr std::string_view sign_in_file = "the sign-in file";
inline constexpr std::string_view keychain = "the macOS Keychain";
inline constexpr std::string_view account_unknown = "a sign-in whose account is not known yet";
}  // namespace texts

// One installed program as the platform lists it (what Windows keeps in a program's uninstall
// registration). The managers code reads these fields to recognise other add-on managers.
struct UninstallEntry {
    std::string display_name;
    std::string publisher;
    std::string display_icon;
    std::string uninstall_command;
    friend bool operator==(const UninstallEntry&, const UninstallEntry&) = default;
};

// Where the application keeps its own files. Does not create the folder.
class AppPaths {
public:
    virtual ~AppPaths() = default;
    virtual std::expected<std::filesystem::path, PlatformError> data_folder() const = 0;
};

// Where to look for game folders.
class WowLocator {
public:
    virtual ~WowLocator() = default;
    // Folders whose child folders the full scan looks at.
    virtual std::vector<std::filesystem::path> scan_roots() const = 0;
    // The launcher's install places and the usual ones, offered when one game's folder is sought.
    virtual std::vector<std::filesystem::path> suggest_roots() const = 0;
};

// Whether the game runs from a folder.
class WowProcesses {
public:
    virtual ~WowProcesses() = default;
    virtual std::expected<bool, PlatformError> running_from(const std::filesystem::path& folder) const = 0;
};

// Other installed programs, and starting one.
class InstalledPrograms {
public:
    virtual ~InstalledPrograms() = default;
    virtual std::vector<UninstallEntry> uninstall_entries() const = 0;
    virtual std::expected<void, PlatformError> start(std::string_view program,
                                                     std::span<const std::string> arguments) const = 0;
};

// Opening a web link in the default browser, showing a folder in the file browser. `open` and
// `show_folder` wait for the outcome, which may take seconds (a handler that gives up slowly).
class LinkOpener {
public:
    using Outcome = std::expected<void, PlatformError>;
    // Hears the outcome of a hand-over, once.
    using Told = std::function<void(Outcome)>;

    virtual ~LinkOpener() = default;
    virtual Outcome open(std::string_view link) const = 0;
    virtual Outcome show_folder(const std::filesystem::path& folder) const = 0;
    // Hands the link over without waiting for the browser: `told` hears the outcome whenever it is
    // known, from a thread of the opener's own, or before this returns. By default the outcome is
    // waited for here.
    virtual void open_then(std::string_view link, Told told) const { told(open(link)); }
};

// Where the sign-in token is kept between runs.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual std::expected<std::optional<secret::Secret>, PlatformError> load() = 0;
    virtual std::expected<void, PlatformError> save(const secret::Secret& token) = 0;
    // Deletes whatever is stored ("delete").
    virtual std::expected<void, PlatformError> remove() = 0;
    // True when the store chooses the place per account and is written only through keep.
    virtual bool by_account() const = 0;
    virtual std::expected<void, PlatformError> keep(const secret::Secret& token, bool in_keychain) = 0;
};

}  // namespace veskarn_core::platform
