/*
 * Checks how pack documents of formats 2 to 13 are read, written back and refused. versions()
 * pairs each fixture with a pack built by hand, and the first tests compare the two in both
 * directions, together with the content id. mutations() makes one change to a parsed fixture. The
 * document is then written canonically with a fresh id, so that the refusal comes from the rule
 * under test and not from the id or the text form, which have a test of their own. The remaining
 * tests cover newer formats, limits, the mapping of old formats and the list of retired add-ons.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hash.hpp"
#include "json.hpp"
#include "pack.hpp"
#include "pack_docs.hpp"
#include "support/temp_dir.hpp"

namespace pack = veskarn_core::pack;
namespace json = veskarn_core::json;
namespace game = veskarn_core::game;
using pack::AddOn;
using pack::Pack;
using pack::PackError;
using pack::Resolution;
using namespace pack_docs;

namespace {

// The model holds times as whole seconds since 1970, while the document holds them as UTC text.
constexpr std::int64_t kCaptured = 1769850300;   // 2026-01-31T09:05:00Z
constexpr std::int64_t kPasted = 1769760000;     // 2026-01-30T08:00:00Z

// The parameters are in another order than the fields of AddOn, where the project comes first.
// This lets a plain add-on be given by id and folders alone.
AddOn addon(std::string id, std::vector<std::string> folders, std::optional<std::int64_t> project = {},
            std::optional<std::string> title = {}, bool interface = false) {
    return AddOn{project, std::move(id), std::move(folders), std::move(title), interface};
}

// Pasted time, resolution and version stay unset. A caller that needs them sets them on the
// result.
pack::Profile profile(std::string id, std::string folder, std::string source, std::string import) {
    pack::Profile p;
    p.id = std::move(id);
    p.folder = std::move(folder);
    p.source = std::move(source);
    p.import = std::move(import);
    return p;
}

// Fills in what the fixtures have in common. The id is the one stored in the fixture and is not
// computed here, so a pack with a wrong field still shows up as a difference. The pack keeps a
// pointer to the game, which must outlive it.
Pack base(std::int64_t version, const game::Game& g, std::string id) {
    Pack p;
    p.version = version;
    p.id = std::move(id);
    p.created_at = "2026-02-01T10:00:00Z";
    p.capture.game = &g;
    p.capture.character = "Thrall";
    p.capture.realm = "Draenor";
    p.capture.at = kCaptured;
    return p;
}

// Captured profiles as the reader derives them: those not pasted, by folder then rank.
void capture_profiles(Pack& p) {
    // Has to be called once p.profiles is complete, since it copies from that list and later
    // additions would be missing from the capture.
    for (const auto& pr : p.profiles) {
        // A profile with a pasted time was not part of the capture. In v06.json this leaves only
        // the profile with import P1.
        if (pr.pasted_at) continue;
        p.capture.profiles.push_back({pr.folder, pr.resolution, {pr.source, pr.import}});
        if (pr.made_with) p.capture.versions.push_back({pr.folder, pr.resolution, *pr.made_with});
    }
    // The capture is sorted by itself, while p.profiles keeps the document's order. For v05.json
    // the folders ElvUI_Options, Plater, ElvUI become ElvUI, ElvUI_Options, Plater.
    std::stable_sort(p.capture.profiles.begin(), p.capture.profiles.end(), [](const auto& a, const auto& b) {
        // The resolution's rank decides only between profiles of the same folder.
        return a.folder != b.folder ? a.folder < b.folder : pack::rank(a.resolution) < pack::rank(b.resolution);
    });
}

// The id comes from make() as in the reader, so the expected packs do not spell ids out.
pack::Setup setup(const game::Game& g, std::string cls, std::optional<std::int64_t> spec, std::string name) {
    return pack::Setup::make(g, cls, spec, name);
}

// One fixture with the pack it must read into. The two flags tell the tests where a document and
// the pack's own text part ways.
struct Version {
    std::string file;
    // A function and not a pack, so each test builds its own copy and can change it, as the test
    // that replaces the id does.
    std::function<Pack()> expected;
    bool pinned = false;   // the document carries pins, which writing sets aside
    // Format 3 requires a pinned file beside every project, and the writer never writes pins:
    // such a pack reads but its own document does not.
    bool rewritable = true;
};

std::vector<Version> versions() {
    // The lambdas below capture by reference and run after this function has returned. That works
    // because these are references to the namespace-level games; a local copy would be gone by
    // then.
    const auto& forever = game::FOREVER;
    const auto& retail = game::RETAIL;
    return {
        {"v02.json", [&] {
             Pack p = base(2, forever, "e7efd82939f8e799");
             p.capture.addons = {"Bartender4", "Details"};
             // Among these fixtures only v02.json and v03.json carry a folder version. The model
             // has to keep it, since writing must give the same document back.
             p.capture.folder_version = pack::FolderVersion{"Bartender4", "4.1"};
             p.addons = {addon("Bartender4", {"Bartender4"}), addon("Details", {"Details"})};
             p.profiles = {profile("Details", "Details", "Details", "D1")};
             p.capture.layouts = {{Resolution::P1440, {"Main", "E1"}}};
             auto warrior = setup(forever, "WARRIOR", {}, "Warrior");
             auto mage = setup(forever, "MAGE", {}, "Mage");
             // The order is the document's. Mage has a revision but no import, so it appears here
             // and not in the captured setups below.
             p.setups = {{warrior, 2}, {mage, 1}};
             p.capture.setups = {{warrior, {"C1", kPasted, {}}}};
             capture_profiles(p);
             return p;
         }},
        {"v03.json", [&] {
             Pack p = base(3, forever, "51b321c9a017f10e");
             // The creation time is kept as text and not parsed, so a value that is no time at all
             // has to survive reading and writing.
             p.created_at = "x";
             // The captured folders keep the document's order, with Details between the two
             // folders of one project. The add-ons below bring those two together under project
             // 13501.
             p.capture.addons = {"Bartender4", "Details", "Bartender4_Options"};
             p.capture.folder_version = pack::FolderVersion{"Details", "9.0"};
             p.addons = {addon("Bartender4", {"Bartender4", "Bartender4_Options"}, 13501),
                         addon("Details", {"Details"})};
             // Three empty texts are the old formats' way of writing "no profile".
             p.capture.layouts = {{Resolution::P1440, {"Main", "E1"}}};
             return p;
         }, true, false},
        {"v04.json", [&] {
             Pack p = base(4, forever, "86df65fb0784439b");
             // The third name has a space and an exclamation mark, which the reader accepts in a
             // folder name and in an add-on's id.
             p.capture.addons = {"Bartender4", "Bartender4_Options", "My Tweaks!"};
             p.addons = {addon("Bartender4", {"Bartender4", "Bartender4_Options"}, 13501),
                         addon("My Tweaks!", {"My Tweaks!"})};
             // Format 4 holds one profile under "profile", which must be present, and the model
             // turns it into a list of one.
             p.profiles = {profile("Bartender4", "Bartender4", "BT", "B1")};
             p.capture.layouts = {{Resolution::P1440, {"Main", "E1"}}};
             p.setups = {{setup(forever, "PALADIN", {}, "Paladin"), 3}};
             capture_profiles(p);
             return p;
         }},
        {"v05.json", [&] {
             Pack p = base(5, retail, "4c37d249cf56e11b");
             // The captured folders and the add-ons have different orders here: Plater is last in
             // this list and first in the next. Neither may be derived from the other.
             p.capture.addons = {"ElvUI", "ElvUI_Options", "Plater"};
             p.addons = {addon("Plater", {"Plater"}, 100547), addon("ElvUI", {"ElvUI", "ElvUI_Options"})};
             // Format 5 stores names as profile ids. "Elsewhere" is the name of no folder, so that
             // profile belongs to ElvUI, the first folder of its add-on.
             p.profiles = {profile("ElvUI_Options", "ElvUI_Options", "Elv", "P2"),
                           profile("Plater", "Plater", "Plater", "P1"),
                           profile("Elsewhere", "ElvUI", "Elv2", "P3")};
             p.capture.layouts = {{Resolution::P1440, {"Main", "E1"}}};
             // Same class with and without a spec gives two separate setups. The import belongs to
             // the one with spec 71 only, so matching by class would give it to the wrong one.
             auto plain = setup(retail, "WARRIOR", {}, "Warrior");
             auto arms = setup(retail, "WARRIOR", 71, "Warrior (Arms)");
             p.setups = {{plain, 4}, {arms, 1}};
             p.capture.setups = {{arms, {"C1", kPasted, {}}}};
             capture_profiles(p);
             return p;
         }},
        {"v06.json", [&] {
             Pack p = base(6, retail, "177be8cf656b0a8a");
             p.capture.addons = {"Plater"};
             p.addons = {addon("Plater", {"Plater"}, 100547, {}, true)};
             // The id of a pasted profile is taken as stored, and the profile appears in the pack
             // but not in the capture.
             auto pasted = profile("p-0badc0de", "Plater", "Pasted", "P9");
             pasted.pasted_at = 1769936400;
             p.profiles = {profile("p-d9b4dbcd", "Plater", "Plater", "P1"), pasted};
             p.capture.layouts = {{Resolution::P1440, {"Main", "E1"}}};
             capture_profiles(p);
             return p;
         }},
        {"v07.json", [&] {
             Pack p = base(7, retail, "de25c131c7dfb466");
             p.capture.addons = {"Plater"};
             // The title is read from format 7 on; the same member in v06.json is refused.
             p.addons = {addon("Plater", {"Plater"}, 100547, "Plater Nameplates", true)};
             p.capture.layouts = {{Resolution::P1440, {"Main", "E1"}}};
             return p;
         }},
        {"v08.json", [&] {
             Pack p = base(8, retail, "7af6f8e8ea3ed9b4");
             p.capture.addons = {"Details", "Details_Compare"};
             p.addons = {addon("Details", {"Details", "Details_Compare"})};
             // The folder is the second one of its add-on. The document names only the add-on, so
             // the reader has to find the folder through the profile's id, which is derived from
             // the game, folder and resolution.
             auto a = profile("p-7ec3c36e", "Details_Compare", "Dc", "P2");
             a.resolution = Resolution::P1080;
             auto b = profile("p-2917c055", "Details", "D", "P1");
             b.resolution = Resolution::P1440;
             // The list keeps Details_Compare before Details, while the capture sorts them the
             // other way round.
             p.profiles = {a, b};
             p.capture.layouts = {{Resolution::P1440, {"Big", "E1"}}, {Resolution::Ultrawide, {"Wide", "E3"}}};
             capture_profiles(p);
             return p;
         }},
        {"v09.json", [&] {
             Pack p = base(9, forever, "5e8c414679a87366");
             // A pack without add-ons and profiles is valid. Its only layout is for 1080p, so
             // 1440p is not required in this format.
             p.capture.layouts = {{Resolution::P1080, {"Mid", "E2"}}};
             auto warrior = setup(forever, "WARRIOR", {}, "Warrior");
             auto mage = setup(forever, "MAGE", {}, "Mage");
             // Class and spec are those of the plain Mage, and only the name differs. The id
             // therefore cannot be MAGE again and takes the form "c_" with eight hex digits.
             auto raid = setup(forever, "MAGE", {}, "Mage (Raid)");
             EXPECT_EQ(raid.id, "c_db1bc412");
             p.setups = {{warrior, 5}, {mage, 1}, {raid, 2}};
             // The pasted times differ by one second, so a mix-up of the two setups shows. Only
             // the second has a tree, the highest number the mutations leave valid: 4 is refused.
             p.capture.setups = {{warrior, {"C1", kPasted + 1, {}}}, {raid, {"C2", kPasted, 3}}};
             return p;
         }},
        {"v10.json", [&] {
             Pack p = base(10, forever, "cd9e994c713992e2");
             p.capture.addons = {"OrvenUI", "OrvenUI_Config"};
             p.addons = {addon("OrvenUI", {"OrvenUI", "OrvenUI_Config"})};
             p.capture.layouts = {{Resolution::P1440, {"Big", "E1"}}};
             // The names are in sorted order, as the document requires. The same two names the
             // other way round are refused.
             p.capture.modules = std::vector<std::string>{"Auras", "Bags"};
             return p;
         }},
        {"v11.json", [&] {
             Pack p = base(11, retail, "1632b91ce3f533d1");
             p.capture.addons = {"OrvenUI"};
             p.addons = {addon("OrvenUI", {"OrvenUI"})};
             auto pr = profile("p-cbb036ef", "OrvenUI", "Orv", "P1");
             pr.made_with = "v2.3.1";
             p.profiles = {pr};
             p.capture.layouts = {{Resolution::P1440, {"Big", "E1"}}};
             // An empty list is not the same as an unset one: the first must be written back as an
             // empty list, the second as no member.
             p.capture.modules = std::vector<std::string>{};
             capture_profiles(p);
             return p;
         }},
        {"v12.json", [&] {
             Pack p = base(12, retail, "d7d5c87fe2f45ab9");
             p.capture.layouts = {{Resolution::P1440, {"Big", "E1"}}};
             // Two macros may share the name Burst because their scopes are different classes. If
             // one of them were general, the pack would be refused. The second one shows that an
             // empty body is valid.
             p.capture.macros = {{9, "m_0000000a", "Mount", "/cast Swift\n/say hi", "general", 134400},
                                 {{}, "m_0000000b", "Burst", "", "WARRIOR", 1},
                                 {{}, "m_0000000c", "Burst", "/cast Fire", "MAGE", 2}};
             p.macro_revisions = {{"m_0000000a", 2}, {"m_0000000b", 1}, {"m_0000000c", 7}};
             return p;
         }},
        {"v13.json", [&] {
             Pack p = base(13, retail, "58633c914f86e4a9");
             p.capture.addons = {"Plater", "WeakAuras", "WeakAurasOptions"};
             p.addons = {addon("Plater", {"Plater"}, 100547, "Plater", true),
                         addon("WeakAuras", {"WeakAuras", "WeakAurasOptions"}, 65387)};
             // As in v08.json, the profile belongs to the second folder of its add-on, here
             // together with a resolution and a version.
             auto pr = profile("p-4cfe6a24", "WeakAurasOptions", "WA", "P1");
             pr.resolution = Resolution::Ultrawide;
             pr.made_with = "5.1";
             p.profiles = {pr};
             p.capture.layouts = {{Resolution::P1440, {"Big", "E1"}}, {Resolution::P1080, {"Mid", "E2"}}};
             // The setup has a revision and no import, so the capture stays without setups.
             p.setups = {{setup(retail, "DRUID", 102, "Druid (Balance)"), 1}};
             p.capture.macros = {{{}, "m_0000000a", "Mount", "/mount", "general", 134400}};
             p.macro_revisions = {{"m_0000000a", 1}};
             // Retired add-ons have a list of their own and must share no id, folder or project
             // with the current ones.
             p.retired = {addon("Bartender4", {"Bartender4"}, 13501, "Bartender 4")};
             capture_profiles(p);
             return p;
         }, true},
    };
}

// Reads each fixture, compares it with the hand-built pack, and writes both back. Comparing the
// two written texts as well shows that reading leaves nothing in the pack that the model's fields
// do not show.
TEST(PackRead, EveryFormatReadsIntoTheExpectedPack) {
    for (const auto& v : versions()) {
        SCOPED_TRACE(v.file);
        std::string doc = fixture(v.file);
        auto read = Pack::from_json(doc);
        ASSERT_TRUE(read.has_value()) << read.error().item;
        Pack expected = v.expected();
        // The parts are compared one by one first, so a failure names the part. The whole pack at
        // the end covers the remaining fields, such as the version, the id and the creation time.
        EXPECT_EQ(read->capture, expected.capture);
        EXPECT_EQ(read->addons, expected.addons);
        EXPECT_EQ(read->profiles, expected.profiles);
        EXPECT_EQ(read->setups, expected.setups);
        EXPECT_EQ(read->macro_revisions, expected.macro_revisions);
        EXPECT_EQ(read->retired, expected.retired);
        EXPECT_EQ(*read, expected);

        // Writing the pack gives the document back (pins are never written), and the pack
        // built by hand writes the same text.
        std::string written = read->to_json();
        // Taking the pins out leaves the stored id as it is, and to_json() also writes the stored
        // id and not a new one. Otherwise the two texts would differ for the pinned fixtures.
        std::string unpinned = json::canonical(Pack::pins_set_aside(parsed(doc)));
        EXPECT_EQ(written, unpinned);
        EXPECT_EQ(expected.to_json(), unpinned);
        if (!v.pinned) {
            EXPECT_EQ(written, doc);
            // Without pins the written text is the document itself, so the hash over it gives the
            // stored id.
            EXPECT_EQ(read->content_id(), read->id);
        } else {
            EXPECT_NE(written, doc);
            // The stored id was computed over a text with pins. The pack no longer has them, so
            // its own content id must be another one.
            EXPECT_NE(read->content_id(), read->id);
        }
    }
}

// Computes the id by the rule itself, independent of content_id(): canonical text without the "id"
// member, SHA-256 in hex, and the first 16 digits of that.
TEST(PackRead, ContentIdIsTheHashOfTheTextWithoutId) {
    for (const auto& v : versions()) {
        SCOPED_TRACE(v.file);
        Pack p = v.expected();
        auto without = p.json_value(false);
        // The member has to be absent, not empty, because an empty one would still be part of the
        // hashed text.
        EXPECT_EQ(without.get("id"), nullptr);
        EXPECT_EQ(p.content_id(), veskarn_core::hash::sha256_hex(json::canonical(without)).substr(0, 16));
        EXPECT_EQ(p.json_value(true).get("id")->as_str(), std::optional<std::string_view>(p.id));
    }
}

// A pack written without pins and with its content id reads back equal: the reader takes
// every document the writer gives.
TEST(PackRead, WrittenWithContentIdReadsBackEqual) {
    for (const auto& v : versions()) {
        SCOPED_TRACE(v.file);
        Pack p = v.expected();
        // Needed for the pinned fixtures, whose stored id no longer fits the text once the pins
        // are gone. For the others it gives the same id again.
        p.id = p.content_id();
        auto back = Pack::from_json(p.to_json());
        // In v03.json the add-on with project 13501 is written without its file, and format 3
        // requires one. Reading is refused with that rule's phrase although the id fits.
        if (!v.rewritable) {
            ASSERT_FALSE(back.has_value());
            EXPECT_EQ(back.error().item, "an addon's file");
            continue;
        }
        ASSERT_TRUE(back.has_value()) << back.error().item;
        EXPECT_EQ(*back, p);
    }
}

// One change to one fixture, with the outcome it must have. An empty phrase means that the changed
// document must still be read.
struct Mutation {
    std::string name;
    std::string file;
    // Changes the parsed value in place. It need not care about the id or the order of members, as
    // the test writes the value anew afterwards.
    std::function<void(json::Value&)> change;
    std::string item;   // the reader's phrase for the rule that refuses it
};


std::vector<Mutation> mutations() {
    // Gives a macro that is complete and valid apart from what a case passes in. The cases that
    // use it capture by value, because they run after this function has returned and this local
    // would be gone.
    auto macro = [](std::string key, std::string scope, std::string name) {
        return object({{"key", key}, {"scope", scope}, {"name", name}, {"icon", 1}, {"body", ""}, {"revision", 1}});
    };
    // Positions in a document's "addons" are one higher than in Pack::addons, because the pack's
    // own entry comes first. In v13.json, position 1 is Plater and position 2 is WeakAuras. Each
    // change should break a single rule, since the test checks which phrase is reported. That is
    // why pins are removed one at a time, for example: without "file" the phrase is "an addon's
    // file", without "size" it is "an addon's size".
    return {
        // The format.
        {"format 1", "v13.json", [](auto& d) { set(d, "pack", 1); }, "the pack's format"},
        {"format 13.5", "v13.json", [](auto& d) { set(d, "pack", 13.5); }, "the pack's format"},
        {"format as text", "v13.json", [](auto& d) { set(d, "pack", "13"); }, "the pack's format"},
        {"no format", "v13.json", [](auto& d) { drop(d, "pack"); }, "the pack's format"},
        // The game.
        {"retail in format 3", "v03.json", [](auto& d) { set(d, "flavor", "retail"); }, "the pack's flavor"},
        {"flavor forever-beta", "v13.json", [](auto& d) { set(d, "flavor", "forever-beta"); }, "the pack's flavor"},
        // The capture.
        {"capture time with milliseconds", "v13.json",
         [](auto& d) { set(at(d, "capturedFrom"), "at", "2026-01-31T09:05:00.000Z"); }, "the document's content"},
        {"capture time not a time", "v13.json",
         [](auto& d) { set(at(d, "capturedFrom"), "at", "yesterday"); }, "the capture's time"},
        {"character not text", "v13.json", [](auto& d) { set(at(d, "capturedFrom"), "character", 5); }, "the capture"},
        {"createdAt not text", "v13.json", [](auto& d) { set(d, "createdAt", 5); }, "the pack's creation time"},
        // Add-ons.
        {"addons not an array", "v13.json", [](auto& d) { set(d, "addons", object({})); }, "addons"},
        {"addons without the own entry", "v13.json",
         [](auto& d) { auto& a = *at(d, "addons").as_array(); a.erase(a.begin()); }, "the document's content"},
        {"id with a slash", "v13.json", [](auto& d) { set(addon_at(d, 2), "id", "Weak/Auras"); }, "an addon's id"},
        {"id dot", "v13.json", [](auto& d) { set(addon_at(d, 2), "id", "."); }, "an addon's id"},
        {"id dot dot", "v13.json", [](auto& d) { set(addon_at(d, 2), "id", ".."); }, "an addon's id"},
        {"id of 65 bytes", "v13.json", [](auto& d) { set(addon_at(d, 2), "id", std::string(65, 'a')); }, "an addon's id"},
        {"folder above 126", "v13.json",
         [](auto& d) { set(addon_at(d, 2), "folders", array({"WeakAuras\xc3\xa9"})); }, "an addon's folders"},
        {"no folders", "v13.json", [](auto& d) { set(addon_at(d, 2), "folders", array({})); }, "an addon's folders"},
        {"a folder twice", "v13.json",
         [](auto& d) { set(addon_at(d, 2), "folders", array({"WeakAuras", "WeakAuras"})); }, "an addon's folders"},
        {"two add-ons share a folder", "v13.json",
         [](auto& d) { set(addon_at(d, 2), "folders", array({"WeakAuras", "Plater"})); }, "an addon's folders"},
        {"two add-ons share an id", "v13.json", [](auto& d) { set(addon_at(d, 2), "id", "Plater"); }, "an addon's id"},
        {"two add-ons share a project", "v13.json",
         [](auto& d) { set(addon_at(d, 2), "curseforge", object({{"project", 100547}})); }, "an addon's project"},
        {"project zero", "v13.json",
         [](auto& d) { set(addon_at(d, 2), "curseforge", object({{"project", 0}})); }, "an addon's project"},
        {"size pin without sha256", "v13.json",
         [](auto& d) { set(addon_at(d, 2), "curseforge", object({{"project", 65387}, {"size", 4}})); }, "an addon's size"},
        {"upper-case sha256", "v13.json",
         [](auto& d) { set(at(addon_at(d, 1), "curseforge"), "sha256", std::string(63, 'a') + "A"); }, "an addon's sha256"},
        {"sha256 without file", "v13.json",
         [](auto& d) { drop(at(addon_at(d, 1), "curseforge"), "file"); }, "an addon's file"},
        {"sha256 without size", "v13.json",
         [](auto& d) { drop(at(addon_at(d, 1), "curseforge"), "size"); }, "an addon's size"},
        {"unknown member in curseforge", "v13.json",
         [](auto& d) { set(at(addon_at(d, 2), "curseforge"), "slug", "wa"); }, "the document's content"},
        {"format 3 project without file", "v03.json",
         [](auto& d) { drop(at(addon_at(d, 1), "curseforge"), "file"); }, "an addon's file"},
        {"format 2 with curseforge", "v02.json",
         [](auto& d) { set(addon_at(d, 1), "curseforge", object({{"project", 1}, {"file", 1}})); }, "an addon's curseforge"},
        {"interface false", "v13.json", [](auto& d) { set(addon_at(d, 2), "interface", false); }, "an addon's interface"},
        {"interface in format 5", "v05.json", [](auto& d) { set(addon_at(d, 1), "interface", true); }, "an addon's interface"},
        {"title in format 6", "v06.json", [](auto& d) { set(addon_at(d, 1), "title", "Plater"); }, "an addon's title"},
        {"empty title", "v13.json", [](auto& d) { set(addon_at(d, 1), "title", ""); }, "an addon's title"},
        // Retired add-ons.
        {"retired with a current id", "v13.json",
         [](auto& d) { set(nth(at(d, "retired"), 0), "id", "Plater"); }, "an addon's id"},
        {"retired sharing a current folder", "v13.json",
         [](auto& d) { set(nth(at(d, "retired"), 0), "folders", array({"WeakAurasOptions"})); }, "an addon's folders"},
        {"retired empty", "v13.json", [](auto& d) { set(d, "retired", array({})); }, "retired"},
        {"retired in format 12", "v12.json",
         [](auto& d) { set(d, "retired", array({object({{"id", "A"}, {"folders", array({"A"})}})})); }, "retired"},
        {"retired with pins", "v13.json",
         [](auto& d) { set(at(nth(at(d, "retired"), 0), "curseforge"), "file", 3); }, "the document's content"},
        // Profiles.
        {"profiles without add-ons", "v09.json",
         [](auto& d) {
             set(d, "profiles", array({object({{"id", "p-00000000"}, {"addon", "X"}, {"source", "s"}, {"import", "i"}})}));
         }, "profiles"},
        {"profile id upper-case", "v13.json", [](auto& d) { set(nth(at(d, "profiles"), 0), "id", "p-4CFE6A24"); }, "a profile's id"},
        {"profile id of 7 digits", "v13.json", [](auto& d) { set(nth(at(d, "profiles"), 0), "id", "p-4cfe6a2"); }, "a profile's id"},
        {"profile id twice", "v06.json",
         [](auto& d) { set(nth(at(d, "profiles"), 1), "id", std::string(*at(nth(at(d, "profiles"), 0), "id").as_str())); },
         "a profile's id"},
        {"format 5 profile id not a folder name", "v05.json",
         [](auto& d) { set(nth(at(d, "profiles"), 0), "id", "a/b"); }, "a profile's id"},
        {"profile for an unknown add-on", "v13.json",
         [](auto& d) { set(nth(at(d, "profiles"), 0), "addon", "WeakAurasOptions"); }, "a profile's addon"},
        {"pasted profile in format 5", "v05.json",
         [](auto& d) { set(nth(at(d, "profiles"), 0), "pastedAt", "2026-01-30T08:00:00Z"); }, "a profile's pasted time"},
        {"resolution in format 7", "v07.json",
         [](auto& d) {
             set(d, "profiles", array({object({{"id", "p-d9b4dbcd"}, {"addon", "Plater"}, {"source", "s"},
                                                {"import", "i"}, {"resolution", "1440p"}})}));
         }, "a profile's resolution"},
        {"madeWith in format 10", "v10.json",
         [](auto& d) {
             set(d, "profiles", array({object({{"id", "p-00000000"}, {"addon", "OrvenUI"}, {"source", "s"},
                                                {"import", "i"}, {"madeWith", "1.0"}})}));
         }, "a profile's version"},
        {"madeWith of 33 bytes", "v13.json",
         [](auto& d) { set(nth(at(d, "profiles"), 0), "madeWith", std::string(33, '1')); }, "a profile's version"},
        {"empty profile import", "v13.json", [](auto& d) { set(nth(at(d, "profiles"), 0), "import", ""); }, "a profile's import"},
        {"profile resolution unknown", "v13.json",
         [](auto& d) { set(nth(at(d, "profiles"), 0), "resolution", "4k"); }, "a profile's resolution"},
        // An id that no folder gives is taken, the profile then belonging to the first folder.
        {"profile id of no folder reads", "v13.json",
         [](auto& d) { set(nth(at(d, "profiles"), 0), "id", "p-00000000"); }, ""},
        {"format 4 profile missing", "v04.json", [](auto& d) { drop(d, "profile"); }, "profile"},
        // Layouts.
        {"layouts out of order", "v13.json",
         [](auto& d) { std::swap(nth(at(d, "layouts"), 0), nth(at(d, "layouts"), 1)); }, "a layout's resolution"},
        {"two 1440p layouts", "v13.json",
         [](auto& d) { set(nth(at(d, "layouts"), 1), "resolution", "1440p"); }, "a layout's resolution"},
        {"empty layouts", "v13.json", [](auto& d) { set(d, "layouts", array({})); }, "layouts"},
        {"empty layout source", "v13.json", [](auto& d) { set(nth(at(d, "layouts"), 0), "source", ""); }, "a layout"},
        {"format 7 without editMode", "v07.json", [](auto& d) { drop(d, "editMode"); }, "editMode"},
        {"format 7 without resolution", "v07.json", [](auto& d) { drop(d, "resolution"); }, "the document's content"},
        {"format 8 with editMode", "v08.json",
         [](auto& d) { set(d, "editMode", object({{"source", "a"}, {"import", "b"}})); }, "the document's content"},
        // Cooldowns.
        {"cooldown import without pastedAt", "v09.json",
         [](auto& d) { drop(at(at(d, "cooldowns"), "WARRIOR"), "pastedAt"); }, "a cooldown's pasted time"},
        {"cooldown tree without import", "v09.json",
         [](auto& d) { set(at(at(d, "cooldowns"), "MAGE"), "tree", 1); }, "the document's content"},
        {"cooldown tree in retail", "v13.json",
         [](auto& d) { set(at(at(d, "cooldowns"), "DRUID_102"), "tree", 1); }, "a cooldown's tree"},
        {"cooldown tree of 4", "v09.json",
         [](auto& d) { set(at(at(d, "cooldowns"), "c_db1bc412"), "tree", 4); }, "a cooldown's tree"},
        {"cooldown spec in forever", "v09.json",
         [](auto& d) { set(at(at(d, "cooldowns"), "MAGE"), "spec", 62); }, "a cooldown's specialisation"},
        {"cooldown name before format 9", "v05.json",
         [](auto& d) { set(at(at(d, "cooldowns"), "WARRIOR"), "name", "Warrior"); }, "a cooldown's name"},
        {"cooldown name missing in format 9", "v09.json",
         [](auto& d) { drop(at(at(d, "cooldowns"), "MAGE"), "name"); }, "a cooldown's name"},
        {"cooldown name not a layout name", "v09.json",
         [](auto& d) { set(at(at(d, "cooldowns"), "MAGE"), "name", "Veskarn UI - Mage"); }, "a cooldown's name"},
        {"cooldown key not its id", "v13.json",
         [](auto& d) {
             // The key itself has to change, which set() cannot do, so the member is renamed
             // through the object's list.
             auto& c = *at(d, "cooldowns").as_object();
             // The number is still 102 when read as a number, and the class and spec inside are
             // unchanged. The key must match the id DRUID_102 as text, so the leading zero is
             // enough for a refusal.
             c.front().name = "DRUID_0102";
         }, "a cooldown's id"},
        {"cooldown class unknown", "v09.json",
         [](auto& d) { set(at(at(d, "cooldowns"), "MAGE"), "class", "MONK"); }, "a cooldown's class"},
        {"format 4 cooldown key unknown", "v04.json",
         [](auto& d) { at(d, "cooldowns").as_object()->front().name = "PALADIN_70"; }, "a cooldown's class"},
        {"cooldown revision zero", "v09.json",
         [](auto& d) { set(at(at(d, "cooldowns"), "MAGE"), "revision", 0); }, "a cooldown's revision"},
        {"cooldown empty", "v09.json", [](auto& d) { set(at(d, "cooldowns"), "MAGE", object({})); }, "a cooldown"},
        {"cooldowns empty object", "v09.json", [](auto& d) { set(d, "cooldowns", object({})); }, "the document's content"},
        // Macros.
        {"macros in format 11", "v11.json",
         [=](auto& d) { set(d, "macros", array({macro("m_00000001", "general", "A")})); }, "macros"},
        {"macros empty", "v12.json", [](auto& d) { set(d, "macros", array({})); }, "macros"},
        {"macro name shared with general", "v12.json",
         [](auto& d) { set(nth(at(d, "macros"), 1), "scope", "general"); }, "macros"},
        {"macro key twice", "v12.json", [](auto& d) { set(nth(at(d, "macros"), 1), "key", "m_0000000a"); }, "macros"},
        {"macro key upper-case", "v12.json", [](auto& d) { set(nth(at(d, "macros"), 1), "key", "m_0000000B"); }, "a macro's key"},
        {"macro name of 17 characters", "v12.json",
         [](auto& d) { set(nth(at(d, "macros"), 1), "name", std::string(17, 'x')); }, "a macro's name"},
        {"macro name with a bar", "v12.json", [](auto& d) { set(nth(at(d, "macros"), 1), "name", "a|b"); }, "a macro's name"},
        {"macro name with a trailing space", "v12.json",
         [](auto& d) { set(nth(at(d, "macros"), 1), "name", "Burst "); }, "a macro's name"},
        {"macro body of 256 characters", "v12.json",
         [](auto& d) { set(nth(at(d, "macros"), 1), "body", std::string(256, 'x')); }, "a macro's body"},
        {"macro body with a tab", "v12.json", [](auto& d) { set(nth(at(d, "macros"), 1), "body", "a\tb"); }, "a macro's body"},
        {"macro scope of another game", "v12.json",
         [](auto& d) { set(nth(at(d, "macros"), 1), "scope", "warrior"); }, "a macro's scope"},
        {"macro icon zero", "v12.json", [](auto& d) { set(nth(at(d, "macros"), 1), "icon", 0); }, "a macro's icon"},
        {"macro preview zero", "v12.json", [](auto& d) { set(nth(at(d, "macros"), 1), "preview", 0); }, "a macro's preview"},
        {"macro without revision", "v12.json", [](auto& d) { drop(nth(at(d, "macros"), 1), "revision"); }, "a macro's revision"},
        {"511 macros", "v12.json",
         [=](auto& d) {
             json::Array list;
             // Keys and names all differ and the names are short, running from M0 to M510, so the
             // refusal comes from the number of macros and not from a rule about a single one.
             for (int i = 0; i < 511; ++i) {
                 // The text needs 11 bytes: "m_", eight hex digits and the closing zero.
                 char key[16];
                 // Lower-case hex padded to eight digits, the form a macro key must have. The last
                 // one, 510, gives m_000001fe.
                 std::snprintf(key, sizeof key, "m_%08x", i);
                 list.push_back(macro(key, "general", "M" + std::to_string(i)));
             }
             set(d, "macros", json::Value(std::move(list)));
         }, "macros"},
        // Modules switched off.
        {"modules unsorted", "v10.json",
         [](auto& d) { set(at(d, "modulesOff"), "OrvenUI", array({"Bags", "Auras"})); }, "the document's content"},
        {"modules twice", "v10.json",
         [](auto& d) { set(at(d, "modulesOff"), "OrvenUI", array({"Bags", "Bags"})); }, "modulesOff"},
        {"module OrvenUI", "v10.json",
         [](auto& d) { set(at(d, "modulesOff"), "OrvenUI", array({"OrvenUI"})); }, "modulesOff"},
        {"modules without OrvenUI folder", "v13.json",
         [](auto& d) { set(d, "modulesOff", object({{"OrvenUI", array({})}})); }, "modulesOff"},
        {"modules of another add-on", "v10.json",
         [](auto& d) { set(d, "modulesOff", object({{"Orven", array({})}})); }, "modulesOff"},
        {"modules in format 9", "v09.json",
         [](auto& d) { set(d, "modulesOff", object({{"OrvenUI", array({})}})); }, "modulesOff"},
        // Members outside the table.
        {"unknown member", "v13.json", [](auto& d) { set(d, "notes", "hi"); }, "the document's content"},
        {"profile in format 5", "v05.json",
         [](auto& d) { set(d, "profile", object({{"addon", ""}, {"source", ""}, {"import", ""}})); }, "the document's content"},
        {"createdAt any text reads", "v13.json", [](auto& d) { set(d, "createdAt", "soon"); }, ""},
    };
}

// Applies each change and expects the whole document to be refused with exactly the phrase of the
// broken rule.
TEST(PackRead, MalformedDocumentsAreRefusedWhole) {
    for (const auto& m : mutations()) {
        SCOPED_TRACE(m.name);
        json::Value doc = parsed(fixture(m.file));
        m.change(doc);
        // The fresh id and the canonical text are essential: with the old id or another text form,
        // the document would be refused for that reason and the rule under test would prove
        // nothing.
        const std::string text = with_fresh_id(std::move(doc));
        auto read = Pack::from_json(text);
        if (m.item.empty()) {
            ASSERT_TRUE(read.has_value()) << read.error().item;
            // A changed document that is accepted must also be written back as it was, apart from
            // pins. A reader that quietly corrected a value would fail here.
            EXPECT_EQ(read->to_json(), json::canonical(Pack::pins_set_aside(parsed(text))));
            continue;
        }
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind, PackError::Kind::Malformed);
        // A refusal alone is not enough. The phrase shows that the intended rule was reached and
        // that no other rule refused the document first.
        EXPECT_EQ(read.error().item, m.item);
    }
}

// Here the text itself is changed and the id is not refreshed, the opposite of the mutations.
// Several of these texts are valid JSON with the same values, so only a check of the exact text
// can refuse them.
TEST(PackRead, TextFormAndIdAreChecked) {
    const std::string doc = fixture("v13.json");
    // The unchanged document must be accepted, or the refusals below would show nothing.
    ASSERT_TRUE(Pack::from_json(doc).has_value());

    struct Case {
        std::string name;
        std::string text;
        std::string item;
    };
    // "capturedFrom" before "addons": the same members, out of canonical order.
    const auto at_captured = doc.find(",\"capturedFrom\"");
    // Both searches include the comma before the name, so the positions mark where one member ends
    // and the next begins.
    const auto at_cooldowns = doc.find(",\"cooldowns\"");
    // Puts the second member first, with the commas still in the right places. With
    // {"a":1,"b":2,"c":3} the positions are 6 and 12: the pieces are "b":2 from position 7, "a":1
    // from position 1, and the rest from 12 on, giving {"b":2,"a":1,"c":3}.
    const std::string swapped = "{" + doc.substr(at_captured + 1, at_cooldowns - at_captured - 1) + "," +
                                doc.substr(1, at_captured - 1) + doc.substr(at_cooldowns);
    std::string changed_id = doc;
    // Only the last digit changes, from 9 to 8. The id is still well formed, so just the
    // comparison with the content can refuse it.
    changed_id.replace(changed_id.find("58633c914f86e4a9"), 16, "58633c914f86e4a8");
    const Case cases[] = {
        {"a space added", " " + doc, "the document's form"},
        {"a trailing line break", doc + "\n", "the document's form"},
        {"two members swapped", swapped, "the document's form"},
        {"a changed id", changed_id, "the pack's id"},
        {"an escaped slash", [&] {
             // In JSON an escaped slash stands for the same text as a plain one, so the value does
             // not change and only the canonical form is broken.
             std::string t = doc;
             t.replace(t.find("/mount"), 6, "\\/mount");
             return t;
         }(), "the document's form"},
        {"a number in another form", [&] {
             // The replaced piece has nine characters. 13.0 is the same number as 13, and is
             // refused for how it is written.
             std::string t = doc;
             t.replace(t.find("\"pack\":13"), 9, "\"pack\":13.0");
             return t;
         }(), "the document's form"},
        {"not JSON", "{\"pack\":", "the document"},
        {"an array", "[]", "the document"},
        {"not UTF-8", "{\"pack\":13,\"x\":\"\xff\"}", "the document's text"},
    };
    // The phrase tells the stages apart: bytes that are not UTF-8, text that is not a JSON object,
    // text that is not canonical, and an id that does not fit.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = Pack::from_json(c.text);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind, PackError::Kind::Malformed);
        EXPECT_EQ(read.error().item, c.item);
    }
}

TEST(PackRead, NewerFormatIsItsOwnKind) {
    json::Value doc = parsed(fixture("v13.json"));
    set(doc, "pack", 14);
    // The document is valid in form and id, so the format number is the only thing that sets it
    // apart.
    auto read = Pack::from_json(with_fresh_id(doc));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, PackError::Kind::NewerFormat);

    // Only the format is looked at: whatever else a newer document holds.
    auto bare = Pack::from_json("{\"pack\":99}");
    // This document has no id, no game and no other member, and still has to be reported as newer
    // and not as malformed. The format must therefore be looked at before the other rules.
    ASSERT_FALSE(bare.has_value());
    EXPECT_EQ(bare.error().kind, PackError::Kind::NewerFormat);
    // But it must be JSON, with an integral format.
    EXPECT_EQ(Pack::from_json("{\"pack\":99").error().kind, PackError::Kind::Malformed);
    // Above 13 but not a whole number, so it names no format and is not taken for a newer one.
    EXPECT_EQ(Pack::from_json("{\"pack\":14.5}").error().kind, PackError::Kind::Malformed);
    // This is 2 to the power of 53, one more than the largest range in which a double holds each
    // whole number exactly. It is refused although it is far above 13.
    EXPECT_EQ(Pack::from_json("{\"pack\":9007199254740992}").error().kind, PackError::Kind::Malformed);
}

TEST(PackRead, SizeAndDepthLimits) {
    // A document over 2 MiB is refused even when it would otherwise be a good pack.
    json::Value doc = parsed(fixture("v13.json"));
    set(doc, "createdAt", std::string(2'100'000, 'x'));
    // 2 MiB is 2,097,152 bytes, so the 2,100,000 characters alone exceed it. The creation time may
    // be any text and the id is fresh, which leaves the size as the reason. The text is put in
    // after parsing, so the limit in parsed() does not apply to it.
    auto read = Pack::from_json(with_fresh_id(doc));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, PackError::Kind::Malformed);

    // Forty arrays inside each other take only 80 bytes, so the size limit plays no part here.
    std::string deep = std::string(40, '[') + std::string(40, ']');
    EXPECT_FALSE(Pack::from_json(deep).has_value());
}

TEST(PackRead, OldFormatsMapOntoTheModel) {
    // Format 3: folders of one project become one add-on whose id is its first folder; a
    // folder version is kept for writing back.
    auto v3 = Pack::from_json(fixture("v03.json"));
    ASSERT_TRUE(v3.has_value());
    // Both folders are found although Details stands between them in the document, and they keep
    // the order in which they appear there.
    EXPECT_EQ(v3->addons.front().folders, (std::vector<std::string>{"Bartender4", "Bartender4_Options"}));
    // Format 5 profiles: the captured id from the game and folder, never the stored one.
    auto v5 = Pack::from_json(fixture("v05.json"));
    ASSERT_TRUE(v5.has_value());
    // The second profile of v05.json stores "Plater" as its id. The pack must give the computed
    // id, so the same profile has one id whichever format it comes from.
    EXPECT_EQ(v5->profile_id(v5->profiles[1]), pack::captured_profile_id(game::RETAIL, "Plater", std::nullopt));
    EXPECT_NE(v5->profile_id(v5->profiles[1]), "Plater");
    auto v6 = Pack::from_json(fixture("v06.json"));
    ASSERT_TRUE(v6.has_value());
    // From format 6 on the stored id counts, which matters for a pasted profile, as its id cannot
    // be computed from the folder.
    EXPECT_EQ(v6->profile_id(v6->profiles[1]), "p-0badc0de");
}

// Calls the list reader directly, without a document around it. Entries are checked against the
// current add-ons and against each other.
TEST(PackRead, RetiredListRule) {
    std::vector<AddOn> current = {addon("Plater", {"Plater"}, 100547)};
    // Returns a copy of the array, made before the parsed value it belongs to goes away. The text
    // must be valid JSON holding an array, as nothing is checked here.
    auto list = [](std::string text) { return *json::parse_with(text, json::kMaxBytes, json::kMaxDepth)->as_array(); };
    // An empty list is accepted by this function, while a document with an empty "retired" member
    // is refused. That rule therefore belongs to the caller.
    EXPECT_EQ(Pack::addon_list_from_json({}, current)->size(), 0u);
    auto read = Pack::addon_list_from_json(
        list(R"([{"id":"A","folders":["A"],"interface":true,"title":"Old A"},{"id":"B","folders":["B"]}])"), current);
    ASSERT_TRUE(read.has_value());
    // Flag and title are read for retired add-ons too, and both fall back to their defaults when
    // left out.
    EXPECT_EQ(*read, (std::vector<AddOn>{addon("A", {"A"}, {}, "Old A", true), addon("B", {"B"})}));
    // The id is new, but the folder belongs to the current Plater.
    EXPECT_FALSE(Pack::addon_list_from_json(list(R"([{"id":"A","folders":["Plater"]}])"), current).has_value());
    // Id and folder are both new here, so only the project shared with Plater can be the reason.
    EXPECT_FALSE(Pack::addon_list_from_json(list(R"([{"id":"A","folders":["A"],"curseforge":{"project":100547}}])"),
                                            current).has_value());
    // Neither entry clashes with the current add-ons. The id A is used twice within the list
    // itself, though the folders differ.
    EXPECT_FALSE(Pack::addon_list_from_json(list(R"([{"id":"A","folders":["A"]},{"id":"A","folders":["B"]}])"),
                                            current).has_value());
    // An entry that is not an object has to give a refusal and not be skipped.
    EXPECT_FALSE(Pack::addon_list_from_json(list(R"([5])"), current).has_value());
}

}  // namespace
