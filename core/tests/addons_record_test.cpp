/*
 * Exercises the on-disk record of installed addons: its exact bytes, what a reader accepts, what
 * happens to a record that cannot be read, and when a parsed copy must be thrown away. A test
 * plants a file in the work folder, either as raw text or through write_record, then looks at what
 * record returns and which files now stand beside it. An empty list from record can mean no
 * record, an empty one or a refused one, so several tests look for the ".rejected" copy to tell
 * these apart. The work folder has to exist before a write, which is why the shared fixture makes
 * it.
 */
#include "addons.hpp"
#include "fsx.hpp"
#include "macos.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <filesystem>
#include <string>

namespace addons = veskarn_core::addons;
namespace install = veskarn_core::install;
namespace fs = std::filesystem;
using veskarn_platform::macos::path_policy::MacPathPolicy;
using veskarn_test::read_file;
using veskarn_test::TempDir;
using veskarn_test::write_file;

namespace {

// As long as a SHA-256 in hex, though the reader does not insist on that form: other tests use "s"
// and "x" as hashes and still get their entries back.
const std::string kSha(64, 'a');

addons::Owned full_entry() {
    addons::Owned o;
    o.project = 12345;
    // This is 2^53 - 1, the last value up to which a double holds every integer exactly.
    // EntryForms shows that one more, 9007199254740992, is refused.
    o.file = 9007199254740991;
    o.sha256 = kSha;
    o.size = 2048;
    o.folders = {"Demo", "Demo_Options"};
    // A negative time and a size of zero are both valid and must survive the round trip.
    o.files = {{"Demo/Demo.toc", 10, std::string(64, 'b'), -1000}, {"Demo_Options/x.lua", 0, std::string(64, 'c'), 1500}};
    o.version = "7.0.1";
    return o;
}

class Record : public ::testing::Test {
protected:
    // write_record fails with Cause::missing when this folder is absent, so the fixture has to
    // make it.
    void SetUp() override { fs::create_directories(dir / ".veskarn-ui"); }
    fs::path file() const { return dir / ".veskarn-ui/installed.json"; }
    // Goes around write_record, so that a test can plant text the writer would never produce.
    void put(const std::string& text) const { write_file(file(), text); }
    // Puts "installed" first while the writer puts "addons" first, so cases built with it also
    // show that the reader does not depend on key order.
    std::string wrap(const std::string& entry) const { return R"({"installed":1,"addons":[)" + entry + "]}"; }

    TempDir dir;
    MacPathPolicy policy;
};

// The writer's form is fixed: keys in alphabetical order, no spaces, and entries, folders and
// files in the order given. Comparing whole strings catches a change in any of these.
TEST_F(Record, WrittenByteForByte) {
    ASSERT_TRUE(addons::write_record(dir.path(), {}, policy));
    EXPECT_EQ(read_file(file()), R"({"addons":[],"installed":1})");

    addons::Owned without = full_entry();
    // An entry with no version must leave the key out, not write null or an empty string.
    without.version.reset();
    const addons::Owned both[] = {full_entry(), without};
    ASSERT_TRUE(addons::write_record(dir.path(), both, policy));
    const std::string files =
        R"([{"modified":-1000,"path":"Demo/Demo.toc","sha256":")" + std::string(64, 'b') +
        R"(","size":10},{"modified":1500,"path":"Demo_Options/x.lua","sha256":")" + std::string(64, 'c') + R"(","size":0}])";
    // Left without its closing brace on purpose: the first use below adds the version and then
    // closes, the second closes at once.
    const std::string entry = R"({"file":9007199254740991,"files":)" + files +
                              R"(,"folders":["Demo","Demo_Options"],"project":12345,"sha256":")" + kSha + R"(","size":2048)";
    EXPECT_EQ(read_file(file()), R"({"addons":[)" + entry + R"(,"version":"7.0.1"},)" + entry + R"(}],"installed":1})");
    EXPECT_EQ(addons::record(dir.path()), std::vector<addons::Owned>(std::begin(both), std::end(both)));
    // The part file is only a step on the way, and a successful write leaves none behind.
    EXPECT_FALSE(fs::exists(dir / ".veskarn-ui/installed.json.part"));
}

