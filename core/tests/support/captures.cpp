/*
 * Builds capture files for tests as Lua source text, together with the value that reading one of
 * them should give. Small builder functions assemble a tree of Node values, and render walks that
 * tree recursively to write nested Lua tables. The capture functions return only the tree, so a
 * test can change it with set or erase before creator_file wraps it and turns it into text.
 * retail_capture and retail_expected describe the same data from both ends and have to be edited
 * together.
 */
#include "support/captures.hpp"

#include <algorithm>

namespace veskarn_test::captures {

namespace pack = veskarn_core::pack;
namespace game = veskarn_core::game;

// Looks only at members with a text key, so a numbered member with the same key is passed over.
// Returns null when nothing matches.
Node* Node::find(std::string_view key) {
    for (auto& m : members)
        if (m.kind == Member::Kind::Text && m.key == key) return &m.value;
    return nullptr;
}

// Overwriting happens in place, so a replaced member keeps its position in the rendered file; a
// new one goes to the end.
Node& Node::set(std::string_view key, Node value) {
    if (Node* found = find(key)) {
        *found = std::move(value);
        return *found;
    }
    members.push_back({Member::Kind::Text, std::string(key), std::move(value)});
    return members.back().value;
}

// Removes each text member with this key and leaves numbered and positional ones alone. A key that
// is not there changes nothing.
void Node::erase(std::string_view key) {
    std::erase_if(members, [&](const Member& m) { return m.kind == Member::Kind::Text && m.key == key; });
}

// The scalar holds finished Lua source, quotes included. A raw line break would end a quoted Lua
// string early, so it becomes a backslash and n; bytes not listed here, such as UTF-8 sequences,
// go through as they are. For example, a"b is stored as "a\"b".
Node text(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return Node{out + "\"", false, {}};
}

Node number(std::int64_t n) { return Node{std::to_string(n), false, {}}; }
// Goes into the file without quoting or escaping, so the argument must be valid Lua itself. It
// also serves for fractions such as 215.5, which number cannot hold.
Node literal(std::string lua) { return Node{std::move(lua), false, {}}; }
Node boolean(bool b) { return Node{b ? "true" : "false", false, {}}; }

// Members keep the given order. They are appended without a search, so a key given twice is
// written twice, unlike with set.
Node table(std::vector<std::pair<std::string, Node>> members) {
    Node n;
    n.table = true;
    for (auto& [k, v] : members) n.members.push_back({Member::Kind::Text, k, std::move(v)});
    return n;
}

// Positional members have an empty key, and their index comes from their order when rendered.
Node list(std::vector<Node> items) {
    Node n;
    n.table = true;
    for (auto& v : items) n.members.push_back({Member::Kind::Positional, {}, std::move(v)});
    return n;
}

// A set is written as a Lua table with each name as a key and true as its value.
Node set_of(const std::vector<std::string>& names) {
    Node n;
    n.table = true;
    for (const auto& name : names) n.members.push_back({Member::Kind::Text, name, boolean(true)});
    return n;
}

// The key is text but is rendered bare between brackets, as in [3] = , so it must read as a Lua
// number.
Node numbered(std::vector<std::pair<std::string, Node>> members) {
    Node n;
    n.table = true;
    for (auto& [k, v] : members) n.members.push_back({Member::Kind::Number, k, std::move(v)});
    return n;
}

namespace {

// The depth is that of the table itself: members are indented one tab more and the closing brace
// returns to it. The opening brace gets no indent because it follows a key or an equals sign. A
// table with seen set to 3 at depth 0 gives a brace, a line with one tab and ["seen"] = 3, and a
// closing brace.
void render(std::string& out, const Node& node, int depth) {
    if (!node.table) {
        out += node.scalar;
        return;
    }
    out += "{\n";
    // Counts positional members only, so keyed neighbours do not shift the index. It is raised
    // before use, which makes the first one 1, as in Lua.
    int position = 0;
    for (const auto& m : node.members) {
        out.append(static_cast<std::size_t>(depth + 1), '\t');
        switch (m.kind) {
            // Keys go through the same escaping as string values, so a key may contain quotes or
            // backslashes.
            case Member::Kind::Text: out += "[" + text(m.key).scalar + "] = "; break;
            case Member::Kind::Number: out += "[" + m.key + "] = "; break;
            case Member::Kind::Positional: break;
        }
        render(out, m.value, depth + 1);
        out += ",";
        // The index follows the comma as a Lua comment, so it has no effect on the value.
        if (m.kind == Member::Kind::Positional) out += " -- [" + std::to_string(++position) + "]";
        out += "\n";
    }
    out.append(static_cast<std::size_t>(depth), '\t');
    out += "}";
}

// Takes the id from the same make function that builds the expected setups, so both sides agree if
// the way ids are formed changes.
std::string setup_id(const game::Game& g, const char* cls, std::optional<std::int64_t> spec, const char* name) {
    return pack::Setup::make(g, cls, spec, name).id;
}

// An absent spec or tree is left out of the table entirely instead of being written as nil.
Node setup_entry(const char* cls, std::optional<std::int64_t> spec, const char* name, const char* import,
                 std::int64_t at, std::optional<std::int64_t> tree = std::nullopt) {
    Node n = table({{"class", text(cls)}});
    if (spec) n.set("spec", number(*spec));
    n.set("name", text(name));
    n.set("import", text(import));
    n.set("at", number(at));
    if (tree) n.set("tree", number(*tree));
    return n;
}

Node macro_entry(const char* key, const char* scope, const char* name, const char* body, std::int64_t icon,
                 std::optional<std::int64_t> preview = std::nullopt) {
    Node n = table({{"scope", text(scope)}, {"key", text(key)}, {"name", text(name)}, {"body", text(body)},
                    {"icon", number(icon)}});
    if (preview) n.set("preview", number(*preview));
    return n;
}

// Contains quotes and a backslash, so the value matches the expected one only if escaping here and
// unescaping in the reader cancel out. Both sides use this constant.
constexpr const char* kPlater1440 = "!PLATER:\"quoted\"\\slash";

}  // namespace

// Each global name is written without quotes, so it must be a valid Lua identifier.
std::string render_file(const std::vector<std::pair<std::string, Node>>& globals) {
    std::string out;
    for (const auto& [name, value] : globals) {
        out += name + " = ";
        render(out, value, 0);
        out += "\n";
    }
    return out;
}

// Puts the capture beside unrelated settings and a second global, so a reader has to pick it out
// of other data.
std::string creator_file(const Node& capture) {
    Node db = table({{"settings", table({{"minimap", table({{"hide", boolean(true)}, {"angle", literal("215.5")}})}})},
                     {"capture", capture}});
    return render_file({{"VeskarnCreatorDB", db}, {"VeskarnCreatorCharDB", table({{"seen", number(3)}})}});
}

// Holds entries that should be dropped or reordered as well as plain ones; retail_expected shows
// the outcome.
Node retail_capture() {
    const auto& g = game::RETAIL;
    Node cooldowns = table();
    cooldowns.set("MAGE_63", setup_entry("MAGE", 63, "Mage (Fire)", "CDM:mage-fire", 1765432000));
    cooldowns.set("PALADIN", setup_entry("PALADIN", std::nullopt, "Paladin", "CDM:paladin", 1765431000));
    cooldowns.set(setup_id(g, "WARRIOR", 72, "Warrior (Raid)"),
                  setup_entry("WARRIOR", 72, "Warrior (Raid)", "CDM:fury-raid", 1765430000));
    cooldowns.set("WARRIOR_71", setup_entry("WARRIOR", 71, "Warrior (Arms)", "CDM:arms", 1765429000));

    // Several values do not survive reading. Among the Plater versions, the number 12 and the text
    // of 33 characters are dropped, while "Plater-v600.0" stays. WeakAuras has an empty profile
    // table, so it yields no profile but remains in the add-on list.
    return table({
        {"version", number(6)},
        {"client", text("11.0.7")},
        {"screenHeight", number(1440)},
        {"addons", set_of({"Details", "Plater", "OrvenUI", "BigWigs", "My Tweaks!", "VeskarnUI", "veskarncreator",
                           "VeskarnUI_Data", "WeakAuras"})},
        {"profiles",
         table({
             {"Plater", table({
                            {"ultrawide", table({{"name", text("Veskarn Wide")}, {"import", text("!PLATER:uw")},
                                                 {"addonVersion", number(12)}})},
                            {"1440p", table({{"name", text("Veskarn")}, {"import", text(kPlater1440)},
                                             {"addonVersion", text("Plater-v600.0")}})},
                            {"1080p", table({{"name", text("Veskarn 1080")}, {"import", text("!PLATER:1080")},
                                             {"addonVersion", text(std::string(33, 'v'))}})},
                        })},
             {"Details", table({{"all", table({{"name", text("Veskarn - Details")}, {"import", text("!DETAILS:abc")}})}})},
             {"WeakAuras", table()},
             {"My Tweaks!", table({{"all", table({{"name", text("Tweaks \xc3\xa9t\xc3\xa9")},
                                                   {"import", text("return {\n  scale = 0.9,\n}")},
                                                   {"addonVersion", text("1.0 beta")}})}})},
         })},
        {"layouts", table({
                        {"ultrawide", table({{"name", text("Veskarn UW")}, {"import", text("1 40 0 0 uw")}})},
                        {"1440p", table({{"name", text("Veskarn")}, {"import", text("1 40 0 0 qhd")}})},
                        {"1080p", table({{"name", text("Veskarn 1080")}, {"import", text("1 40 0 0 fhd")}})},
                    })},
        {"character", text("V\xc3\xa9skarn")},
        {"realm", text("Argent Dawn")},
        {"at", number(1765432100)},
        {"modules", table({{"OrvenUI", table({{"off", set_of({"OrvenUI_Chat", "OrvenUI_Bags"})}, {"skin", number(2)}})}})},
        {"cooldowns", cooldowns},
        {"macros", list({
                       macro_entry("m_0a1b2c3d", "general", "Pull", "/pull 10\n/say Pulling!", 134400, 134401),
                       macro_entry("m_deadbeef", "WARRIOR", "Charge!", "/cast Charge\n/s \xc3\x87" "a va", 132337),
                       macro_entry("m_00000001", "MAGE", "Charge!", "", 1),
                   })},
    });
}

pack::Capture retail_expected() {
    const auto& g = game::RETAIL;
    using pack::Resolution;
    pack::Capture c;
    c.game = &game::RETAIL;
    c.character = "V\xc3\xa9skarn";
    c.realm = "Argent Dawn";
    c.at = 1765432100;
    // VeskarnUI and veskarncreator are gone, but VeskarnUI_Data stays, so the exclusion goes by
    // whole names and not by prefix.
    c.addons = {"BigWigs", "Details", "My Tweaks!", "OrvenUI", "Plater", "VeskarnUI_Data", "WeakAuras"};
    // An import stored under "all" has no resolution. The Plater rows run 1440p, 1080p, ultrawide,
    // whereas the capture enters ultrawide first.
    c.profiles = {
        {"Details", std::nullopt, {"Veskarn - Details", "!DETAILS:abc"}},
        {"My Tweaks!", std::nullopt, {"Tweaks \xc3\xa9t\xc3\xa9", "return {\n  scale = 0.9,\n}"}},
        {"Plater", Resolution::P1440, {"Veskarn", kPlater1440}},
        {"Plater", Resolution::P1080, {"Veskarn 1080", "!PLATER:1080"}},
        {"Plater", Resolution::Ultrawide, {"Veskarn Wide", "!PLATER:uw"}},
    };
    c.versions = {
        {"My Tweaks!", std::nullopt, "1.0 beta"},
        {"Plater", Resolution::P1440, "Plater-v600.0"},
    };
    c.layouts = {
        {Resolution::P1440, {"Veskarn", "1 40 0 0 qhd"}},
        {Resolution::P1080, {"Veskarn 1080", "1 40 0 0 fhd"}},
        {Resolution::Ultrawide, {"Veskarn UW", "1 40 0 0 uw"}},
    };
    // These rows run in the opposite order to the one in which the capture enters them.
    c.setups = {
        {pack::Setup::make(g, "WARRIOR", 71, "Warrior (Arms)"), {"CDM:arms", 1765429000, std::nullopt}},
        {pack::Setup::make(g, "WARRIOR", 72, "Warrior (Raid)"), {"CDM:fury-raid", 1765430000, std::nullopt}},
        {pack::Setup::make(g, "PALADIN", std::nullopt, "Paladin"), {"CDM:paladin", 1765431000, std::nullopt}},
        {pack::Setup::make(g, "MAGE", 63, "Mage (Fire)"), {"CDM:mage-fire", 1765432000, std::nullopt}},
    };
    // The first value is the preview, which is empty when the capture gives none; the icon comes
    // last. Two macros share the name Charge! and differ by key, and one with an empty body is
    // kept. The string literal is split after \x87 because a hex escape takes in each hex digit
    // that follows, so the letter a would join it.
    c.macros = {
        {134401, "m_0a1b2c3d", "Pull", "/pull 10\n/say Pulling!", "general", 134400},
        {std::nullopt, "m_deadbeef", "Charge!", "/cast Charge\n/s \xc3\x87" "a va", "WARRIOR", 132337},
        {std::nullopt, "m_00000001", "Charge!", "", "MAGE", 1},
    };
    // Only the names under off are carried over, sorted, so Bags comes before Chat although the
    // capture lists Chat first; the skin number is not.
    c.modules = std::vector<std::string>{"OrvenUI_Bags", "OrvenUI_Chat"};
    return c;
}

// A smaller capture for the other game: its setups carry a tree number and no spec, and it has no
// profiles, modules or macros. The character name is a parameter, so one test can make captures
// that differ only in that.
Node forever_capture(std::string_view character) {
    const auto& g = game::FOREVER;
    Node cooldowns = table();
    cooldowns.set("MAGE", setup_entry("MAGE", std::nullopt, "Mage", "CDM:frost", 1765000100, 2));
    cooldowns.set(setup_id(g, "WARRIOR", std::nullopt, "Warrior (PvP)"),
                  setup_entry("WARRIOR", std::nullopt, "Warrior (PvP)", "CDM:pvp", 1765000200, 1));
    return table({
        {"version", number(6)},
        {"addons", set_of({"Details", "OrvenUI", "VeskarnUI"})},
        {"layouts", table({{"1440p", table({{"name", text("Veskarn")}, {"import", text("1 40 0 0 classic")}})}})},
        {"character", text(character)},
        {"realm", text("Firemaw")},
        {"at", number(1765000000)},
        {"cooldowns", cooldowns},
    });
}

}  // namespace veskarn_test::captures
