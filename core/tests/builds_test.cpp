/*
 * Checks how a release document becomes a list of builds, whether a build suits an app version,
 * and how a build is downloaded and put into the game's add-on folder. The parsing tests feed JSON
 * text through parse into builds::builds. The installing tests use a fixture whose serve puts a
 * zip on a local catalog and returns the build describing it; run then installs that build through
 * the catalog's session. Several tests change the returned build between those two calls, so that
 * it disagrees with what is served.
 */
#include "builds.hpp"

#include "macos.hpp"
#include "support/catalog_session.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace builds = veskarn_core::builds;
namespace install = veskarn_core::install;
namespace addons = veskarn_core::addons;
namespace hash = veskarn_core::hash;
namespace json = veskarn_core::json;
namespace fs = std::filesystem;
using veskarn_platform::macos::path_policy::MacPathPolicy;

namespace {

// A fixed time handed to each install through the context, so results do not depend on the clock.
constexpr std::int64_t kNow = 1'769'850'300'000;

// Uses EXPECT because a fatal ASSERT cannot return from a function with a result. Text that does
// not parse marks the test as failed and goes on with a default value.
json::Value parse(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v.value_or(json::Value());
}

// The extra text is spliced in just before the closing brace, so it must bring its own leading
// comma. Nothing is escaped; the arguments have to be valid inside JSON as they are.
std::string entry(const std::string& id, const std::string& extra = "", const std::string& type = "application/zip") {
    return R"({"id":")" + id + R"(","file":{"size":10,"contentType":")" + type + R"(","sha256":")" +
           std::string(64, 'a') + R"("},"packLua":[6],"build":3,"minApp":"1.2.3")" + extra + "}";
}

// The environment is raw JSON, quotes included. That lets a case pass an escape such as \n, which
// only the JSON parser turns into a real line end.
std::string release(const std::vector<std::string>& entries, const std::string& environment = R"("production")") {
    std::string list;
    for (const std::string& e : entries) list += (list.empty() ? "" : ",") + e;
    return R"({"environment":)" + environment + R"(,"builds":[)" + list + "]}";
}

TEST(Builds, ReadingTheList) {
    // Five entries go in and two come out. An unknown id, an id that is a number and a missing id
    // are passed over, even when the rest of the entry is malformed.
    auto list = builds::builds(parse(release({entry("veskarnui", R"(,"admin":"yes")"),
                                              R"({"id":"somethingelse","file":7})", R"({"id":5})", R"({"x":1})",
                                              entry("veskarncreator", R"(,"admin":true)")})));
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 2u);
    const builds::Build& main = list->at(0);
    EXPECT_EQ(main.id, "veskarnui");
    EXPECT_EQ(main.environment, "production");
    EXPECT_EQ(main.build, 3);
    EXPECT_EQ(main.size, 10);
    EXPECT_EQ(main.pack_lua, std::vector<std::int64_t>{6});
    EXPECT_EQ(main.min_app, (builds::AppVersion{1, 2, 3}));
    EXPECT_EQ(hash::hex(main.sha256), std::string(64, 'a'));
    EXPECT_FALSE(main.admin);  // "yes" is no boolean
    EXPECT_TRUE(list->at(1).admin);
    EXPECT_EQ(builds::of(*list, install::CREATOR_ADDON)->id, "veskarncreator");
    // The span covers only the first entry, so the creator build behind it is not found.
    EXPECT_EQ(builds::of(std::span<const builds::Build>(list->data(), 1), install::CREATOR_ADDON), std::nullopt);

    // Unlike an unknown entry, a known id with one bad field fails the whole list. Some
    // environment cases have no builds at all, which shows that the environment is checked on its
    // own.
    struct Case {
        const char* what;
        std::string document;
    } failing[] = {
        {"content type application/x-zip", release({entry("veskarnui", "", "application/x-zip")})},
        {"build 0", release({R"({"id":"veskarnui","file":{"size":1,"contentType":"application/zip","sha256":")" +
                             std::string(64, 'a') + R"("},"packLua":[6],"build":0,"minApp":"1.0.0"})"})},
        {"empty packLua", release({R"({"id":"veskarnui","file":{"size":1,"contentType":"application/zip","sha256":")" +
                                   std::string(64, 'a') + R"("},"packLua":[],"build":1,"minApp":"1.0.0"})"})},
        {"upper-case digest", release({R"({"id":"veskarnui","file":{"size":1,"contentType":"application/zip","sha256":")" +
                                       std::string(64, 'A') + R"("},"packLua":[6],"build":1,"minApp":"1.0.0"})"})},
        {"size 0", release({R"({"id":"veskarnui","file":{"size":0,"contentType":"application/zip","sha256":")" +
                            std::string(64, 'a') + R"("},"packLua":[6],"build":1,"minApp":"1.0.0"})"})},
        {"minApp 1.4", release({R"({"id":"veskarnui","file":{"size":1,"contentType":"application/zip","sha256":")" +
                                std::string(64, 'a') + R"("},"packLua":[6],"build":1,"minApp":"1.4"})"})},
        {"no builds", R"({"environment":"production"})"},
        {"no environment", R"({"builds":[]})"},
        {"environment with a line end", release({entry("veskarnui")}, R"("production\n## X-Evil: 1")")},
        {"environment with a carriage return", release({}, R"("pre\rprod")")},
        {"environment with DEL", release({}, R"("pre\u007fprod")")},
        {"environment with a C1 control", release({}, R"("pre\u0085prod")")},
        {"environment with a leading space", release({entry("veskarnui")}, R"(" production")")},
        {"environment with a trailing space", release({entry("veskarnui")}, R"("production ")")},
        {"environment with a trailing no-break space", release({}, R"("production\u00a0")")},
    };
    for (const Case& c : failing) {
        auto got = builds::builds(parse(c.document));
        // Must be fatal: reading error() from a result that holds a value is undefined behaviour.
        ASSERT_FALSE(got.has_value()) << c.what;
        EXPECT_EQ(got.error().kind, 34) << c.what;
        EXPECT_EQ(got.error().item, builds::malformed_item) << c.what;
    }
    // Spaces inside the name and letters beyond ASCII are allowed; only control characters and
    // blanks at the ends are refused above.
    EXPECT_TRUE(builds::builds(parse(release({}, R"("pré-prod 2")"))).has_value());
}