TEST_F(Record, EntryForms) {
    const std::string sha = R"("sha256":")" + kSha + R"(")";
    const std::string good_file = R"({"path":"A/a.lua","size":1,"sha256":"x","modified":-1000})";
    // Pastes raw JSON pieces together unchecked. The scalars come in through rest, so a case can
    // leave one out or give it the wrong type.
    auto entry = [&](const std::string& folders, const std::string& files, const std::string& rest) {
        return R"({"folders":)" + folders + R"(,"files":)" + files + "," + rest + "}";
    };
    const std::string ok_rest = R"("project":1,"file":2,"size":3,)" + sha;
    struct Case {
        std::string entry;
        bool kept;
        std::optional<std::string> version;
    };
    // Two outcomes are told apart here. A version that is not a string, starts with a space or
    // runs to 101 characters is dropped and the entry stays, as does one with an unknown key. A
    // fault in a required field, such as a 65-character folder name, a folder name with a slash, a
    // negative size or a missing time, refuses the entry.
    const Case cases[] = {
        {entry(R"(["A"])", "[" + good_file + "]", ok_rest), true, {}},
        {entry("[]", "[]", ok_rest + R"(,"extra":{"deep":[1]})"), true, {}},
        {entry(R"(["A"])", "[]", ok_rest + R"(,"version":"1.2")"), true, "1.2"},
        {entry(R"(["A"])", "[]", ok_rest + R"(,"version":12)"), true, {}},
        {entry(R"(["A"])", "[]", ok_rest + R"(,"version":" 1.2")"), true, {}},
        {entry(R"(["A"])", "[]", ok_rest + R"(,"version":")" + std::string(101, '1') + R"(")"), true, {}},
        {entry(R"(["A"])", "[]", ok_rest + R"(,"version":")" + std::string(100, '1') + R"(")"), true,
         std::string(100, '1')},
        {entry(R"(["A"])", "[]", R"("project":1,"file":2,"size":3)"), false, {}},  // no sha256
        {entry(R"(["A/B"])", "[]", ok_rest), false, {}},
        {entry(R"([".."])", "[]", ok_rest), false, {}},
        {entry(R"([")" + std::string(65, 'a') + R"("])", "[]", ok_rest), false, {}},
        {entry(R"([")" + std::string(64, 'a') + R"("])", "[]", ok_rest), true, {}},
        {entry(R"([1])", "[]", ok_rest), false, {}},
        {entry(R"(["A"])", R"([{"path":"A/a","size":-1,"sha256":"x","modified":0}])", ok_rest), false, {}},
        {entry(R"(["A"])", R"([{"path":"A/a","size":1,"sha256":"x"}])", ok_rest), false, {}},
        {entry(R"(["A"])", R"([{"path":"A/a","size":1.5,"sha256":"x","modified":0}])", ok_rest), false, {}},
        {entry(R"(["A"])", "[]", R"("project":-1,"file":2,"size":3,)" + sha), false, {}},
        {entry(R"(["A"])", "[]", R"("project":1,"file":9007199254740992,"size":3,)" + sha), false, {}},
        {entry(R"(["A"])", "[]", R"("project":1,"file":2,"size":"3",)" + sha), false, {}},
        {R"(["not an object"])", false, {}},
    };
    const std::string good_entry = entry(R"(["Good"])", "[]", ok_rest);
    for (const Case& c : cases) {
        // One bad entry empties the whole record, also the good one beside it.
        put(wrap(good_entry + "," + c.entry));
        const auto got = addons::record(dir.path());
        if (!c.kept) {
            EXPECT_TRUE(got.empty()) << c.entry;
            continue;
        }
        // Must stop here on a wrong size, since got[1] is read next. The good entry is at index 0
        // and the one under test at index 1.
        ASSERT_EQ(got.size(), 2u) << c.entry;
        EXPECT_EQ(got[1].version, c.version) << c.entry;
    }
}

