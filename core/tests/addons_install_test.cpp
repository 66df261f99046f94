#include "addons.hpp"
#include "curseforge.hpp"
#include "fsx.hpp"
#include "hash.hpp"
#include "json.hpp"
#include "macos.hpp"
#include "support/catalog_session.hpp"
#include "support/files.hpp"
#include "support/releases.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <atomic>
#include <functional>
#include <optional>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace addons = veskarn_core::addons;
namespace cf = veskarn_core::curseforge;
namespace fsx = veskarn_core::fsx;
namespace install = veskarn_core::install;
namespace net = veskarn_core::net;
namespace fs = std::filesystem;
using addons::Done;
using addons::Outcome;
using veskarn_platform::macos::path_policy::MacPathPolicy;
using veskarn_test::read_file;
using veskarn_test::tree;
using veskarn_test::TempDir;
using veskarn_test::write_file;

namespace {

constexpr std::int64_t kNow = 1769850300000;  // 2026-01-31T09:05:00Z

// How the test catalog answers one file.
struct Served {
    enum class Mode { Whole, CloseMidBody, Endless };
    std::string body;
    int status = 200;
    Mode mode = Mode::Whole;
};

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        cs.routes().Get(R"(/v1/curseforge/files/(\d+)/(\d+))", [this](const httplib::Request& req,
                                                                      httplib::Response& res) {
            std::lock_guard lock(mutex);
            ++fetches;
            auto it = served.find(std::string(req.matches[1]) + "/" + std::string(req.matches[2]));
            if (it == served.end()) {
                res.status = 404;
                return;
            }
            const Served s = it->second;
            res.status = s.status;
            switch (s.mode) {
                case Served::Mode::Whole: res.set_content(s.body, s.status == 200 ? "application/zip" : "application/json"); break;
                case Served::Mode::CloseMidBody:
                    res.set_content_provider(s.body.size(), "application/zip",
                                             [body = s.body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                                 if (offset >= body.size() / 2) return false;  // hang up
                                                 sink.write(body.data() + offset, body.size() / 2 - offset);
                                                 return true;
                                             });
                    break;
                case Served::Mode::Endless:
                    res.set_chunked_content_provider("application/zip", [](std::size_t offset, httplib::DataSink& sink) {
                        static const std::string chunk(65536, 'z');
                        sink.write(chunk.data(), chunk.size());
                        return offset < 400'000'000;
                    });
                    break;
            }
        });
        ASSERT_TRUE(cs.start());
        catalog = std::make_unique<cf::Catalog>(cs.session, "retail");
        fs::create_directories(addons_dir());
    }

    fs::path game() const { return dir / "game"; }
    fs::path addons_dir() const { return game() / "Interface/AddOns"; }
    fs::path work() const { return game() / ".veskarn-ui"; }
    fs::path downloads() const { return dir / "data/staging"; }
    addons::Context context() const { return {game(), downloads(), &policy, kNow}; }

    // Publishes a release file: its archive on the catalog and the target that announces it.
    addons::Target publish(std::uint64_t project, std::uint64_t file, const std::map<std::string, std::string>& files) {
        auto release = veskarn_test::release_of(dir.path(), project, file, files);
        serve(project, file, {std::move(release.archive)});
        return release.target;
    }
    void serve(std::uint64_t project, std::uint64_t file, Served s) {
        std::lock_guard lock(mutex);
        served[std::to_string(project) + "/" + std::to_string(file)] = std::move(s);
    }
    std::vector<std::string> slots() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(work() / "backups", ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Nothing of an install is left outside AddOns: no archive, no staging folder.
    void expect_no_leftovers() const {
        EXPECT_TRUE(!fs::exists(downloads()) || fs::is_empty(downloads()));
        EXPECT_FALSE(fs::exists(work() / "staging"));
    }

    const std::map<std::string, std::string> v1 = {
        {"Demo/Demo.toc", "## Title: Demo\nCore.lua\n"},
        {"Demo/Core.lua", "print('demo 1')\n"},
        {"Demo_Options/Demo_Options.toc", "Options.lua\n"},
        {"Demo_Options/Options.lua", "options()\n"},
    };
    const std::map<std::string, std::string> v2 = {
        {"Demo/Demo.toc", "## Title: Demo\nCore.lua\n"},
        {"Demo/Core.lua", "print('demo 2')\n"},
    };

    TempDir dir;
    MacPathPolicy policy;
    // A signed-in session whose catalog is a loopback HTTPS server, reached by the real transport.
    veskarn_test::CatalogSession cs;
    std::unique_ptr<cf::Catalog> catalog;
    std::mutex mutex;
    std::atomic<int> fetches{0};
    std::map<std::string, Served> served;
};

