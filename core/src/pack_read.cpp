/*
 * Reads a pack document from JSON text into a `Pack`, for formats 2 to the newest, and stops at
 * the first member that is wrong. The format number and the game are settled first because the
 * later steps branch on them, and `Reader` carries both to its methods. Add-ons are read before
 * profiles, modules and retired add-ons, which are checked against them. At the end the pack is
 * written again and compared with the input, so content the reader did not take over makes the
 * read fail instead of being dropped silently.
 */
#include <algorithm>

#include "hash.hpp"
#include "pack.hpp"
#include "text.hpp"
#include "time.hpp"
#include "try.hpp"

namespace veskarn_core::pack {

namespace {

using json::Array;
using json::Object;
using json::Value;

template <class T>
using Read = std::expected<T, PackError>;

// A bare `unexpected` converts to the return type of whichever method uses it, so one helper
// serves them all.
std::unexpected<PackError> bad(std::string item) { return std::unexpected(PackError::malformed(std::move(item))); }

// An absent member and one that is not text both give nullopt. The result is a copy, so it does
// not depend on the parsed tree.
std::optional<std::string> text_of(const Value* v) {
    if (!v) return std::nullopt;
    auto s = v->as_str();
    if (!s) return std::nullopt;
    return std::string(*s);
}

// An integral number of at least 1.
std::optional<std::int64_t> positive(const Value* v) {
    if (!v) return std::nullopt;
    auto n = v->as_safe_integer();
    if (!n || *n < 1) return std::nullopt;
    return n;
}

// Seconds of a UTC time text, milliseconds dropped toward zero.
std::optional<std::int64_t> seconds_of(const Value* v) {
    auto s = text_of(v);
    if (!s) return std::nullopt;
    auto ms = time::parse_utc(*s);
    if (!ms) return std::nullopt;
    // Integer division cuts toward zero: 1999 gives 1, and -1999 gives -1.
    return *ms / 1000;
}

// The null test comes first, so an absent member is simply false, as is an empty object.
bool non_empty_object(const Value* v) { return v && v->is_object() && !v->as_object()->empty(); }

// Holds the two facts that decide which members are allowed. `from_json` sets both before it calls
// `profiles`, `cooldowns` or `macros`, which follow `game` without a null test.
// `addon_list_from_json` leaves `game` null, which works because `addon` and `project` do not use
// it.
struct Reader {
    std::int64_t version = 0;
    const game::Game* game = nullptr;

