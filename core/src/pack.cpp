/*
 * Decides what a pack may contain and how its parts are identified, ordered and grouped. The
 * validators judge one text or list each and answer yes or no, or give back the cleaned list.
 * Identifiers are derived from the content, either readable or as a short hash of a seed string,
 * so the same input gives the same id on each run. Setups from a capture and from earlier packs
 * are merged by that id and then sorted, while add-on folders are grouped by project and can be
 * looked up from folder to add-on.
 */
#include "pack.hpp"

#include <algorithm>
#include <array>

#include "hash.hpp"
#include "text.hpp"

namespace veskarn_core::pack {

namespace detail {

// One malformed sequence refuses the whole text, so the callers never see a partly decoded name.
// The byte count reserved is enough, since a character takes at least one byte.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view bytes) {
    std::vector<char32_t> out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const text::Decoded d = text::decode(bytes, i);
        if (!d.ok) return std::nullopt;
        out.push_back(d.cp);
        i += d.length;
    }
    return out;
}


std::string_view game_key(const game::Game& g) { return g.game_key; }

std::span<const std::string_view> class_tokens(const game::Game& g) { return g.class_tokens; }

bool has_specs(const game::Game& g) { return g.has_specialisations; }

bool is_class_token(const game::Game& g, std::string_view token) {
    const auto tokens = class_tokens(g);
    return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

// Eight hex digits keep 32 bits of the hash. The ids built on it change with a single byte of the
// seed, so the seed formats below must stay as they are for existing ids to be found again.
std::string sha8(std::string_view seed) { return hash::sha256_hex(seed).substr(0, 8); }

}  // namespace detail

using detail::decode_utf8;

// ---------------------------------------------------------------------------------------------
// Resolutions

std::string_view resolution_name(Resolution r) {
    switch (r) {
        case Resolution::P1440: return "1440p";
        case Resolution::P1080: return "1080p";
        case Resolution::Ultrawide: return "ultrawide";
    }
    return "1440p";
}

// An absent resolution ranks 0; the others rank by their enumerator values, so reordering the enum
// changes the result.
int rank(std::optional<Resolution> r) { return r ? static_cast<int>(*r) : 0; }