TEST_F(Install, InstallUpdateUnchangedUninstall) {
    const addons::Target first = publish(100, 1, v1);
    std::uint64_t progress = 0;
    addons::Counted counted(*catalog, [&](std::uint64_t n) { progress += n; });
    ASSERT_EQ(addons::install_group(context(), first, counted, false), Done::Installed);
    EXPECT_EQ(progress, first.size);
    EXPECT_EQ(read_file(addons_dir() / "Demo/Core.lua"), "print('demo 1')\n");
    EXPECT_EQ(read_file(addons_dir() / "Demo_Options/Options.lua"), "options()\n");
    expect_no_leftovers();
    EXPECT_TRUE(slots().empty());
    auto recorded = addons::record(game());
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].project, 100u);
    EXPECT_EQ(recorded[0].file, 1u);
    EXPECT_EQ(recorded[0].size, first.size);
    EXPECT_EQ(recorded[0].sha256, veskarn_core::hash::sha256_hex(served["100/1"].body));
    EXPECT_EQ(recorded[0].folders, (std::vector<std::string>{"Demo", "Demo_Options"}));
    EXPECT_EQ(recorded[0].files.size(), 4u);
    // Digests taken while unpacking are those of the files in place.
    for (const addons::FileEntry& e : recorded[0].files)
        EXPECT_EQ(e.sha256, veskarn_core::hash::sha256_hex(read_file(addons_dir() / e.path))) << e.path;
    EXPECT_EQ(recorded[0].version, "1.1");
    EXPECT_EQ(addons::compare(addons_dir(), recorded[0], true), addons::Comparison::Intact);

    // The same file again: downloaded and compared, nothing moved, no backup.
    ASSERT_EQ(addons::install_group(context(), first, *catalog, false), Done::Unchanged);
    EXPECT_TRUE(slots().empty());
    expect_no_leftovers();

    // The next file drops Demo_Options: both old folders go to one backup slot.
    const addons::Target second = publish(100, 2, v2);
    ASSERT_EQ(addons::install_group(context(), second, *catalog, false), Done::Installed);
    EXPECT_EQ(read_file(addons_dir() / "Demo/Core.lua"), "print('demo 2')\n");
    EXPECT_FALSE(fs::exists(addons_dir() / "Demo_Options"));
    ASSERT_EQ(slots(), std::vector<std::string>{"20260131T090500Z"});
    EXPECT_EQ(read_file(work() / "backups/20260131T090500Z/Demo/Core.lua"), "print('demo 1')\n");
    EXPECT_TRUE(fs::exists(work() / "backups/20260131T090500Z/Demo_Options/Options.lua"));
    recorded = addons::record(game());
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].file, 2u);
    EXPECT_EQ(recorded[0].folders, std::vector<std::string>{"Demo"});
    expect_no_leftovers();

    // Uninstalling moves it aside too and forgets the project.
    addons::Context later = context();
    later.now += 1000;
    ASSERT_EQ(addons::uninstall(later, {100, "Demo", {"Demo"}}), Done::Removed);
    EXPECT_FALSE(fs::exists(addons_dir() / "Demo"));
    EXPECT_EQ(read_file(work() / "backups/20260131T090501Z/Demo/Core.lua"), "print('demo 2')\n");
    EXPECT_TRUE(addons::record(game()).empty());
    EXPECT_TRUE(fs::exists(work() / "installed.json"));
}

TEST_F(Install, RemovingADroppedAddOn) {
    const addons::Target kept_target = publish(100, 1, v1);
    const addons::Target dropped_target = publish(200, 5, {{"Gone/Gone.toc", "g.lua\n"}, {"Gone/g.lua", "g()\n"}});
    ASSERT_EQ(addons::install_group(context(), kept_target, *catalog, false), Done::Installed);
    ASSERT_EQ(addons::install_group(context(), dropped_target, *catalog, false), Done::Installed);
    const std::vector<addons::Group> pack = {{100, "Demo", {"Demo", "Demo_Options"}}};
    auto all = [](const addons::Owned&) { return true; };
    auto wanted = [](std::string_view) { return true; };
    ASSERT_EQ(addons::remove_dropped(context(), pack, all, wanted), Done::Removed);
    EXPECT_FALSE(fs::exists(addons_dir() / "Gone"));
    EXPECT_TRUE(fs::exists(addons_dir() / "Demo"));
    EXPECT_EQ(read_file(work() / "backups/20260131T090500Z/Gone/g.lua"), "g()\n");
    auto recorded = addons::record(game());
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].project, 100u);
    // Nothing more to remove.
    EXPECT_EQ(addons::remove_dropped(context(), pack, all, wanted), Done::NothingToInstall);
}

TEST_F(Install, EditedFilesAreChangedLocallyUnlessTakenOver) {
    const addons::Target first = publish(100, 1, v1);
    ASSERT_EQ(addons::install_group(context(), first, *catalog, false), Done::Installed);
    write_file(addons_dir() / "Demo/Core.lua", "print('my own edit')\n");
    const int before = fetches;
    EXPECT_EQ(addons::install_group(context(), first, *catalog, false),
              std::unexpected(Outcome::of(Outcome::Kind::ChangedLocally)));
    EXPECT_EQ(fetches, before);  // nothing downloaded
    EXPECT_EQ(read_file(addons_dir() / "Demo/Core.lua"), "print('my own edit')\n");

    // An update over edited files is refused too, after the download.
    const addons::Target second = publish(100, 2, v2);
    EXPECT_EQ(addons::install_group(context(), second, *catalog, false),
              std::unexpected(Outcome::of(Outcome::Kind::ChangedLocally)));
    EXPECT_EQ(read_file(addons_dir() / "Demo/Core.lua"), "print('my own edit')\n");
    expect_no_leftovers();

    // Taken over, the edited copy goes to the backup slot.
    ASSERT_EQ(addons::install_group(context(), first, *catalog, true), Done::Installed);
    EXPECT_EQ(read_file(addons_dir() / "Demo/Core.lua"), "print('demo 1')\n");
    EXPECT_EQ(read_file(work() / "backups/20260131T090500Z/Demo/Core.lua"), "print('my own edit')\n");
}

TEST_F(Install, FolderOfAnotherAddOnIsInstalledSeparately) {
    write_file(addons_dir() / "Demo/Demo.toc", "someone else's\n");
    const auto before = tree(addons_dir());
    const addons::Target first = publish(100, 1, v1);
    EXPECT_EQ(addons::install_group(context(), first, *catalog, false),
              std::unexpected(Outcome::of(Outcome::Kind::InstalledSeparately)));
    EXPECT_EQ(tree(addons_dir()), before);
    expect_no_leftovers();
    // Taking it over moves the other copy aside.
    ASSERT_EQ(addons::install_group(context(), first, *catalog, true), Done::Installed);
    EXPECT_EQ(read_file(work() / "backups/20260131T090500Z/Demo/Demo.toc"), "someone else's\n");
}

