/*
 * Reads the text of a saved-variables file into a checked `Capture`. `read_capture` parses the
 * text, finds the capture table, checks its version and then runs one reader per member; the
 * version decides which table shapes they accept. The first failure ends the read with an error
 * that names the member at fault, so no partial capture comes out. The add-on list is read first
 * because profiles and modules are checked against it. Add-ons, profiles, layouts, modules and
 * setups are sorted, so the order of the tables in the file does not matter; macros keep their
 * numbered order.
 */
#include "pack.hpp"

#include "savedvars.hpp"
#include "try.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace veskarn_core::pack {

namespace {

using savedvars::Lua;
using savedvars::Table;

using Fail = std::unexpected<PackError>;

// The result converts to the failure of any `std::expected` with this error type, so each reader
// can return it whatever its own value is.
Fail key_error(std::string key) { return Fail(PackError{PackError::Kind::Key, std::move(key)}); }

// Above this, neighbouring integers share one double: 9,007,199,254,740,993 would be read as
// 9,007,199,254,740,992.
constexpr double kMaxIntegral = 9'007'199'254'740'991.0;

// A number without fractional part whose magnitude is at most 2^53 - 1.
std::optional<std::int64_t> integral(const Lua* value) {
    if (!value) return std::nullopt;
    const double* n = value->as_number();
    // The range is checked before the cast, since converting a double that does not fit the
    // integer type is undefined. 3.0 gives 3, while 3.5, infinity and NaN give nothing.
    if (!n || !std::isfinite(*n) || std::trunc(*n) != *n || std::fabs(*n) > kMaxIntegral) return std::nullopt;
    return static_cast<std::int64_t>(*n);
}

// Passes null through, so callers treat a missing member and one that is not text in the same way.
const std::string* text_of(const Lua* value) { return value ? value->as_text() : nullptr; }

// 1 to 200 characters, no control character.
bool is_name_text(const Lua* value) {
    const std::string* t = text_of(value);
    return t && is_name(*t);
}

// Folds only A to Z, independent of the locale; other bytes must be equal.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The program's own add-ons never belong to a pack's captured list.
bool is_own_addon(std::string_view folder) {
    // The letter case is ignored, so a folder spelled "VeskarnUI" is recognised too.
    return ascii_iequal(folder, "veskarnui") || ascii_iequal(folder, "veskarncreator");
}

// A table entry of a set: a text key and the value true.
const std::string* set_member(const savedvars::Entry& entry) {
    const bool* flag = entry.value.as_bool();
    // An entry set to false is refused, not read as absent: callers turn the null into an error
    // for the whole set.
    if (!flag || !*flag) return nullptr;
    return entry.key.text();
}

// Reads the name and import pair shared by profiles and layouts. A missing value, or one that is
// no table, is reported as "name"; the import is looked at only once the name is valid.
std::expected<Source, PackError> source_table(const Lua* value) {
    const Lua* name = value ? value->get("name") : nullptr;
    if (!value || !value->as_table() || !is_name_text(name)) return key_error("name");
    const std::string* import = text_of(value->get("import"));
    if (!import || import->empty()) return key_error("import");
    return Source{*text_of(name), *import};
}

// Step: the captured add-on folder names, the program's own dropped, in byte order.
std::expected<std::vector<std::string>, PackError> read_addons(const Lua& capture) {
    const Lua* addons = capture.get("addons");
    const Table* table = addons ? addons->as_table() : nullptr;
    // The limit of 200 counts the program's own add-ons too, as they are dropped only later. An
    // empty table passes and gives an empty list.
    if (!table || table->entries.size() > 200) return key_error("addons");
    std::vector<std::string> kept;
    for (const auto& entry : table->entries) {
        const std::string* folder = set_member(entry);
        // One bad entry fails the whole list, so a damaged folder name is not silently lost.
        if (!folder || !is_folder_name(*folder)) return key_error("addons");
        if (!is_own_addon(*folder)) kept.push_back(*folder);
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

struct Profiles {
    std::vector<CapturedProfile> profiles;
    std::vector<CapturedVersion> versions;
};

// Handles three shapes. From version 4, "profiles" maps a folder to a table keyed by resolution or
// "all"; in version 3 it maps a folder straight to its source; in version 2 a single "profile"
// names its add-on itself. A member that belongs to another version's shape is an error. Having no
// profile at all is allowed.
std::expected<Profiles, PackError> read_profiles(const Lua& capture, std::int64_t version,
                                                 const std::vector<std::string>& addons) {
    Profiles out;
    const Lua* single = capture.get("profile");
    const Lua* many = capture.get("profiles");
    if (version >= 4) {
        if (single) return key_error("profiles");
        if (many) {
            const Table* table = many->as_table();
            if (!table) return key_error("profiles");
            for (const auto& entry : table->entries) {
                const std::string* folder = entry.key.text();
                const Table* per = entry.value.as_table();
                if (!folder || !per) return key_error("profiles");
                for (const auto& member : per->entries) {
                    const std::string* name = member.key.text();
                    if (!name) return key_error("profiles");
                    // Left empty for "all", meaning a profile that is not tied to one resolution.
                    std::optional<Resolution> res;
                    if (*name == "all") {
                        // "all" must stand alone: next to a profile for a certain resolution it
                        // would be unclear which one applies.
                        if (per->entries.size() != 1) return key_error("profiles");
                    } else {
                        res = resolution(*name);
                        if (!res) return key_error("profiles");
                    }
                    VESKARN_TRY(source, source_table(&member.value));
                    const std::string* made_with = text_of(member.value.get("addonVersion"));
                    // The add-on version is optional information: a missing or invalid one is left
                    // out without failing the capture. `versions` can therefore be shorter than
                    // `profiles`, and entries are matched by folder and resolution, not by index.
                    if (made_with && is_version(*made_with)) out.versions.push_back({*folder, res, *made_with});
                    out.profiles.push_back({*folder, res, std::move(*source)});
                }
            }
        }
    } else if (version == 3) {
        if (single) return key_error("profiles");
        if (many) {
            const Table* table = many->as_table();
            if (!table) return key_error("profiles");
            for (const auto& entry : table->entries) {
                const std::string* folder = entry.key.text();
                if (!folder) return key_error("profiles");
                VESKARN_TRY(source, source_table(&entry.value));
                out.profiles.push_back({*folder, std::nullopt, std::move(*source)});
            }
        }
    } else {
        if (many) return key_error("profiles");
        if (single) {
            const Lua* addon = single->get("addon");
            if (!is_name_text(addon)) return key_error("addon");
            VESKARN_TRY(source, source_table(single));
            out.profiles.push_back({*text_of(addon), std::nullopt, std::move(*source)});
        }
    }
    for (const auto& p : out.profiles) {
        // A profile must belong to a captured add-on. The program's own add-ons were dropped from
        // that list, so a profile for one of them fails here as well.
        if (std::find(addons.begin(), addons.end(), p.folder) == addons.end()) return key_error("profiles");
    }
    // Versions follow the profiles' order, so a capture equals the one its pack reads back.
    auto by_folder_then_rank = [](const auto& a, const auto& b) {
        if (a.folder != b.folder) return a.folder < b.folder;
        return rank(a.resolution) < rank(b.resolution);
    };
    std::stable_sort(out.profiles.begin(), out.profiles.end(), by_folder_then_rank);
    std::stable_sort(out.versions.begin(), out.versions.end(), by_folder_then_rank);
    return out;
}

// Versions 2 and 3 have one layout under "editMode", stored as the 1440 one; `read_capture` has
// already made sure that their screen height is 1440. Later versions have a table keyed by
// resolution, and each key must be a known one.
std::expected<std::vector<Layout>, PackError> read_layouts(const Lua& capture, std::int64_t version) {
    std::vector<Layout> layouts;
    if (version <= 3) {
        const Lua* edit_mode = capture.get("editMode");
        if (!edit_mode) return key_error("editMode");
        VESKARN_TRY(source, source_table(edit_mode));
        layouts.push_back({Resolution::P1440, std::move(*source)});
        return layouts;
    }
    const Lua* value = capture.get("layouts");
    const Table* table = value ? value->as_table() : nullptr;
    if (!table) return key_error("layouts");
    for (const auto& entry : table->entries) {
        const std::string* key = entry.key.text();
        std::optional<Resolution> res = key ? resolution(*key) : std::nullopt;
        if (!res) return key_error("layouts");
        VESKARN_TRY(source, source_table(&entry.value));
        layouts.push_back({*res, std::move(*source)});
    }
    // An empty table is refused: a capture must hold at least one layout.
    if (layouts.empty()) return key_error("layouts");
    std::stable_sort(layouts.begin(), layouts.end(),
                     [](const Layout& a, const Layout& b) { return rank(a.resolution) < rank(b.resolution); });
    return layouts;
}

// An empty optional means the capture says nothing about modules, while an empty list means that
// it was recorded and none is off. Callers must keep the two apart.
std::expected<std::optional<std::vector<std::string>>, PackError> read_modules(
    const Lua& capture, const std::vector<std::string>& addons) {
    const Lua* value = capture.get("modules");
    if (!value) return std::nullopt;
    const Table* table = value->as_table();
    if (!table) return key_error("modules");
    // An empty table counts as a missing one. Past this line the loop runs at least once and
    // either sets `off` or returns, so `off` is not null when it is used below.
    if (table->entries.empty()) return std::nullopt;
    const Table* off = nullptr;
    for (const auto& entry : table->entries) {
        const std::string* key = entry.key.text();
        const Lua* set = entry.value.get("off");
        if (!key || *key != "OrvenUI" || !set || !set->as_table()) return key_error("modules");
        off = set->as_table();
    }
    std::vector<std::string> names;
    for (const auto& entry : off->entries) {
        const std::string* name = set_member(entry);
        if (!name || !is_folder_name(*name) || *name == "OrvenUI") return key_error("modules");
        names.push_back(*name);
    }
    // Sorting also serves the duplicate check, since `adjacent_find` sees only equal neighbours.
    std::sort(names.begin(), names.end());
    if (names.size() > 64 || std::adjacent_find(names.begin(), names.end()) != names.end())
        return key_error("modules");
    // Checked last, so malformed module data is an error even when the add-on itself was not
    // captured; valid data is then dropped.
    if (std::find(addons.begin(), addons.end(), "OrvenUI") == addons.end()) return std::nullopt;
    return names;
}

// The specialisation part of an old setup key: an optional "+" and decimal digits, not zero,
// within the integral range every pack document can carry.
std::optional<std::int64_t> old_spec(std::string_view digits) {
    // "+71" and "071" both give 71; a lone "+", "0" and "7a" give nothing.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Testing after each digit keeps `value` small enough that the next multiplication by ten
        // cannot overflow 64 bits, however many digits follow.
        if (value > static_cast<std::int64_t>(kMaxIntegral)) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return value;
}

// Up to version 4 the class and specialisation are taken from the key and the name is a default
// one; later versions have them as fields. Both paths end in the same id check and the same
// reading of the import. A missing "cooldowns" member gives an empty list.
std::expected<std::vector<CapturedSetup>, PackError> read_cooldowns(const Lua& capture, std::int64_t version,
                                                                    const game::Game& game) {
    std::vector<CapturedSetup> out;
    const Lua* value = capture.get("cooldowns");
    if (!value) return out;
    const Table* table = value->as_table();
    if (!table) return key_error("cooldowns");
    for (const auto& entry : table->entries) {
        const std::string* key = entry.key.text();
        if (!key) return key_error("cooldowns");
        std::string class_token;
        std::optional<std::int64_t> spec;
        std::string name;
        if (version <= 4) {
            const auto cut = key->find('_');
            // Without an underscore `cut` is `npos` and the whole key is the class, with no
            // specialisation. A key such as "X_71" splits into "X" and 71.
            class_token = key->substr(0, cut);
            if (cut != std::string::npos) {
                // A key with a specialisation part makes sense only in a game that has
                // specialisations.
                if (!game.has_specialisations) return key_error("cooldowns");
                spec = old_spec(std::string_view(*key).substr(cut + 1));
                if (!spec) return key_error("cooldowns");
            }
            if (!detail::is_class_token(game, class_token)) return key_error("cooldowns");
            name = default_layout_name(game, class_token, spec);
            // An unknown specialisation's digits can make the name longer than a layout name
            // may be; a pack holding it could not be saved.
            if (!is_layout_name(game, class_token, spec.has_value(), name)) return key_error("cooldowns");
        } else {
            if (!entry.value.as_table()) return key_error("cooldowns");
            const std::string* cls = text_of(entry.value.get("class"));
            if (!cls || !detail::is_class_token(game, *cls)) return key_error("cooldowns");
            class_token = *cls;
            if (const Lua* s = entry.value.get("spec")) {
                spec = integral(s);
                if (!game.has_specialisations || !spec || *spec < 1) return key_error("cooldowns");
            }
            const std::string* n = text_of(entry.value.get("name"));
            if (!n || !is_layout_name(game, class_token, spec.has_value(), *n)) return key_error("cooldowns");
            name = *n;
        }
        Setup setup = Setup::make(game, class_token, spec, name);
        // The key must be exactly the id computed from its parts. Suffixes "71" and "071" both
        // parse to 71, but at most one can equal the id, so two keys cannot stand for the same
        // setup.
        if (setup.id != *key) return key_error("cooldowns");
        if (!entry.value.as_table()) return key_error("cooldowns");
        const std::string* import = text_of(entry.value.get("import"));
        const auto at = integral(entry.value.get("at"));
        // The import and the time are both required; a time that is not a whole number counts as
        // missing.
        if (!import || import->empty() || !at) return key_error("cooldowns");
        std::optional<std::int64_t> tree;
        if (const Lua* t = entry.value.get("tree")) {
            tree = integral(t);
            // A tree is accepted only from version 5, only as 1 to 3 and only in a game without
            // specialisations, so a setup never carries both a tree and a specialisation.
            if (version <= 4 || !tree || *tree < 1 || *tree > 3 || game.has_specialisations)
                return key_error("cooldowns");
        }
        out.push_back({std::move(setup), Pasted{*import, *at, tree}});
    }
    // Puts the setups in the game's own order, whatever order the file had.
    sort_ordered(game, out);
    return out;
}

// Macros form a list whose order is kept. The keys must run 1, 2, 3 in the order of the entries:
// after 1, a key of 3 fails because 2 is expected. This rules out gaps and text keys as well.
std::expected<std::vector<Macro>, PackError> read_macros(const Lua& capture, const game::Game& game) {
    std::vector<Macro> out;
    const Lua* value = capture.get("macros");
    if (!value) return out;
    const Table* table = value->as_table();
    if (!table) return key_error("macros");
    double expected_key = 1;
    for (const auto& entry : table->entries) {
        const double* n = entry.key.number();
        if (!n || *n != expected_key) return key_error("macros");
        expected_key += 1;
        const Table* fields = entry.value.as_table();
        if (!fields || fields->entries.empty()) return key_error("macros");
        const Lua& m = entry.value;
        const std::string* scope = text_of(m.get("scope"));
        // The scope is either the word "general" or a class of this very game, so a macro for a
        // class the game does not have is refused.
        if (!scope || (*scope != "general" && !detail::is_class_token(game, *scope))) return key_error("macros");
        Macro macro;
        if (const Lua* p = m.get("preview")) {
            // The preview may be absent, but one that is present must be a whole number of at
            // least 1; a bad value is not ignored.
            macro.preview = integral(p);
            if (!macro.preview || *macro.preview < 1) return key_error("macros");
        }
        const std::string* key = text_of(m.get("key"));
        const std::string* name = text_of(m.get("name"));
        const std::string* body = text_of(m.get("body"));
        const auto icon = integral(m.get("icon"));
        if (!key || !name || !body || !icon || *icon < 1) return key_error("macros");
        if (!is_macro_key(*key) || !is_macro_name(*name) || !is_macro_body(*body)) return key_error("macros");
        macro.key = *key;
        macro.name = *name;
        macro.body = *body;
        macro.scope = *scope;
        macro.icon = *icon;
        out.push_back(std::move(macro));
    }
    // Checks the list as a whole, after each macro has passed on its own.
    if (!macros_fit(out)) return key_error("macros");
    return out;
}

// The saved table's "capture" member, when the table is a non-empty table that has one.
const Lua* capture_in(const std::vector<savedvars::Assignment>& statements, std::string_view global) {
    for (const auto& [name, value] : statements) {
        // The first assignment with this name decides. If its table is empty or has no capture,
        // the result is null and `read_capture` moves on to its next source.
        if (name != global) continue;
        const Table* table = value.as_table();
        if (!table || table->entries.empty()) return nullptr;
        return value.get("capture");
    }
    return nullptr;
}

// The reader's failure as a short text, for the parse kind's item.
std::string describe(const savedvars::ParseError& error) {
    // Only `Unexpected` leaves the switch and reaches the last line, where the byte offset tells
    // the user where to look; the other kinds have a fixed text.
    switch (error.kind) {
        case savedvars::ErrorKind::TooLarge: return "the file is larger than 8 MiB";
        case savedvars::ErrorKind::TooDeep: return "tables nest too deep";
        case savedvars::ErrorKind::NotUtf8: return "a string is not UTF-8";
        case savedvars::ErrorKind::Duplicate: return "a name occurs twice";
        case savedvars::ErrorKind::Unexpected: break;
    }
    return "unexpected text at byte " + std::to_string(error.offset);
}

}  // namespace

std::expected<Capture, PackError> read_capture(std::string_view text, const game::Game& given) {
    // The capture stores a pointer to this game object, not a copy, so the object must outlive
    // each capture read with it.
    const game::Game& game = given.content();
    auto statements = savedvars::parse(text);
    if (!statements) return Fail(PackError{PackError::Kind::Parse, describe(statements.error())});

    const Lua* capture = capture_in(*statements, "VeskarnCreatorDB");
    // The second table is consulted only when the first one yields no capture; the two are never
    // merged.
    if (!capture) capture = capture_in(*statements, "VeskarnUIDB");
    if (!capture) return Fail(PackError{PackError::Kind::NoCapture, {}});

    const Table* fields = capture->as_table();
    if (!fields || fields->entries.empty()) return key_error("version");
    const auto version = integral(capture->get("version"));
    // The version is settled before any other member is read, since the readers choose the
    // expected shape by it. Anything outside 2 to 6 is refused, newer formats included.
    if (!version || *version < 2 || *version > 6) return key_error("version");

    if (*version <= 3) {
        const auto height = integral(capture->get("screenHeight"));
        if (!height || *height != 1440) return key_error("screenHeight");
    }

    Capture out;
    out.game = &game;

    VESKARN_TRY(addons, read_addons(*capture));
    out.addons = std::move(*addons);

    // Needs `out.addons` to be filled already; the same holds for `read_modules` below.
    VESKARN_TRY(profiles, read_profiles(*capture, *version, out.addons));
    out.profiles = std::move(profiles->profiles);
    out.versions = std::move(profiles->versions);

    VESKARN_TRY(layouts, read_layouts(*capture, *version));
    out.layouts = std::move(*layouts);

    for (const char* member : {"character", "realm"}) {
        const Lua* value = capture->get(member);
        // Once this passes, `as_text` cannot be null, so the next line may follow it directly. The
        // error carries the name of the failing member, "character" or "realm".
        if (!is_name_text(value)) return key_error(member);
        (std::string_view(member) == "character" ? out.character : out.realm) = *value->as_text();
    }

    const auto at = integral(capture->get("at"));
    if (!at) return key_error("at");
    out.at = *at;

    VESKARN_TRY(modules, read_modules(*capture, out.addons));
    // The first star unwraps the reader's result; what is stored is still an optional and may be
    // empty.
    out.modules = std::move(*modules);

    VESKARN_TRY(setups, read_cooldowns(*capture, *version, game));
    out.setups = std::move(*setups);

    // Below version 6 a "macros" member is ignored, not refused, and the capture's list stays
    // empty.
    if (*version >= 6) {
        VESKARN_TRY(macros, read_macros(*capture, game));
        out.macros = std::move(*macros);
    }
    return out;
}

}  // namespace veskarn_core::pack
