#pragma once

// The self-updater on Linux: the signed update manifest over HTTPS, minisign signatures checked
// with libsodium (prehashed "ED" signatures whose trusted comment names the version), a download
// capped by the size the manifest announces and a hard ceiling, and the install: a tarball
// unpacked beside the install root (confined, no links), checked (a program for this machine),
// swapped in by one atomic exchange so that the install root always holds a whole program, the
// old root kept until the new program starts, then execv into it. Also the update threads: the
// start-up watchdog and the periodic check with its install policy.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "updates.hpp"

namespace veskarn_ui {
class Core;
}

namespace veskarn_ui::updates {

// ---- versions ----

struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;  // after "-", empty when none
    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};
// "MAJOR.MINOR.PATCH" with an optional "-pre"; no leading zeros, no blanks.
std::optional<SemanticVersion> parse_version(std::string_view text);
// Precedence: negative, zero or positive; a pre-release comes before its release.
int compare(const SemanticVersion& a, const SemanticVersion& b);

// ---- errors ----

enum class ErrorKind {
    // The signature kinds: the update is "not_trusted".
    Signature,          // does not verify, malformed, another key, legacy or unknown algorithm
    SignatureBase64,   // the signature text is not base64
    SignatureText,     // the decoded signature is not valid text
    VersionMismatch,   // signed for another version than the manifest announces
    VersionMissing,    // no version in the signature while signed versions are required
    // Every other kind: "unreachable".
    NoEndpoint,
    InsecureEndpoint,
    BadAddress,
    Network,
    Status,
    Manifest,
    NoPlatform,
    VersionText,
    TooLarge,
    FileSystem,
    Install,
};
bool is_signature_kind(ErrorKind kind);

struct UpdateError {
    ErrorKind kind;
    std::string detail;
};

// ---- minisign ----

struct PublicKey {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 32> key{};
};

// The configured key: standard base64 (padding optional) of a minisign public-key file.
std::optional<PublicKey> parse_public_key(std::string_view configured);

// Checks a signature file (as text) over the data: a prehashed "ED" signature by the key, and the
// global signature over the signature and its trusted comment. Answers the trusted comment.
std::expected<std::string, UpdateError> verify_signature(const PublicKey& key, std::string_view signature_file,
                                                         std::span<const std::uint8_t> data);

// The version a trusted comment names: the token "version:<text>" among its blank-separated words.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// ---- the manifest ----

struct Offer {
    std::string version;
    std::string url;
    std::string signature;  // base64 of the signature file
    std::uint64_t size = 0;
};

// Reads the manifest for the target; none when it offers nothing newer than the running version.
std::expected<std::optional<Offer>, UpdateError> read_manifest(std::string_view body, std::string_view target,
                                                               const SemanticVersion& running);

// The beta manifest's address for a stable one ("latest.json" becomes "beta.json").
std::string beta_of(std::string_view address);
// Whether the url lies on the endpoint's scheme and host.
bool same_origin(std::string_view url, std::string_view endpoint);

// ---- fetching ----