// Something that is no add-on folder of its own stands where one of the archive's folders goes:
// a folder without its toc, a file, a link, a folder named in other letters (the game takes it for
// the same folder). The status calls the add-on installed separately before any install, and the
// install agrees: it leaves the entry alone, while a take-over moves it aside as it is (a link
// itself, never what it leads to) and puts the add-on in place.
TEST_F(Install, WhatStandsWhereAFolderGoesIsLeftAloneUnlessTakenOver) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& addons)> make;
        std::string entry;  // its name on the disk
    };
    const Case cases[] = {
        {"a folder without its toc", [](const fs::path& a) { write_file(a / "Demo_Options/readme.txt", "mine\n"); },
         "Demo_Options"},
        {"a file", [](const fs::path& a) { write_file(a / "Demo_Options", "notes\n"); }, "Demo_Options"},
        {"a folder in other letters",
         [](const fs::path& a) { write_file(a / "demo_options/demo_options.toc", "Options.lua\n"); }, "demo_options"},
        {"a link to a folder holding its toc",
         [&](const fs::path& a) {
             write_file(dir / "elsewhere/Demo_Options.toc", "Options.lua\n");
             fs::create_directory_symlink(dir / "elsewhere", a / "Demo_Options");
         },
         "Demo_Options"},
        {"a link to an empty folder",
         [&](const fs::path& a) {
             fs::create_directories(dir / "elsewhere");
             fs::create_directory_symlink(dir / "elsewhere", a / "Demo_Options");
         },
         "Demo_Options"},
        {"a dangling link", [&](const fs::path& a) { fs::create_directory_symlink(dir / "elsewhere/gone", a / "Demo_Options"); },
         "Demo_Options"},
    };
    std::uint64_t file = 1;
    for (const Case& c : cases) {
        fs::remove_all(game());
        fs::remove_all(dir / "elsewhere");
        fs::create_directories(addons_dir());
        c.make(addons_dir());
        const auto before = tree(addons_dir());
        const addons::Target t = publish(100, file, v1);
        const addons::Group group{100, "Demo", {"Demo", "Demo_Options"}};
        const addons::ResolvedTable resolved{{100, {addons::Latest{t.folders, {}, t.version, t.file, t.size, false}}}};
        const std::vector<addons::Owned> none;
        EXPECT_EQ(addons::word(addons::status(group, true, addons_dir(), addons::Records(none), {}, resolved)),
                  "installed_separately")
            << c.what;

        EXPECT_EQ(addons::install_group(context(), t, *catalog, false),
                  std::unexpected(Outcome::of(Outcome::Kind::InstalledSeparately)))
            << c.what;
        EXPECT_EQ(tree(addons_dir()), before) << c.what;
        expect_no_leftovers();

        const auto there = tree(dir / "elsewhere");
        const auto stood = veskarn_test::entry(addons_dir() / c.entry);
        EXPECT_EQ(addons::install_group(context(), t, *catalog, true), Done::Installed) << c.what;
        EXPECT_EQ(read_file(addons_dir() / "Demo_Options/Options.lua"), "options()\n") << c.what;
        // In the slot as it stood (a link as the same link), in AddOns no more, what a link led to
        // untouched.
        EXPECT_EQ(veskarn_test::entry(work() / "backups/20260131T090500Z" / c.entry), stood) << c.what;
        if (c.entry != "Demo_Options") {
            EXPECT_FALSE(fs::exists(fs::symlink_status(addons_dir() / c.entry))) << c.what;
        }
        EXPECT_EQ(tree(dir / "elsewhere"), there) << c.what;
        const auto recorded = addons::record(game());
        ASSERT_EQ(recorded.size(), 1u) << c.what;
        EXPECT_EQ(addons::word(addons::status(group, true, addons_dir(), addons::Records(recorded), {}, resolved)),
                  "up_to_date")
            << c.what;
        ++file;
    }
}

TEST_F(Install, DownloadsThatFail) {
    const addons::Target t = publish(100, 1, v1);
    const std::string body = served["100/1"].body;
    struct Case {
        const char* what;
        Served served;
        std::uint64_t announced;
        Outcome want;
    };
    const Outcome verify = Outcome::of(Outcome::Kind::VerificationFailed);
    const Case cases[] = {
        {"the server hangs up mid-body", {body, 200, Served::Mode::CloseMidBody}, t.size,
         Outcome::of(Outcome::Kind::DownloadFailed)},
        {"one byte more than announced", {body + "x", 200}, t.size, verify},
        {"one byte less than announced", {body.substr(0, body.size() - 1), 200}, t.size, verify},
        {"bytes without end", {"", 200, Served::Mode::Endless}, t.size, verify},
        {"not a zip archive", {std::string(body.size(), 'z'), 200}, t.size, verify},
        {"an error page", {R"({"error":"nope"})", 500}, t.size, Outcome::of(Outcome::Kind::DownloadFailed)},
        {"offered by hand only", {R"({"error":"manual_only","reason":"distribution_off"})", 409}, t.size,
         Outcome::manual_only({"distribution_off", std::nullopt})},
        {"paused", {R"({"error":"curseforge_paused"})", 503}, t.size, Outcome::manual_only({"paused", std::nullopt})},
    };
    const auto before = tree(game());
    for (const Case& c : cases) {
        serve(100, 1, c.served);
        addons::Target announced = t;
        announced.size = c.announced;
        EXPECT_EQ(addons::install_group(context(), announced, *catalog, false), std::unexpected(c.want)) << c.what;
        EXPECT_TRUE(fs::is_empty(downloads())) << c.what;  // the partial archive is gone
        EXPECT_FALSE(fs::exists(work() / "staging")) << c.what;
        EXPECT_TRUE(tree(addons_dir()).empty()) << c.what;
        EXPECT_TRUE(addons::record(game()).empty()) << c.what;
    }
}