    // The "curseforge" object of an add-on: its project; the pins are checked and set aside.
    Read<std::int64_t> project(const Value& cf, bool old_format) const {
        if (!cf.is_object()) return bad("an addon's curseforge");
        auto project = positive(cf.get("project"));
        if (!project) return bad("an addon's project");
        // Only noted here, since whether a bad or absent file number matters depends on the digest
        // and on `old_format` below.
        bool file_valid = positive(cf.get("file")).has_value();
        const Value* sha = cf.get("sha256");
        const Value* size = cf.get("size");
        // The pins belong together: a digest needs both a size and a file number. Without a digest
        // a positive size is refused, and the file number is required only in the old formats.
        if (sha) {
            auto s = sha->as_str();
            // Upper-case hex digits are looked for separately, so that one digest has one accepted
            // spelling.
            if (!s || !hash::parse_sha256(*s) ||
                std::any_of(s->begin(), s->end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
                return bad("an addon's sha256");
            }
            if (!positive(size)) return bad("an addon's size");
            if (!file_valid) return bad("an addon's file");
        } else {
            if (positive(size)) return bad("an addon's size");
            if (old_format && !file_valid) return bad("an addon's file");
        }
        return *project;
    }

    // One add-on object, checked against the add-ons read before it.
    Read<AddOn> addon(const Value& element, const std::vector<AddOn>& before, bool any_version) const {
        if (!element.is_object()) return bad("an addon");
        auto id = text_of(element.get("id"));
        if (!id || !is_folder_name(*id)) return bad("an addon's id");
        AddOn a;
        a.id = *id;
        const Value* folders = element.get("folders");
        if (!folders || !folders->is_array() || folders->as_array()->empty()) return bad("an addon's folders");
        for (const auto& f : *folders->as_array()) {
            auto s = f.as_str();
            if (!s || !is_folder_name(*s)) return bad("an addon's folders");
            a.folders.emplace_back(*s);
        }
        if (const Value* cf = element.get("curseforge")) {
            VESKARN_TRY(p, project(*cf, false));
            a.project = *p;
        }
        // Ids, folders and projects must be unique over the whole list, so a folder leads to one
        // add-on. Two add-ons without a project do not clash, because projects are compared only
        // when both have one.
        for (const auto& b : before) {
            if (b.id == a.id) return bad("an addon's id");
            for (const auto& f : a.folders) {
                if (std::find(b.folders.begin(), b.folders.end(), f) != b.folders.end()) {
                    return bad("an addon's folders");
                }
            }
            if (a.project && b.project && *a.project == *b.project) return bad("an addon's project");
        }
        // Compares each folder with the ones before it in the same add-on. The loop above looks
        // only at other add-ons and would not notice {A, A}.
        for (std::size_t i = 0; i < a.folders.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (a.folders[i] == a.folders[j]) return bad("an addon's folders");
            }
        }
        // The flag may be absent or true. A written false is refused, so "no" has the single
        // spelling of leaving the member out. `any_version` lifts the format limit here and for
        // the title.
        if (const Value* flag = element.get("interface")) {
            if ((!any_version && version < 6) || flag->as_bool() != std::optional<bool>(true)) {
                return bad("an addon's interface");
            }
            a.interface = true;
        }
        if (const Value* title = element.get("title")) {
            auto s = title->as_str();
            if ((!any_version && version < 7) || !s || !is_name(*s)) return bad("an addon's title");
            a.title = std::string(*s);
        }
        return a;
    }

    Read<std::vector<Profile>> profiles(const Value* list, const std::vector<AddOn>& addons) const {
        if (!list || !list->is_array()) return bad("profiles");
        std::vector<Profile> out;
        if (list->as_array()->empty()) return out;
        // A profile must name an add-on of the pack, so a list with entries cannot stand beside an
        // empty add-on list.
        if (addons.empty()) return bad("profiles");
        for (const auto& element : *list->as_array()) {
            if (!element.is_object()) return bad("a profile");
            Profile p;
            auto id = text_of(element.get("id"));
            if (!id || id->empty()) return bad("a profile's id");
            auto addon_id = text_of(element.get("addon"));
            if (!addon_id) return bad("a profile's addon");
            auto owner = std::find_if(addons.begin(), addons.end(), [&](const AddOn& a) { return a.id == *addon_id; });
            if (owner == addons.end()) return bad("a profile's addon");
            // Format 5 uses a folder name as the id. Later formats use "p-" and eight lower-case
            // hex digits, ten characters in all, such as "p-0a1b2c3d". The length is tested first,
            // so stepping two characters in stays within the text.
            if (version == 5) {
                if (!is_folder_name(*id)) return bad("a profile's id");
            } else {
                bool shaped = id->size() == 10 && id->starts_with("p-") &&
                              std::all_of(id->begin() + 2, id->end(), [](char c) {
                                  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                              });
                if (!shaped) return bad("a profile's id");
            }
            for (const auto& q : out) {
                if (q.id == *id) return bad("a profile's id");
            }
            p.id = *id;
            // This and the next two members came with later formats: 6 for the pasted time, 8 for
            // the resolution, 11 for the version. In an older format their presence is an error,
            // not something to ignore.
            if (const Value* at = element.get("pastedAt")) {
                auto s = seconds_of(at);
                if (version < 6 || !s) return bad("a profile's pasted time");
                p.pasted_at = *s;
            }
            if (const Value* r = element.get("resolution")) {
                auto s = r->as_str();
                auto res = s ? resolution(*s) : std::nullopt;
                if (version < 8 || !res) return bad("a profile's resolution");
                p.resolution = res;
            }
            if (const Value* m = element.get("madeWith")) {
                auto s = m->as_str();
                if (version < 11 || !s || !is_version(*s)) return bad("a profile's version");
                p.made_with = std::string(*s);
            }
            // The document names the add-on but not the folder, so the folder is worked out. A
            // profile without a pasted time gets the folder whose derived id equals its own; a
            // pasted one, or one without a match, keeps the owner's first folder. This has to
            // follow the resolution, which goes into the derived id.
            p.folder = owner->folders.front();
            if (!p.pasted_at) {
                for (const auto& f : owner->folders) {
                    bool match = version == 5 ? f == p.id
                                              : captured_profile_id(*game, f, p.resolution) == p.id;
                    if (match) {
                        p.folder = f;
                        break;
                    }
                }
            }
            auto source = text_of(element.get("source"));
            if (!source || source->empty()) return bad("a profile's source");
            auto import = text_of(element.get("import"));
            if (!import || import->empty()) return bad("a profile's import");
            p.source = *source;
            p.import = *import;
            // Format 5 stores no profile ids of its own: the id every later use gives a profile
            // comes from its folder, so two profiles of one folder would become one.
            if (version == 5) {
                for (const auto& q : out) {
                    if (q.folder == p.folder) return bad("a profile's folder");
                }
            }
            out.push_back(std::move(p));
        }
        return out;
    }