struct FetchOptions {
    std::chrono::milliseconds timeout{120'000};
    std::string user_agent;
    // Tests: the only certificate authority trusted, and host:port:address entries for curl.
    std::optional<std::filesystem::path> ca_file;
    std::vector<std::string> resolve;
};

// GET over HTTPS, no redirects, at most `cap` bytes of body (an answer that announces or sends
// more is cut off and fails with too_large before it fills memory).
std::expected<std::vector<std::uint8_t>, UpdateError> fetch(const std::string& url, std::uint64_t cap,
                                                            const FetchOptions& options);

// ---- installing ----

// Unpacks a ustar archive into a new folder (which must not exist): regular files and folders
// only, every path confined under the folder; links, devices and anything else refuse it.
std::expected<void, UpdateError> unpack(std::span<const std::uint8_t> archive, const std::filesystem::path& folder);

// Refuses, as the install would, an archive whose program (at `program`, relative to the install
// root) is made for another machine, or an archive that cannot be read; read in memory, so that
// such an update is never offered as ready. What else the install requires is left to it.
std::expected<void, UpdateError> runs_on_this_machine(std::span<const std::uint8_t> archive,
                                                      const std::filesystem::path& program);

// Removes the root that the previous version left beside the install root.
void clean_previous(const std::filesystem::path& install_root);

// After the new program failed to start: the root kept beside the install root is exchanged back
// in and the failed one removed. False when there is no kept root or it cannot be put back (the
// install root then still holds the new program).
bool roll_back(const std::filesystem::path& install_root);

// What a program file is built for, read from its first bytes: an ELF file's class, byte order
// and machine; the CPU types of a Mach-O file (several for a universal one); a "#!" script runs
// wherever its interpreter does.
struct ProgramKind {
    enum class Format { Elf, MachO, Script, Unknown };
    Format format = Format::Unknown;
    std::vector<std::uint32_t> machines;  // ELF: class << 24 | byte order << 16 | machine
    friend bool operator==(const ProgramKind&, const ProgramKind&) = default;
};
ProgramKind program_kind(std::span<const std::uint8_t> head);
// The kind of the running program (its own file on Linux, its loaded image on macOS).
ProgramKind running_kind();
// Whether a program of the kind runs where the running program of `here` does.
bool runs_here(const ProgramKind& program, const ProgramKind& here);

// Tests: called before each file-system step of the install and of the roll-back with the
// step's name; a non-zero answer is the errno the step then fails with, without doing anything.
// Set for the calling thread only, for the life of the object; the program sets none.
class ScopedStepProbe {
public:
    using Probe = std::function<int(std::string_view step)>;
    explicit ScopedStepProbe(Probe probe);
    ~ScopedStepProbe();
    ScopedStepProbe(const ScopedStepProbe&) = delete;
    ScopedStepProbe& operator=(const ScopedStepProbe&) = delete;

private:
    Probe previous_;
};

// ---- the updater ----

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;
    bool require_signed_version = true;
};

// What the updater needs of the system, replaceable in tests.
struct UpdaterEnvironment {
    std::string running_version;
    std::filesystem::path install_root;           // the folder the program runs from
    std::filesystem::path program;                // the program's path inside the install root
    std::vector<std::string> argv;                // the arguments the program restarts with
    std::string target = "linux-x86_64";
    std::uint64_t ceiling = 512ull * 1024 * 1024;  // the most any update may weigh
    FetchOptions fetch;
    std::function<bool(const std::filesystem::path&)> writable;  // whether a folder can be written
    std::function<void()> before_restart;                         // gives up the single-instance guard
    std::function<void(const std::filesystem::path&, const std::vector<std::string>&)> exec;  // returns only on failure
};

struct Found {
    enum class Kind { Nothing, Ready, ProtectedUpdate };
    Kind kind = Kind::Nothing;
    ReadyUpdate update;         // ready
    ProtectedUpdate protected_; // protected_update
};

class LinuxUpdater final : public SelfUpdater {
public:
    LinuxUpdater(UpdaterConfig config, UpdaterEnvironment environment);

    // One attempt: the manifest(s), then the download and its signature.
    std::expected<Found, UpdateError> download(const std::optional<std::string>& ready_version, bool admin);
    // Unpacks beside the install root, checks and swaps; the old root stays beside it.
    std::expected<void, UpdateError> install(const ReadyUpdate& update);

    void check(Core& core) override;
    void install_and_restart(Core& core, ReadyUpdate update) override;

    const UpdaterConfig& config() const { return config_; }

private:
    UpdaterConfig config_;
    UpdaterEnvironment env_;
    std::optional<PublicKey> key_;
};

// The config of the application context's "updater" section (its JSON text); none without one.
std::optional<UpdaterConfig> config_of(std::string_view updater_json);

// ---- the update threads ----

struct ThreadHooks {
    // Whether the main window is visible; none when it cannot be asked (counts as shown) or has
    // no window (then hidden is `reopened`).
    std::function<std::optional<std::optional<bool>>()> visible;
    // Redraws the tray badge and the window's badge label.
    std::function<void(bool ready)> mark_update;
};

struct ThreadTiming {
    std::chrono::milliseconds watchdog{90'000};
    std::chrono::milliseconds period{900'000};
};

// Starts the start-up watchdog and the periodic update thread.
void start(std::shared_ptr<Core> core, bool reopened, ThreadHooks hooks, ThreadTiming timing = {});

}  // namespace veskarn_ui::updates