TEST_F(Install, ArchivesThatDoNotMatchTheirFingerprints) {
    addons::Target t = publish(100, 1, v1);
    struct Case {
        const char* what;
        std::function<void(addons::Target&)> change;
    };
    const Case cases[] = {
        {"a wrong fingerprint", [](addons::Target& x) { x.folders[1].fingerprint ^= 1; }},
        {"a listed folder missing from the archive", [](addons::Target& x) { x.folders.push_back({"Demo_Extra", 1}); }},
        // The archive's Demo_Options is not announced: it would land unchecked.
        {"an unlisted top folder", [](addons::Target& x) { x.folders.pop_back(); }},
        {"no folders listed", [](addons::Target& x) { x.folders.clear(); }},
    };
    for (const Case& c : cases) {
        addons::Target changed = t;
        c.change(changed);
        EXPECT_EQ(addons::install_group(context(), changed, *catalog, false),
                  std::unexpected(Outcome::of(Outcome::Kind::VerificationFailed)))
            << c.what;
        EXPECT_TRUE(tree(addons_dir()).empty()) << c.what;
        expect_no_leftovers();
    }
}

// Archives whose names would unpack into something the archive does not say, or deeper than the
// program can always walk and remove again: refused as not verified, with nothing left behind, so
// the next run starts clean.
TEST_F(Install, HostileArchiveNamesAreRefusedWithNothingLeft) {
    std::string deep = "Demo/";
    for (int i = 0; i < 70; ++i) deep += "d/";
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
        std::function<void(std::string&)> change;
    };
    // Written as "Demo/a b.lua", then the space made a NUL in the archive's own bytes: libzip would
    // unpack it as the file the catalog's fingerprints describe, so only the archive's check
    // refuses it.
    auto with_nul = [](std::string& archive) {
        for (auto at = archive.find("Demo/a b"); at != std::string::npos; at = archive.find("Demo/a b", at))
            archive[at + 6] = '\0';
    };
    const Case cases[] = {
        {"a path nested past the bound", {{"Demo/Demo.toc", "## Title: Demo\n"}, {deep + "x.lua", "x"}}, [](std::string&) {}},
        {"a NUL in a name", {{"Demo/Demo.toc", "## Title: Demo\n"}, {"Demo/a b.lua", "x"}}, with_nul},
        // The same, followed by a copy of the directory that reads "Demo/a_b.lua" and a second end
        // record naming the copy: libzip lists the first directory.
        {"a NUL in a name behind a second end record",
         {{"Demo/Demo.toc", "## Title: Demo\n"}, {"Demo/a b.lua", "x"}},
         [&](std::string& archive) {
             with_nul(archive);
             std::string end = archive.substr(archive.size() - 22);
             auto le32 = [&](std::size_t at) {
                 std::uint32_t v = 0;
                 for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(end[at + static_cast<std::size_t>(i)]);
                 return v;
             };
             std::string copy = archive.substr(le32(16), le32(12));
             copy[copy.find(std::string("Demo/a\0b", 8)) + 6] = '_';
             for (std::size_t i = 0, at = archive.size(); i < 4; ++i, at >>= 8) end[16 + i] = static_cast<char>(at & 0xff);
             archive += copy + end;
         }},
    };
    std::uint64_t file = 1;
    for (const Case& c : cases) {
        auto release = veskarn_test::release_of(dir / ("src" + std::to_string(file)), 100, file, c.files);
        c.change(release.archive);
        release.target.size = release.archive.size();
        serve(100, file, {release.archive});
        EXPECT_EQ(addons::install_group(context(), release.target, *catalog, false),
                  std::unexpected(Outcome::of(Outcome::Kind::VerificationFailed)))
            << c.what;
        EXPECT_TRUE(tree(addons_dir()).empty()) << c.what;
        expect_no_leftovers();
        ++file;
    }
}

TEST_F(Install, FailuresWhileWriting) {
    const addons::Target first = publish(100, 1, v1);
    ASSERT_EQ(addons::install_group(context(), first, *catalog, false), Done::Installed);
    const addons::Target second = publish(100, 2, v2);
    const auto before = tree(addons_dir());
    const std::string record_before = read_file(work() / "installed.json");

    // Moving the new Demo in stays busy: everything is rolled back, the old add-on is in place.
    install::Ops busy_in{[&](const fs::path& from, const fs::path& to) {
                             if (to == addons_dir() / "Demo" && from.string().find("staging") != std::string::npos)
                                 return std::error_code(EBUSY, std::system_category());
                             return install::system_ops().rename(from, to);
                         },
                         [](std::chrono::milliseconds) {}};
    addons::Context ctx = context();
    ctx.ops = &busy_in;
    EXPECT_EQ(addons::install_group(ctx, second, *catalog, false),
              std::unexpected(Outcome::unwritten({install::Cause::in_use, EBUSY, "Demo"}, true)));
    EXPECT_EQ(tree(addons_dir()), before);
    EXPECT_EQ(read_file(work() / "installed.json"), record_before);
    expect_no_leftovers();

    // And the roll-back cannot put the old Demo back either: not kept.
    install::Ops stuck{[&](const fs::path& from, const fs::path& to) {
                           if (to == addons_dir() / "Demo") return std::error_code(EBUSY, std::system_category());
                           return install::system_ops().rename(from, to);
                       },
                       [](std::chrono::milliseconds) {}};
    ctx.ops = &stuck;
    EXPECT_EQ(addons::install_group(ctx, second, *catalog, false),
              std::unexpected(Outcome::unwritten({install::Cause::in_use, EBUSY, "Demo"}, false)));
    EXPECT_FALSE(fs::exists(addons_dir() / "Demo"));
}