TEST_F(Record, WholeFileForms) {
    const std::string entry = R"({"folders":[],"files":[],"project":1,"file":2,"size":3,"sha256":"s"})";
    struct Case {
        std::string text;
        bool read;
    };
    // The marker is compared as a number, so 1.0 passes while 1.5 and the string "1" do not.
    // Repeated keys, text after the closing brace and bytes that are not UTF-8 refuse the whole
    // file.
    const Case cases[] = {
        {R"({"installed":1,"addons":[)" + entry + "]}", true},
        {R"({"installed":1.0,"addons":[]})", true},
        {R"({"installed":2,"addons":[]})", false},
        {R"({"installed":1.5,"addons":[]})", false},
        {R"({"installed":"1","addons":[]})", false},
        {R"({"addons":[]})", false},
        {R"({"installed":1})", false},
        {R"({"installed":1,"addons":{}})", false},
        {R"({"installed":1,"installed":1,"addons":[]})", false},
        {R"([1])", false},
        {R"({"installed":1,"addons":[]} x)", false},
        {R"({"installed":1,"addons":[],"x":[[[[[[[[1]]]]]]]]})", false},  // nested deeper than 8
        {"{\"installed\":1,\"addons\":[],\"x\":\"\xff\"}", false},
    };
    for (const Case& c : cases) {
        put(c.text);
        // The empty list reads the same as a record of nothing: tell them apart by a write that
        // keeps a record aside only when it could not be read.
        ASSERT_TRUE(addons::write_record(dir.path(), {}, policy)) << c.text;
        EXPECT_EQ(fs::exists(dir / ".veskarn-ui/installed.json.rejected"), !c.read) << c.text;
        if (!c.read) {
            EXPECT_EQ(read_file(dir / ".veskarn-ui/installed.json.rejected"), c.text);
        }
        // A copy left from one case would make the next readable case look refused, and would push
        // the next refused text to a numbered name. Removing a file that is not there is no error.
        fs::remove(dir / ".veskarn-ui/installed.json.rejected");
    }
}

TEST_F(Record, NotReadThroughLinksFifosOrPastTheBound) {
    const addons::Owned one[] = {full_entry()};
    ASSERT_TRUE(addons::write_record(dir.path(), one, policy));
    // Shows that this very content reads well, so the empty results below come from where it
    // stands and not from what it says.
    ASSERT_EQ(addons::record(dir.path()).size(), 1u);

    fs::rename(file(), dir / "elsewhere.json");
    fs::create_symlink(dir / "elsewhere.json", file());
    EXPECT_TRUE(addons::record(dir.path()).empty());
    // Removes only the link. Its target is needed again for the size and folder checks.
    fs::remove(file());

    // Opening a FIFO for reading normally waits for a writer, so a careless open would hang here.
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    EXPECT_TRUE(addons::record(dir.path()).empty());  // and does not block
    fs::remove(file());

    // Exactly the bound is read; one byte more is not, whatever the content.
    std::string text = read_file(dir / "elsewhere.json");
    // JSON allows spaces after the value, so only the length changes. The subtraction is unsigned
    // and relies on the record being shorter than the bound.
    text.append(addons::record_max_bytes - text.size(), ' ');
    put(text);
    EXPECT_EQ(addons::record(dir.path()).size(), 1u);
    put(text + " ");
    EXPECT_TRUE(addons::record(dir.path()).empty());

    // The work folder itself a link: not entered.
    fs::remove_all(dir / ".veskarn-ui");
    fs::create_directories(dir / "real");
    // A good record under the right name waits behind the link, so an empty result can only mean
    // that the link was not followed.
    fs::copy_file(dir / "elsewhere.json", dir / "real/installed.json");
    fs::create_directory_symlink(dir / "real", dir / ".veskarn-ui");
    EXPECT_TRUE(addons::record(dir.path()).empty());
    EXPECT_EQ(addons::write_record(dir.path(), {}, policy).error().cause(), install::Cause::link);
}