TEST(Builds, AppVersionAndFits) {
    using V = std::optional<builds::AppVersion>;
    // 18446744073709551615 is the largest 64-bit unsigned value. One more must be refused, not
    // wrapped round to 0, which would make a huge version look like the oldest.
    const std::pair<std::string, V> versions[] = {
        {"1.4.2", builds::AppVersion{1, 4, 2}}, {"01.4.2", builds::AppVersion{1, 4, 2}},
        {"18446744073709551615.0.0", builds::AppVersion{18446744073709551615ull, 0, 0}},
        {"18446744073709551616.0.0", std::nullopt}, {"1.4", std::nullopt}, {"1.4.2.0", std::nullopt},
        {"1.4.x", std::nullopt}, {"1..2", std::nullopt}, {"+1.4.2", std::nullopt}, {"1.4.2-beta", std::nullopt},
        {" 1.4.2", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, expected] : versions) EXPECT_EQ(builds::app_version(text), expected) << text;

    builds::Build b;
    // Parts compare from the left: 2.0.0 passes a minimum of 1.9.9 because 2 > 1 settles it, while
    // 1.9.8 fails on the last part. A version that cannot be read, such as 2.0.0-dev, fits
    // nothing.
    b.min_app = {1, 9, 9};
    b.pack_lua = {5, 6};
    EXPECT_TRUE(builds::fits(b, "2.0.0"));
    EXPECT_TRUE(builds::fits(b, "1.9.9"));
    EXPECT_FALSE(builds::fits(b, "1.9.8"));
    EXPECT_FALSE(builds::fits(b, "2.0.0-dev"));
    // Without 6 in the list the build does not fit, however new the app is.
    b.pack_lua = {5, 7};
    EXPECT_FALSE(builds::fits(b, "9.0.0"));
}

// ---- installing a build served by the loopback catalog ----

const std::string kToc = "## Interface: 110200\r\n## Title: Veskarn UI\r\n## Version: 0.0.1\r\n"
                         "## X-VeskarnUI-Install: 1\r\n\r\nCore.lua\r\n";