// An add-on of two folders whose update fails on its second folder: the outcome names that folder,
// the one the user has to clear, not the add-on's first; and so does the write failure the status
// keeps for the group.
TEST_F(Install, TheFailureNamesTheFolderItHappenedIn) {
    const std::map<std::string, std::string> v3 = {
        {"Demo/Demo.toc", "## Title: Demo\nCore.lua\n"},
        {"Demo/Core.lua", "print('demo 3')\n"},
        {"Demo_Options/Demo_Options.toc", "Options.lua\n"},
        {"Demo_Options/Options.lua", "options(3)\n"},
    };
    struct Case {
        const char* what;
        std::function<std::error_code(const fs::path& from, const fs::path& to)> rename;
        install::Failure want;
    };
    const fs::path options = addons_dir() / "Demo_Options";
    const Case cases[] = {
        {"the system refuses to move the old folder aside",
         [&](const fs::path& from, const fs::path&) {
             return from == options ? std::error_code(EPERM, std::system_category()) : std::error_code();
         },
         {install::Cause::denied, EPERM, "Demo_Options"}},
        {"the new folder cannot be moved in, a file in the way is open",
         [&](const fs::path& from, const fs::path& to) {
             return to == options && from.string().find("staging") != std::string::npos
                        ? std::error_code(EBUSY, std::system_category())
                        : std::error_code();
         },
         {install::Cause::in_use, EBUSY, "Demo_Options"}},
    };
    std::uint64_t file = 1;
    for (const Case& c : cases) {
        fs::remove_all(game());
        fs::create_directories(addons_dir());
        const addons::Target first = publish(100, file, v1);
        ASSERT_EQ(addons::install_group(context(), first, *catalog, false), Done::Installed) << c.what;
        const addons::Target next = publish(100, file + 1, v3);
        install::Ops ops{c.rename ? c.rename : install::system_ops().rename, [](std::chrono::milliseconds) {}};
        addons::Context ctx = context();
        ctx.ops = &ops;
        const auto got = addons::install_group(ctx, next, *catalog, false);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error(), Outcome::unwritten(c.want, true)) << c.what;
        EXPECT_EQ(read_file(addons_dir() / "Demo/Core.lua"), "print('demo 1')\n") << c.what;

        addons::OutcomeTable outcomes{{{100, file + 1}, got.error()}};
        addons::ResolvedTable resolved{{100, {addons::Latest{next.folders, {}, next.version, next.file, next.size, false}}}};
        const auto kept = addons::unwritten_of({100, "Demo", {"Demo", "Demo_Options"}}, outcomes, resolved);
        ASSERT_TRUE(kept) << c.what;
        EXPECT_EQ(kept->first.folder, "Demo_Options") << c.what;
        file += 2;
    }
}

TEST_F(Install, RecordThatCannotBeWrittenAfterTheSwap) {
    const addons::Target first = publish(100, 1, v1);
    fs::create_directories(work() / "installed.json.part/in-the-way");
    const auto outcome = addons::install_group(context(), first, *catalog, false);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, Outcome::Kind::Unwritten);
    EXPECT_FALSE(outcome.error().kept);
    EXPECT_TRUE(fs::exists(addons_dir() / "Demo/Core.lua"));  // the new add-on stays in place
    EXPECT_FALSE(fs::exists(work() / "installed.json"));
}

TEST_F(Install, NoTargetTouchesNothing) {
    fs::remove_all(game() / "Interface");
    EXPECT_EQ(addons::install_group(context(), std::nullopt, *catalog, false), Done::NothingToInstall);
    EXPECT_TRUE(fs::is_empty(game()));
    EXPECT_EQ(fetches, 0);
}

// ---- flushes ----

// The file or folder an open descriptor, or a path, stands for; none when the path is not there.
using Identity = std::optional<std::pair<dev_t, ino_t>>;
Identity identity_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}
Identity identity_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}
bool is_flush(fsx::Step step) { return step == fsx::Step::DirFsync || step == fsx::Step::Fsync; }

// The game folder's entries an install may make, each to be flushed into its parent.
std::vector<fs::path> made_by_an_install(const fs::path& game) {
    return {game / ".veskarn-ui", game / "Interface", game / "Interface/AddOns", game / "Interface/AddOns/Demo",
            game / "Interface/AddOns/Demo_Options", game / ".veskarn-ui/installed.json"};
}

// A first install flushes each entry it makes into the folder that holds it, whatever of the game
// folder was there before: the work folder and Interface into the game folder, AddOns into
// Interface, the add-ons into AddOns, the record into the work folder. Each is seen flushed while
// it is there: the hook is told the descriptor of every flush as it is asked for.
TEST_F(Install, AFirstInstallFlushesEveryNewEntryIntoItsParent) {
    const addons::Target first = publish(100, 1, v1);
    const struct {
        const char* what;
        std::vector<std::string> there;  // folders of the game folder before the install
    } cases[] = {
        {"an empty game folder", {}},
        {"AddOns there", {"Interface/AddOns"}},
        {"Interface without AddOns", {"Interface"}},
        {"the work folder there", {".veskarn-ui", "Interface/AddOns"}},
    };
    for (const auto& c : cases) {
        fs::remove_all(game());
        fs::create_directories(game());
        for (const std::string& folder : c.there) fs::create_directories(game() / folder);
        std::vector<fs::path> made;
        for (const fs::path& entry : made_by_an_install(game()))
            if (!fs::exists(entry)) made.push_back(entry);
        std::set<fs::path> flushed_in;
        {
            fsx::ScopedFault watch([&](fsx::Step step, std::string_view, int fd) {
                if (!is_flush(step)) return 0;
                const Identity flushed = identity_of(fd);
                for (const fs::path& entry : made)
                    if (identity_of(entry) && identity_of(entry.parent_path()) == flushed) flushed_in.insert(entry);
                return 0;
            });
            ASSERT_EQ(addons::install_group(context(), first, *catalog, false), Done::Installed) << c.what;
        }
        for (const fs::path& entry : made)
            EXPECT_TRUE(flushed_in.contains(entry))
                << c.what << ": " << fs::relative(entry, game()) << " never flushed into its folder";
    }
}