TEST_F(Record, MissingReadsEmptyAndTheWorkFolderIsNotMade) {
    // A second folder without the work folder that SetUp makes in dir. Reading it gives an empty
    // list with no error, while writing reports the cause.
    TempDir bare;
    EXPECT_TRUE(addons::record(bare.path()).empty());
    const auto failed = addons::write_record(bare.path(), {}, policy);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().cause(), install::Cause::missing);
    EXPECT_FALSE(fs::exists(bare / ".veskarn-ui"));
}

TEST_F(Record, UnreadableRecordKeptAsideOnce) {
    // One bad entry hides every good one; the next write must not make that loss permanent.
    const std::string bad = R"({"installed":1,"addons":[{"folders":["A"],"files":[],"project":1,"file":2,"size":3,)"
                            R"("sha256":"s"},{"folders":["B"]}]})";
    put(bad);
    EXPECT_TRUE(addons::record(dir.path()).empty());
    const addons::Owned one[] = {full_entry()};
    ASSERT_TRUE(addons::write_record(dir.path(), one, policy));
    EXPECT_EQ(read_file(dir / ".veskarn-ui/installed.json.rejected"), bad);
    // The new record holds just what was passed in: the readable entry of the rejected text is not
    // merged back.
    EXPECT_EQ(addons::record(dir.path()).size(), 1u);
    // A later write over the good record keeps the rejected copy as it was.
    ASSERT_TRUE(addons::write_record(dir.path(), {}, policy));
    EXPECT_EQ(read_file(dir / ".veskarn-ui/installed.json.rejected"), bad);
    // A second record that cannot be read is kept beside the first, never over it.
    const std::string worse = R"({"installed":1,"addons":[{"folders":["C"]}]})";
    put(worse);
    ASSERT_TRUE(addons::write_record(dir.path(), one, policy));
    EXPECT_EQ(read_file(dir / ".veskarn-ui/installed.json.rejected"), bad);
    EXPECT_EQ(read_file(dir / ".veskarn-ui/installed.json.rejected-1"), worse);
}

TEST_F(Record, FailedWriteKeepsThePreviousRecord) {
    const addons::Owned one[] = {full_entry()};
    ASSERT_TRUE(addons::write_record(dir.path(), one, policy));
    const std::string before = read_file(file());
    // The part file cannot be written (a folder stands there): nothing is replaced.
    fs::create_directories(dir / ".veskarn-ui/installed.json.part/x");
    const auto failed = addons::write_record(dir.path(), {}, policy);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, install::InstallError::Kind::Io);
    EXPECT_EQ(read_file(file()), before);
    // The old record was readable, so a failed write has no reason to set it aside.
    EXPECT_FALSE(fs::exists(dir / ".veskarn-ui/installed.json.rejected"));
    // The part file is flushed to the disk before it replaces the record: a failed flush
    // replaces nothing.
    fs::remove_all(dir / ".veskarn-ui/installed.json.part");
    {
        // The hook returns an error number to make a step fail, or 0 to let it run. The inner
        // block ends the fault before the later write, which has to succeed.
        veskarn_core::fsx::ScopedFault fault([](veskarn_core::fsx::Step step, std::string_view) {
            return step == veskarn_core::fsx::Step::Fsync ? EIO : 0;
        });
        const auto unflushed = addons::write_record(dir.path(), {}, policy);
        ASSERT_FALSE(unflushed);
        EXPECT_EQ(unflushed.error().kind, install::InstallError::Kind::Io);
    }
    EXPECT_EQ(read_file(file()), before);
    // A link left at the part name is never written through: the link itself is dropped and
    // the record written beside as usual.
    fs::remove_all(dir / ".veskarn-ui/installed.json.part");
    // The target does not exist, so a write that followed the link would create it, and the check
    // below would see it.
    fs::create_symlink(dir / "target", dir / ".veskarn-ui/installed.json.part");
    EXPECT_TRUE(addons::write_record(dir.path(), {}, policy));
    EXPECT_FALSE(fs::exists(dir / "target"));
    EXPECT_FALSE(fs::is_symlink(dir / ".veskarn-ui/installed.json.part"));
    EXPECT_EQ(read_file(file()), R"({"addons":[],"installed":1})");
}

