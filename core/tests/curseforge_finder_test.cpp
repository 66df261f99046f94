/*
 * Checks how add-on folders on disk are recognised by fingerprint: reading and writing the
 * fingerprint cache, deciding which fingerprints to look up, remembering the answers, and turning
 * candidates into exact matches. Most tests build small folders under a temporary AddOns path, run
 * a Finder over them, and compare its cache or matches with fingerprints computed directly from
 * disk. A counting fake stands in for the network, so a test can tell a remembered answer from a
 * fresh question. Two tests go through the real Catalog against a local HTTP server instead. The
 * clock is passed in as a plain millisecond number, so pauses are tested without waiting.
 */
#include "curseforge.hpp"
#include "support/catalog_session.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace cf = veskarn_core::curseforge;
namespace addons = veskarn_core::addons;
namespace fs = std::filesystem;

namespace {

const std::string kDigest(64, 'a');

// An add-on folder whose toc lists one Lua file of the given content.
void addon(const fs::path& addons_folder, const std::string& name, const std::string& code) {
    veskarn_test::write_file(addons_folder / name / (name + ".toc"), "## Title: " + name + "\nmain.lua\n");
    veskarn_test::write_file(addons_folder / name / "main.lua", code);
}

// Works from the files as they are now, without a Finder, so it serves as the expected value for
// cached results; call it after the change under test. It uses EXPECT because ASSERT cannot be
// used in a function that returns a value, so a failure is recorded and the test carries on with
// 0.
std::uint32_t fp(const fs::path& addons_folder, const std::string& name) {
    auto f = cf::folder_fingerprint(addons_folder, name);
    EXPECT_TRUE(f.has_value()) << name;
    return f.value_or(0);
}

// A look-up that answers from a table and counts its calls.
class FakeLookup : public addons::Lookup {
public:
    std::optional<cf::Candidates> lookup(std::span<const std::uint32_t> fingerprints) override {
        // Recorded before the failure check, so failed look-ups count as calls too. The values are
        // copied because the span only borrows the caller's memory.
        calls.emplace_back(fingerprints.begin(), fingerprints.end());
        // nullopt means the look-up itself failed. An unknown fingerprint is instead just left out
        // of a successful answer, and the finder must treat the two differently: the first starts
        // a pause, the second is remembered.
        if (fail) return std::nullopt;
        cf::Candidates out;
        for (std::uint32_t f : fingerprints) {
            if (auto it = known.find(f); it != known.end()) out.emplace(f, it->second);
        }
        return out;
    }
    cf::Candidates known;
    bool fail = false;
    std::vector<std::vector<std::uint32_t>> calls;
};

class FinderTest : public ::testing::Test {
protected:
    void SetUp() override {
        addons_folder = tmp.path() / "Interface" / "AddOns";
        // Only named, not created, so the first read meets a missing folder and keep() has to work
        // without one being prepared.
        data = tmp.path() / "data";
        fs::create_directories(addons_folder);
    }
    veskarn_test::TempDir tmp;
    fs::path addons_folder;
    fs::path data;
};

TEST(FinderRead, KeepsOnlyWellFormedLines) {
    // A line is key, 64-character digest and fingerprint, parted by tabs, with "-" for no
    // fingerprint. The last line has no newline at its end and must still be read; its value,
    // 4294967295, is the largest that fits 32 bits, while G is one above it and is dropped.
    const std::string text = "/g|A\t" + kDigest + "\t-\n" +            // absent fingerprint
                             "/g|B\t" + kDigest + "\t+12\r\n" +         // CR LF, leading plus
                             "/g|C\t" + kDigest + "\t1\textra\n" +      // a fourth field
                             "/g|D\t" + kDigest.substr(1) + "\t1\n" +  // 63-character digest
                             "/g|E\t" + kDigest + "\t\n" +              // empty third field
                             "/g|F\t" + kDigest + "\t-5\n" +            // a sign other than plus
                             "/g|G\t" + kDigest + "\t4294967296\n" +    // overflow
                             "/g|H\t" + kDigest + "\t 7\n" +            // a space
                             "/g|I\t" + kDigest + "\t1\n" +             // replaced by the later line
                             "/g|I\t" + std::string(64, 'b') + "\t4294967295";
    auto finder = addons::Finder::read(text);
    using Entry = addons::Finder::Entry;
    const std::map<std::string, Entry> expected = {
        {"/g|A", Entry{kDigest, std::nullopt}},
        {"/g|B", Entry{kDigest, 12u}},
        {"/g|I", Entry{std::string(64, 'b'), 4294967295u}},
    };
    EXPECT_EQ(finder.cache(), expected);
}

TEST_F(FinderTest, OnThisPcReadsTheCacheWithABound) {
    EXPECT_TRUE(addons::Finder::on_this_pc(data).cache().empty());  // no file

    fs::create_directories(data);
    // The control case: this line is accepted, so the empty results below come from what each step
    // changes, not from the line itself.
    veskarn_test::write_file(data / "fingerprints.txt", "/g|A\t" + kDigest + "\t5");
    EXPECT_EQ(addons::Finder::on_this_pc(data).cache().size(), 1u);

    // One bad byte in the second line costs the whole file, the good first line included.
    veskarn_test::write_file(data / "fingerprints.txt", "/g|A\t" + kDigest + "\t5\n/g|\xff\t" + kDigest + "\t5");
    EXPECT_TRUE(addons::Finder::on_this_pc(data).cache().empty());  // not UTF-8

    // A cache grown past the bound is not read at all (and never pulled whole into memory).
    std::string big = "/g|A\t" + kDigest + "\t5\n";
    // The text still begins with a valid line and is one byte over the bound, so an empty cache
    // shows that the size was refused rather than that parsing failed.
    big.resize(addons::kFingerprintsMaxBytes + 1, '#');
    veskarn_test::write_file(data / "fingerprints.txt", big);
    EXPECT_TRUE(addons::Finder::on_this_pc(data).cache().empty());

    // Nor is a link in its place.
    fs::remove(data / "fingerprints.txt");
    // The link's target holds a valid line, so following the link would give one entry and fail
    // the test.
    veskarn_test::write_file(tmp.path() / "elsewhere.txt", "/g|A\t" + kDigest + "\t5");
    fs::create_symlink(tmp.path() / "elsewhere.txt", data / "fingerprints.txt");
    EXPECT_TRUE(addons::Finder::on_this_pc(data).cache().empty());
}

TEST_F(FinderTest, KeepWritesSortedLinesAndReadsBack) {
    addon(addons_folder, "Zeta", "z()");
    addon(addons_folder, "Alpha", "a()");
    // A folder without a toc still gets a fingerprint and a line of its own.
    fs::create_directories(addons_folder / "NoToc");
    addons::Finder finder;
    FakeLookup lookup;
    // No folder is asked for by name, yet the cache fills: the scan covers the folders found on
    // disk, not just the wanted ones.
    ASSERT_TRUE(finder.matches(addons_folder, {}, lookup, 1000, false).has_value());
    finder.keep(data);
    const std::string text = veskarn_test::read_file(data / "fingerprints.txt");
    const std::string key = addons_folder.string() + "|";
    const auto lines = [&] {
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(text.substr(start, end - start));
        // The piece after the last newline is added too. A newline at the end of the file would
        // therefore show up as a fourth, empty line and fail the count below.
        out.push_back(text.substr(start));
        return out;
    }();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with(key + "Alpha\t"));
    EXPECT_TRUE(lines[0].ends_with("\t" + std::to_string(fp(addons_folder, "Alpha"))));
    EXPECT_TRUE(lines[1].starts_with(key + "NoToc\t"));
    EXPECT_TRUE(lines[1].ends_with("\t" + std::to_string(fp(addons_folder, "NoToc"))));
    EXPECT_TRUE(lines[2].starts_with(key + "Zeta\t"));
    // The temporary name must be gone once keep() has finished, leaving just the complete file.
    EXPECT_FALSE(fs::exists(data / "fingerprints.txt.part"));