// A flush of a folder that holds a new entry that fails fails the install: nothing is installed
// and the record names nothing.
TEST_F(Install, AFailedFlushOfANewEntrysFolderFailsTheInstall) {
    const addons::Target first = publish(100, 1, v1);
    const struct {
        const char* what;
        std::vector<std::string> there;
        std::string refused;  // the folder whose flush fails, relative to the game folder
    } cases[] = {
        {"the work folder made", {"Interface/AddOns"}, "."},
        {"Interface made", {".veskarn-ui"}, "."},
        {"AddOns made", {".veskarn-ui", "Interface"}, "Interface"},
        {"the add-ons moved in", {".veskarn-ui", "Interface/AddOns"}, "Interface/AddOns"},
    };
    for (const auto& c : cases) {
        fs::remove_all(game());
        fs::create_directories(game());
        for (const std::string& folder : c.there) fs::create_directories(game() / folder);
        int refusals = 0;
        {
            fsx::ScopedFault refuse([&](fsx::Step step, std::string_view, int fd) {
                if (!is_flush(step) || identity_of(fd) != identity_of(game() / c.refused)) return 0;
                ++refusals;
                return EIO;
            });
            const auto installed = addons::install_group(context(), first, *catalog, false);
            ASSERT_FALSE(installed) << c.what;
            EXPECT_EQ(installed.error().kind, Outcome::Kind::Unwritten) << c.what;
        }
        EXPECT_GT(refusals, 0) << c.what;
        EXPECT_FALSE(fs::exists(addons_dir() / "Demo")) << c.what;
        EXPECT_TRUE(addons::record(game()).empty()) << c.what;
    }
}

// The work folder is moved aside and a link put in its place once it was checked, as its staging
// folder is made: the archive is unpacked into the staging folder reached from the checked work
// folder, never through the link, and nothing is installed from where the link leads.
TEST_F(Install, ExtractionNeverGoesThroughALinkPutInPlaceOfTheWorkFolder) {
    const addons::Target first = publish(100, 1, v1);
    fs::create_directories(work());
    const fs::path outside = dir / "outside";
    fs::create_directories(outside / "staging");
    const auto outside_before = tree(outside);
    bool planted = false;
    {
        fsx::ScopedFault plant([&](fsx::Step step, std::string_view name, int fd) {
            if (planted || step != fsx::Step::Create || name != "staging" || identity_of(fd) != identity_of(work()))
                return 0;
            planted = true;
            fs::rename(work(), game() / "moved-aside");
            fs::create_directory_symlink(outside, work());
            return 0;
        });
        EXPECT_FALSE(addons::install_group(context(), first, *catalog, false));
    }
    ASSERT_TRUE(planted);
    EXPECT_EQ(tree(outside), outside_before);
    EXPECT_FALSE(fs::exists(addons_dir() / "Demo"));
}

// ---- several groups, each download beside the previous group's swap ----

// What a run over groups told its caller, in the order it told it.
struct Told {
    std::vector<std::string> events;
    std::vector<addons::Result> results;
    // From its nth ask on (1-based), go_on answers no for the group, as it does once the user
    // is signed out.
    std::map<std::size_t, int> no_from;
    std::map<std::size_t, int> asked;
    std::optional<std::size_t> stop_after;  // done answers false for this group

    addons::GroupHooks hooks() {
        addons::GroupHooks h;
        h.go_on = [this](std::size_t i) {
            const int n = ++asked[i];
            auto it = no_from.find(i);
            return it == no_from.end() || n < it->second;
        };
        h.current = [this](std::size_t i) { events.push_back("current " + std::to_string(i)); };
        h.done = [this](std::size_t i, const addons::Result& r) {
            events.push_back("done " + std::to_string(i));
            results.push_back(r);
            return stop_after != i;
        };
        return h;
    }
};

class Groups : public Install {
protected:
    void SetUp() override {
        Install::SetUp();
        a = publish(100, 1, v1);
        b = publish(200, 1, {{"Bravo/Bravo.toc", "Bravo.lua\n"}, {"Bravo/Bravo.lua", "bravo()\n"}});
        c = publish(300, 1, {{"Charlie/Charlie.toc", "Charlie.lua\n"}, {"Charlie/Charlie.lua", "charlie()\n"}});
    }
    std::vector<std::uint64_t> recorded() const {
        std::vector<std::uint64_t> out;
        for (const auto& r : addons::record(game())) out.push_back(r.project);
        return out;
    }
    std::vector<std::string> installed() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(addons_dir())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    void run(std::vector<std::optional<addons::Target>> targets, Told& told) {
        addons::install_groups(context(), targets, *catalog, false, told.hooks());
    }
    addons::Target a, b, c;
};

// The results, the order of the records and the folders are those of install_group called for
// each group in turn, and the caller hears of each group only after the one before it is done.
TEST_F(Groups, InOrderAsOneByOne) {
    Told told;
    run({a, std::nullopt, b, c}, told);
    EXPECT_EQ(told.results, (std::vector<addons::Result>{Done::Installed, Done::NothingToInstall, Done::Installed,
                                                         Done::Installed}));
    EXPECT_EQ(told.events, (std::vector<std::string>{"current 0", "done 0", "current 1", "done 1", "current 2",
                                                     "done 2", "current 3", "done 3"}));
    EXPECT_EQ(recorded(), (std::vector<std::uint64_t>{100, 200, 300}));
    EXPECT_EQ(installed(), (std::vector<std::string>{"Bravo", "Charlie", "Demo", "Demo_Options"}));
    for (const auto& r : addons::record(game()))
        EXPECT_EQ(addons::compare(addons_dir(), r, true), addons::Comparison::Intact) << r.project;
    expect_no_leftovers();

    // The same again: every group is unchanged, nothing moves.
    Told again;
    run({a, b, c}, again);
    EXPECT_EQ(again.results, (std::vector<addons::Result>{Done::Unchanged, Done::Unchanged, Done::Unchanged}));
    EXPECT_TRUE(slots().empty());
    expect_no_leftovers();
}

