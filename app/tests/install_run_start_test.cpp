// A read of the install view that meets an install run's start: the run publishes its record and
// puts its first add-on in place while the read is between its look for a run and its look at
// the installed record. The read is stopped there through the file system's test seam, the run's
// steps are taken, and the rows must read the folder and the record as they go together.

#include "addons.hpp"
#include "core.hpp"
#include "fsx.hpp"
#include "game.hpp"
#include "install_facts.hpp"
#include "memory.hpp"
#include "pack.hpp"
#include "settings.hpp"
#include "support/app_fakes.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

namespace addons = veskarn_core::addons;
namespace fsx = veskarn_core::fsx;
namespace pack = veskarn_core::pack;
namespace settings = veskarn_core::settings;
namespace fs = std::filesystem;
using veskarn_app_test::TestCore;
using veskarn_test::write_file;

// Alpha installed by us and recorded; Bravo, in the pack with its newest file known, not yet in the
// folder: the run installs Bravo.
struct Scene {
    void make() {
        game = t.make_game("Retail", "wow");
        const auto& retail = *veskarn_core::game::by_id("retail");
        ASSERT_TRUE(settings::remember_game_folder(t.data(), retail, game));
        ASSERT_TRUE(settings::remember_game(t.data(), retail));
        auto p = std::make_shared<pack::Pack>();
        p->id = "p";
        p->created_at = "2026-12-01T00:00:00Z";
        p->capture.game = &retail;
        addons::ResolvedTable resolved;
        for (const auto& [name, project] : {std::pair{"Alpha", 11}, std::pair{"Bravo", 12}}) {
            pack::AddOn a;
            a.project = project;
            a.id = name;
            a.folders = {name};
            p->addons.push_back(a);
            addons::Latest latest;
            latest.folders = {{name, 0}};
            latest.version = "1.0";
            latest.file = file_of(name);
            resolved[static_cast<std::uint64_t>(project)] = addons::Resolved{latest};
        }
        put_in_place("Alpha");
        before.push_back(recorded(11, "Alpha"));
        fs::create_directories(game / ".veskarn-ui");
        ASSERT_TRUE(addons::write_record(game, before, *t.core().policy));
        t.core().addons->resolved.set(resolved);
        veskarn_ui::commands::Held held;
        held.pack = p;
        held.release = 1;
        held.expires = t.clock->now.load() + 86'400'000;
        t.core().releases.held.set(held);
    }

    static std::uint64_t file_of(std::string_view name) { return name == "Alpha" ? 111 : 121; }

    fs::path dir() const { return game / "Interface" / "AddOns"; }

    // What the swap of a group leaves in the AddOns folder.
    void put_in_place(const std::string& name) {
        write_file(dir() / name / (name + ".toc"), "## Title: " + name + "\n## Version: 1.0\n" + name + ".lua\n");
        write_file(dir() / name / (name + ".lua"), "print(1)\n");
    }

    addons::Owned recorded(std::uint64_t project, const std::string& name) {
        const std::string folders[] = {name};
        auto walked = addons::walk(dir(), folders);
        EXPECT_TRUE(walked);
        auto entries = addons::manifest(*walked);
        EXPECT_TRUE(entries);
        return addons::Owned{project, file_of(name), std::string(64, 'a'), 1, {name}, *entries, "1.0"};
    }

    TestCore t;
    fs::path game;
    std::vector<addons::Owned> before;
};

// How far the run has come when the read goes on.
struct Case {
    const char* name;
    bool in_place;  // Bravo's folders swapped in
    bool noted;     // and the run's record counts Bravo done
    bool ended;     // and the run wrote installed.json and took its record back
    const char* bravo;
};

TEST(RunStart, TheRowsReadTheFolderWithTheRecordThatGoesWithIt) {
    const Case cases[] = {
        {"the run has published its record, nothing more", false, false, false, "missing"},
        {"its first add-on is in place, not yet counted done", true, false, false, "missing"},
        {"its first add-on is in place and counted done", true, true, false, "up_to_date"},
        {"the run has ended", true, true, true, "up_to_date"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.make();
        if (::testing::Test::HasFatalFailure()) return;
        auto& memory = *s.t.core().addons;
        bool met = false;
        fsx::ScopedFault seam([&](fsx::Step step, std::string_view name) {
            if (met || step != fsx::Step::OpenFile || name != "installed.json") return 0;
            met = true;
            // The run's start, as it takes it: its record published first, then the folder changed.
            memory.begin_run(veskarn_ui::commands::RunRecord{
                "retail", s.game, s.before, {{"Bravo", addons::Status::Missing}}, 0});
            if (c.in_place) s.put_in_place("Bravo");
            if (c.noted) {
                const auto entry = s.recorded(12, "Bravo");
                memory.run.with([&](veskarn_ui::commands::Runs& r) {
                    r.now->record.push_back(entry);
                    r.now->done = 1;
                });
                if (c.ended) {
                    auto after = s.before;
                    after.push_back(entry);
                    EXPECT_TRUE(addons::write_record(s.game, after, *s.t.core().policy));
                    memory.end_run();
                }
            }
            return 0;
        });
        const auto facts = veskarn_ui::commands::install_facts(s.t.core());
        ASSERT_TRUE(met) << "the read never looked at the installed record";
        ASSERT_TRUE(facts.pack);
        std::map<std::string, std::string> rows;
        for (const auto& row : facts.pack->addons) rows[row.key] = row.status;
        EXPECT_EQ(rows, (std::map<std::string, std::string>{{"Alpha", "up_to_date"}, {"Bravo", c.bravo}}));
    }
}

}  // namespace