    EXPECT_EQ(addons::Finder::on_this_pc(data).cache(), finder.cache());
    EXPECT_EQ(finder.kept(), std::nullopt);  // nothing changed since
}

TEST_F(FinderTest, FolderNameThatWouldBreakALineIsNotWritten) {
    addon(addons_folder, "A", "a");
    // A folder named so that its line would end early and forge a line for another folder.
    const std::string forged = "x\n" + addons_folder.string() + "|A\t" + std::string(64, 'f') + "\t1";
    fs::create_directories(addons_folder / forged);
    addons::Finder finder;
    // Called for its scan alone, which fills the cache; the returned answer is not needed.
    finder.known_or_ask(addons_folder, {});
    // Both folders are in the cache in memory. The filter works at writing, so reading back gives
    // one entry, and A's is unharmed.
    EXPECT_EQ(finder.cache().size(), 2u);
    finder.keep(data);
    const auto reread = addons::Finder::on_this_pc(data).cache();
    ASSERT_EQ(reread.size(), 1u);
    EXPECT_EQ(reread.at(addons_folder.string() + "|A"), finder.cache().at(addons_folder.string() + "|A"));
}

TEST_F(FinderTest, UnchangedFoldersAreNotReadAgainTouchedOnesAre) {
    addon(addons_folder, "A", "print(1)");
    addon(addons_folder, "B", "print(2)");
    const std::uint32_t a_before = fp(addons_folder, "A");
    addons::Finder finder;
    finder.known_or_ask(addons_folder, {});
    // Taking kept() also clears the changed state, so the nullopt further down shows that the
    // second look altered nothing.
    ASSERT_TRUE(finder.kept().has_value());

    // Same size and modification time: the cache answers, the new content is not read.
    const fs::path code = addons_folder / "A" / "main.lua";
    struct stat before {};
    ASSERT_EQ(::stat(code.c_str(), &before), 0);
    // As long as the old content, 8 characters, so the size gives nothing away.
    veskarn_test::write_file(code, "print(9)");
    // Puts both old times back to the nanosecond. The system still moves the inode's change time,
    // so the cache check must not depend on that one.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, code.c_str(), times, 0), 0);
    EXPECT_EQ(finder.fingerprint(addons_folder, "A"), a_before);
    EXPECT_EQ(finder.kept(), std::nullopt);

    // A new modification time: fingerprinted again and the cache rewritten.
    const struct timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, code.c_str(), later, 0), 0);
    EXPECT_EQ(finder.fingerprint(addons_folder, "A"), fp(addons_folder, "A"));
    // Shows that the two contents really do differ in fingerprint; without this, the equality
    // above could hold even if the file had been read again.
    EXPECT_NE(fp(addons_folder, "A"), a_before);
    EXPECT_TRUE(finder.kept().has_value());
}

