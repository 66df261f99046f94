#pragma once

// The creator's interface pack for one game key: the in-memory model, its validators, the one
// document writer (whose canonical text is also the pack id's input), the strict reader of
// every document format from 2 to 13, the reader of what the in-game creator add-on captured,
// the building and editing of packs, and the data add-on's Lua file.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "game.hpp"
#include "json.hpp"
#include "lua_data.hpp"

namespace veskarn_core::pack {

// The newest document format; every pack the program makes or edits has it.
inline constexpr std::int64_t newest_format = 13;
// The bounds the reader puts on a document.
inline constexpr std::size_t max_document_bytes = 2'097'152;
inline constexpr std::size_t max_document_depth = 32;

// ---------------------------------------------------------------------------------------------
// Resolutions

enum class Resolution { P1440 = 1, P1080 = 2, Ultrawide = 3 };

// The canonical name of a resolution: "1440p", "1080p" or "ultrawide".
std::string_view resolution_name(Resolution r);
// The rank used for ordering everywhere in the pack model: 0 without a resolution, else 1 to 3.
int rank(std::optional<Resolution> r);
// The resolution named exactly (byte for byte, case-sensitive) by the text; none otherwise.
std::optional<Resolution> resolution(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Validators (pure predicates on texts)

// Add-on ids and folders, retired add-ons, module names, captured add-on names and the
// installed record's folders: 1 to 64 bytes, not "." or "..", every byte 32..126 except
// " * / : < > ? \ |.
bool is_folder_name(std::string_view text);
// 1 to 200 characters (Unicode scalar values), no control character.
bool is_name(std::string_view text);
// The same with 0 to 200 characters.
bool is_short(std::string_view text);
// 1 to 32 bytes, the first from 33 to 126, every other from 32 to 126.
bool is_version(std::string_view text);
// "m_" followed by 8 characters of 0-9 and a-f.
bool is_macro_key(std::string_view text);
// 1 to 16 characters, no leading or trailing white space, no control character, no " or |.
bool is_macro_name(std::string_view text);
// A cooldown layout name for a setup of the class (see the definition for the two forms).
bool is_layout_name(const game::Game& game, std::string_view class_token, bool has_spec,
                    std::string_view name);
// A macro body: fewer than 256 characters, no control character other than line feed.
bool is_macro_body(std::string_view text);

// A control character: a code point below 32 or from 127 to 159.
bool is_control(char32_t c);

// ---------------------------------------------------------------------------------------------
// The model

// A layout's or profile's source: the name it was exported under and its import string.
struct Source {
    std::string name;
    std::string import;
    friend bool operator==(const Source&, const Source&) = default;
};

// The captured payload of one cooldown setup.
struct Pasted {
    std::string import;
    std::int64_t at = 0;                 // seconds since 1970-01-01 UTC
    std::optional<std::int64_t> tree;    // 1 to 3, only in a game without specialisation ids
    friend bool operator==(const Pasted&, const Pasted&) = default;
};

struct Setup {
    std::optional<std::int64_t> spec;    // specialisation id, only in a game with specialisations
    std::string name;
    std::string id;
    std::string class_token;

    // The setup of that game, class, specialisation and name, with its id. (`new` of the model.)
    static Setup make(const game::Game& game, std::string_view class_token,
                      std::optional<std::int64_t> spec, std::string_view name);

    friend bool operator==(const Setup&, const Setup&) = default;
};

struct Macro {
    std::optional<std::int64_t> preview;
    std::string key;
    std::string name;
    std::string body;
    std::string scope;    // "general" or a class token of the pack's game
    std::int64_t icon = 0;

    // Equal as far as the game is concerned: the preview is ignored.
    static bool installs_as(const Macro& a, const Macro& b);
    // All six fields equal.
    static bool eq(const Macro& a, const Macro& b) { return a == b; }

    friend bool operator==(const Macro&, const Macro&) = default;
};

struct AddOn {
    std::optional<std::int64_t> project;   // CurseForge project; none for an add-on installed by hand
    std::string id;
    std::vector<std::string> folders;
    std::optional<std::string> title;
    bool interface = false;
    friend bool operator==(const AddOn&, const AddOn&) = default;
};

struct Profile {
    std::optional<std::int64_t> pasted_at;   // seconds; only for a profile pasted in the program
    std::string id;
    std::string folder;
    std::string source;
    std::string import;
    std::optional<std::string> made_with;
    std::optional<Resolution> resolution;
    friend bool operator==(const Profile&, const Profile&) = default;
};

struct CapturedProfile {
    std::string folder;
    std::optional<Resolution> resolution;
    Source source;
    friend bool operator==(const CapturedProfile&, const CapturedProfile&) = default;
};

struct CapturedVersion {
    std::string folder;
    std::optional<Resolution> resolution;
    std::string version;
    friend bool operator==(const CapturedVersion&, const CapturedVersion&) = default;
};

struct Layout {
    Resolution resolution = Resolution::P1440;
    Source source;
    friend bool operator==(const Layout&, const Layout&) = default;
};

struct CapturedSetup {
    Setup setup;
    Pasted pasted;
    friend bool operator==(const CapturedSetup&, const CapturedSetup&) = default;
};

struct FolderVersion {
    std::string folder;
    std::string version;
    friend bool operator==(const FolderVersion&, const FolderVersion&) = default;
};

// What the in-game creator add-on captured; a plain value that owns all its data.
struct Capture {
    std::string character;
    std::string realm;
    std::vector<std::string> addons;               // byte order, without the program's own add-ons
    std::vector<CapturedProfile> profiles;         // by folder (bytes), then resolution rank
    std::vector<CapturedVersion> versions;
    std::vector<Layout> layouts;                   // by resolution rank
    std::vector<CapturedSetup> setups;             // in setup order
    std::vector<Macro> macros;                     // in capture order
    std::optional<FolderVersion> folder_version;   // only from pack formats 2 and 3
    std::optional<std::vector<std::string>> modules;
    const game::Game* game = &game::FOREVER;     // the content game: Retail or Forever
    std::int64_t at = 0;                           // seconds since 1970-01-01 UTC

    friend bool operator==(const Capture&, const Capture&) = default;
};

struct SetupRevision {
    Setup setup;
    std::int64_t revision = 1;
    friend bool operator==(const SetupRevision&, const SetupRevision&) = default;
};

struct MacroRevision {
    std::string key;
    std::int64_t revision = 1;
    friend bool operator==(const MacroRevision&, const MacroRevision&) = default;
};

// A creator's remembered link of one add-on folder to a CurseForge project (kept per game key
// in the settings).
struct Link {
    std::string folder;
    std::uint64_t project = 0;
    std::optional<std::uint64_t> kept_over;
    friend bool operator==(const Link&, const Link&) = default;
};

// One group of add-on folders that share a CurseForge project: what the add-on finder
// recognised in a game's AddOns folder, and what `link_sources` decides.
struct Found {
    std::vector<std::string> folders;
    std::uint64_t project = 0;
    friend bool operator==(const Found&, const Found&) = default;
};

// A folder the creator linked to one project while the finder recognised another.
struct Conflict {
    std::string folder;
    std::uint64_t linked = 0;
    std::uint64_t found = 0;
    friend bool operator==(const Conflict&, const Conflict&) = default;
};

// The decided CurseForge source of every captured folder that has one.
struct Sources {
    std::vector<Found> groups;               // one per project, in the order projects first appear
    std::vector<Conflict> conflicts;         // in the order they arose
    std::vector<std::string> unidentified;   // captured folders left without a project
    friend bool operator==(const Sources&, const Sources&) = default;
};

// The pack model's error. The capture reader uses parse, no_capture and key; the pack reader
// only malformed and newer_format. `item` names, for logs and tests, what was wrong: the key
// for the key kind, a short lower-case phrase for malformed, the parser's text for parse.
struct PackError {
    enum class Kind { Parse, NoCapture, Key, Malformed, NewerFormat };
    Kind kind = Kind::Malformed;
    std::string item;

    static PackError malformed(std::string item) { return {Kind::Malformed, std::move(item)}; }
    static PackError newer_format() { return {Kind::NewerFormat, {}}; }
};

// Why a pack could not be saved.
struct SaveError {
    enum class Kind {
        Io,          // a file-system step failed; `error` holds the system's error
        Unreadable,  // the document would not read back (over the reading limit, or not a
                     // pack the reader takes): saving it would lose it on the next load
    };
    Kind kind = Kind::Io;
    std::error_code error;
    std::string what;   // the step that failed, or why the document would not read back
};

class Pack {
public:
    std::int64_t version = newest_format;
    std::string id;
    std::string created_at;
    Capture capture;
    std::vector<SetupRevision> setups;
    std::vector<AddOn> addons;
    std::vector<Profile> profiles;
    std::vector<MacroRevision> macro_revisions;
    std::vector<AddOn> retired;

    friend bool operator==(const Pack&, const Pack&) = default;

    // An independent deep copy (a pack is a plain value; copying it copies everything).
    Pack clone() const { return *this; }

    // The game the pack is for (Retail or Forever).
    const game::Game& game() const { return *capture.game; }

    // -- Writing, ids and storage --

    // The pack document as a JSON object, in the shape of the pack's own version. With
    // `with_id` the stored id is written as "id"; without it "id" is left out.
    json::Value json_value(bool with_id) const;
    // The canonical text of the document with its id: the saved pack file.
    std::string to_json() const;
    // The first 16 lower-case hexadecimal digits of the SHA-256 of the canonical document
    // without "id".
    std::string content_id() const;
    // Replaces the file at `path` with the document: written to its ".part" sibling, checked,
    // and renamed over it. A document that would not read back is refused before anything is
    // written.
    std::expected<void, SaveError> save(const std::filesystem::path& path) const;
    // The saved pack file read whole; none when it cannot be read or is refused.
    static std::optional<Pack> load(const std::filesystem::path& path);

    // A copy of a pack document whose "addons" elements' "curseforge" objects lose their pins
    // ("file", "sha256", "size"); nothing else changes.
    static json::Value pins_set_aside(const json::Value& value);

    // The profile's id: the stored one from format 6 on, the captured id before.
    std::string profile_id(const Profile& profile) const;
    // The first add-on whose folders contain the name; null when none does.
    const AddOn* addon_of(std::string_view folder) const;
    const AddOn* profile_addon_of(const Profile& profile) const { return addon_of(profile.folder); }

    // -- Reading --

    // Reads a pack document of any format from 2 to 13; strict, never repairs.
    static std::expected<Pack, PackError> from_json(std::string_view text);
    // Reads a "retired" array (already known to be an array) against the pack's add-ons.
    static std::expected<std::vector<AddOn>, PackError> addon_list_from_json(
        const json::Array& values, const std::vector<AddOn>& addons);

    // Folders grouped by their CurseForge project, one add-on per project (formats 2 and 3).
    static std::vector<AddOn> grouped(const std::vector<std::string>& names,
                                      const std::vector<std::pair<std::string, std::int64_t>>& projects);

    // -- Building and editing --
    //
    // A pack is never patched: every operation takes its pack (or capture) as a value and gives
    // a whole new pack of the newest format whose id is its content id, so any change of content
    // changes the id.

    // The pack that saving the capture gives. `now` is in milliseconds since 1970 UTC. The
    // earlier packs (published or saved before, in the order the caller chooses) keep the
    // revisions of setups and macros stable: a revision moves only when the captured content
    // changed against the highest revision found.
    static Pack after(Capture capture, std::int64_t now, const std::vector<Pack>& earlier);

    // The revision of the first setup whose id is the given one.
    std::optional<std::int64_t> revision(std::string_view setup_id) const;

    // Finishes an edited pack: ids for profiles of packs that stored none, the newest format, a
    // fresh creation time and the content id.
    Pack remade(std::int64_t now) const;

    // The interface flag set on every add-on with the id (none matching is no error).
    Pack with_interface(std::string_view addon_id, bool flag, std::int64_t now) const;

    // Draws one random profile id suffix (8 lower-case hexadecimal digits); nothing on failure.
    using DrawId = std::function<std::optional<std::string>()>;

    // A profile pasted by the creator for the add-on, replacing the pasted profile `replaced`
    // when given, else added with a fresh id. Nothing when the add-on or the pasted profile to
    // replace is unknown, the source breaks the rules, or 8 draws gave no unused id.
    std::optional<Pack> with_pasted(std::string_view addon_id, std::optional<std::string_view> replaced,
                                    const Source& source, std::optional<Resolution> resolution,
                                    std::int64_t now) const;
    // The same with the draws of the ids given (the other form uses the system's random source).
    std::optional<Pack> with_pasted(std::string_view addon_id, std::optional<std::string_view> replaced,
                                    const Source& source, std::optional<Resolution> resolution,
                                    std::int64_t now, const DrawId& draw) const;

    // The pack without the pasted profile of that id; nothing when no pasted profile has it.
    std::optional<Pack> without_pasted(std::string_view profile_id, std::int64_t now) const;

    // Titles from the add-ons' own files: the lookup maps a folder name to the title found there.
    using TitleLookup = std::function<std::optional<std::string>(std::string_view folder)>;
    Pack with_titles(const TitleLookup& lookup) const;

    // Titles from CurseForge project names (project id to name); a name that is no valid name
    // leaves the title as it was.
    Pack with_names(const std::map<std::int64_t, std::string>& names) const;

    // The add-ons that earlier packs had and this one no longer has, sorted by id.
    Pack with_retired(const std::vector<Pack>& earlier) const;

    // The add-ons rebuilt from the decided source groups (see `link_sources`): one add-on per
    // project, keeping the id an earlier pack gave that project, and a single-folder add-on for
    // every captured folder without a group. Ids come out unique.
    Pack with_sources(const std::vector<Found>& groups, const std::vector<Pack>& earlier) const;

    // The pack of a verified release document: its "pack" member, read strictly, whose game must
    // be the one the document's "flavor"."id" names.
    static std::expected<Pack, PackError> from_release(const json::Value& document);

    // -- The data add-on's Lua file --

    // The whole text of "Pack.lua": what the in-game add-ons see of the pack; the same pack
    // always gives the same bytes. The only failure is a setup id that is no Lua identifier,
    // which no pack the reader or the builders made carries.
    std::expected<std::string, lua_data::WriteError> lua_file() const;
};

// Pack::addon_of for every folder of a view at once, made once from the pack: each answer is the
// add-on addon_of finds (the first in pack order that lists the folder), in one lookup. It refers
// to the pack's add-ons, which must outlive it unchanged.
class FolderOwners {
public:
    explicit FolderOwners(const Pack& pack);
    const AddOn* of(std::string_view folder) const;

private:
    std::unordered_map<std::string_view, const AddOn*> first_;
};

// ---------------------------------------------------------------------------------------------
// The capture reader: what the in-game creator add-on saved, turned into a `Capture` strictly,
// naming the first member that is wrong.

// The most a capture file may hold; the game folder reader reads at most this much.
inline constexpr std::size_t max_capture_bytes = 8'388'608;

// The capture held by a SavedVariables text, read for the game whose folder the file came
// from (Forever Beta reads as Forever). Errors: the parse kind (item: the reader's failure as
// text), no_capture, or the key kind naming the offending member.
std::expected<Capture, PackError> read_capture(std::string_view text, const game::Game& game);

// ---------------------------------------------------------------------------------------------
// Building helpers and the data Lua file's names

// One single-folder add-on per name, in the names' order, without project or title; its
// interface flag comes from the first earlier add-on that lists the folder (false when none).
std::vector<AddOn> singles(const std::vector<std::string>& names, const std::vector<Pack>& earlier);

// The part of a data Lua file that decides whether it is applied: without the top-level id
// line, the add-on list block and made-with and preview lines.
std::string applied_part(std::string_view text);

// The fixed names the data Lua file is written with.
inline constexpr std::string_view lua_header = "Written by the Veskarn UI app. Data only.";
inline constexpr std::string_view lua_addon = "VeskarnUI_Data";
inline constexpr std::string_view lua_global = "VeskarnUI_Pack";
inline constexpr std::string_view lua_local = "pack";

// ---------------------------------------------------------------------------------------------
// CurseForge sources of captured folders

// Weighs, for every captured folder name, what the finder found, the creator's links and the
// projects of earlier packs (a link wins over the other two), and reports each disagreement
// between a link and the finder that the link does not keep over.
Sources link_sources(const std::vector<std::string>& names, const std::vector<Found>& found,
                     const std::vector<Link>& links, const std::vector<Pack>& earlier);

// ---------------------------------------------------------------------------------------------
// What a new pack changes against an older one (compared on the captured content)

struct Changes {
    std::vector<std::string> addons_added;
    std::vector<std::string> addons_removed;
    std::vector<Setup> cooldowns_added;
    std::vector<Setup> cooldowns_changed;
    std::vector<Setup> cooldowns_removed;
    bool first = false;       // there is no old pack
    bool profile = false;     // the captured profiles differ
    bool edit_mode = false;   // the captured Edit Mode layouts differ
    bool modules = false;     // the switched-off module lists differ
    bool macros = false;      // the captured macros differ
    friend bool operator==(const Changes&, const Changes&) = default;
};

// The new capture against the old pack's capture; `old` null for a first save or release.
Changes changes(const Capture& now, const Pack* old);
// The ids of the add-ons without a CurseForge project (the user installs them by hand).
std::vector<std::string> manual(const std::vector<AddOn>& addons);
// The ids of the add-ons with a project that the old pack had installed by hand (an old add-on
// without project held one of their folders).
std::vector<std::string> newly_latest(const std::vector<AddOn>& addons, const Pack* old);

// ---------------------------------------------------------------------------------------------
// Identifier rules and the setup order

// "p-" followed by 8 lower-case hexadecimal digits, from the game key, folder and resolution.
std::string captured_profile_id(const game::Game& game, std::string_view folder,
                                std::optional<Resolution> resolution);
// The class's display name, with the specialisation's in parentheses when there is one.
std::string default_layout_name(const game::Game& game, std::string_view class_token,
                                std::optional<std::int64_t> spec);
// True when setup a comes strictly before setup b in the game's setup order.
bool ordered(const game::Game& game, const Setup& a, const Setup& b);

// Stable sort of a list of records that carry a `setup` member, by the setup order.
template <class T>
void sort_ordered(const game::Game& game, std::vector<T>& items) {
    std::stable_sort(items.begin(), items.end(),
                     [&](const T& a, const T& b) { return ordered(game, a.setup, b.setup); });
}

// Every setup of the capture and of the earlier packs, once per id, in setup order.
std::vector<Setup> setups_of(const Capture& capture, const std::vector<Pack>& earlier);

// The "modulesOff" list rule: folder names other than "OrvenUI", sorted by bytes, no two
// equal, at most 64; none when the rule fails.
std::optional<std::vector<std::string>> module_list(const std::vector<json::Value>& values);

// Fits in the game's macro slots: at most 510, keys unique, and a name shared only by macros
// of two different classes.
bool macros_fit(const std::vector<Macro>& macros);

// Helpers the module's files share.
namespace detail {
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text);
std::string_view game_key(const game::Game& game);
bool has_specs(const game::Game& game);
bool is_class_token(const game::Game& game, std::string_view token);
// The time text of a seconds value, the milliseconds saturating instead of overflowing.
std::string time_text(std::int64_t seconds);
}  // namespace detail

}  // namespace veskarn_core::pack