// A group's download that fails while the group before it is swapped in costs only that group.
// A write error of this computer while the download is saved is no failed download: it is a
// write failure with its cause. Here the kernel's file size limit stops the write; a full disk
// stops it the same way with its own error, which is the cause "disk_full".
TEST_F(Install, ADownloadThatCannotBeSavedIsAWriteFailure) {
    const addons::Target t = publish(100, 1, v1);
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto result = addons::install_group(context(), t, *catalog, false);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, handler);
    EXPECT_EQ(result, std::unexpected(Outcome::unwritten({install::Cause::unknown, EFBIG}, true)));
    EXPECT_TRUE(fs::is_empty(downloads()));
    EXPECT_TRUE(tree(addons_dir()).empty());

    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    addons::Hashing writer(veskarn_core::paths::Fd(full), 100);
    const std::uint8_t bytes[] = {1, 2, 3};
    EXPECT_FALSE(writer.write(bytes));
    ASSERT_TRUE(writer.write_failure());
    EXPECT_EQ(writer.write_failure()->cause, install::Cause::disk_full);
    EXPECT_EQ(writer.write_failure()->cause.refusal_code(), "disk_full");
}

TEST_F(Groups, AFailedDownloadBesideASwap) {
    serve(200, 1, {served["200/1"].body, 200, Served::Mode::CloseMidBody});
    Told told;
    run({a, b, c}, told);
    EXPECT_EQ(told.results, (std::vector<addons::Result>{Done::Installed,
                                                         std::unexpected(Outcome::of(Outcome::Kind::DownloadFailed)),
                                                         Done::Installed}));
    EXPECT_EQ(recorded(), (std::vector<std::uint64_t>{100, 300}));
    EXPECT_EQ(installed(), (std::vector<std::string>{"Charlie", "Demo", "Demo_Options"}));
    expect_no_leftovers();
}

// A group whose files were changed since its install is not downloaded again, also when its turn
// comes while the group before it is being swapped in.
TEST_F(Groups, ChangedLocallyIsNotDownloaded) {
    ASSERT_EQ(addons::install_group(context(), b, *catalog, false), Done::Installed);
    write_file(addons_dir() / "Bravo/Bravo.lua", "mine()\n");
    const int before = fetches;
    Told told;
    run({a, b, c}, told);
    EXPECT_EQ(told.results, (std::vector<addons::Result>{Done::Installed,
                                                         std::unexpected(Outcome::of(Outcome::Kind::ChangedLocally)),
                                                         Done::Installed}));
    EXPECT_EQ(fetches - before, 2);
    EXPECT_EQ(read_file(addons_dir() / "Bravo/Bravo.lua"), "mine()\n");
    EXPECT_EQ(recorded(), (std::vector<std::uint64_t>{200, 100, 300}));
    expect_no_leftovers();
}

// Stopped between two groups, however late the stop comes before the second group is put in
// place (even with its download done), the run leaves what one by one leaves after the first.
TEST_F(Groups, StoppedBetweenGroups) {
    struct Case {
        const char* what;
        std::function<void(Told&)> stop;
        int fetched;  // the second download ran beside the first swap
    };
    const Case cases[] = {
        {"before the second download", [](Told& t) { t.no_from[1] = 1; }, 1},
        {"after the second download, before its swap", [](Told& t) { t.no_from[1] = 2; }, 2},
        {"by the caller when the first is done", [](Told& t) { t.stop_after = 0; }, 2},
    };
    for (const Case& k : cases) {
        std::error_code ec;
        fs::remove_all(game(), ec);
        fs::create_directories(addons_dir());
        Told told;
        k.stop(told);
        const int before = fetches;
        run({a, b, c}, told);
        EXPECT_EQ(fetches - before, k.fetched) << k.what;
        EXPECT_EQ(told.results, (std::vector<addons::Result>{Done::Installed})) << k.what;
        EXPECT_EQ(told.events, (std::vector<std::string>{"current 0", "done 0"})) << k.what;
        EXPECT_EQ(recorded(), (std::vector<std::uint64_t>{100})) << k.what;
        EXPECT_EQ(installed(), (std::vector<std::string>{"Demo", "Demo_Options"})) << k.what;
        expect_no_leftovers();
    }
}

// However many groups a run installs, the record is written once, when the run ends; the journal
// that covered the swaps until then is gone with it.
TEST_F(Groups, TheRecordIsWrittenOnceWhenTheRunEnds) {
    Told told;
    int writes = 0;
    {
        fsx::ScopedFault count([&](fsx::Step step, std::string_view name) {
            if (step == fsx::Step::Create && name == "installed.json.part") ++writes;
            return 0;
        });
        run({a, b, c}, told);
    }
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(recorded(), (std::vector<std::uint64_t>{100, 200, 300}));
    EXPECT_EQ(installed(), (std::vector<std::string>{"Bravo", "Charlie", "Demo", "Demo_Options"}));
    EXPECT_FALSE(fs::exists(work() / "swap.json"));
    expect_no_leftovers();
}

// The backups folder made by a later swap of a run, the first to move a folder aside, is flushed
// into the work folder by that swap: when that flush fails, that group fails and keeps its old
// folders, and the run goes on.
TEST_F(Groups, BackupsFirstMadeByALaterSwapAreFlushedByIt) {
    Told first;
    run({a}, first);
    ASSERT_FALSE(fs::exists(work() / "backups"));
    const addons::Target a2 = publish(100, 2, v2);
    bool refused = false;
    Told told;
    {
        fsx::ScopedFault refuse([&](fsx::Step step, std::string_view, int fd) {
            if (refused || !is_flush(step) || !fs::exists(work() / "backups") || identity_of(fd) != identity_of(work()))
                return 0;
            refused = true;
            return EIO;
        });
        run({b, a2}, told);
    }
    ASSERT_TRUE(refused);
    ASSERT_EQ(told.results.size(), 2u);
    EXPECT_EQ(told.results[0], Done::Installed);
    ASSERT_FALSE(told.results[1]);
    EXPECT_EQ(told.results[1].error().kind, Outcome::Kind::Unwritten);
    EXPECT_EQ(read_file(addons_dir() / "Demo/Core.lua"), "print('demo 1')\n");
    EXPECT_EQ(recorded(), (std::vector<std::uint64_t>{100, 200}));
    EXPECT_EQ(installed(), (std::vector<std::string>{"Bravo", "Demo", "Demo_Options"}));
    expect_no_leftovers();
}

