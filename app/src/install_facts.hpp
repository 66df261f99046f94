#pragma once

// What the install commands know about the selected game: which release of the pack it should
// have (kept in the release memory and refreshed from the catalog at most every 15 minutes),
// the user's add-on selection, the add-on files found installed, who updates each add-on, the
// program's own add-on builds, and the install view built from all of it. Everything here runs
// on a worker of the pool inside a command.

#include "commands.hpp"
#include "core.hpp"
#include "memory.hpp"
#include "settings.hpp"
#include "sources.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace veskarn_ui::commands {

namespace fs = std::filesystem;

// The signed-in account is an admin.
bool is_admin(Core& core);

// ---- release facts ----

// How long read release facts are trusted before the catalog is asked again.
inline constexpr std::int64_t kRefreshMs = 900'000;

// A release read from one signed plan (none when the channel has none), or a refusal; and whether
// the application must be updated first. Reads only: nothing is kept.
std::pair<Refusable<std::optional<Held>>, bool> read_release(Core& core, std::string_view key,
                                                             veskarn_core::verify::Channel channel);
// The newest files of the game's wanted CurseForge add-ons of the pack (or of one add-on); none
// when the catalog did not answer. Nothing is kept.
std::optional<veskarn_core::addons::ResolvedTable> resolutions(Core& core, const veskarn_core::game::Game& game,
                                                               const veskarn_core::pack::Pack& pack,
                                                               std::optional<std::string_view> only);
// The CurseForge files of the pack's projects installed in the folder; none when the fingerprint
// cache did not know them all and the catalog was not (or could not be) asked.
std::optional<std::vector<veskarn_core::curseforge::Match>> files_found(
    Core& core, const veskarn_core::game::Game& game, const fs::path& folder, const veskarn_core::pack::Pack& pack,
    const veskarn_core::addons::ResolvedTable& resolved, bool may_ask);

// Whether the release facts should be read again from the catalog.
bool refresh_due(Core& core);
// The release the selected game should have; refreshed when due or forced, else from memory.
Refusable<std::optional<Held>> release(Core& core, bool force);
// The held release of the followed channel, with the own builds that fit this application.
std::optional<Held> current(Core& core);
// The followed channel's release needs a newer application.
bool needs_update(Core& core);
// Asks the catalog for the newest files of the wanted CurseForge add-ons (or of one add-on) and
// keeps them; false when the catalog did not answer.
bool resolve(Core& core, const veskarn_core::game::Game& game, const veskarn_core::pack::Pack& pack,
             std::optional<std::string_view> only);
// Some wanted CurseForge add-on of the pack has no newest file known.
bool unresolved(Core& core, const veskarn_core::game::Game& game, const veskarn_core::pack::Pack& pack);

// ---- own add-on builds ----

OwnBuilds own(Core& core);
// The state code of an own add-on against the build list with its installed version (none when
// not installed), or why it could not be read.
struct OwnState {
    veskarn_core::install::OwnState code = veskarn_core::install::OwnState::NotInstalled;
    std::optional<std::uint64_t> version;
};
using OwnResult = std::expected<OwnState, veskarn_core::install::InstallError>;
OwnResult own_state(Core& core, const fs::path& game, const veskarn_core::install::OwnAddOn& descriptor,
                    std::span<const veskarn_core::builds::Build> builds);
// The refusal code of an install error.
RefusalView install_refusal(const veskarn_core::install::InstallError& error);
// The same for an error of a change of that game folder: a change the system refused names the
// folder of the game that refused it, when one does (the work folder or the AddOns folder).
RefusalView install_refusal(const veskarn_core::install::InstallError& error, const fs::path& game);
// Who asks for a game folder's lock, for the words of the way on when it is refused: an install
// (Install or Update again) or a settings copy and its undo (Try again).
enum class Asker { install, settings };
// The game folder's lock for a change of it (every process respects it), waited for a while when
// another process holds it; `busy` when it still does then. The lock is in the work folder: a
// refusal of the system is that folder's.
Refusable<veskarn_core::install::GameLock> hold_game(Core& core, const fs::path& folder, RefusalView busy,
                                                     Asker asker = Asker::install);

