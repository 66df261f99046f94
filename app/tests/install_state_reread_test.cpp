// The install screen's answer keeps what it read from the add-on folders and the installed record
// only while those files are unchanged: an edited toc title and a replaced record show at the
// next call, and an unchanged folder answers the same as a fresh read.

#include "addons.hpp"
#include "core.hpp"
#include "game.hpp"
#include "json.hpp"
#include "memory.hpp"
#include "pack.hpp"
#include "settings.hpp"
#include "support/app_fakes.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <map>

namespace {

namespace addons = veskarn_core::addons;
namespace json = veskarn_core::json;
namespace pack = veskarn_core::pack;
namespace settings = veskarn_core::settings;
namespace fs = std::filesystem;
using veskarn_app_test::TestCore;
using veskarn_test::read_file;
using veskarn_test::write_file;

// Sets the modification time `ago` seconds back: old enough for what was read to be kept.
void age(const fs::path& path, int ago) {
    const timespec when{::time(nullptr) - ago, 0};
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class InstallStateReread : public ::testing::Test {
protected:
    void SetUp() override {
        game = t.make_game("Retail", "wow");
        const auto& retail = *veskarn_core::game::by_id("retail");
        ASSERT_TRUE(settings::remember_game_folder(t.data(), retail, game));
        ASSERT_TRUE(settings::remember_game(t.data(), retail));
        auto p = std::make_shared<pack::Pack>();
        p->id = "p";
        p->created_at = "2026-12-01T00:00:00Z";
        p->capture.game = &retail;
        for (const char* name : {"Alpha", "Bravo"}) {
            write_file(dir() / name / (std::string(name) + ".toc"),
                       std::string("## Title: ") + name + " Bars\n## Version: 1.0\n" + name + ".lua\n");
            write_file(dir() / name / (std::string(name) + ".lua"), "print(1)\n");
            write_file(dir() / name / "Libs" / "Lib.lua", "local lib = {}\n");
            pack::AddOn a;
            a.project = std::string(name) == "Alpha" ? 11 : 12;
            a.id = name;
            a.folders = {name};
            p->addons.push_back(a);
            owned.push_back(recorded(static_cast<std::uint64_t>(*a.project), name));
        }
        fs::create_directories(game / ".veskarn-ui");  // made by an install
        ASSERT_TRUE(addons::write_record(game, owned, *t.core().policy));
        veskarn_ui::commands::Held held;
        held.pack = p;
        held.release = 1;
        held.expires = t.clock->now.load() + 86'400'000;
        t.core().releases.held.set(held);
        age_everything();
    }

    fs::path dir() const { return game / "Interface" / "AddOns"; }

    addons::Owned recorded(std::uint64_t project, const std::string& name) {
        const std::string folders[] = {name};
        auto walked = addons::walk(dir(), folders);
        EXPECT_TRUE(walked);
        auto entries = addons::manifest(*walked);
        EXPECT_TRUE(entries);
        return addons::Owned{project, 100 + project, std::string(64, 'a'), 1, {name}, *entries, "1.0"};
    }

    // Every file and folder under the AddOns folder and the record, aged.
    void age_everything() {
        for (const auto& e : fs::recursive_directory_iterator(dir())) age(e.path(), 3600);
        age(game / ".veskarn-ui/installed.json", 3600);
        age(dir(), 3600);
    }

    // Row key → "name status installedVersion".
    std::map<std::string, std::string> rows() {
        const auto answer = t.call("install_state", R"({"rescan":false})");
        EXPECT_EQ(answer.kind, veskarn_ui::Answer::Kind::Ok) << answer.body;
        std::map<std::string, std::string> out;
        const auto view = json::parse(answer.body);
        if (!view || !view->get("pack") || !view->get("pack")->get("addons")) return out;
        for (const auto& row : *view->get("pack")->get("addons")->as_array()) {
            std::string line = std::string(*row.get("name")->as_str()) + " " + std::string(*row.get("status")->as_str());
            if (auto v = row.get("installedVersion")->as_str()) line += " " + std::string(*v);
            out[std::string(*row.get("key")->as_str())] = line;
        }
        return out;
    }

    TestCore t;
    fs::path game;
    std::vector<addons::Owned> owned;
};

TEST_F(InstallStateReread, ChangedFilesShowAtTheNextCall) {
    const std::map<std::string, std::string> first = rows();
    EXPECT_EQ(first.at("Alpha"), "Alpha Bars up_to_date 1.0");
    EXPECT_EQ(rows(), first);  // unchanged files: the same answer

    // A title edited in place to the same size, with only the modification time telling.
    const fs::path toc = dir() / "Alpha/Alpha.toc";
    std::string text = read_file(toc);
    text.replace(text.find("Alpha Bars"), 10, "Alpha Bits");
    text.replace(text.find("1.0"), 3, "1.1");
    write_file(toc, text);
    age(toc, 1800);
    const auto edited = rows();
    EXPECT_EQ(edited.at("Alpha"), "Alpha Bits changed_locally 1.1");
    EXPECT_EQ(edited.at("Bravo"), first.at("Bravo"));

    // The record replaced by one that no longer lists Bravo: its row changes with it.
    ASSERT_TRUE(addons::write_record(game, std::span(owned).first(1), *t.core().policy));
    age(game / ".veskarn-ui/installed.json", 3600);
    const auto replaced = rows();
    EXPECT_EQ(replaced.at("Alpha"), edited.at("Alpha"));
    EXPECT_EQ(first.at("Bravo"), "Bravo Bars up_to_date 1.0");
    EXPECT_EQ(replaced.at("Bravo"), "Bravo Bars installed_outside 1.0");
}

// A file added to an add-on's sub-folder after an answer: the sub-folder's names are not taken
// from the earlier answer, even with the folders' modification times set back as they were.
TEST_F(InstallStateReread, AFileAddedBelowShowsAtTheNextCall) {
    const std::map<std::string, std::string> first = rows();
    EXPECT_EQ(first.at("Alpha"), "Alpha Bars up_to_date 1.0");
    write_file(dir() / "Alpha/Libs/More.lua", "local more = {}\n");
    age_everything();
    const auto added = rows();
    EXPECT_EQ(added.at("Alpha"), "Alpha Bars changed_locally 1.0");
    EXPECT_EQ(added.at("Bravo"), first.at("Bravo"));
}

}  // namespace