    // `setups` gets one entry per member with its revision; `captured` gets only those that also
    // carry an import.
    struct Cooldowns {
        std::vector<SetupRevision> setups;
        std::vector<CapturedSetup> captured;
    };

    Read<Cooldowns> cooldowns(const Value* member) const {
        Cooldowns out;
        // An absent member is valid and means no cooldowns.
        if (!member) return out;
        if (!member->is_object()) return bad("cooldowns");
        for (const auto& [key, value] : *member->as_object()) {
            Setup setup;
            // Up to format 4 the key itself is the class token. There is no specialisation, and
            // the class's own name serves as the setup name.
            if (version <= 4) {
                if (!detail::is_class_token(*game, key)) return bad("a cooldown's class");
                setup = Setup::make(*game, key, std::nullopt, game->class_name(key));
            } else {
                if (!non_empty_object(&value)) return bad("a cooldown");
                auto cls = text_of(value.get("class"));
                if (!cls || !detail::is_class_token(*game, *cls)) return bad("a cooldown's class");
                std::optional<std::int64_t> spec;
                // A present specialisation must be a positive number and the game must have
                // specialisations; an absent one leaves `spec` empty for a setup of the whole
                // class.
                if (const Value* s = value.get("spec")) {
                    spec = positive(s);
                    if (!detail::has_specs(*game) || !spec) return bad("a cooldown's specialisation");
                }
                std::string name;
                const Value* n = value.get("name");
                // From format 9 the name is stored and checked. Before that a stored name is an
                // error, and the default name for the class and specialisation is filled in.
                if (version >= 9) {
                    auto s = text_of(n);
                    if (!s || !is_layout_name(*game, *cls, spec.has_value(), *s)) return bad("a cooldown's name");
                    name = *s;
                } else {
                    if (n) return bad("a cooldown's name");
                    name = default_layout_name(*game, *cls, spec);
                    // The name the newest format writes must be one it reads: an unknown
                    // specialisation's digits can make it too long.
                    if (!is_layout_name(*game, *cls, spec.has_value(), name)) return bad("a cooldown's name");
                }
                setup = Setup::make(*game, *cls, spec, name);
            }
            // The id is computed from the class, specialisation and name, so a key that disagrees
            // with its own contents is caught here.
            if (setup.id != key) return bad("a cooldown's id");
            for (const auto& sr : out.setups) {
                if (sr.setup.id == setup.id) return bad("a cooldown's id");
            }
            // For formats up to 4 this is the first look at the value itself; the later formats
            // already passed the same test before their class was read.
            if (!non_empty_object(&value)) return bad("a cooldown");
            auto revision = positive(value.get("revision"));
            if (!revision) return bad("a cooldown's revision");
            std::optional<std::int64_t> tree;
            // Trees 1 to 3 are accepted, from format 9 on, and only in a game without
            // specialisations.
            if (const Value* t = value.get("tree")) {
                auto n = t->as_safe_integer();
                if (version < 9 || !n || *n < 1 || *n > 3 || detail::has_specs(*game)) {
                    return bad("a cooldown's tree");
                }
                tree = n;
            }
            // An import makes the setup part of the capture and then needs its pasted time. A
            // setup without one is kept with its revision alone.
            if (const Value* imp = value.get("import")) {
                auto s = imp->as_str();
                if (!s || s->empty()) return bad("a cooldown's import");
                const Value* at = value.get("pastedAt");
                auto seconds = seconds_of(at);
                if (!at || !seconds) return bad("a cooldown's pasted time");
                // `setup` is copied here because the line that adds it to `setups` moves it away.
                // Swapping the two would store an emptied setup.
                out.captured.push_back(CapturedSetup{setup, Pasted{std::string(*s), *seconds, tree}});
            }
            out.setups.push_back(SetupRevision{std::move(setup), *revision});
        }
        // Both lists go through the same ordering for the game, so their order does not hang on
        // how the document lists its keys.
        sort_ordered(*game, out.setups);
        sort_ordered(*game, out.captured);
        return out;
    }