// Gives each test its own temporary game folder, download folder and local catalog. The catalog's
// handler and the test body run on different threads and share served and requested, which m
// guards.
class BuildInstall : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(game() / "Interface" / "AddOns");
        // The route is added before the server starts. A file is addressed by its digest in 64
        // lower-case hex digits, and the request is noted before the lookup, so one that ends in
        // 404 is recorded too.
        cs.routes().Get(R"(/v1/plan/files/([0-9a-f]{64}))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard l(m);
            requested.push_back(req.matches[1]);
            auto found = served.find(req.matches[1]);
            if (found == served.end()) {
                res.status = 404;
                return;
            }
            res.set_content(found->second, "application/zip");
        });
        // A fatal failure here keeps the test body from running against a catalog that is not
        // there.
        ASSERT_TRUE(cs.start());
    }

    fs::path game() const { return tmp.path() / "game"; }
    fs::path addons_folder() const { return game() / "Interface" / "AddOns"; }
    fs::path downloads() const { return tmp.path() / "data" / "staging"; }

    // Serves the zip and gives the build that announces it.
    builds::Build serve(const std::map<std::string, std::string>& files) {
        // Packed before the lock is taken, so the mutex is held only for the change to the map.
        const std::string zip = veskarn_test::zip_bytes(tmp.path(), files);
        builds::Build b;
        b.id = "veskarnui";
        b.pack_lua = {6};
        b.environment = "production";
        b.build = 42;
        // Digest and size come from the very bytes that are served, so the build is consistent
        // until a test alters it.
        b.sha256 = hash::sha256(zip);
        b.size = static_cast<std::int64_t>(zip.size());
        b.min_app = {1, 0, 0};
        std::lock_guard l(m);
        served[hash::hex(b.sha256)] = zip;
        return b;
    }

    // When lua is given, its text ends up as Pack.lua in the installed add-on; without it no such
    // file is written.
    std::expected<void, builds::BuildError> run(const builds::Build& b, std::optional<std::string_view> lua = {}) {
        builds::Files files(*cs.session);
        const addons::Context context{game(), downloads(), &policy, kNow};
        return builds::install(context, install::MAIN_ADDON, b, lua, files);
    }

    // The staging folder in the game must be gone, while the download folder may remain if empty.
    // The existence test comes first because is_empty throws on a missing path.
    void expect_nothing_left(const char* what) {
        EXPECT_FALSE(fs::exists(game() / ".veskarn-ui" / "staging")) << what;
        EXPECT_TRUE(!fs::exists(downloads()) || fs::is_empty(downloads())) << what;
    }

    veskarn_test::TempDir tmp;
    veskarn_test::CatalogSession cs;
    MacPathPolicy policy;
    std::mutex m;
    // Zip bytes by the hex digest under which they are requested.
    std::map<std::string, std::string> served;
    // Digests in the order they were asked for; an empty list proves that an install stopped
    // before downloading.
    std::vector<std::string> requested;
};

TEST_F(BuildInstall, TheRightBuildInstallsStamped) {
    const builds::Build b = serve({{"VeskarnUI/VeskarnUI.toc", kToc}, {"VeskarnUI/Core.lua", "print(1)"}});
    auto done = run(b, "VeskarnUI_Pack = {}");
    ASSERT_TRUE(done.has_value()) << static_cast<int>(done.error().kind);
    EXPECT_EQ(requested, std::vector<std::string>{hash::hex(b.sha256)});
    // The header's own "Version: 0.0.1" is dropped. The stamped lines, with 42 taken from the
    // build number, follow the last header line and precede the blank line, and the CRLF line ends
    // are kept.
    EXPECT_EQ(veskarn_test::read_file(addons_folder() / "VeskarnUI" / "VeskarnUI.toc"),
              "## Interface: 110200\r\n## Title: Veskarn UI\r\n## X-VeskarnUI-Install: 1\r\n"
              "## X-Veskarn-Environment: production\r\n## X-Veskarn-Version: 42\r\n## Version: 42\r\n\r\nCore.lua\r\n");
    EXPECT_EQ(veskarn_test::read_file(addons_folder() / "VeskarnUI" / "Pack.lua"), "VeskarnUI_Pack = {}");
    auto present = install::present(game(), install::MAIN_ADDON, policy);
    // Two layers: the lookup must have succeeded, and it must have found a copy.
    ASSERT_TRUE(present && *present);
    // The same number in the same environment does not count as a replacement.
    EXPECT_FALSE((*present)->replaced_by(42, "production"));
    expect_nothing_left("installed");

    // The next build replaces it; the former copy goes to a backup slot.
    builds::Build next = serve({{"VeskarnUI/VeskarnUI.toc", kToc}, {"VeskarnUI/Core.lua", "print(2)"}});
    // The number can change after serving because the file is found by digest, and the digest
    // covers only the zip.
    next.build = 43;
    ASSERT_TRUE(run(next).has_value());
    EXPECT_EQ(veskarn_test::read_file(addons_folder() / "VeskarnUI" / "Core.lua"), "print(2)");
    // The first install's Pack.lua is gone, so the folder is replaced as a whole and not merged
    // with the old one.
    EXPECT_FALSE(fs::exists(addons_folder() / "VeskarnUI" / "Pack.lua"));
    // The first install found nothing to back up, so the second one leaves exactly one slot.
    EXPECT_EQ(std::distance(fs::directory_iterator(game() / ".veskarn-ui" / "backups"), fs::directory_iterator()), 1);
}