TEST_F(FinderTest, RemovedFolderLosesItsLineOtherAddOnsFoldersKeepTheirs) {
    const fs::path other = tmp.path() / "Other" / "AddOns";
    addon(addons_folder, "A", "a");
    addon(addons_folder, "B", "b");
    addon(other, "B", "b");
    addons::Finder finder;
    finder.known_or_ask(addons_folder, {});
    finder.known_or_ask(other, {});
    // Two folders here and one in the other place. Keys begin with the AddOns path, so the two
    // folders named B have separate entries.
    EXPECT_EQ(finder.cache().size(), 3u);
    (void)finder.kept();

    fs::remove_all(addons_folder / "B");
    // The scan drops entries of vanished folders only under the path it was given. The pending
    // change was taken just before, so the kept() check at the end answers for this removal alone.
    finder.known_or_ask(addons_folder, {});
    EXPECT_TRUE(finder.cache().contains(addons_folder.string() + "|A"));
    EXPECT_FALSE(finder.cache().contains(addons_folder.string() + "|B"));
    EXPECT_TRUE(finder.cache().contains(other.string() + "|B"));
    EXPECT_TRUE(finder.kept().has_value());
}

TEST_F(FinderTest, FolderHoldingALinkTakesNoPartAndKeepsItsLine) {
    addon(addons_folder, "A", "a");
    addon(addons_folder, "L", "l");
    addons::Finder finder;
    finder.known_or_ask(addons_folder, {});
    // A copy, so it can be compared with the entry after the next scan.
    const auto line = finder.cache().at(addons_folder.string() + "|L");

    fs::create_symlink("/etc/hostname", addons_folder / "L" / "sneaky.lua");
    auto asked = finder.known_or_ask(addons_folder, std::vector<std::string>{"A", "L"});
    ASSERT_TRUE(std::holds_alternative<addons::Ask>(asked));
    const auto& ask = std::get<addons::Ask>(asked);
    // L was asked for by name, but its old fingerprint is not sent either: a kept line does not
    // make the folder take part.
    EXPECT_EQ(ask.fingerprints, std::vector<std::uint32_t>{fp(addons_folder, "A")});
    EXPECT_EQ(ask.folders.size(), 1u);
    EXPECT_EQ(finder.cache().at(addons_folder.string() + "|L"), line);
}

