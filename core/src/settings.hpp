#pragma once

// The user's own choices, kept in settings.json in the application data folder. There is no copy
// in memory between commands: a reader outside a Snapshot loads the whole file, the readers inside
// one share one reading, and every update is load, change, save.
// One process-wide lock serialises the load-change-save cycles so that two updates never undo
// each other or write the same part file at once.

#include "game.hpp"
#include "managers.hpp"
#include "pack.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace veskarn_core::settings {

inline constexpr std::uint64_t max_file_bytes = 65'536;
inline constexpr std::size_t max_entries = 200;
inline constexpr const char* file_name = "settings.json";
// Where an unreadable settings.json is kept when the first save replaces it.
inline constexpr const char* rejected_name = "settings.json.rejected";

enum class OnClose { Keep, Quit };
std::optional<OnClose> on_close_from_name(std::string_view name);

// A per-game table: (key, value) pairs with unique keys.
template <class V>
using PerGame = std::vector<std::pair<std::string, V>>;

// Whether the user wants one add-on.
struct Choice {
    std::string name;
    bool wanted = true;
    friend bool operator==(const Choice&, const Choice&) = default;
};

// Who keeps one add-on up to date; none is this application.
struct Pick {
    std::string name;
    std::optional<managers::Manager> manager;
    friend bool operator==(const Pick&, const Pick&) = default;
};

struct Settings {
    std::optional<std::string> game;                    // a game id
    PerGame<std::filesystem::path> game_folders;        // by game id
    PerGame<std::vector<pack::Link>> links;             // by game key
    bool beta = false;
    bool auto_update = false;
    bool app_auto_update = false;
    std::optional<OnClose> on_close;
    std::optional<managers::Manager> addon_updates;     // none: this application
    bool addon_updates_asked = false;
    PerGame<std::vector<Choice>> addons;                // by game id
    PerGame<std::vector<Pick>> addon_overrides;         // by game id
    std::vector<std::string> hidden_games;
    std::optional<std::vector<std::string>> seen_games;
    std::optional<std::vector<std::string>> played_games;
    std::optional<std::string> started_version;
    std::optional<std::int64_t> updating_since;         // ms since 1970
    std::vector<std::pair<std::string, bool>> open;     // section name -> open

    friend bool operator==(const Settings&, const Settings&) = default;
};

// invalid_input: an argument (or the document a change would produce) is refused and nothing was
// written; io: a file-system step failed, with the operating system's error.
struct SettingsError {
    enum class Kind { InvalidInput, Io };
    Kind kind;
    std::error_code code;

    static SettingsError invalid() { return {Kind::InvalidInput, std::make_error_code(std::errc::invalid_argument)}; }
    static SettingsError io(int err) { return {Kind::Io, std::error_code(err, std::generic_category())}; }
    friend bool operator==(const SettingsError&, const SettingsError&) = default;
};

using Result = std::expected<void, SettingsError>;

// The rules of the document, also used to check arguments.
bool is_key(std::string_view key);
bool is_folder_name(std::string_view name);

// While one lives on this thread (each command's work holds one), the readers below share one
// reading of settings.json, taken at the first read: a command sees its settings from one moment,
// read once. A save on this thread drops that reading, so what the command wrote is what it reads
// next. Snapshots nest; the outermost one ending drops the reading.
class Snapshot {
public:
    Snapshot() noexcept;
    ~Snapshot();
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
};

// settings.json as the reader sees it; anything it cannot read whole is the defaults.
Settings load(const std::filesystem::path& data_folder);
// Writes the settings as canonical JSON through settings.json.part and one rename.
Result save(const std::filesystem::path& data_folder, const Settings& settings);

// Moves a Forever Beta folder remembered under Forever to Forever Beta.
Result move_beta_choice(const std::filesystem::path& data_folder);
// Whether this start follows the application's own update (begun at most ten minutes ago);
// clears the remembered instant.
bool reopened_by_update(const std::filesystem::path& data_folder, std::int64_t now);

// Readers: each loads the file (or takes the Snapshot's reading) and never fails.
const game::Game* selected_game(const std::filesystem::path& data_folder);
std::optional<std::filesystem::path> game_folder(const std::filesystem::path& data_folder, std::string_view id);
bool hidden(const std::filesystem::path& data_folder, const game::Game& game);
std::optional<std::vector<std::string>> seen_games(const std::filesystem::path& data_folder);
std::optional<std::vector<std::string>> played_games(const std::filesystem::path& data_folder);
std::vector<pack::Link> curseforge_links(const std::filesystem::path& data_folder, const game::Game& game);
std::vector<Choice> addon_choices(const std::filesystem::path& data_folder, std::string_view key);
std::vector<Pick> addon_picks(const std::filesystem::path& data_folder, std::string_view key);
std::optional<managers::Manager> addon_updates(const std::filesystem::path& data_folder);
bool updates_asked(const std::filesystem::path& data_folder);
bool beta(const std::filesystem::path& data_folder);
bool auto_update(const std::filesystem::path& data_folder);
bool app_auto_update(const std::filesystem::path& data_folder);
std::optional<OnClose> on_close(const std::filesystem::path& data_folder);
std::optional<std::string> started(const std::filesystem::path& data_folder);
std::vector<std::pair<std::string, bool>> open_sections(const std::filesystem::path& data_folder);

// Choice lists in memory.
// (wanted, new): an add-on not listed is wanted, and new when the list holds any choice at all.
std::pair<bool, bool> choice(const std::vector<Choice>& choices, std::string_view name);
std::vector<Choice> with_choice(const std::vector<Choice>& choices, const std::vector<std::string>& addons,
                                std::string_view name, bool wanted);

// Updates: check the arguments, then load, change, save under the settings lock.
Result remember_game(const std::filesystem::path& data_folder, const game::Game& game);
Result remember_game_folder(const std::filesystem::path& data_folder, const game::Game& game,
                            const std::filesystem::path& folder);
Result remember_hidden(const std::filesystem::path& data_folder, const game::Game& game, bool hidden);
// Hides the game as remember_hidden does and, in the same save, selects `next`: a failed save
// leaves neither change, so a hidden game is never left selected.
Result remember_removed(const std::filesystem::path& data_folder, const game::Game& game, const game::Game& next);
Result remember_seen(const std::filesystem::path& data_folder, const std::vector<const game::Game*>& games);
Result remember_played(const std::filesystem::path& data_folder, const std::vector<const game::Game*>& games);
Result remember_link(const std::filesystem::path& data_folder, const game::Game& game, std::string_view folder,
                     const std::optional<pack::Link>& link);
Result remember_updaters(const std::filesystem::path& data_folder, const game::Game& game,
                         std::optional<managers::Manager> choice, const std::vector<Pick>& picks);
Result remember_addon_choices(const std::filesystem::path& data_folder, std::string_view key,
                              const std::vector<Choice>& choices);
Result remember_section(const std::filesystem::path& data_folder, std::string_view name, bool open);
Result remember_beta(const std::filesystem::path& data_folder, bool value);
Result remember_auto_update(const std::filesystem::path& data_folder, bool value);
Result remember_app_auto_update(const std::filesystem::path& data_folder, bool value);
Result remember_on_close(const std::filesystem::path& data_folder, OnClose value);
Result remember_updates_asked(const std::filesystem::path& data_folder);
Result remember_started(const std::filesystem::path& data_folder, std::string_view version);
Result remember_updating(const std::filesystem::path& data_folder, std::optional<std::int64_t> since);

}  // namespace veskarn_core::settings
