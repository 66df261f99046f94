// The selected game, game folders, the per-game memories and the work lock.

#include "support/app_fakes.hpp"

#include "settings.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

namespace fs = std::filesystem;
namespace game = veskarn_core::game;
namespace settings = veskarn_core::settings;
using veskarn_app_test::TestCore;
using veskarn_ui::commands::WorkLock;

TEST(Selected, NoGameFolderSelectsForeverWithoutSavingIt) {
    TestCore t;
    EXPECT_EQ(veskarn_ui::commands::selected(t.core()), game::FOREVER);
    // The fallback is only a return value: the stored choice stays empty, so a game found later
    // can still decide the selection.
    EXPECT_FALSE(settings::load(t.data()).game);
}

TEST(Selected, ThePlayedGameWinsAndThePlayedListIsRecorded) {
    TestCore t;
    // The unplayed game is made first, so taking whichever folder came first would give the wrong
    // answer here.
    t.make_game("_classic_era_", "wowf", /*played=*/false);
    t.make_game("_classic_beta_", "wow_classic_beta", /*played=*/true);
    EXPECT_EQ(veskarn_ui::commands::selected(t.core()), game::FOREVER_BETA);
    // Asking for the selection also writes to the data folder, and the list holds only the played
    // game: the classic era folder exists but isn't in it.
    EXPECT_EQ(settings::played_games(t.data()), std::vector<std::string>{"forever-beta"});
}

TEST(Selected, WithoutADataFolderTheFirstPlayedGameIsSelected) {
    // With the data folder switched off there are no settings to read or write, so the choice can
    // rest only on which game was played.
    TestCore t(TestCore::Options{false, {}});
    t.make_game("_classic_era_", "wowf", false);
    t.make_game("_retail_", "wow", true);
    EXPECT_EQ(veskarn_ui::commands::selected(t.core()), game::RETAIL);
}

TEST(GameFolder, AHiddenGameHasNoFolderAndIsNotSearchedFor) {
    TestCore t;
    const auto retail = t.make_game("_retail_", "wow");
    ASSERT_TRUE(settings::remember_game_folder(t.data(), game::RETAIL, retail));
    // This must hold before the game is hidden. Otherwise the last expectation could pass simply
    // because the folder was never found.
    ASSERT_TRUE(veskarn_ui::commands::game_folder(t.core(), game::RETAIL));
    // Hidden while settings.json still remembers the folder, and the locator could find it.
    settings::Settings s = settings::load(t.data());
    s.hidden_games = {"retail"};
    // The loaded settings are changed and saved whole, so the remembered folder survives next to
    // the hidden list.
    ASSERT_TRUE(settings::save(t.data(), s));
    ASSERT_EQ(settings::game_folder(t.data(), "retail"), retail);
    EXPECT_FALSE(veskarn_ui::commands::game_folder(t.core(), game::RETAIL));
}