// A run whose record cannot be written when it ends answers the write's outcome; its journal
// sends the next install work to take the run's groups back out, so that AddOns holds what the
// record names.
TEST_F(Groups, ARunWhoseRecordCannotBeWrittenIsTakenBackOut) {
    Told first;
    run({a}, first);
    const auto before = tree(addons_dir());
    fs::create_directories(work() / "installed.json.part/in-the-way");
    Told told;
    const std::vector<std::optional<addons::Target>> targets{b, c};
    const auto unrecorded = addons::install_groups(context(), targets, *catalog, false, told.hooks());
    ASSERT_TRUE(unrecorded);
    EXPECT_EQ(unrecorded->kind, Outcome::Kind::Unwritten);
    EXPECT_FALSE(unrecorded->kept);
    EXPECT_EQ(installed(), (std::vector<std::string>{"Bravo", "Charlie", "Demo", "Demo_Options"}));

    fs::remove_all(work() / "installed.json.part");
    auto recovered = install::recover(game(), policy);
    ASSERT_TRUE(recovered);
    EXPECT_TRUE(*recovered);
    EXPECT_EQ(tree(addons_dir()), before);
    EXPECT_EQ(recorded(), (std::vector<std::uint64_t>{100}));
}

// ---- the download writer on its own ----

// A fetcher that never gets a file.
class NoCatalog final : public addons::Fetch {
public:
    addons::Fetched fetch(std::uint64_t, std::uint64_t, net::Sink&) override { return addons::Fetched::failed(); }
};

addons::Fetched feed(net::Sink& sink, const std::vector<std::string>& chunks) {
    for (const auto& c : chunks)
        if (!sink.write(std::span(reinterpret_cast<const std::uint8_t*>(c.data()), c.size())))
            return addons::Fetched::failed();
    return addons::Fetched::written();
}

TEST(DownloadInto, VerifyingMode) {
    TempDir dir;
    const fs::path path = dir / "deep/er/build.zip";
    const std::string bytes = "abcdefgh";
    const auto digest = veskarn_core::hash::sha256(bytes);
    const std::pair expected{digest, std::uint64_t{8}};
    auto ok = addons::download_into(path, expected, std::nullopt, [&](net::Sink& s) { return feed(s, {"abc", "defgh"}); });
    EXPECT_EQ(ok.kind, addons::Got::Kind::File);
    EXPECT_EQ(ok.sha256, veskarn_core::hash::sha256_hex(bytes));
    EXPECT_EQ(ok.size, 8u);
    EXPECT_EQ(read_file(path), bytes);

    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        addons::Got::Kind want;
        bool over_limit;
    };
    const Case cases[] = {
        {"other bytes", {"abcdefgX"}, addons::Got::Kind::VerificationFailed, false},
        {"too few", {"abcdefg"}, addons::Got::Kind::VerificationFailed, false},
        {"one past the size", {"abcdefgh", "i"}, addons::Got::Kind::VerificationFailed, true},
    };
    for (const Case& c : cases) {
        bool refused = false;
        auto got = addons::download_into(path, expected, std::nullopt, [&](net::Sink& s) {
            auto r = feed(s, c.chunks);
            refused = r.kind == addons::Fetched::Kind::Failed;
            return r;
        });
        EXPECT_EQ(got.kind, c.want) << c.what;
        EXPECT_EQ(refused, c.over_limit) << c.what;
        EXPECT_FALSE(fs::exists(path)) << c.what;
    }
    // A build announced larger than any download may be is refused before anything is made.
    fs::remove_all(dir / "deep");
    bool called = false;
    auto huge = addons::download_into(path, std::pair{digest, addons::download_limit + 1}, std::nullopt,
                                      [&](net::Sink&) {
                                          called = true;
                                          return addons::Fetched::written();
                                      });
    EXPECT_EQ(huge.kind, addons::Got::Kind::VerificationFailed);
    EXPECT_FALSE(called);
    EXPECT_FALSE(fs::exists(dir / "deep"));
}

TEST(DownloadInto, PlainModeCutsAtTheLimitBeforeWriting) {
    TempDir dir;
    const fs::path path = dir / "a.zip";
    std::uint64_t written_before_refusal = 0;
    auto got = addons::download_into(path, std::nullopt, 5, [&](net::Sink& s) {
        auto r = feed(s, {"abc"});
        written_before_refusal = fs::file_size(path);
        if (r.kind == addons::Fetched::Kind::Written) r = feed(s, {"def"});
        EXPECT_EQ(fs::file_size(path), written_before_refusal);  // nothing of the refused chunk
        return r;
    });
    EXPECT_EQ(got.kind, addons::Got::Kind::VerificationFailed);
    EXPECT_EQ(written_before_refusal, 3u);
    EXPECT_FALSE(fs::exists(path));

    // Without a known size any count up to the limit is taken.
    auto any = addons::download_into(path, std::nullopt, std::nullopt, [&](net::Sink& s) { return feed(s, {"abc"}); });
    EXPECT_EQ(any.kind, addons::Got::Kind::File);
    EXPECT_EQ(any.size, 3u);

    // A folder that cannot be made: download failed, the fetch never runs.
    write_file(dir / "file", "x");
    NoCatalog none;
    auto blocked = addons::download(none, addons::Target{{}, {}, 1, 2, 3, false}, dir / "file/sub");
    EXPECT_EQ(blocked.kind, addons::Got::Kind::DownloadFailed);
}

}  // namespace
