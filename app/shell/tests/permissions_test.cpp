/*
 * Checks the path from the command list to a decision: commands feeds the manifest, resolve joins
 * the manifest with a capability into a table, and check answers from that table for a command, a
 * window and whether the caller is local. The last test compares the list with the commands that
 * register_all really registers. The counts are fixed numbers, so adding or removing a command
 * means updating them here.
 */
#include "permissions.hpp"

#include "commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace veskarn_ui::permissions;

TEST(Permissions, TheProgramsCommandsSortedByName) {
    auto names = commands();
    EXPECT_EQ(names.size(), 69u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // In a sorted list equal names are neighbours, so finding no equal pair proves there are no
    // duplicates.
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

TEST(Permissions, OneAllowAndOneDenyPerCommand) {
    EXPECT_EQ(permission_name("allow", "install_use_veskarn"), "allow-install-use-veskarn");
    auto m = program_manifest();
    // Two permissions for each of the 69 commands.
    EXPECT_EQ(m.permissions.size(), 138u);
    // Ordered by identifier: every allow before every deny.
    EXPECT_EQ(m.permissions.begin()->first, "allow-addon-set");
    EXPECT_EQ(std::prev(m.permissions.end())->first, "deny-window-started");
    const auto& allow = m.permissions.at("allow-game-select");
    EXPECT_EQ(allow.allow, std::vector<std::string>{"game_select"});
    EXPECT_TRUE(allow.deny.empty());
    EXPECT_EQ(m.permissions.at("deny-game-select").deny, std::vector<std::string>{"game_select"});
}

TEST(Permissions, TheResolvedTableLetsExactlyTheCommandsFromMain) {
    auto table = resolve(program_manifest(), main_capability());
    EXPECT_EQ(table.allowed.size(), 69u);
    EXPECT_TRUE(table.denied.empty());
    for (auto name : commands()) EXPECT_EQ(check(table, name, "main", true), Verdict::Ok) << name;

    struct Case {
        std::string command;
        std::string window;
        bool local;
        Verdict verdict;
    } cases[] = {
        {"app_info", "settings", true, Verdict::WrongWindow},
        {"app_info", "Main", true, Verdict::WrongWindow},
        {"app_info", "main ", true, Verdict::WrongWindow},
        {"app_info", "main", false, Verdict::NotLocal},
        {"App_info", "main", true, Verdict::UnknownCommand},
        {"app_info ", "main", true, Verdict::UnknownCommand},
        {"plugin:window|start_dragging", "main", true, Verdict::UnknownCommand},
        {"plugin:updater|check", "main", true, Verdict::UnknownCommand},
        {"plugin:dialog|open", "main", true, Verdict::UnknownCommand},
        {"", "main", true, Verdict::UnknownCommand},
    };
    // Names match exactly, so another case or a trailing space makes a command unknown and a
    // window wrong. A known command from the right window is still refused when the caller is not
    // local.
    for (const auto& c : cases) EXPECT_EQ(check(table, c.command, c.window, c.local), c.verdict) << c.command;
}

TEST(Permissions, ADeniedCommandIsRefusedFirst) {
    auto manifest = program_manifest();
    auto capability = main_capability();
    // The capability now both allows and denies app_info. The deny must win, and game_list must
    // stay unaffected.
    capability.permissions.push_back("deny-app-info");
    auto table = resolve(manifest, capability);
    EXPECT_EQ(check(table, "app_info", "main", true), Verdict::Denied);
    EXPECT_EQ(check(table, "game_list", "main", true), Verdict::Ok);
}

TEST(Permissions, EveryCommandOfTheCommandLayerIsInTheTable) {
    // A command in the invoke handler but not in the permission table cannot be reached from
    // the page.
    veskarn_ui::Table table;
    veskarn_ui::register_all(table);
    auto allowed = commands();
    // The binary search relies on commands being sorted. Only one direction is checked: a listed
    // command that nobody registers would not fail here.
    for (const auto& name : table.names())
        EXPECT_TRUE(std::binary_search(allowed.begin(), allowed.end(), std::string_view(name))) << name;
}