TEST(Memories, SwitchingAwayAndBackRestoresTheGamesFactsAndClearsTheRest) {
    TestCore t;
    auto& core = t.core();
    auto& a = *core.addons;
    auto& r = core.releases;
    // Game A's facts.
    a.outcomes.set({{{5, 50}, veskarn_core::addons::Outcome::of(veskarn_core::addons::Outcome::Kind::ChangedLocally)}});
    a.resolved.set({{5, veskarn_core::addons::Resolved{veskarn_core::addons::Manual{}}}});
    a.found_files.set({{11, 111}});
    a.unchecked.set(true);
    // Progress, notice, setup_changed and recheck, like last_refusal below, describe a passing
    // moment. They are set here so that the end of the test can show they don't come back.
    a.progress.set(veskarn_ui::commands::Progress{"Details", 1, 2, 3, 4, false});
    a.notice.set("reload");
    a.setup_changed.set(true);
    a.recheck.set(true);
    r.app_update_for.set(veskarn_core::verify::Channel::Beta);
    r.refresh.set({veskarn_core::verify::Channel::Stable, 1234});
    r.refreshed_at.set(99);
    r.last_refusal.set(veskarn_core::session::refusal("catalog_unreachable"));
    // A null pack is enough, since only the number of entries is checked after the return.
    r.released_packs.set({{7, nullptr}});
    r.signed_releases.set({{7, {"m", "k", "s"}}});

    // The game being left comes first, the one being entered second. Each memory parks its own
    // facts, so both have to be switched. Retail has nothing parked yet and therefore starts
    // empty.
    a.switch_games("forever", "retail");
    r.switch_games("forever", "retail");
    EXPECT_TRUE(a.found_files.get().empty());
    EXPECT_TRUE(a.outcomes.get().empty());
    EXPECT_TRUE(a.resolved.get().empty());
    EXPECT_FALSE(a.unchecked.get());
    EXPECT_FALSE(r.app_update_for.get());
    EXPECT_FALSE(r.refresh.get().channel);
    EXPECT_TRUE(r.signed_releases.get().empty());
    // This gives retail a fact of its own, so the switch back has something to park.
    a.found_files.set({{22, 222}});

    a.switch_games("retail", "forever");
    r.switch_games("retail", "forever");
    // Restoring replaces the current facts rather than merging them: 22 is gone and only 11 is
    // left.
    EXPECT_EQ(a.found_files.get(), (std::map<std::uint64_t, std::uint64_t>{{11, 111}}));
    EXPECT_EQ(a.outcomes.get().size(), 1u);
    EXPECT_EQ(a.resolved.get().count(5), 1u);
    EXPECT_TRUE(a.unchecked.get());
    EXPECT_EQ(r.app_update_for.get(), veskarn_core::verify::Channel::Beta);
    EXPECT_EQ(r.refresh.get().due, 1234);
    EXPECT_EQ(r.refreshed_at.get(), 99);
    EXPECT_EQ(r.released_packs.get().size(), 1u);
    EXPECT_EQ(r.signed_releases.get().at(7).key_id, "k");
    // Never parked.
    EXPECT_FALSE(a.progress.get());
    EXPECT_FALSE(a.notice.get());
    EXPECT_FALSE(a.setup_changed.get());
    EXPECT_FALSE(a.recheck.get());
    EXPECT_FALSE(r.last_refusal.get());
    // Retail's facts stayed parked.
    EXPECT_EQ(a.kept.get().at("retail").found_files.at(22), 222u);
    a.forget_kept("retail");
    // Forgetting a game that has nothing parked does no harm.
    a.forget_kept("retail");
    // Empty also means that the entry for forever was taken out when it was restored, so only
    // retail's was left to forget.
    EXPECT_TRUE(a.kept.get().empty());
}