std::optional<Resolution> resolution(std::string_view text) {
    if (text == "1440p") return Resolution::P1440;
    if (text == "1080p") return Resolution::P1080;
    if (text == "ultrawide") return Resolution::Ultrawide;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Validators

bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

namespace {

// The limits count code points, not bytes: 200 two-byte letters pass a maximum of 200 although
// they fill 400 bytes.
bool name_within(std::string_view text, std::size_t min, std::size_t max) {
    auto chars = decode_utf8(text);
    if (!chars || chars->size() < min || chars->size() > max) return false;
    return std::none_of(chars->begin(), chars->end(), is_control);
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// Leaves printable ASCII without the characters Windows forbids in file names. With both slashes,
// "." and ".." refused, the name stays a single folder below its parent.
bool is_folder_name(std::string_view text) {
    if (text.empty() || text.size() > 64 || text == "." || text == "..") return false;
    for (char ch : text) {
        auto b = static_cast<unsigned char>(ch);
        if (b < 32 || b > 126) return false;
        switch (ch) {
            case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
                return false;
            default: break;
        }
    }
    return true;
}

bool is_name(std::string_view text) { return name_within(text, 1, 200); }

bool is_short(std::string_view text) { return name_within(text, 0, 200); }

bool is_version(std::string_view text) {
    if (text.empty() || text.size() > 32) return false;
    auto first = static_cast<unsigned char>(text[0]);
    // The first byte starts at 33, not 32, so a leading space fails while inner spaces pass: "1.0
    // beta" is accepted and " 1.0" is not.
    if (first < 33 || first > 126) return false;
    return std::all_of(text.begin(), text.end(), [](char ch) {
        auto b = static_cast<unsigned char>(ch);
        return b >= 32 && b <= 126;
    });
}

bool is_macro_key(std::string_view text) {
    // Two bytes of prefix and eight lower-case hex digits make 10: "m_0a1b2c3d" passes,
    // "m_0A1B2C3D" doesn't.
    if (text.size() != 10 || text.substr(0, 2) != "m_") return false;
    return std::all_of(text.begin() + 2, text.end(), is_lower_hex);
}

bool is_macro_name(std::string_view text) {
    auto chars = decode_utf8(text);
    if (!chars || chars->empty() || chars->size() > 16) return false;
    // front and back need a non-empty list, which the check above has ensured.
    if (text::is_white_space(chars->front()) || text::is_white_space(chars->back())) return false;
    return std::none_of(chars->begin(), chars->end(),
                        [](char32_t c) { return is_control(c) || c == U'"' || c == U'|'; });
}

bool is_macro_body(std::string_view text) {
    auto chars = decode_utf8(text);
    if (!chars || chars->size() > 255) return false;
    // A line feed is the one control character allowed, so a tab or a carriage return refuses the
    // body. An empty body passes.
    return std::none_of(chars->begin(), chars->end(),
                        [](char32_t c) { return c != U'\n' && is_control(c); });
}

bool is_layout_name(const game::Game& game, std::string_view class_token, bool has_spec,
                    std::string_view name) {
    if (name.size() > 30) return false;
    for (char ch : name) {
        auto b = static_cast<unsigned char>(ch);
        if (b < 32 || b > 126 || ch == '|') return false;
    }
    if (name.starts_with("Veskarn UI - ")) return false;
    std::string display = game.class_name(class_token);
    // The bare class name is the default name of the setup without a specialisation, so a setup
    // that has one may not take it. For a class shown as "Mage", "Mage (Frost)" passes with or
    // without a specialisation.
    if (name == display) return !has_spec;
    if (!name.starts_with(display)) return false;
    std::string_view rest = name.substr(display.size());
    if (!rest.starts_with(" (") || !rest.ends_with(")") || rest.size() < 3) return false;
    // Drops the two opening bytes and the closing one: " (Frost)" has 8 bytes, and the 5 from
    // index 2 are "Frost". Parentheses inside are refused, so "Mage (a) (b)" fails on its inner
    // "a) (b".
    std::string_view inner = rest.substr(2, rest.size() - 3);
    if (inner.empty() || inner.front() == ' ' || inner.back() == ' ') return false;
    return inner.find_first_of("()") == std::string_view::npos;
}

bool macros_fit(const std::vector<Macro>& macros) {
    // The cap also bounds the pairwise comparison below to 510 * 509 / 2 = 129,795 pairs.
    if (macros.size() > 510) return false;
    for (std::size_t i = 0; i < macros.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            const Macro& a = macros[i];
            const Macro& b = macros[j];
            if (a.key == b.key) return false;
            // The scope "general" overlaps with every other: two macros called "Burst" clash in
            // "general" and "MAGE", but not in "MAGE" and "PRIEST".
            if (a.name == b.name &&
                (a.scope == b.scope || a.scope == "general" || b.scope == "general")) {
                return false;
            }
        }
    }
    return true;
}

// A field added to Macro counts as a difference only once it is compared here.
bool Macro::installs_as(const Macro& a, const Macro& b) {
    return a.key == b.key && a.scope == b.scope && a.name == b.name && a.body == b.body &&
           a.icon == b.icon;
}

std::optional<std::vector<std::string>> module_list(const std::vector<json::Value>& values) {
    if (values.size() > 64) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(values.size());
    for (const auto& v : values) {
        auto text = v.as_str();
        if (!text || !is_folder_name(*text) || *text == "OrvenUI") return std::nullopt;
        names.emplace_back(*text);
    }
    // Sorting puts equal names side by side, which the duplicate check needs. The comparison is by
    // exact bytes, so names differing only in case both stay.
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) return std::nullopt;
    return names;
}

// ---------------------------------------------------------------------------------------------
// Identifier rules and the setup order

std::string captured_profile_id(const game::Game& game, std::string_view folder,
                                std::optional<Resolution> res) {
    // The seed reads profile:key:folder, with :1080p or :ultrawide added for those resolutions.
    // 1440p adds nothing and so shares its id with an absent resolution.
    std::string seed = "profile:";
    seed += detail::game_key(game);
    seed += ':';
    seed += folder;
    if (res && *res != Resolution::P1440) {
        seed += ':';
        seed += resolution_name(*res);
    }
    return "p-" + detail::sha8(seed);
}

// Gives the class name, or the class name with the specialisation in parentheses, which is the
// form is_layout_name takes apart.
std::string default_layout_name(const game::Game& game, std::string_view class_token,
                                std::optional<std::int64_t> spec) {
    std::string name = game.class_name(class_token);
    if (spec) {
        name += " (";
        name += game.spec_name(static_cast<std::uint64_t>(*spec));
        name += ')';
    }
    return name;
}

Setup Setup::make(const game::Game& game, std::string_view class_token,
                  std::optional<std::int64_t> spec, std::string_view name) {
    Setup s;
    s.spec = spec;
    s.name = std::string(name);
    s.class_token = std::string(class_token);
    // A default name gets a readable id, the class token with the specialisation number if there
    // is one, such as MAGE or MAGE_63. Other names are hashed. The test uses the game's display
    // names, so a change to those can change a setup's id.
    if (name == default_layout_name(game, class_token, spec)) {
        s.id = std::string(class_token);
        if (spec) s.id += "_" + std::to_string(*spec);
    } else {
        std::string seed = "cooldown:";
        seed += detail::game_key(game);
        seed += ':';
        seed += class_token;
        seed += ':';
        // The colons around the number stay when it is absent, giving MAGE::name, so a missing
        // specialisation can't be mistaken for part of the name.
        if (spec) seed += std::to_string(*spec);
        seed += ':';
        seed += name;
        s.id = "c_" + detail::sha8(seed);
    }
    return s;
}

bool ordered(const game::Game& game, const Setup& a, const Setup& b) {
    const auto tokens = detail::class_tokens(game);
    if (!tokens.empty()) {
        auto pos = [&](const std::string& t) {
            // A token not in the list gets the position past its end, so unknown classes sort last
            // and tie among themselves; specialisation and name then decide.
            return static_cast<std::size_t>(std::find(tokens.begin(), tokens.end(), t) - tokens.begin());
        };
        auto pa = pos(a.class_token);
        auto pb = pos(b.class_token);
        if (pa != pb) return pa < pb;
    }
    if (a.spec.has_value() != b.spec.has_value()) return !a.spec.has_value();
    // Both sides have a specialisation or neither has, after the line above, so reading b's is
    // valid here.
    if (a.spec && *a.spec != *b.spec) return *a.spec < *b.spec;
    return a.name < b.name;
}

std::vector<Setup> setups_of(const Capture& capture, const std::vector<Pack>& earlier) {
    std::vector<Setup> kept;
    auto keep = [&](const Setup& s) {
        for (const auto& k : kept) {
            if (k.id == s.id) return;
        }
        kept.push_back(s);
    };
    // The capture goes first because the first setup with an id is kept: it wins over earlier
    // packs, and among those the one listed first wins.
    for (const auto& cs : capture.setups) keep(cs.setup);
    for (const auto& p : earlier) {
        for (const auto& sr : p.setups) keep(sr.setup);
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [&](const Setup& a, const Setup& b) { return ordered(*capture.game, a, b); });
    return kept;
}

// ---------------------------------------------------------------------------------------------
// Grouping and lookups

std::vector<AddOn> Pack::grouped(const std::vector<std::string>& names,
                                 const std::vector<std::pair<std::string, std::int64_t>>& projects) {
    // With folders A, B, C and both A and C in project 7, the result is an add-on A holding A and
    // C, then B alone. The id is the group's first folder, so the order of the names matters.
    std::vector<AddOn> out;
    for (const auto& name : names) {
        auto entry = std::find_if(projects.begin(), projects.end(),
                                  [&](const auto& p) { return p.first == name; });
        if (entry != projects.end()) {
            auto existing = std::find_if(out.begin(), out.end(), [&](const AddOn& a) {
                return a.project && *a.project == entry->second;
            });
            if (existing != out.end()) {
                existing->folders.push_back(name);
                continue;
            }
        }
        AddOn a;
        if (entry != projects.end()) a.project = entry->second;
        a.id = name;
        a.folders = {name};
        out.push_back(std::move(a));
    }
    return out;
}

const AddOn* Pack::addon_of(std::string_view folder) const {
    for (const auto& a : addons) {
        if (std::find(a.folders.begin(), a.folders.end(), folder) != a.folders.end()) return &a;
    }
    return nullptr;
}

// try_emplace keeps the first owner of a folder, which matches the answer of addon_of. The map
// holds pointers into the pack's add-ons, so the pack must outlive this object and its add-on list
// must not change meanwhile.
FolderOwners::FolderOwners(const Pack& pack) {
    for (const AddOn& a : pack.addons)
        for (const std::string& folder : a.folders) first_.try_emplace(folder, &a);
}

const AddOn* FolderOwners::of(std::string_view folder) const {
    const auto it = first_.find(folder);
    return it == first_.end() ? nullptr : it->second;
}

std::string Pack::profile_id(const Profile& profile) const {
    // From version 6 on the stored id counts; for older packs it is worked out from the folder,
    // without a resolution.
    if (version > 5) return profile.id;
    return captured_profile_id(game(), profile.folder, std::nullopt);
}

}  // namespace veskarn_core::pack
