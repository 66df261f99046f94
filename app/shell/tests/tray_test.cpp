/*
 * Checks the tray's pure functions and its menu table by value, with no desktop or tray host: ids
 * map to actions, and flags map to a tooltip or a quit decision.
 */
#include "tray.hpp"

#include <gtest/gtest.h>

using namespace veskarn_ui::tray;

TEST(Tray, MenuInItsOrder) {
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_EQ(menu[0].id, "open");
    EXPECT_EQ(menu[0].text, "Open Veskarn UI");
    EXPECT_EQ(menu[1].id, "check");
    EXPECT_EQ(menu[1].text, "Check for updates");
    // This entry has an empty id, for which on_menu returns Action::none, so it can never trigger
    // an action.
    EXPECT_TRUE(menu[2].id.empty());
    EXPECT_EQ(menu[3].id, "quit");
    EXPECT_EQ(menu[3].text, "Quit");
}

TEST(Tray, ItemsAndEvents) {
    EXPECT_EQ(on_menu("open"), Action::bring_forward);
    EXPECT_EQ(on_menu("check"), Action::ask_check);
    EXPECT_EQ(on_menu("quit"), Action::quit);
    EXPECT_EQ(on_menu("Quit"), Action::none);
    EXPECT_EQ(on_menu(""), Action::none);

    // Only the host's left click; not its middle click, its menu request, a scroll, or names that
    // differ in case.
    EXPECT_TRUE(brings_forward("Activate"));
    for (std::string_view method : {"SecondaryActivate", "ContextMenu", "Scroll", "activate", "", "NewIcon"})
        EXPECT_FALSE(brings_forward(method)) << method;
}

TEST(Tray, TooltipsAndQuit) {
    EXPECT_EQ(tooltip(false), "Veskarn UI");
    // The escaped bytes are the UTF-8 form of the middle dot, U+00B7.
    EXPECT_EQ(tooltip(true), "Veskarn UI \xC2\xB7 Update ready");
    EXPECT_EQ(on_quit(true, false), QuitDecision::exit);
    EXPECT_EQ(on_quit(true, true), QuitDecision::busy);
    EXPECT_EQ(on_quit(false, false), QuitDecision::busy);
}