TEST_F(FinderTest, UnknownFingerprintIsRememberedUntilForgotten) {
    addon(addons_folder, "Known", "k");
    addon(addons_folder, "Mine", "m");
    FakeLookup lookup;
    // The candidate spells the folder "known" while the disk has "Known"; they match regardless of
    // case, and the match carries both spellings.
    lookup.known[fp(addons_folder, "Known")] = {cf::Candidate{{"known"}, 10, 100}};
    addons::Finder finder;
    const std::vector<std::string> wanted = {"Mine", "Known"};

    auto first = finder.matches(addons_folder, wanted, lookup, 1000, false);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, (std::vector<cf::Match>{{{"Known"}, {"known"}, 10, 100}}));
    EXPECT_EQ(lookup.calls.size(), 1u);

    // Answered from memory, "Mine" with its empty answer included.
    EXPECT_EQ(finder.matches(addons_folder, wanted, lookup, 2000, false), first);
    EXPECT_EQ(lookup.calls.size(), 1u);

    // Forgetting a folder with a non-empty answer changes nothing; the empty one is asked again.
    finder.forget_unmatched(addons_folder, std::vector<std::string>{"Known"});
    EXPECT_EQ(finder.matches(addons_folder, wanted, lookup, 3000, false), first);
    EXPECT_EQ(lookup.calls.size(), 1u);
    finder.forget_unmatched(addons_folder, std::vector<std::string>{"Mine"});
    // The table now knows Mine, but the finder learns of it only because the empty answer was
    // forgotten one line earlier.
    lookup.known[fp(addons_folder, "Mine")] = {cf::Candidate{{"Mine"}, 20, 200}};
    auto again = finder.matches(addons_folder, wanted, lookup, 4000, false);
    EXPECT_EQ(lookup.calls.size(), 2u);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->size(), 2u);

    // A new folder whose fingerprint is not remembered makes the finder ask again.
    addon(addons_folder, "New", "n");
    (void)finder.matches(addons_folder, wanted, lookup, 5000, false);
    // New is not in the wanted list; its unremembered fingerprint alone is enough to cause a
    // look-up.
    EXPECT_EQ(lookup.calls.size(), 3u);
}