// ---- the add-on selection and groups ----

std::vector<veskarn_core::settings::Choice> choices(Core& core, const veskarn_core::game::Game& game);
std::optional<RefusalView> choose(Core& core, const veskarn_core::game::Game& game,
                                  const veskarn_core::pack::Pack& pack, const veskarn_core::addons::Group& group,
                                  bool wanted);
bool wanted(const std::vector<veskarn_core::settings::Choice>& choices, std::string_view name);
// A group is wanted while its name and every one of its folder names are: the selection is
// saved by folder name (`choose`), so unticking or uninstalling an add-on whose name is not its
// folder's still keeps it out of the next install.
bool wanted(const std::vector<veskarn_core::settings::Choice>& choices, const veskarn_core::addons::Group& group);
std::vector<veskarn_core::addons::Group> groups_of(const veskarn_core::pack::Pack& pack,
                                                   const std::vector<veskarn_core::settings::Choice>& choices,
                                                   const veskarn_core::addons::ResolvedTable& resolved);
std::optional<veskarn_core::addons::Group> group_of(Core& core, const veskarn_core::game::Game& game,
                                                    const veskarn_core::pack::Pack& pack, std::string_view name);
fs::path add_ons(const fs::path& game_folder);
// The repository page of an add-on a verified plan's sources fetch from GitHub: the user who
// installs it by hand finds it there.
std::optional<std::string> repository_page(std::span<const veskarn_core::sources::Source> sources, std::string_view name);
std::vector<veskarn_core::addons::Group> retired_groups(const veskarn_core::pack::Pack& pack, const fs::path& folder,
                                                        const std::vector<veskarn_core::settings::Choice>& choices,
                                                        std::span<const veskarn_core::addons::Owned> record,
                                                        std::span<const veskarn_core::addons::Group> groups);
std::vector<veskarn_core::addons::Group> offered_retired(Core& core, const veskarn_core::game::Game& game,
                                                         const fs::path& folder, const veskarn_core::pack::Pack& pack);

// ---- add-on files installed outside the program ----

void read_installed_files(Core& core, const veskarn_core::game::Game& game, const veskarn_core::pack::Pack& pack,
                          bool may_ask);
void rescan_installed(Core& core);

// ---- who updates an add-on ----

std::vector<veskarn_core::managers::Found> found_managers(Core& core, bool refresh);

struct Updaters {
    std::vector<veskarn_core::managers::Found> found;
    std::vector<veskarn_core::settings::Pick> picks;
    std::optional<veskarn_core::managers::Manager> choice;

    static Updaters read(Core& core, const veskarn_core::game::Game& game);
    std::vector<veskarn_core::managers::Manager> able(const fs::path& folder,
                                                     const veskarn_core::addons::Group& group) const;
    std::optional<veskarn_core::managers::Manager> of(const fs::path& folder,
                                                      const veskarn_core::addons::Group& group) const;
    // The same through one look at the game's AddOns folder.
    std::vector<veskarn_core::managers::Manager> able(veskarn_core::fsx::Look& addons,
                                                     const veskarn_core::addons::Group& group) const;
    std::optional<veskarn_core::managers::Manager> of(veskarn_core::fsx::Look& addons,
                                                      const veskarn_core::addons::Group& group) const;
};

struct UpdaterView {
    veskarn_core::managers::Manager manager;
    void write(Writer& w) const;
};

// ---- the notice for a running game ----

// "restart" outranks "reload".
void record_notice(Core& core, std::string_view word);

// ---- the install view ----