    // The two lists run in parallel, one revision per macro, tied together by the macro's key.
    struct Macros {
        std::vector<Macro> macros;
        std::vector<MacroRevision> revisions;
    };

    Read<Macros> macros(const Value* member) const {
        Macros out;
        if (!member) return out;
        // An empty array is refused, so a pack without macros is written in one way only: without
        // the member.
        if (version < 12 || !member->is_array() || member->as_array()->empty()) return bad("macros");
        for (const auto& element : *member->as_array()) {
            if (!element.is_object()) return bad("a macro");
            Macro m;
            auto scope = text_of(element.get("scope"));
            if (!scope || (*scope != "general" && !detail::is_class_token(*game, *scope))) {
                return bad("a macro's scope");
            }
            m.scope = *scope;
            if (const Value* pv = element.get("preview")) {
                m.preview = positive(pv);
                // `positive` gives nullopt for a bad number as well as an absent one, so presence
                // is tested before it; otherwise a wrong preview would pass as none.
                if (!m.preview) return bad("a macro's preview");
            }
            auto key = text_of(element.get("key"));
            auto name = text_of(element.get("name"));
            auto body = text_of(element.get("body"));
            auto icon = positive(element.get("icon"));
            if (!key || !is_macro_key(*key)) return bad("a macro's key");
            if (!name || !is_macro_name(*name)) return bad("a macro's name");
            if (!body || !is_macro_body(*body)) return bad("a macro's body");
            if (!icon) return bad("a macro's icon");
            m.key = *key;
            m.name = *name;
            m.body = *body;
            m.icon = *icon;
            auto revision = positive(element.get("revision"));
            if (!revision) return bad("a macro's revision");
            // The key is copied into the revision before the macro is moved into its list.
            out.revisions.push_back(MacroRevision{m.key, *revision});
            out.macros.push_back(std::move(m));
        }
        // Rules about the macros taken together can only be checked once the list is complete, and
        // the error names the list rather than one macro.
        if (!macros_fit(out.macros)) return bad("macros");
        return out;
    }
};

}  // namespace

std::expected<std::vector<AddOn>, PackError> Pack::addon_list_from_json(const json::Array& values,
                                                                      const std::vector<AddOn>& addons) {
    // The reader is set to the newest format and `addon` is told to skip its format limits, so
    // interface flags and titles are accepted here whatever the format of the document around the
    // list.
    Reader r;
    r.version = newest_format;
    // Starts with the add-ons already known, so a new one cannot reuse an id, folder or project
    // from `addons`; `out` collects only the new ones.
    std::vector<AddOn> seen = addons;
    std::vector<AddOn> out;
    for (const auto& element : values) {
        VESKARN_TRY(a, r.addon(element, seen, true));
        // Copied into `seen` first, then moved into `out`. In the other order the next elements
        // would be checked against an emptied add-on.
        seen.push_back(*a);
        out.push_back(std::move(*a));
    }
    return out;
}

// The order of the steps decides which error is reported: a document with a bad profile and a bad
// layout names the profile. Size and encoding come before parsing, so the parser only gets valid
// UTF-8 of limited length.
std::expected<Pack, PackError> Pack::from_json(std::string_view input) {
    // Texts in a pack are UTF-8; bytes that are not cannot be a document at all.
    if (input.size() > max_document_bytes) return bad("the document's size");
    if (!text::valid_utf8(input)) return bad("the document's text");
    auto parsed = json::parse_with(input, max_document_bytes, max_document_depth);
    if (!parsed) return bad("the document");
    const Value& root = *parsed;
    if (!root.is_object()) return bad("the document");

    Reader r;
    {
        auto v = root.get("pack") ? root.get("pack")->as_safe_integer() : std::nullopt;
        if (!v) return bad("the pack's format");
        // A newer format has its own error kind, so a caller can tell it from a broken document.
        // It is tested before other members are read, as their rules may differ there.
        if (*v > newest_format) return std::unexpected(PackError::newer_format());
        if (*v < 2) return bad("the pack's format");
        r.version = *v;
    }
    const std::int64_t version = r.version;

    // 2. The game.
    auto flavor = text_of(root.get("flavor"));
    const game::Game* g = flavor ? game::by_flavor(*flavor) : nullptr;
    if (!g) return bad("the pack's flavor");
    // Games are compared by address, which relies on `by_flavor` returning the shared game object.
    if (version <= 4 && g != &game::FOREVER) return bad("the pack's flavor");
    // Must be set before the profiles, cooldowns and macros are read, since their methods follow
    // this pointer.
    r.game = g;

    Pack pack;
    pack.version = version;
    Capture& cap = pack.capture;
    cap.game = g;

    // 3. The capture time.
    const Value* from = root.get("capturedFrom");
    if (!from || !from->is_object()) return bad("the capture");
    auto at = seconds_of(from->get("at"));
    if (!at) return bad("the capture's time");
    cap.at = *at;

    // 4. Add-ons.
    const Value* list = root.get("addons");
    if (!list || !list->is_array()) return bad("addons");
    const Array& elements = *list->as_array();
    // Formats 2 and 3 list single folders, each with an optional project from format 3 on;
    // `grouped` then forms the add-ons from the folder list and the projects.
    if (version <= 3) {
        std::vector<std::pair<std::string, std::int64_t>> projects;
        for (const auto& e : elements) {
            auto folder = e.is_object() ? text_of(e.get("folder")) : std::nullopt;
            // An element without a folder text is passed over here, not refused.
            if (!folder) continue;
            // The same rule as the later formats: a folder names a path under the AddOns folder
            // and one add-on, so a name that could leave it, or one listed twice, is no pack.
            if (!is_folder_name(*folder)) return bad("an addon's folder");
            if (std::find(cap.addons.begin(), cap.addons.end(), *folder) != cap.addons.end()) {
                return bad("an addon's folder");
            }
            cap.addons.push_back(*folder);
            if (const Value* cf = e.get("curseforge")) {
                if (version == 2) return bad("an addon's curseforge");
                VESKARN_TRY(p, r.project(*cf, true));
                projects.emplace_back(*folder, *p);
            }
            // Only the first listed folder with a version text fills this in; later versions are
            // not looked at.
            if (!cap.folder_version) {
                if (auto v = text_of(e.get("version"))) cap.folder_version = FolderVersion{*folder, *v};
            }
        }
        pack.addons = grouped(cap.addons, projects);
    } else {
        // Starts at 1: the first element is not read as an add-on. It still takes part in the
        // comparison at the end.
        for (std::size_t i = 1; i < elements.size(); ++i) {
            VESKARN_TRY(a, r.addon(elements[i], pack.addons, false));
            pack.addons.push_back(std::move(*a));
        }
        for (const auto& a : pack.addons) {
            cap.addons.insert(cap.addons.end(), a.folders.begin(), a.folders.end());
        }
        // The capture keeps one flat list of folders sorted by name: add-ons holding {B, B_Config}
        // and {A} give A, B, B_Config.
        std::stable_sort(cap.addons.begin(), cap.addons.end());
    }

    // 5. Profiles.
    if (version <= 4) {
        const Value* p = root.get("profile");
        if (!p || !p->is_object()) return bad("profile");
        auto addon = text_of(p->get("addon"));
        auto source = text_of(p->get("source"));
        auto import = text_of(p->get("import"));
        if (!addon || !source || !import) return bad("profile");
        // Three empty texts are how these formats write a pack without a profile. Anything else
        // is one profile, held to what the later formats ask of every profile: a source, an
        // import, and an add-on of the pack (named by one of its folders or by its id).
        if (!addon->empty() || !source->empty() || !import->empty()) {
            const bool names_addon = std::any_of(pack.addons.begin(), pack.addons.end(), [&](const AddOn& a) {
                return a.id == *addon || std::find(a.folders.begin(), a.folders.end(), *addon) != a.folders.end();
            });
            if (!names_addon) return bad("a profile's addon");
            if (source->empty()) return bad("a profile's source");
            if (import->empty()) return bad("a profile's import");
            Profile one;
            one.id = *addon;
            one.folder = *addon;
            one.source = *source;
            one.import = *import;
            pack.profiles.push_back(std::move(one));
        }
    } else {
        VESKARN_TRY(ps, r.profiles(root.get("profiles"), pack.addons));
        pack.profiles = std::move(*ps);
    }

    // 6. Layouts.
    if (version <= 7) {
        const Value* em = root.get("editMode");
        if (!em || !em->is_object()) return bad("editMode");
        auto source = text_of(em->get("source"));
        auto import = text_of(em->get("import"));
        // Every capture has an Edit Mode layout, and the later formats refuse an empty one: an
        // empty text here is no layout this program ever wrote.
        if (!source || !import || source->empty() || import->empty()) return bad("editMode");
        // These formats hold a single layout and no resolution, so it is filed under P1440.
        cap.layouts.push_back(Layout{Resolution::P1440, Source{*source, *import}});
    } else {
        const Value* ls = root.get("layouts");
        if (!ls || !ls->is_array() || ls->as_array()->empty()) return bad("layouts");
        // Each rank must be higher than the last, which asks for ascending order and rules out a
        // repeated resolution in one test: rank 2 after rank 2 or 3 is refused.
        int last = 0;
        for (const auto& e : *ls->as_array()) {
            if (!e.is_object()) return bad("a layout");
            auto res = text_of(e.get("resolution"));
            auto source = text_of(e.get("source"));
            auto import = text_of(e.get("import"));
            if (!res || !source || !import || res->empty() || source->empty() || import->empty()) {
                return bad("a layout");
            }
            auto named = resolution(*res);
            if (!named || rank(named) <= last) return bad("a layout's resolution");
            last = rank(named);
            cap.layouts.push_back(Layout{*named, Source{*source, *import}});
        }
    }

    // 7. Cooldowns and macros.
    VESKARN_TRY(cds, r.cooldowns(root.get("cooldowns")));
    pack.setups = std::move(cds->setups);
    cap.setups = std::move(cds->captured);
    VESKARN_TRY(ms, r.macros(root.get("macros")));
    cap.macros = std::move(ms->macros);
    pack.macro_revisions = std::move(ms->revisions);

    // 8. Modules switched off.
    if (const Value* mo = root.get("modulesOff")) {
        if (version < 10 || !mo->is_object() || mo->as_object()->size() != 1) return bad("modulesOff");
        const auto& only = mo->as_object()->front();
        if (only.name != "OrvenUI" || !only.value.is_array()) return bad("modulesOff");
        auto names = module_list(*only.value.as_array());
        if (!names) return bad("modulesOff");
        // Modules can be switched off only in an add-on the pack holds, so this step relies on the
        // add-on list being complete.
        if (std::find(cap.addons.begin(), cap.addons.end(), "OrvenUI") == cap.addons.end()) {
            return bad("modulesOff");
        }
        cap.modules = std::move(*names);
    }

    // 9. Retired add-ons.
    if (const Value* ret = root.get("retired")) {
        if (version != 13 || !ret->is_array() || ret->as_array()->empty()) return bad("retired");
        // The pack's add-ons are passed along, so a retired one cannot share an id, folder or
        // project with a current one.
        VESKARN_TRY(rs, addon_list_from_json(*ret->as_array(), pack.addons));
        pack.retired = std::move(*rs);
    }

    // 10. The plain texts.
    auto id = text_of(root.get("id"));
    // Here the id only has to be text; its value is compared with the hash of the content further
    // down.
    if (!id) return bad("the pack's id");
    auto created = text_of(root.get("createdAt"));
    if (!created) return bad("the pack's creation time");
    auto character = text_of(from->get("character"));
    auto realm = text_of(from->get("realm"));
    if (!character || !realm) return bad("the capture");

    // 11. The rest of the capture.
    pack.id = *id;
    pack.created_at = *created;
    cap.character = *character;
    cap.realm = *realm;
    for (const auto& p : pack.profiles) {
        // A profile with a pasted time did not come from the capture and stays in `pack.profiles`
        // alone. Formats before 6 cannot carry that time, so their profiles are all taken into the
        // capture.
        if (p.pasted_at) continue;
        cap.profiles.push_back(CapturedProfile{p.folder, p.resolution, Source{p.source, p.import}});
        if (p.made_with) cap.versions.push_back(CapturedVersion{p.folder, p.resolution, *p.made_with});
    }
    // Ordered by folder, then by resolution rank within one folder, whatever order the document
    // had.
    std::stable_sort(cap.profiles.begin(), cap.profiles.end(),
                     [](const CapturedProfile& a, const CapturedProfile& b) {
                         if (a.folder != b.folder) return a.folder < b.folder;
                         return rank(a.resolution) < rank(b.resolution);
                     });

    // 12. Integrity: the document is canonical, its id is its content, and it is exactly what
    // the writer gives for the pack just read (pins aside).
    Value without_id = root;
    // The id is derived from the rest of the document, so it cannot be part of what is hashed. It
    // is removed from a copy because the checks below need `root` whole.
    std::erase_if(*without_id.as_object(), [](const json::Member& m) { return m.name == "id"; });
    // The id is the first 16 hex digits of the digest, which is 64 of its 256 bits.
    const std::string content = hash::sha256_hex(json::canonical(without_id)).substr(0, 16);
    // Compares with the input bytes themselves, so a text that parses to the same value but is
    // spelled differently, for example with extra spaces, is refused.
    if (json::canonical(root) != input) return bad("the document's form");
    if (*id != content) return bad("the pack's id");
    // Catches what the steps above pass over: a member the reader does not know has no place in
    // `pack`, so it is missing from the rewritten text and the two differ. Pins are taken out of
    // the other side because `project` checks them without keeping them.
    if (pack.to_json() != json::canonical(pins_set_aside(root))) return bad("the document's content");
    return pack;
}

}  // namespace veskarn_core::pack
