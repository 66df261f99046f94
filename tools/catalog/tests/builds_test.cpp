// The program's own add-on builds from the real catalog: read from the signed release and
// add-on list, then downloaded, checked and installed into a game folder by the program's own
// install code.

#include <gtest/gtest.h>

#include <chrono>

#include "builds.hpp"
#include "support.hpp"
#include "support/temp_dir.hpp"

namespace {

using veskarn_catalog_test::Running;
using veskarn_core::verify::Channel;
namespace builds = veskarn_core::builds;
namespace install = veskarn_core::install;

// Takes build entries out of signed documents and installs them into a temporary game folder. The
// fixture signs in, lays out the folders and fills the context that the install code works from.
// Builds come from a release's plan through of_release, or from the add-on list; builds::of then
// picks one add-on's entry. After an install, install::present reads the folder back, so the
// result is judged by what is on disk.
class Builds : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(veskarn_catalog_test::sign_in(*s));
        // The game's add-on folder and the staging folder both exist before the context points at
        // them.
        std::filesystem::create_directories(dir / "game" / "Interface" / "AddOns");
        std::filesystem::create_directories(dir / "staging");
        context.game = dir / "game";
        context.downloads = dir / "staging";
        // The context holds a pointer, so the policy object has to outlive the fixture.
        context.policy = &veskarn_catalog_test::policy();
        context.now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    }

    // The load comes first because verified is asked for the plan of the same session, flavour and
    // channel that was just loaded. The builds are then read from that plan's document.
    std::vector<builds::Build> of_release(Channel channel) {
        EXPECT_TRUE(plans.load(*s, running.trusted(), veskarn_catalog_test::policy(), "retail", channel));
        auto plan = plans.verified(*s, "retail", channel);
        auto list = builds::builds(plan->document);
        EXPECT_TRUE(list.has_value());
        return list.value_or(std::vector<builds::Build>{});
    }

    Running running{"mira"};
    std::unique_ptr<veskarn_core::session::Session> s = veskarn_catalog_test::session_for(running);
    veskarn_core::session::Plans plans;
    veskarn_test::TempDir dir;
    veskarn_core::addons::Context context;
};

TEST_F(Builds, TheReleasesBuildsInstallAndAreStampedWithTheirNumber) {
    const auto stable = of_release(Channel::Stable);
    ASSERT_EQ(stable.size(), 2u);
    auto main = builds::of(stable, install::MAIN_ADDON);
    auto creator = builds::of(stable, install::CREATOR_ADDON);
    ASSERT_TRUE(main && creator);
    EXPECT_EQ(main->build, 12);
    EXPECT_EQ(main->environment, "local");
    EXPECT_FALSE(main->admin);
    EXPECT_TRUE(creator->admin);
    EXPECT_TRUE(builds::fits(*main, "0.1.0"));

    builds::Files files(*s);
    // Both add-ons go through the same steps, sharing one Files object as the source of their
    // downloads.
    for (const auto& [own, build] : {std::pair{install::MAIN_ADDON, *main}, std::pair{install::CREATOR_ADDON, *creator}}) {
        SCOPED_TRACE(std::string(own.folder));
        auto installed = builds::install(context, own, build, std::nullopt, files);
        ASSERT_TRUE(installed.has_value()) << static_cast<int>(installed.error().kind);
        auto present = install::present(context.game, own, veskarn_catalog_test::policy());
        ASSERT_TRUE(present.has_value() && present->has_value());
        // The stamp is the build number itself, 12 for the main add-on. It is unsigned on disk and
        // signed in the build, hence the cast.
        EXPECT_EQ((*present)->version, static_cast<std::uint64_t>(build.build));
        EXPECT_EQ((*present)->environment, "local");
    }

    // The beta channel's newer build replaces the installed one.
    auto newer = builds::of(of_release(Channel::Beta), install::MAIN_ADDON);
    ASSERT_TRUE(newer);
    EXPECT_EQ(newer->build, 13);
    // Build 12 is still in the folder, and nothing removes it first, so this covers replacing as
    // well as installing.
    ASSERT_TRUE(builds::install(context, install::MAIN_ADDON, *newer, std::nullopt, files).has_value());
    auto present = install::present(context.game, install::MAIN_ADDON, veskarn_catalog_test::policy());
    EXPECT_EQ((*present)->version, 13u);
}

TEST_F(Builds, TheAddonListsBuildsAreTheChannelsOwn) {
    // The list is a separate document from the plan, yet the same reader takes its builds. The
    // expected numbers are 12 and 5 on stable, 13 and 6 on beta.
    for (auto [channel, ui, creator] : {std::tuple{Channel::Stable, 12, 5}, std::tuple{Channel::Beta, 13, 6}}) {
        auto list = veskarn_core::session::addons_load(*s, running.trusted(), channel);
        ASSERT_TRUE(list.has_value());
        auto read = builds::builds(list->document);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(builds::of(*read, install::MAIN_ADDON)->build, ui);
        EXPECT_EQ(builds::of(*read, install::CREATOR_ADDON)->build, creator);
    }
}

}  // namespace
