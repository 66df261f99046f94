/*
 * Checks how a pack is written, first as a JSON value and then as a file. The writing tests change
 * the version of one sample pack and compare the canonical text of single members, which fixes
 * what each tested format contains. The storage tests cover the path of a save: the pack is
 * checked against the reader's rules, written to a temporary file beside the target and renamed
 * over it. Failures are forced at those steps to show that an existing file keeps its content, and
 * loading must refuse what is not a regular file holding a valid pack.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>

#include "fsx.hpp"
#include "json.hpp"
#include "pack.hpp"
#include "support/temp_dir.hpp"
#include "time.hpp"

namespace pack = veskarn_core::pack;
namespace json = veskarn_core::json;
namespace game = veskarn_core::game;
namespace fs = std::filesystem;
namespace fsx = veskarn_core::fsx;
using pack::AddOn;
using pack::Pack;
using pack::Resolution;
using pack::SaveError;

namespace {

// A small pack of the newest format, with its content id.
Pack sample() {
    Pack p;
    p.version = 13;
    p.created_at = "2026-02-01T10:00:00Z";
    p.capture.game = &game::RETAIL;
    p.capture.character = "Thrall";
    p.capture.realm = "Draenor";
    p.capture.at = 1769850300;
    p.capture.addons = {"Details", "Plater"};
    p.capture.layouts = {{Resolution::P1440, {"Big", "E1"}}};
    p.addons = {AddOn{61284, "Details", {"Details"}, {}, false}, AddOn{{}, "Plater", {"Plater"}, {}, false}};
    // Must come last, since the id covers the other members. A test that changes the sample and
    // then saves it has to compute the id again, or the save is refused.
    p.id = p.content_id();
    return p;
}

// Tests that change p.version call this again for each format. The id is then out of date, which
// does not matter while only the text of other members is compared.
json::Value doc_of(const Pack& p) { return p.json_value(true); }

std::string text(const json::Value* v) {
    if (!v) return "<none>";
    return json::canonical(*v);
}

TEST(PackWrite, MembersLeftOutWhenEmpty) {
    Pack p = sample();
    auto doc = doc_of(p);
    EXPECT_EQ(doc.get("cooldowns"), nullptr);
    EXPECT_EQ(doc.get("macros"), nullptr);
    EXPECT_EQ(doc.get("retired"), nullptr);
    EXPECT_EQ(doc.get("modulesOff"), nullptr);
    EXPECT_EQ(doc.get("profile"), nullptr);
    EXPECT_EQ(doc.get("editMode"), nullptr);
    // Unlike the members above, the profiles are written even when there are none.
    EXPECT_EQ(text(doc.get("profiles")), "[]");

    // A list that is set but empty is not the same as one that is not set: it is written, with an
    // empty array.
    p.capture.modules = std::vector<std::string>{};
    EXPECT_EQ(text(doc_of(p).get("modulesOff")), R"({"OrvenUI":[]})");
    p.version = 9;   // modules are written from format 10 on
    EXPECT_EQ(doc_of(p).get("modulesOff"), nullptr);
}

TEST(PackWrite, AddOnMembersByVersion) {
    Pack p = sample();
    p.addons[1].interface = true;
    p.addons[1].title = "Plater Nameplates";
    // The document begins with an entry that is not in p.addons. That shifts the indexes: Plater
    // is addons[1] in the pack and [2] in the array below.
    EXPECT_EQ(text(doc_of(p).get("addons")),
              R"([{"id":"veskarnui"},{"curseforge":{"project":61284},"folders":["Details"],"id":"Details"},)"
              R"({"folders":["Plater"],"id":"Plater","interface":true,"title":"Plater Nameplates"}])");
    // Version 6 still has the interface flag but no title; version 5 has neither.
    p.version = 6;
    EXPECT_EQ(text(&(*doc_of(p).get("addons")->as_array())[2]), R"({"folders":["Plater"],"id":"Plater","interface":true})");
    p.version = 5;
    EXPECT_EQ(text(&(*doc_of(p).get("addons")->as_array())[2]), R"({"folders":["Plater"],"id":"Plater"})");

    // Formats 2 and 3 write one old object per captured folder; the project of the first
    // add-on holding a folder decides, even when a later one has a project.
    p.version = 3;
    p.capture.addons = {"Shared", "Details"};
    // The version is written just on the entry of the folder it names. Shared gets no project
    // because A holds it first and has none, although B has 9; Details is first held by B and gets
    // 9.
    p.capture.folder_version = pack::FolderVersion{"Details", "1.0"};
    p.addons = {AddOn{{}, "A", {"Shared"}, {}, false}, AddOn{9, "B", {"Shared", "Details"}, {}, false}};
    EXPECT_EQ(text(doc_of(p).get("addons")),
              R"([{"id":"veskarnui"},{"folder":"Shared"},{"curseforge":{"project":9},"folder":"Details","version":"1.0"}])");
}

TEST(PackWrite, ProfilesAndLayoutsByVersion) {
    Pack p = sample();
    // No add-on of the sample holds the folder "Gone", so the folder's own name is written as the
    // profile's "addon".
    pack::Profile orphan;
    orphan.id = "p-00000001";
    orphan.folder = "Gone";
    orphan.source = "S";
    orphan.import = "I";
    orphan.resolution = Resolution::P1080;
    orphan.made_with = "1.0";
    orphan.pasted_at = 1769850300;
    p.profiles = {orphan};
    EXPECT_EQ(text(doc_of(p).get("profiles")),
              R"([{"addon":"Gone","id":"p-00000001","import":"I","madeWith":"1.0","pastedAt":"2026-01-31T09:05:00Z",)"
              R"("resolution":"1080p","source":"S"}])");
    // Version 10 leaves out madeWith and version 7 the resolution too.
    p.version = 10;
    EXPECT_EQ(text(doc_of(p).get("profiles")),
              R"([{"addon":"Gone","id":"p-00000001","import":"I","pastedAt":"2026-01-31T09:05:00Z","resolution":"1080p","source":"S"}])");
    p.version = 7;
    EXPECT_EQ(text(doc_of(p).get("profiles")),
              R"([{"addon":"Gone","id":"p-00000001","import":"I","pastedAt":"2026-01-31T09:05:00Z","source":"S"}])");
    // Version 7 has no list of layouts. The sample's one layout is spread over two members
    // instead: its resolution, and its source and import under editMode.
    EXPECT_EQ(text(doc_of(p).get("resolution")), R"("1440p")");
    EXPECT_EQ(text(doc_of(p).get("editMode")), R"({"import":"E1","source":"Big"})");
    EXPECT_EQ(doc_of(p).get("layouts"), nullptr);
    // Version 4 holds a single profile, without id or time.
    p.version = 4;
    EXPECT_EQ(text(doc_of(p).get("profile")), R"({"addon":"Gone","import":"I","source":"S"})");
    p.profiles.clear();
    p.capture.layouts.clear();
    // With nothing to write, version 4 keeps both objects and fills them with empty strings
    // instead of leaving them out.
    EXPECT_EQ(text(doc_of(p).get("profile")), R"({"addon":"","import":"","source":""})");
    EXPECT_EQ(text(doc_of(p).get("editMode")), R"({"import":"","source":""})");
}

TEST(PackWrite, CooldownsAndMacros) {
    Pack p = sample();
    p.capture.game = &game::FOREVER;
    pack::Setup mage = pack::Setup::make(game::FOREVER, "MAGE", std::nullopt, "Mage (Raid)");
    pack::Setup warrior = pack::Setup::make(game::FOREVER, "WARRIOR", std::nullopt, "Warrior");
    p.setups = {{warrior, 2}, {mage, 3}};
    // The mage setup has two imports, and the first one is written. The warrior setup has none, so
    // its entry holds just class, name and revision.
    p.capture.setups = {{mage, {"first", 1769850300, 2}}, {mage, {"second", 0, {}}}};
    // The document needs a name here, because cds points into it and is used over several
    // statements.
    const json::Value doc = doc_of(p);
    const json::Value* cds = doc.get("cooldowns");
    EXPECT_EQ(text(cds->get("WARRIOR")), R"({"class":"WARRIOR","name":"Warrior","revision":2})");
    // The raw string needs the delimiter j: the name "Mage (Raid)" puts a closing parenthesis
    // right before a quote, which would end a plain raw string.
    EXPECT_EQ(text(cds->get(mage.id)),
              R"j({"class":"MAGE","import":"first","name":"Mage (Raid)","pastedAt":"2026-01-31T09:05:00Z","revision":3,"tree":2})j");
    // Version 8 drops name and tree; version 4 keeps the revision alone.
    p.version = 8;
    EXPECT_EQ(text(doc_of(p).get("cooldowns")->get(mage.id)),
              R"({"class":"MAGE","import":"first","pastedAt":"2026-01-31T09:05:00Z","revision":3})");
    p.version = 4;
    EXPECT_EQ(text(doc_of(p).get("cooldowns")->get("WARRIOR")), R"({"revision":2})");

    p.version = 13;
    p.capture.macros = {{{}, "m_0000000a", "A", "b", "general", 7}, {3, "m_0000000b", "B", "", "MAGE", 8}};
    // The first macro has no entry here and is written with revision 1. The second has two, and
    // the first of them, 4, counts. A preview is written just for the macro that has one.
    p.macro_revisions = {{"m_0000000b", 4}, {"m_0000000b", 5}};
    EXPECT_EQ(text(doc_of(p).get("macros")),
              R"([{"body":"b","icon":7,"key":"m_0000000a","name":"A","revision":1,"scope":"general"},)"
              R"({"body":"","icon":8,"key":"m_0000000b","name":"B","preview":3,"revision":4,"scope":"MAGE"}])");
    p.version = 11;
    EXPECT_EQ(doc_of(p).get("macros"), nullptr);
}

TEST(PackWrite, RetiredOnlyInTheNewestFormat) {
    Pack p = sample();
    p.retired = {AddOn{13501, "Bartender4", {"Bartender4"}, "Bartender 4", true}};
    // A retired add-on is written in the same form as a current one, with project, folders, flag
    // and title.
    EXPECT_EQ(text(doc_of(p).get("retired")),
              R"([{"curseforge":{"project":13501},"folders":["Bartender4"],"id":"Bartender4","interface":true,"title":"Bartender 4"}])");
    p.version = 12;
    EXPECT_EQ(doc_of(p).get("retired"), nullptr);
}

// The extreme times are compared with what format_utc gives for them, so this shows that the
// writer takes any 64-bit value, not what text comes out. The last check has a fixed text: one
// second before the epoch.
TEST(PackWrite, TimesSaturate) {
    Pack p = sample();
    p.capture.at = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(text(doc_of(p).get("capturedFrom")->get("at")),
              "\"" + veskarn_core::time::format_utc(std::numeric_limits<std::int64_t>::max()) + "\"");
    p.capture.at = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(text(doc_of(p).get("capturedFrom")->get("at")),
              "\"" + veskarn_core::time::format_utc(std::numeric_limits<std::int64_t>::min()) + "\"");
    p.capture.at = -1;
    EXPECT_EQ(text(doc_of(p).get("capturedFrom")->get("at")), R"("1969-12-31T23:59:59Z")");
}

TEST(PackWrite, ContentIdCoversEverythingButTheId) {
    Pack a = sample();
    Pack b = a;
    b.id = "0000000000000000";
    EXPECT_EQ(a.content_id(), b.content_id());
    // A change of one second is enough for another id.
    b.created_at = "2026-02-01T10:00:01Z";
    EXPECT_NE(a.content_id(), b.content_id());
    EXPECT_EQ(a.content_id().size(), 16u);
    // Without the id the member is missing altogether, not empty.
    EXPECT_EQ(a.json_value(false).get("id"), nullptr);
    // With the id asked for, the stored one is written, not a fresh one.
    EXPECT_EQ(*b.json_value(true).get("id")->as_str(), "0000000000000000");
}

// From an add-on's "curseforge" object the members file, sha256 and size are removed, while
// project and unknown members stay. Entries of another type, here 5 and the 7 in place of an
// object, pass through unchanged, and so does the whole "retired" list. A document that is no
// object comes back as it is.
TEST(PackWrite, PinsSetAsideOnlyFromAddOns) {
    auto doc = json::parse_with(
        R"({"addons":[{"id":"veskarnui"},5,{"curseforge":{"file":1,"project":2,"sha256":"x","size":3,"other":4}},)"
        R"({"curseforge":7}],"retired":[{"curseforge":{"file":1,"project":2}}]})",
        json::kMaxBytes, json::kMaxDepth);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(json::canonical(Pack::pins_set_aside(*doc)),
              R"({"addons":[{"id":"veskarnui"},5,{"curseforge":{"other":4,"project":2}},{"curseforge":7}],)"
              R"("retired":[{"curseforge":{"file":1,"project":2}}]})");
    EXPECT_EQ(Pack::pins_set_aside(json::Value(3)), json::Value(3));
}

// ---------------------------------------------------------------------------------------------
// Storage

TEST(PackStorage, SaveAndLoad) {
    veskarn_test::TempDir dir;
    const fs::path path = dir / "packs" / "retail.json";   // the folder does not exist yet
    Pack p = sample();
    ASSERT_TRUE(p.save(path).has_value());
    // The file holds exactly the text of to_json, with no line break added.
    EXPECT_EQ(veskarn_test::read_file(path), p.to_json());
    // The temporary file has become the target, so nothing is left beside it.
    EXPECT_FALSE(fs::exists(dir / "packs" / "retail.json.part"));
    auto back = Pack::load(path);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, p);

    // Saving again replaces the file whole.
    Pack q = p;
    q.created_at = "later";
    // Without a new id the changed pack would be refused as one whose id is not its content.
    q.id = q.content_id();
    ASSERT_TRUE(q.save(path).has_value());
    EXPECT_EQ(Pack::load(path)->created_at, "later");
}

// The saved pack is durable: a failure to write or flush the new text leaves the old file whole.
TEST(PackStorage, AFailedWriteOrFlushKeepsTheOldFile) {
    veskarn_test::TempDir dir;
    const fs::path path = dir / "retail.json";
    ASSERT_TRUE(sample().save(path).has_value());
    Pack later = sample();
    later.created_at = "later";
    later.id = later.content_id();
    for (fsx::Step failing : {fsx::Step::Create, fsx::Step::Write, fsx::Step::Fsync}) {
        // The callback is asked before a step: an error number makes that step fail, 0 lets it
        // run. The fault is declared inside the loop, so each round fails at one step alone.
        fsx::ScopedFault fault([&](fsx::Step step, std::string_view) { return step == failing ? EIO : 0; });
        auto saved = later.save(path);
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().kind, SaveError::Kind::Io);
        EXPECT_EQ(saved.error().error, std::error_code(EIO, std::generic_category()));
        // sample() builds the same pack each time, so a fresh one gives the text of the first
        // save.
        EXPECT_EQ(veskarn_test::read_file(path), sample().to_json());
    }
}

TEST(PackStorage, FailedRenameKeepsTheTarget) {
    veskarn_test::TempDir dir;
    // A non-empty folder in the target's place: the rename fails, nothing is replaced.
    const fs::path path = dir / "retail.json";
    fs::create_directories(path / "inside");
    auto saved = sample().save(path);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind, SaveError::Kind::Io);
    EXPECT_TRUE(saved.error().error);
    EXPECT_TRUE(fs::is_directory(path / "inside"));
    // The text was written in full before the rename was tried, and the temporary file stays
    // behind when the rename fails.
    EXPECT_EQ(veskarn_test::read_file(dir / "retail.json.part"), sample().to_json());
}

TEST(PackStorage, PartFileLinkIsNotFollowed) {
    veskarn_test::TempDir dir;
    const fs::path path = dir / "retail.json";
    veskarn_test::write_file(dir / "elsewhere", "keep");
    // A link lies where the temporary file goes. Writing through it would overwrite a file
    // elsewhere, so the save has to fail and leave both the link's target and the pack's path
    // alone.
    fs::create_symlink(dir / "elsewhere", dir / "retail.json.part");
    auto saved = sample().save(path);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind, SaveError::Kind::Io);
    EXPECT_EQ(veskarn_test::read_file(dir / "elsewhere"), "keep");
    EXPECT_FALSE(fs::exists(path));
}

TEST(PackStorage, PartFileBesideAnyName) {
    veskarn_test::TempDir dir;
    // The temporary file is the name with its extension replaced by "json.part".
    fs::create_directories(dir / "plain.json.part" / "x");   // blocks the temporary file
    // "plain" has no extension to replace, so the ending is added. The folder in that place has an
    // entry inside and cannot simply be replaced or removed like an empty one.
    auto saved = sample().save(dir / "plain");
    ASSERT_FALSE(saved.has_value());
    EXPECT_FALSE(fs::exists(dir / "plain"));
}

// A pack the reader would refuse is never saved: it would vanish on the next load and the
// creator's work with it.
TEST(PackStorage, UnreadablePacksAreRefusedBeforeWriting) {
    veskarn_test::TempDir dir;
    const fs::path path = dir / "retail.json";
    Pack good = sample();
    ASSERT_TRUE(good.save(path).has_value());
    // Each refused save is compared with these bytes, so a save that truncates first and checks
    // later would be caught.
    const std::string before = veskarn_test::read_file(path);

    struct Case {
        std::string name;
        Pack pack;
    };
    std::vector<Case> cases;
    {
        Pack big = sample();
        // The id is computed again afterwards, so the size is the only thing wrong. The text alone
        // is longer than the 2'097'152 bytes a load accepts.
        big.created_at = std::string(2'100'000, 'x');
        big.id = big.content_id();
        cases.push_back({"over the reading limit", big});
    }
    {
        // Here the id is left as it was on purpose.
        Pack stale = sample();
        stale.created_at = "changed";
        cases.push_back({"an id that is not its content", stale});
    }
    {
        Pack no_layout = sample();
        no_layout.capture.layouts.clear();
        no_layout.id = no_layout.content_id();
        cases.push_back({"no layout", no_layout});
    }
    {
        // Read from a document that carried pins: it keeps that document's id.
        auto v13 = Pack::from_json(veskarn_test::read_file(veskarn_test::fixtures_dir() / "pack" / "v13.json"));
        ASSERT_TRUE(v13.has_value());
        cases.push_back({"read from a pinned document", *v13});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto saved = c.pack.save(path);
        ASSERT_FALSE(saved.has_value());
        // Unreadable and not Io: the pack itself was refused, and no file operation failed.
        EXPECT_EQ(saved.error().kind, SaveError::Kind::Unreadable);
        EXPECT_FALSE(saved.error().what.empty());
        EXPECT_EQ(veskarn_test::read_file(path), before);
        // No temporary file either, since the check comes before the first write.
        EXPECT_FALSE(fs::exists(dir / "retail.json.part"));
    }
}

TEST(PackStorage, LoadGivesNoneForAnythingButAGoodPack) {
    veskarn_test::TempDir dir;
    EXPECT_FALSE(Pack::load(dir / "missing.json").has_value());

    const std::string good = sample().to_json();
    veskarn_test::write_file(dir / "good.json", good);
    EXPECT_TRUE(Pack::load(dir / "good.json").has_value());

    // One added line break is enough for a refusal: the text has to be the one the writer gives,
    // not merely the same JSON.
    veskarn_test::write_file(dir / "spaced.json", good + "\n");
    EXPECT_FALSE(Pack::load(dir / "spaced.json").has_value());

    // The length is given so that exactly the two bytes that are not UTF-8 go before the good
    // text.
    veskarn_test::write_file(dir / "binary.json", std::string("\xff\xfe", 2) + good);
    EXPECT_FALSE(Pack::load(dir / "binary.json").has_value());

    // One byte more than 2 MiB.
    veskarn_test::write_file(dir / "large.json", std::string(2'097'153, ' '));
    EXPECT_FALSE(Pack::load(dir / "large.json").has_value());

    // The link leads to a pack that loads under its own name, so it is refused for being a link.
    fs::create_symlink(dir / "good.json", dir / "link.json");
    EXPECT_FALSE(Pack::load(dir / "link.json").has_value());

    fs::create_directories(dir / "folder.json");
    EXPECT_FALSE(Pack::load(dir / "folder.json").has_value());

    // Opening a FIFO to read normally waits for a writer, and none comes here. The load has to
    // turn it down without waiting, or this test would hang.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    EXPECT_FALSE(Pack::load(dir / "fifo.json").has_value());
}

}  // namespace