// The selected game takes another folder: the catalog's answers stay (the newest files, the files
// it allows no download of, whether it could be asked), what was read from the old folder or done
// to it goes, and the next refresh is due at once.
TEST(Memories, AnotherFolderKeepsTheCatalogsAnswersOnly) {
    TestCore t;
    auto& a = *t.core().addons;
    auto& r = t.core().releases;
    using veskarn_core::addons::Outcome;
    using veskarn_core::addons::Resolved;
    using K = Outcome::Kind;
    const Outcome manual = Outcome::manual_only({"distribution_off", "https://www.curseforge.com/wow/addons/x"});
    // Each outcome has its own key, so the table left afterwards shows exactly which kind
    // survived: of the six, only the manual one under {1, 10}.
    a.outcomes.set({{{1, 10}, manual},
                    {{2, 20}, Outcome::of(K::DownloadFailed)},
                    {{3, 30}, Outcome::of(K::VerificationFailed)},
                    {{4, 40}, Outcome::unwritten({}, true)},
                    {{5, 50}, Outcome::of(K::InstalledSeparately)},
                    {{6, 60}, Outcome::of(K::ChangedLocally)}});
    // Entry 5 and entry 6 also have outcomes above that will be dropped. What was resolved for
    // them has to stay all the same.
    const veskarn_core::addons::ResolvedTable resolved{{5, Resolved{veskarn_core::addons::Manual{}}},
                                                       {6, Resolved{veskarn_core::addons::Latest{}}}};
    a.resolved.set(resolved);
    a.found_files.set({{11, 111}});
    a.unchecked.set(true);
    a.notice.set("reload");
    a.setup_changed.set(true);
    a.recheck.set(true);
    r.refresh.set({veskarn_core::verify::Channel::Stable, 1234});
    r.refreshed_at.set(99);

    a.forget_folder();
    r.due_now();
    EXPECT_EQ(a.outcomes.get(), (veskarn_core::addons::OutcomeTable{{{1, 10}, manual}}));
    EXPECT_EQ(a.resolved.get(), resolved);
    EXPECT_TRUE(a.unchecked.get());
    EXPECT_TRUE(a.found_files.get().empty());
    EXPECT_FALSE(a.notice.get());
    EXPECT_FALSE(a.setup_changed.get());
    EXPECT_FALSE(a.recheck.get());
    EXPECT_EQ(r.refresh.get().channel, veskarn_core::verify::Channel::Stable);
    // Only the due time falls, from 1234 to 0. The channel stays, and refreshed_at still tells
    // when the last refresh was.
    EXPECT_EQ(r.refresh.get().due, 0);
    EXPECT_EQ(r.refreshed_at.get(), 99);
}

TEST(WorkLock, TryCountsAHolderAsBusy) {
    WorkLock lock;
    auto held = lock.try_take();
    ASSERT_TRUE(held);
    // A second try on the same thread comes back empty at once, where waiting would never end
    // because this thread is the holder.
    EXPECT_FALSE(lock.try_take());
    // The lock is held for as long as the returned holder lives, and dropping it is what releases
    // the lock.
    held.reset();
    EXPECT_TRUE(lock.try_take());
}

TEST(WorkLock, AHolderLeavingByAnExceptionDoesNotLeaveItHeldForever) {
    WorkLock lock;
    try {
        // The holder is a local of the try block, so unwinding destroys it before the handler
        // runs.
        auto held = lock.wait();
        throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(lock.try_take());
}

}  // namespace

namespace {

TEST(AddonsMemoryStart, TheFingerprintCacheIsReadFromTheDataFolder) {
    veskarn_test::TempDir temp;
    // Without a data folder there is nothing to read, and the memory starts with an empty cache.
    auto empty = veskarn_ui::commands::AddonsMemory::on_this_pc(std::nullopt);
    EXPECT_TRUE(empty->finder.with([](auto& f) { return f.cache().empty(); }));
    // What the finder writes, a new memory reads back.
    auto first = veskarn_ui::commands::AddonsMemory::on_this_pc(temp.path());
    fs::create_directories(temp / "AddOns" / "Details");
    veskarn_test::write_file(temp / "AddOns" / "Details" / "Details.toc", "## Title: Details\n");
    veskarn_test::write_file(temp / "AddOns" / "Details" / "Details.lua", "print(1)\n");
    // Taking the fingerprint fills the cache and keep writes it to the data folder. The
    // fingerprint itself is ignored, as only the cached entry matters here.
    first->finder.with([&](auto& f) {
        (void)f.fingerprint(temp / "AddOns", "Details");
        f.keep(temp.path());
    });
    ASSERT_TRUE(fs::exists(temp / "fingerprints.txt"));
    auto second = veskarn_ui::commands::AddonsMemory::on_this_pc(temp.path());
    // One addon folder was fingerprinted, so one entry comes back, though this memory never looked
    // at the folder itself.
    EXPECT_EQ(second->finder.with([](auto& f) { return f.cache().size(); }), 1u);
}

}  // namespace