TEST_F(FinderTest, FailedLookupPausesThirtySeconds) {
    addon(addons_folder, "A", "a");
    FakeLookup lookup;
    lookup.fail = true;
    addons::Finder finder;
    const std::int64_t t = 1'769'850'300'000;
    EXPECT_EQ(finder.matches(addons_folder, {}, lookup, t, false), std::nullopt);
    EXPECT_EQ(finder.last_failed(), t);
    EXPECT_EQ(lookup.calls.size(), 1u);

    EXPECT_EQ(finder.matches(addons_folder, {}, lookup, t + 29'999, false), std::nullopt);
    EXPECT_EQ(lookup.calls.size(), 1u);  // not asked within the pause
    // sources() shares the pause with matches() and reports it as Unreachable instead of nullopt.
    EXPECT_EQ(finder.sources(addons_folder, {}, lookup, t + 29'999, false), std::unexpected(addons::Unreachable{}));
    EXPECT_EQ(lookup.calls.size(), 1u);

    EXPECT_EQ(finder.matches(addons_folder, {}, lookup, t + 29'999, true), std::nullopt);
    EXPECT_EQ(lookup.calls.size(), 2u);  // forced: asked at once
    // A forced failure restarts the pause from its own time. The next ordinary try is thus refused
    // at 29,999 ms after it and allowed at exactly 30,000 ms.
    EXPECT_EQ(finder.last_failed(), t + 29'999);

    lookup.fail = false;
    EXPECT_EQ(finder.matches(addons_folder, {}, lookup, t + 29'999 + 29'999, false), std::nullopt);
    EXPECT_EQ(lookup.calls.size(), 2u);
    auto found = finder.matches(addons_folder, {}, lookup, t + 29'999 + 30'000, false);
    EXPECT_EQ(lookup.calls.size(), 3u);
    // An answered look-up without matches gives an empty list, not nullopt, and clears the failure
    // time.
    EXPECT_EQ(found, std::vector<cf::Match>{});
    EXPECT_EQ(finder.last_failed(), std::nullopt);
}

TEST_F(FinderTest, EmptyAddOnsFolderOverTheCatalogAsksNothing) {
    veskarn_test::CatalogSession cs;
    int posts = 0;
    // The route would answer properly, so the results alone could not reveal a needless request;
    // the counter does.
    cs.routes().Post("/v1/curseforge/fingerprints", [&](const httplib::Request&, httplib::Response& res) {
        ++posts;
        res.set_content(R"({"matches":{}})", "application/json");
    });
    ASSERT_TRUE(cs.start());
    cf::Catalog catalog(cs.session, "retail");
    addons::Finder finder;
    EXPECT_EQ(finder.matches(addons_folder, {}, catalog, 1, false), std::vector<cf::Match>{});
    EXPECT_EQ(finder.matches(addons_folder, {}, catalog, 2, false), std::vector<cf::Match>{});
    EXPECT_EQ(posts, 0);
}

TEST_F(FinderTest, RecognisesAnAddOnThroughTheCatalog) {
    addon(addons_folder, "DBM-Core", "core");
    addon(addons_folder, "DBM-StatusBarTimers", "bars");
    addon(addons_folder, "Unrelated", "x");
    const std::uint32_t core = fp(addons_folder, "DBM-Core");
    const std::uint32_t bars = fp(addons_folder, "DBM-StatusBarTimers");

    veskarn_test::CatalogSession cs;
    std::string asked;
    cs.routes().Post("/v1/curseforge/fingerprints",
                     [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
                         // The body may arrive in several pieces, so they are joined; returning
                         // true asks for the next one. The raw text is kept so that the exact
                         // order of values can be checked.
                         reader([&](const char* d, std::size_t n) {
                             asked.append(d, n);
                             return true;
                         });
                         const std::string candidate =
                             R"([{"folders":["DBM-Core","DBM-StatusBarTimers"],"project":3358,"file":900}])";
                         // Both fingerprints get the same candidate and so share file 900, which
                         // makes them one add-on. Unrelated is asked about but left out of the
                         // answer.
                         res.set_content(R"({"matches":{")" + std::to_string(core) + "\":" + candidate + ",\"" +
                                             std::to_string(bars) + "\":" + candidate + "}}",
                                         "application/json");
                     });
    ASSERT_TRUE(cs.start());
    cf::Catalog catalog(cs.session, "retail");
    addons::Finder finder;
    // Out of order on purpose, with one name that has no folder on disk; the result must still be
    // sorted and free of it.
    const std::vector<std::string> wanted = {"DBM-StatusBarTimers", "DBM-Core", "Unrelated", "Missing"};
    auto found = finder.sources(addons_folder, wanted, catalog, 1, false);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, (std::vector<veskarn_core::pack::Found>{{{"DBM-Core", "DBM-StatusBarTimers"}, 3358}}));
    // Every fingerprinted folder is asked, in folder-name order.
    EXPECT_EQ(asked, "values=" + std::to_string(core) + "," + std::to_string(bars) + "," +
                         std::to_string(fp(addons_folder, "Unrelated")));
}

// The rule behind the rows: candidates that do not list the folder are dropped, the rest must all
// belong to one project, and the folders of that project must have exactly one file in common. In
// the first row A allows files 70 and 71 and b allows only 70, so 70 remains. With 70 against 71
// nothing remains, and a lone folder allowing both is ambiguous; neither gives a match.
TEST(ExactMatches, Table) {
    using Pairs = std::vector<std::pair<std::string, std::uint32_t>>;
    // In the rows a candidate reads folders, project, file. A match reads folders on disk, the
    // candidate's folders, project, file.
    struct Case {
        const char* what;
        Pairs folders;
        cf::Candidates candidates;
        std::vector<cf::Match> expected;
    } cases[] = {
        {"two folders, one project, one common file: one match, sorted",
         {{"b", 2}, {"A", 1}},
         {{1, {{{"a", "B"}, 7, 70}, {{"A"}, 7, 71}}}, {2, {{{"a", "B"}, 7, 70}}}},
         {{{"A", "b"}, {"a", "B"}, 7, 70}}},
        {"same project but no common file",
         {{"A", 1}, {"B", 2}},
         {{1, {{{"A", "B"}, 7, 70}}}, {2, {{{"A", "B"}, 7, 71}}}},
         {}},
        {"two common files remain",
         {{"A", 1}},
         {{1, {{{"A"}, 7, 70}, {{"A"}, 7, 71}}}},
         {}},
        {"candidates span two projects",
         {{"A", 1}},
         {{1, {{{"A"}, 7, 70}, {{"A"}, 8, 80}}}},
         {}},
        {"a candidate that does not list the folder does not count",
         {{"A", 1}},
         {{1, {{{"Other"}, 8, 80}, {{"a"}, 7, 70}}}},
         {{{"A"}, {"a"}, 7, 70}}},
        {"no candidates", {{"A", 1}}, {{1, {}}}, {}},
        {"fingerprint not in the map", {{"A", 1}}, {}, {}},
        {"matches in ascending project order",
         {{"Z", 1}, {"Y", 2}},
         {{1, {{{"Z"}, 9, 90}}}, {2, {{{"Y"}, 3, 30}}}},
         {{{"Y"}, {"Y"}, 3, 30}, {{"Z"}, {"Z"}, 9, 90}}},
    };
    // EXPECT lets the remaining rows run after a failure, and the row's text names the one that
    // failed.
    for (const Case& c : cases) {
        EXPECT_EQ(cf::exact_matches(c.folders, c.candidates), c.expected) << c.what;
    }
}

}  // namespace