TEST_F(BuildInstall, AnythingOffIsRefusedAndLeavesNothing) {
    const std::map<std::string, std::string> good = {{"VeskarnUI/VeskarnUI.toc", kToc}, {"VeskarnUI/Core.lua", "x"}};
    // An earlier copy that carries the marker, so a refusal has something to damage and is not
    // caused by a foreign folder being in the way.
    veskarn_test::write_file(addons_folder() / "VeskarnUI" / "VeskarnUI.toc", "## X-VeskarnUI-Install: 1\n## X-Veskarn-Version: 7\n");
    const auto before = veskarn_test::tree(addons_folder());

    // make runs only when its case is reached, so each zip is served just before its install. The
    // expected error tells apart a file that arrived but was refused, one that never arrived, and
    // one whose toc lacks the marker.
    struct Case {
        const char* what;
        std::function<builds::Build()> make;
        builds::BuildError expected;
    } cases[] = {
        {"size one byte over",
         [&] {
             // Only the announced size is wrong; the digest still matches the served bytes.
             auto b = serve(good);
             ++b.size;
             return b;
         },
         builds::BuildError::download_refused()},
        {"size one byte under",
         [&] {
             auto b = serve(good);
             --b.size;
             return b;
         },
         builds::BuildError::download_refused()},
        {"digest one bit off",
         [&] {
             auto b = serve(good);
             // Taken after serve has returned, since serve locks the same non-recursive mutex. It
             // is released when the lambda returns, so the handler can take it during the install.
             std::lock_guard l(m);
             const std::string bytes = served[hash::hex(b.sha256)];
             b.sha256[31] ^= 1;
             // The unchanged bytes are also filed under the altered digest. Otherwise the request
             // would end in 404 and the case would test a failed download instead of a digest
             // mismatch.
             served[hash::hex(b.sha256)] = bytes;
             return b;
         },
         builds::BuildError::download_refused()},
        {"top folder of another case",
         [&] { return serve({{"veskarnui/veskarnui.toc", kToc}}); }, builds::BuildError::download_refused()},
        {"two top folders",
         [&] { return serve({{"VeskarnUI/VeskarnUI.toc", kToc}, {"Extra/Extra.toc", "## Title: x\n"}}); },
         builds::BuildError::download_refused()},
        {"no marker in the built toc",
         [&] { return serve({{"VeskarnUI/VeskarnUI.toc", "## Title: x\n"}}); },
         builds::BuildError::of_install(install::InstallError::not_ours())},
        {"not served",
         [&] {
             auto b = serve(good);
             // Here nothing is filed under the altered digest, so the catalog answers 404 and the
             // error is download_failed.
             b.sha256[0] ^= 1;
             return b;
         },
         builds::BuildError::download_failed()},
    };
    for (const Case& c : cases) {
        const builds::Build b = c.make();
        EXPECT_EQ(run(b), std::unexpected(c.expected)) << c.what;
        EXPECT_EQ(veskarn_test::tree(addons_folder()), before) << c.what;
        expect_nothing_left(c.what);
    }
}

TEST_F(BuildInstall, RefusedBeforeAnyRequest) {
    // Announced over the download limit.
    builds::Build big = serve({{"VeskarnUI/VeskarnUI.toc", kToc}});
    // One byte more than 100 MiB (100 * 1,048,576 = 104,857,600). The served zip is tiny, so the
    // refusal rests on the announced size alone.
    big.size = 104'857'601;
    EXPECT_EQ(run(big), std::unexpected(builds::BuildError::download_refused()));
    EXPECT_TRUE(requested.empty());

    // A VeskarnUI that is not the program's.
    veskarn_test::write_file(addons_folder() / "VeskarnUI" / "VeskarnUI.toc", "## Title: Someone else's\n");
    const auto before = veskarn_test::tree(addons_folder());
    // The same error as for a built toc without the marker, but here the installed folder causes
    // it, before anything is fetched.
    EXPECT_EQ(run(serve({{"VeskarnUI/VeskarnUI.toc", kToc}})),
              std::unexpected(builds::BuildError::of_install(install::InstallError::not_ours())));
    EXPECT_TRUE(requested.empty());
    EXPECT_EQ(veskarn_test::tree(addons_folder()), before);
}

}  // namespace
