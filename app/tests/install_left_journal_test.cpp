// A journal left in the game folder whose recovery cannot finish (a folder that cannot be moved,
// as an immutable one answers): the install view says so at every read, never "up_to_date",
// makes no backup slot however often it is read, and tries the recovery again only once the
// journal changed or a while has passed.

#include "core.hpp"
#include "fsx.hpp"
#include "game.hpp"
#include "install.hpp"
#include "install_facts.hpp"
#include "memory.hpp"
#include "pack.hpp"
#include "settings.hpp"
#include "support/app_fakes.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

namespace fsx = veskarn_core::fsx;
namespace install = veskarn_core::install;
namespace settings = veskarn_core::settings;
namespace fs = std::filesystem;
using veskarn_app_test::TestCore;

std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
    return out;
}

TEST(LeftJournal, AViewOverARecoveryThatCannotMoveMakesNoSlotAndTriesAgainWhenDue) {
    TestCore t;
    const fs::path game = t.make_game("Retail", "wow");
    const auto& retail = *veskarn_core::game::by_id("retail");
    ASSERT_TRUE(settings::remember_game_folder(t.data(), retail, game));
    ASSERT_TRUE(settings::remember_game(t.data(), retail));
    auto p = std::make_shared<veskarn_core::pack::Pack>();
    p->id = "p";
    p->created_at = "2026-12-01T00:00:00Z";
    p->capture.game = &retail;
    veskarn_ui::commands::Held held;
    held.pack = p;
    held.release = 1;
    held.expires = t.clock->now.load() + 86'400'000;
    t.core().releases.held.set(held);

    // A swap brought MyAddon in from staging; its process stopped before the record was written.
    const fs::path work = game / std::string(install::work_folder_name);
    const fs::path journal = work / std::string(install::journal_name);
    const std::string line =
        R"({"aside":[],"incoming":[{"from":".veskarn-ui/staging/x/MyAddon","name":"MyAddon"}],"slot":""})" "\n";
    veskarn_test::write_file(game / "Interface/AddOns/MyAddon/MyAddon.toc", "## Title: Brought in\n");
    fs::create_directories(work / "staging/x");
    fs::permissions(work, fs::perms::owner_all, fs::perm_options::replace);
    veskarn_test::write_file(journal, line);

    int tries = 0;
    bool immutable = true;
    fsx::ScopedFault moves([&](fsx::Step step, std::string_view name) {
        if (step != fsx::Step::Rename || name != "MyAddon") return 0;
        ++tries;
        return immutable ? EPERM : 0;
    });
    auto read = [&](const std::string& what) {
        const auto facts = veskarn_ui::commands::install_facts(t.core());
        EXPECT_TRUE(facts.unfinished) << what;
        EXPECT_NE(veskarn_ui::commands::InstallView::of(facts).state, "up_to_date") << what;
    };

    for (int i = 0; i < 5; ++i) read("read " + std::to_string(i));
    EXPECT_EQ(tries, 1) << "tried once until it is due again";
    t.clock->now += 60'000;
    read("a minute later");
    EXPECT_EQ(tries, 2);
    // Another process's work changed the journal: tried at once.
    veskarn_test::write_file(journal, line + R"({"aside":[],"incoming":[],"slot":""})" "\n");
    read("the journal changed");
    EXPECT_EQ(tries, 3);
    EXPECT_EQ(entries(work / "backups"), std::set<std::string>{}) << "no slot was left behind";
    EXPECT_TRUE(fs::exists(journal));

    // The folder can be moved again: the next due read finishes the journal.
    immutable = false;
    t.clock->now += 60'000;
    const auto facts = veskarn_ui::commands::install_facts(t.core());
    EXPECT_FALSE(facts.unfinished);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_FALSE(fs::exists(game / "Interface/AddOns/MyAddon"));
    const auto slots = entries(work / "backups");
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(veskarn_test::read_file(work / "backups" / *slots.begin() / "MyAddon/MyAddon.toc"), "## Title: Brought in\n");
}

}  // namespace