// Why an add-on could not be written: the Cause, its number, whether the previous files were
// kept, and last the add-on folder the failure happened in (null when no one folder failed).
struct FailureView {
    veskarn_core::install::Failure failure;
    bool kept = true;
    void write(Writer& w) const;
};

struct AddonView {
    std::string key;
    std::string name;
    bool profile = false;
    bool interface = false;
    bool selected = false;
    bool is_new = false;
    std::string status;
    bool manual = false;
    bool distribution_off = false;
    std::optional<std::string> installed_version;
    std::optional<std::string> latest_version;
    bool beta = false;
    bool has_page = false;  // a CurseForge project page
    bool has_repository = false;  // no project page, but a GitHub repository install_open_page opens
    bool on_disk = false;
    std::optional<FailureView> failure;
    std::optional<std::string> profile_warning;
    std::optional<std::string> updated_by;
    std::vector<std::string> able;
    std::vector<std::string> needed_by;
    // For a row the install leaves alone (installed separately, changed locally) of which the game
    // loads no folder under its own name: what stands where its folders go. "link": a link to
    // another place; "twin": a folder of the same name in other letter case; "addon": another
    // add-on's folder of that name, holding its own toc; "other": a folder without its toc, or a
    // file. Null for every other row, and when nothing stands there.
    std::optional<std::string_view> stands;
    void write(Writer& w) const;
};

struct PackView {
    std::string id;
    std::optional<std::int64_t> saved_at;
    std::vector<AddonView> addons;
    void write(Writer& w) const;
};

struct ReleaseView {
    std::int64_t number = 0;
    std::optional<std::int64_t> published_at;
    void write(Writer& w) const;
};

struct ProgressView {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string key;
    std::optional<std::uint64_t> percent;
    static ProgressView of(const Progress& p);
    void write(Writer& w) const;
};

struct InstallFacts {
    std::string_view game;
    bool found = false;
    bool update_needed = false;
    std::optional<PackView> pack;
    std::optional<OwnResult> own;
    bool needs_app = false;
    bool new_setup = false;
    std::optional<std::uint64_t> veskarn_version;
    std::optional<std::uint64_t> veskarn_build;
    std::optional<std::int64_t> installed_at;
    std::optional<std::int64_t> checked_at;
    std::optional<ReleaseView> release;
    std::optional<UpdaterView> updater;
    std::vector<UpdaterView> updaters;
    std::optional<ProgressView> progress;
    std::optional<std::string> drive;
    std::optional<std::string_view> to_load;
    bool apply = false;
    bool game_open = false;
    bool unchecked = false;
    bool automatic = false;
    std::optional<std::string_view> tools;
    // An admin's creator add-on, which the own row's Update also installs: its installed version
    // and the build of the release, so the row can name what an update changed.
    std::optional<std::uint64_t> tools_version;
    std::optional<std::uint64_t> tools_build;
    // A swap journal stays in the game folder that no change of this process is working on: its
    // recovery failed, or another process is changing the folder.
    bool unfinished = false;
    // The game's work folder is there but refused (another user's, or a link): nothing in it is
    // read, so the rows cannot tell what this program installed. Why, as the refusal's cause.
    std::optional<veskarn_core::install::Cause> work_folder;
};

struct InstallView {
    InstallFacts facts;
    std::string_view state;
    std::string_view veskarn;
    bool setup = false;
    bool refresh_due = false;

    static InstallView of(InstallFacts facts);
    void write(Writer& w) const;
};

InstallFacts install_facts(Core& core);
Refusable<InstallView> install_view(Core& core, bool force);
// The view after the pack was asked of the catalog again, for a check the user asked for: the
// catalog's refusal when it could not be asked, even where a release read before is at hand.
Refusable<InstallView> checked_install_view(Core& core);
Refusable<Held> installable(Core& core);

// The state word of the screen and of the main own add-on.
std::string_view state_word(const InstallFacts& facts);
std::string_view own_word(const InstallFacts& facts);

}  // namespace veskarn_ui::commands