TEST_F(Record, SomethingElseInTheRecordsPlaceIsMovedAsideNotLost) {
    // The child shows that the folder was moved whole, with its contents, and not emptied or
    // replaced.
    fs::create_directories(file() / "occupied");
    ASSERT_TRUE(addons::write_record(dir.path(), {}, policy));
    EXPECT_TRUE(fs::exists(dir / ".veskarn-ui/installed.json.rejected/occupied"));
    EXPECT_EQ(read_file(file()), R"({"addons":[],"installed":1})");
}

TEST(ShownVersion, Texts) {
    struct Case {
        std::string text;
        bool shown;
    };
    // Length is counted in characters, not bytes, with 100 as the last accepted. A space is fine
    // inside the text, as in "r1 beta", but not at its start.
    const Case cases[] = {
        {"1.0", true},           {"", false},
        {std::string(100, 'x'), true}, {std::string(101, 'x'), false},
        {"\xc3\xa9" + std::string(99, 'x'), true},  // 100 characters, 101 bytes
        {" 1.0", false},         {"1.0\t", false},
        {"1.\x7f", false},       {"1.\xc2\x85", false},  // DEL and a C1 control
        {"1.\x1f", false},       {"r1 beta", true},
    };
    for (const Case& c : cases) EXPECT_EQ(addons::shown_version(c.text), c.shown) << c.text;
}

}  // namespace

namespace {
// Sets both access and modification time to whole seconds before now, on a link itself and not its
// target. A failed ASSERT leaves only this helper, and the calling test runs on.
void age(const fs::path& path, int ago) {
    const timespec when{::time(nullptr) - ago, 0};
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}
}  // namespace

// The parsed record is kept while its file is unchanged: a record replaced by a write, one
// edited in place to the same size, and one made unreadable or removed are each read again.
TEST_F(Record, AChangedRecordIsReadAgain) {
    addons::Owned first = full_entry();
    const addons::Owned one[] = {first};
    ASSERT_TRUE(addons::write_record(dir.path(), one, policy));
    age(file(), 3600);
    // This read also gives the cache a copy that could go stale. Without it the later reads would
    // prove nothing about renewal.
    EXPECT_EQ(addons::record(dir.path()), std::vector<addons::Owned>{first});

    addons::Owned second = full_entry();
    second.project = 777;
    const addons::Owned two[] = {first, second};
    ASSERT_TRUE(addons::write_record(dir.path(), two, policy));
    age(file(), 3600);  // the same time as before: the new file is told apart by its identity and size
    EXPECT_EQ(addons::record(dir.path()), (std::vector<addons::Owned>{first, second}));

    std::string text = read_file(file());
    // Five characters replace five, so the size stays equal, and only the first entry is touched.
    // The different age set below leaves the time as a sign of the edit.
    text.replace(text.find("7.0.1"), 5, "7.0.2");
    put(text);
    age(file(), 1800);
    const auto edited = addons::record(dir.path());
    ASSERT_EQ(edited.size(), 2u);
    EXPECT_EQ(edited[0].version, "7.0.2");

    // Cutting the last brace makes the JSON invalid. The list parsed earlier must not be served in
    // its place.
    put(text.substr(0, text.size() - 1));
    age(file(), 900);
    EXPECT_TRUE(addons::record(dir.path()).empty());
    fs::remove(file());
    EXPECT_TRUE(addons::record(dir.path()).empty());
}
