#pragma once

// Builds of the program's own add-ons (the main add-on and the creator add-on) as a release
// lists them: reading the list, choosing the build of an add-on, whether the running program
// can use it, and installing one (download checked against the signed SHA-256 and size,
// extraction into the game's staging folder, stamping and swapping in).

#include "addons.hpp"
#include "hash.hpp"
#include "install.hpp"
#include "json.hpp"
#include "net.hpp"
#include "session.hpp"
#include "verify.hpp"

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veskarn_core::builds {

// The Lua data format the program writes; a build must read it.
inline constexpr std::int64_t lua_format = 6;
inline constexpr std::string_view malformed_item = "a build of Veskarn UI's own AddOns";
inline constexpr std::size_t extract_entry_limit = 20'000;
inline constexpr std::uint64_t extract_byte_limit = 1'073'741'824;

struct AppVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    friend auto operator<=>(const AppVersion&, const AppVersion&) = default;
};

struct Build {
    std::string id;  // "veskarnui" or "veskarncreator"
    std::vector<std::int64_t> pack_lua;
    std::string environment;  // the release's
    std::int64_t build = 0;
    hash::Digest sha256{};
    std::int64_t size = 0;
    AppVersion min_app;
    bool admin = false;
    friend bool operator==(const Build&, const Build&) = default;
};

// Every build of the two own add-ons in the release document, in order; the first malformed
// one (or a missing list or environment) fails the whole list.
std::expected<std::vector<Build>, verify::VerifyError> builds(const json::Value& document);
std::optional<Build> read(const json::Value& entry, std::string_view environment);
// The first build of the add-on.
std::optional<Build> of(std::span<const Build> builds, const install::OwnAddOn& own);
// "major.minor.patch", each one or more digits fitting 64 bits.
std::optional<AppVersion> app_version(std::string_view text);
// The running program is at least the build's minimum and the build reads the program's Lua.
bool fits(const Build& build, std::string_view running);

// Where a release file is fetched from.
class FileFetch {
public:
    virtual ~FileFetch() = default;
    virtual bool fetch(std::string_view id, net::Sink& sink) = 0;
};

// The catalog's plan files, through the session.
class Files final : public FileFetch {
public:
    explicit Files(session::Session& session) : session_(session) {}
    bool fetch(std::string_view id, net::Sink& sink) override;

private:
    session::Session& session_;
};

struct BuildError {
    enum class Kind { Install, DownloadFailed, DownloadRefused };
    Kind kind = Kind::DownloadFailed;
    std::optional<install::InstallError> install;  // Kind::Install only

    static BuildError of_install(install::InstallError e) { return {Kind::Install, std::move(e)}; }
    static BuildError download_failed() { return {Kind::DownloadFailed, std::nullopt}; }
    static BuildError download_refused() { return {Kind::DownloadRefused, std::nullopt}; }
    friend bool operator==(const BuildError&, const BuildError&) = default;
};

// Downloads, checks, extracts, stamps and swaps in the build; the zip and the staging folder are
// gone afterwards.
std::expected<void, BuildError> install(const addons::Context& context, const install::OwnAddOn& own,
                                        const Build& build, std::optional<std::string_view> lua, FileFetch& files);

}  // namespace veskarn_core::builds
