// The catalog's CurseForge endpoints over the demo's real zip archives, through the program's
// own CurseForge client: what it resolves, downloads, recognises by fingerprint, names and links.

#include <gtest/gtest.h>

#include "archive.hpp"
#include "curseforge.hpp"
#include "support.hpp"
#include "support/temp_dir.hpp"

namespace {

using veskarn_catalog_test::Running;
namespace addons = veskarn_core::addons;
namespace curseforge = veskarn_core::curseforge;

// Follows add-on files from project number to folders on disk and back again. A signed-in session
// resolves projects to files, Catalog fetches a file into a Collect sink, and the extracted
// folders are fingerprinted and looked up to find the same project and file. A second test covers
// names, icons and linking an existing folder to a project. Projects that are unknown or limited
// to manual downloads run through both tests.
struct Collect : veskarn_core::net::Sink {
    std::string bytes;
    // A download may arrive in several chunks, so they are appended in order. Returning true each
    // time means the sink never turns data away.
    bool write(std::span<const std::uint8_t> chunk) override {
        bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return true;
    }
};

class CurseForge : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(veskarn_catalog_test::sign_in(*s)); }

    Running running{"ana"};
    // Shared rather than unique, because the Catalog made in the test is handed the session
    // pointer too.
    std::shared_ptr<veskarn_core::session::Session> s = veskarn_catalog_test::session_for(running);
};

TEST_F(CurseForge, AResolvedFileDownloadsAndIsRecognisedByItsFingerprints) {
    // The four numbers cover the different answers: projects with a file, 910003 that is manual
    // only, and 42 that is unknown.
    const std::vector<std::uint64_t> asked{910001, 910002, 910003, 42};
    auto table = curseforge::resolve(*s, "forever", asked);
    ASSERT_TRUE(table.has_value());
    // An entry can hold a manual answer instead of a file, so the pointer is checked before it is
    // used.
    const addons::Latest* tidemark = table->at(910001).latest();
    ASSERT_NE(tidemark, nullptr);
    EXPECT_EQ(tidemark->file, 5100012u);
    EXPECT_EQ(tidemark->version, "2.4.0");
    // Dependencies are given as project numbers, not file numbers: 910002 is itself one of the
    // projects asked for.
    EXPECT_EQ(tidemark->required, std::vector<std::uint64_t>{910002});
    ASSERT_EQ(tidemark->folders.size(), 2u);
    EXPECT_EQ(tidemark->folders[0].name, "Tidemark");
    EXPECT_EQ(tidemark->folders[1].name, "Tidemark_Options");
    ASSERT_NE(table->at(910003).manual(), nullptr);
    EXPECT_EQ(table->at(910003).manual()->details,
              (curseforge::ManualOnly{"distribution_off", "https://www.curseforge.com/wow/addons/waystone"}));
    ASSERT_NE(table->at(42).manual(), nullptr);  // unknown projects are answered, not left out

    curseforge::Catalog catalog(s, "forever");
    Collect file;
    EXPECT_EQ(catalog.fetch(910001, tidemark->file, file).kind, addons::Fetched::Kind::Written);
    // The size announced by resolve must match the bytes that fetch delivers.
    EXPECT_EQ(file.bytes.size(), tidemark->size);

    // The folders the archive holds have exactly the fingerprints the catalog announced, and
    // the catalog finds the file again from them.
    veskarn_test::TempDir dir;
    veskarn_test::write_file(dir / "file.zip", file.bytes);
    std::filesystem::create_directory(dir / "AddOns");
    auto extracted = veskarn_core::archive::extract_within(dir / "file.zip", dir / "AddOns",
                                                           veskarn_catalog_test::policy(), 20'000, 1'073'741'824);
    ASSERT_TRUE(extracted.has_value());
    EXPECT_EQ(*extracted, (std::vector<std::string>{"Tidemark", "Tidemark_Options"}));
    std::vector<std::uint32_t> fingerprints;
    for (const auto& module : tidemark->folders) {
        // Computed afresh from the extracted files, so a match ties the announced number to the
        // content on disk.
        EXPECT_EQ(curseforge::folder_fingerprint(dir / "AddOns", module.name), module.fingerprint) << module.name;
        fingerprints.push_back(module.fingerprint);
    }
    // A fingerprint that no folder has. It must still get an entry with an empty list, since at()
    // below throws for a key that is not there.
    fingerprints.push_back(3);
    auto found = catalog.lookup(fingerprints);
    ASSERT_TRUE(found.has_value());
    // The first fingerprint is that of the folder Tidemark alone, but the candidate names both
    // folders of the file, with its project and file number.
    const auto& candidates = found->at(fingerprints[0]);
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0], (curseforge::Candidate{{"Tidemark", "Tidemark_Options"}, 910001, 5100012}));
    EXPECT_TRUE(found->at(3).empty());

    // A project its author keeps to manual downloads is answered as such.
    Collect none;
    auto manual = catalog.fetch(910003, 1, none);
    EXPECT_EQ(manual.kind, addons::Fetched::Kind::ManualOnly);
    EXPECT_EQ(manual.manual->reason, "distribution_off");
    // The refusal comes without a single byte written to the sink.
    EXPECT_TRUE(none.bytes.empty());
}

TEST_F(CurseForge, NamesIconsAndLinks) {
    const std::vector<std::uint64_t> asked{910001, 910003, 77};
    auto names = curseforge::names(*s, asked);
    ASSERT_TRUE(names.has_value());
    // Project 77 is unknown and simply left out, unlike in resolve, which answers unknown
    // projects. The manual-only 910003 still has a name.
    EXPECT_EQ(*names, (std::map<std::uint64_t, std::string>{{910001, "Tidemark"}, {910003, "Waystone"}}));

    auto icon = curseforge::icon(*s, 910001);
    ASSERT_TRUE(icon.has_value());
    EXPECT_TRUE(icon->starts_with("data:image/png;base64,iVBORw0KGgo")) << *icon;
    EXPECT_FALSE(curseforge::icon(*s, 77).has_value());

    struct Link {
        std::string folder;
        std::string typed;
        std::expected<std::uint64_t, std::string> expected;
    };
    // Covers a bare number and a page address, then three refusals: the folder is not in that
    // project, the project is manual only, and the project does not exist. Tidemark_Options links
    // to 910001 although it is the second folder of that file.
    for (const Link& l : {Link{"Tidemark_Options", "910001", 910001},
                          Link{"TidemarkLib", "https://www.curseforge.com/wow/addons/tidemark-lib/", 910002},
                          Link{"Tidemark", "910002", std::unexpected("link_folder_missing")},
                          Link{"Waystone", "https://www.curseforge.com/wow/addons/waystone", std::unexpected("link_distribution_off")},
                          Link{"My Addon", "https://www.curseforge.com/wow/addons/no-such-addon", std::unexpected("link_not_found")}}) {
        SCOPED_TRACE(l.folder + " " + l.typed);
        auto project = curseforge::parse_project(l.typed);
        // Parsing only reads what was typed, so even the address of a project that does not exist
        // passes here and is refused by link.
        ASSERT_TRUE(project.has_value());
        EXPECT_EQ(curseforge::link(*s, "retail", l.folder, *project), l.expected);
    }
}

}  // namespace
