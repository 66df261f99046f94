/*
 * Turns the own add-ons' entries of a release document into Build values and puts one of them into
 * the game folder. builds() checks the shared environment once and passes each wanted entry to
 * read(), which gives a complete Build or nothing; of() and fits() then work on that list without
 * the JSON. install() downloads to a zip, unpacks it in a staging folder and hands the result to
 * install::place, turning each stage's failure into a BuildError. Any return added once the
 * staging folder is open must still drop that folder.
 */
#include "builds.hpp"

#include "archive.hpp"
#include "text.hpp"

#include <algorithm>
#include <charconv>

namespace veskarn_core::builds {

namespace {

namespace fs = std::filesystem;

std::optional<std::int64_t> integer(const json::Value* value) {
    if (!value) return std::nullopt;
    return value->as_safe_integer();
}

// The environment is written into a toc line: a control character (a line end above all)
// would start a directive of its own there. White space at either end is refused too: the stamp
// is read back trimmed, so such a build would never read as the one installed.
bool toc_safe(std::string_view text) {
    if (text::trim(text).size() != text.size()) return false;
    for (std::size_t i = 0; i < text.size();) {
        // The test is on code points, not bytes: in UTF-8 "É" is C3 89, and a byte test would take
        // the 89 for a control character.
        const text::Decoded d = text::decode(text, i);
        if (!d.ok || d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F)) return false;
        i += d.length;
    }
    return true;
}

// The error is dropped on purpose of the signature: a zip that cannot be removed does not change
// the outcome of an install.
void remove_file(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

std::optional<AppVersion> app_version(std::string_view text) {
    std::uint64_t parts[3];
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = text.find('.');
        const std::string_view part = i < 2 ? text.substr(0, dot) : text;
        if (i < 2 && dot == std::string_view::npos) return std::nullopt;
        if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
        // Digits alone can still be too large: 18446744073709551616 is one past the 64-bit range
        // and gives an error here instead of wrapping.
        if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
        if (i < 2) text.remove_prefix(dot + 1);
    }
    return AppVersion{parts[0], parts[1], parts[2]};
}

// Gives none at the first member that is missing or of the wrong kind. The environment is stored
// as passed, without a toc_safe check, so a caller other than builds() has to make that check
// first.
std::optional<Build> read(const json::Value& entry, std::string_view environment) {
    Build b;
    const json::Value* file = entry.get("file");
    const json::Object* file_members = file ? file->as_object() : nullptr;
    if (!file_members || file_members->empty()) return std::nullopt;
    auto size = integer(file->get("size"));
    // install() casts the size to unsigned, where -1 would become the largest 64-bit number, so
    // only positive sizes may pass.
    if (!size || *size <= 0) return std::nullopt;
    const json::Value* type = file->get("contentType");
    if (!type || type->as_str() != "application/zip") return std::nullopt;
    const json::Value* sha = file->get("sha256");
    auto digest = sha && sha->is_string() ? hash::parse_sha256(*sha->as_str()) : std::nullopt;
    if (!digest) return std::nullopt;
    b.size = *size;
    b.sha256 = *digest;

    const json::Value* formats = entry.get("packLua");
    if (!formats || !formats->as_array() || formats->as_array()->empty()) return std::nullopt;
    for (const json::Value& f : *formats->as_array()) {
        auto n = f.as_safe_integer();
        if (!n) return std::nullopt;
        b.pack_lua.push_back(*n);
    }
    const json::Value* id = entry.get("id");
    if (!id || !id->is_string()) return std::nullopt;
    b.id = std::string(*id->as_str());
    auto number = integer(entry.get("build"));
    if (!number || *number <= 0) return std::nullopt;
    b.build = *number;
    const json::Value* min_app = entry.get("minApp");
    auto version = min_app && min_app->is_string() ? app_version(*min_app->as_str()) : std::nullopt;
    if (!version) return std::nullopt;
    b.min_app = *version;
    const json::Value* admin = entry.get("admin");
    // Unlike the members above, a missing or odd "admin" does not fail the build; anything but
    // true reads as false.
    b.admin = admin && admin->as_bool() == true;
    b.environment = std::string(environment);
    return b;
}

std::expected<std::vector<Build>, verify::VerifyError> builds(const json::Value& document) {
    const auto malformed = std::unexpected(verify::VerifyError::with_item(34, malformed_item));
    const json::Value* list = document.get("builds");
    const json::Value* environment = document.get("environment");
    if (!list || !list->as_array() || !environment || !environment->is_string()) return malformed;
    if (!toc_safe(*environment->as_str())) return malformed;
    std::vector<Build> out;
    for (const json::Value& entry : *list->as_array()) {
        const json::Value* id = entry.get("id");
        // Entries with another id, or with none, are skipped before read() sees them, so their
        // shape cannot fail the list.
        if (!id || (id->as_str() != install::MAIN_ADDON.id && id->as_str() != install::CREATOR_ADDON.id)) continue;
        auto build = read(entry, *environment->as_str());
        if (!build) return malformed;
        out.push_back(std::move(*build));
    }
    return out;
}

std::optional<Build> of(std::span<const Build> list, const install::OwnAddOn& own) {
    auto found = std::find_if(list.begin(), list.end(), [&](const Build& b) { return b.id == own.id; });
    if (found == list.end()) return std::nullopt;
    return *found;
}

// Parts compare as numbers: a running 1.10.0 meets a minimum of 1.4.0, which a text comparison
// would deny. A running version that does not parse, such as "1.4.0-beta", fits no build.
bool fits(const Build& build, std::string_view running) {
    auto version = app_version(running);
    if (!version || *version < build.min_app) return false;
    return std::find(build.pack_lua.begin(), build.pack_lua.end(), lua_format) != build.pack_lua.end();
}

bool Files::fetch(std::string_view id, net::Sink& sink) {
    // The id goes into the path unescaped, so it must be plain; install() passes the hex digest.
    auto answer = session_.catalog_download("/v1/plan/files/" + std::string(id), sink, addons::download_limit);
    return answer && answer->status == 200;
}

std::expected<void, BuildError> install(const addons::Context& context, const install::OwnAddOn& own,
                                        const Build& build, std::optional<std::string_view> lua, FileFetch& files) {
    const paths::PathPolicy& policy = *context.policy;
    // Asked before the download, so an error here costs no transfer. What it found is not used,
    // only whether it failed.
    if (auto present = install::present(context.game, own, policy); !present) {
        return std::unexpected(BuildError::of_install(present.error()));
    }

    const std::string hex = hash::hex(build.sha256);
    const fs::path zip = context.downloads / (hex + ".zip");
    const auto size = static_cast<std::uint64_t>(build.size);
    const addons::Got got = addons::download_into(
        zip, std::pair{build.sha256, size}, size, [&](net::Sink& sink) {
            return files.fetch(hex, sink) ? addons::Fetched::written() : addons::Fetched::failed();
        });
    // A file that arrived but did not verify is reported apart from one that never arrived. Past
    // these two checks the zip is a file download_into accepted.
    if (got.kind == addons::Got::Kind::VerificationFailed) return std::unexpected(BuildError::download_refused());
    if (got.kind != addons::Got::Kind::File) return std::unexpected(BuildError::download_failed());

    // The build is unpacked into the staging folder as opened from the checked work folder.
    auto staging = install::open_staging(context.game, policy);
    if (!staging) return std::unexpected(BuildError::of_install(staging.error()));

    // The same folder as the one opened below: extraction writes through the opened folder, while
    // install::place needs a path.
    const fs::path extracted = staging->path / "build";
    // Starts out as success, so only the failing branches assign it.
    std::expected<void, BuildError> outcome;
    auto into = staging->fresh("build", policy);
    if (!into) {
        remove_file(zip);
        outcome = std::unexpected(BuildError::of_install(install::io(into.error().error_code())));
    } else {
        auto folders = archive::extract_within(zip, *into, policy, extract_entry_limit, extract_byte_limit);
        // Removed before the result is looked at, so it goes whether or not the extraction worked.
        remove_file(zip);
        if (!folders) {
            // Trouble on this machine keeps its cause and code; every other kind is blamed on the
            // archive and refuses the download.
            outcome = std::unexpected(folders.error().kind == archive::ArchiveError::Kind::IoCause
                                          ? BuildError::of_install(install::InstallError::io_failure(folders.error().failure))
                                          : BuildError::download_refused());
        } else if (folders->size() != 1 || folders->front() != own.folder) {
            // One folder with the add-on's exact name is required, so an archive that also unpacks
            // a second folder beside it is refused whole.
            outcome = std::unexpected(BuildError::download_refused());
        } else {
            auto placed = install::place(context.game, own, extracted / std::string(own.folder),
                                         install::Stamp{static_cast<std::uint64_t>(build.build), build.environment},
                                         lua, policy, context.now, *context.ops);
            if (!placed) outcome = std::unexpected(BuildError::of_install(placed.error()));
        }
    }
    (void)install::drop_staging(staging->work);
    // The result of dropping the staging folder is ignored, so trouble there neither turns a
    // placed build into an error nor hides an earlier one.
    return outcome;
}

}  // namespace veskarn_core::builds
