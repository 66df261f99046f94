/*
 * Builds throwaway game folders on disk and checks two readers over them: captures(), which
 * gathers one saved capture per account, and capture_problem(), which gives one word for why a
 * capture cannot be used. The helpers write Lua saved-variable files under
 * WTF/Account/<account>/SavedVariables, each test runs the readers on that tree, and the results
 * are compared by account name, character or word. The two readers differ on purpose: captures()
 * can fall back to VeskarnUI.lua and drops account names that are not UTF-8, while
 * capture_problem() goes by VeskarnCreator.lua and still looks at such names.
 */
#include "game_captures.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pack.hpp"
#include "support/captures.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace game = veskarn_core::game;
namespace pack = veskarn_core::pack;
namespace fx = veskarn_test::captures;
using veskarn_test::TempDir;
using veskarn_test::write_file;

namespace {

fs::path saved(const TempDir& dir, const std::string& account) {
    return dir / "WTF" / "Account" / account / "SavedVariables";
}

// Wraps the capture in the table the pack add-on saves, VeskarnUIDB, next to an empty profileKeys.
// The creator's file uses VeskarnCreatorDB instead, so the two helpers cannot be swapped.
std::string pack_file(const fx::Node& capture) {
    return fx::render_file({{"VeskarnUIDB", fx::table({{"capture", capture}, {"profileKeys", fx::table()}})}});
}

// Sound except for the missing layouts, which is what separates "no_edit_mode" from "unreadable".
// Removing a further member here would change the word the tests expect.
fx::Node without_layouts(std::string_view character) {
    fx::Node c = fx::forever_capture(character);
    c.erase("layouts");
    return c;
}

// Keeps the order of the result, so comparing with a fixed list checks the sorting as well as the
// membership.
std::vector<std::string> accounts_of(const std::vector<game::Found>& found) {
    std::vector<std::string> out;
    for (const auto& f : found) out.push_back(f.account);
    return out;
}

TEST(Captures, NoAccountFolder) {
    TempDir dir;
    EXPECT_TRUE(game::captures(dir.path(), game::RETAIL).empty());
    EXPECT_FALSE(game::capture_problem(dir.path(), game::RETAIL));
    fs::create_directories(dir / "WTF");
    EXPECT_TRUE(game::captures(dir.path(), game::RETAIL).empty());
    EXPECT_FALSE(game::capture_problem(dir.path(), game::RETAIL));
    EXPECT_TRUE(game::captures(dir / "missing", game::RETAIL).empty());

    // A linked "WTF" folder is not followed.
    TempDir other;
    // This capture has no layouts on purpose: if the linked WTF were followed, capture_problem()
    // would answer "no_edit_mode" instead of nothing.
    write_file(other / "WTF" / "Account" / "a" / "SavedVariables" / "VeskarnCreator.lua",
               fx::creator_file(without_layouts("A")));
    // Writing the placeholder creates the "game" folder, which must exist before a link can be
    // made inside it.
    write_file(other / "game" / "placeholder", "");
    fs::create_directory_symlink(other / "WTF", other / "game" / "WTF");
    EXPECT_TRUE(game::captures(other / "game", game::FOREVER).empty());
    EXPECT_FALSE(game::capture_problem(other / "game", game::FOREVER));
    // Control case: the same file reached through its real path does give the word, so the empty
    // answer above comes from the link.
    EXPECT_EQ(game::capture_problem(other.path(), game::FOREVER), "no_edit_mode");
}

TEST(Captures, EveryAccountInNameOrder) {
    TempDir dir;
    // The creator's file is the first choice.
    write_file(saved(dir, "beta") / "VeskarnCreator.lua", fx::creator_file(fx::forever_capture("FromCreator")));
    // Both files of this account are readable, and the different character names show which one
    // was used.
    write_file(saved(dir, "beta") / "VeskarnUI.lua", pack_file(fx::forever_capture("FromPack")));
    // Without a creator file the pack add-on's file is read.
    write_file(saved(dir, "ALPHA") / "VeskarnUI.lua", pack_file(fx::forever_capture("PackOnly")));
    // A creator capture that cannot be read falls back to the pack add-on's readable one.
    write_file(saved(dir, "Gamma") / "VeskarnCreator.lua", "VeskarnCreatorDB = { capture = ");
    write_file(saved(dir, "Gamma") / "VeskarnUI.lua", pack_file(fx::forever_capture("Fallback")));
    // Both unusable: the account gives nothing.
    write_file(saved(dir, "delta") / "VeskarnCreator.lua", fx::creator_file(without_layouts("X")));
    write_file(saved(dir, "delta") / "VeskarnUI.lua", "VeskarnUIDB = {}");
    // No SavedVariables at all, and a file where an account folder should be.
    fs::create_directories(dir / "WTF" / "Account" / "epsilon");
    // A plain file directly under Account must be passed over without an error and without ending
    // the listing.
    write_file(dir / "WTF" / "Account" / "SavedVariables", "x");
    // A link to an account folder is not followed; neither is a name that is not UTF-8.
    fs::create_directory_symlink(dir / "WTF" / "Account" / "beta", dir / "WTF" / "Account" / "Linked");
    // The literal is split because b, a and d are hex digits: written as one piece, the \xff
    // escape would swallow them.
    write_file(saved(dir, "\xff" "bad") / "VeskarnCreator.lua", fx::creator_file(fx::forever_capture("Bad")));

    const auto found = game::captures(dir.path(), game::FOREVER_BETA);
    // Name order is by byte, not by alphabet: 'A' (0x41) and 'G' (0x47) come before 'b' (0x62), so
    // "beta" is last.
    EXPECT_EQ(accounts_of(found), (std::vector<std::string>{"ALPHA", "Gamma", "beta"}));
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].capture.character, "PackOnly");
    EXPECT_EQ(found[1].capture.character, "Fallback");
    EXPECT_EQ(found[2].capture.character, "FromCreator");
    // Compares addresses, so the capture must point at the shared FOREVER record itself, even
    // though FOREVER_BETA was asked for.
    EXPECT_EQ(found[2].capture.game, &game::FOREVER) << "Forever Beta reads as Forever";
}

TEST(Captures, RealisticRetailCapture) {
    TempDir dir;
    write_file(saved(dir, "12345678#1") / "VeskarnCreator.lua", fx::creator_file(fx::retail_capture()));
    const auto found = game::captures(dir.path(), game::RETAIL);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].account, "12345678#1");
    // Compares the whole capture, so a change to the retail fixture needs the same change in
    // retail_expected().
    EXPECT_EQ(found[0].capture, fx::retail_expected());
    EXPECT_FALSE(game::capture_problem(dir.path(), game::RETAIL));
}

TEST(Captures, LinksAndLargeFilesCountAsAbsent) {
    TempDir dir;
    const std::string good = fx::creator_file(fx::forever_capture("Good"));
    write_file(dir / "elsewhere" / "VeskarnCreator.lua", good);
    write_file(dir / "elsewhere" / "broken.lua", "broken");
    // A linked SavedVariables folder, and a linked capture file.
    fs::create_directories(dir / "WTF" / "Account" / "a");
    fs::create_directory_symlink(dir / "elsewhere", saved(dir, "a"));
    fs::create_directories(saved(dir, "b"));
    fs::create_symlink(dir / "elsewhere" / "VeskarnCreator.lua", saved(dir, "b") / "VeskarnCreator.lua");
    fs::create_symlink(dir / "elsewhere" / "broken.lua", saved(dir, "b") / "VeskarnUI.lua");
    // A file one byte over the bound, and a folder where the file should be.
    std::string big = good;
    // Trailing spaces keep the Lua valid, so size is the one reason to refuse the file. The
    // fixture must stay smaller than the bound, or this unsigned subtraction wraps to a huge
    // count.
    big.append(pack::max_capture_bytes + 1 - big.size(), ' ');
    write_file(saved(dir, "c") / "VeskarnCreator.lua", big);
    fs::create_directories(saved(dir, "d") / "VeskarnCreator.lua");
    EXPECT_TRUE(game::captures(dir.path(), game::FOREVER).empty());
    // No word either: a linked, oversized or non-file entry is treated as missing, not as
    // "unreadable".
    EXPECT_FALSE(game::capture_problem(dir.path(), game::FOREVER));

    // Exactly at the bound the file is read.
    std::string fits = good;
    fits.append(pack::max_capture_bytes - fits.size(), ' ');
    // Replaces the oversized file of account "c". The other three accounts are still in place and
    // still ignored, so "c" stands alone in the result.
    write_file(saved(dir, "c") / "VeskarnCreator.lua", fits);
    EXPECT_EQ(accounts_of(game::captures(dir.path(), game::FOREVER)), std::vector<std::string>{"c"});
}

TEST(CaptureProblem, Words) {
    struct Case {
        const char* what;
        std::string creator;
        // Empty means there is no problem to report, which covers both a good capture and a file
        // that holds no capture.
        std::optional<std::string_view> word;
    };
    // Missing layouts alone give "no_edit_mode". The version 3 table lacks them too, but it is
    // "unreadable", so the absence of layouts does not by itself decide the word.
    const Case cases[] = {
        {"a capture", fx::creator_file(fx::forever_capture("A")), std::nullopt},
        {"no capture at all", fx::render_file({{"VeskarnCreatorDB", fx::table({{"settings", fx::table()}})}}),
         std::nullopt},
        {"no Edit Mode layout", fx::creator_file(without_layouts("A")), "no_edit_mode"},
        {"a file that does not parse", "VeskarnCreatorDB = {", "unreadable"},
        {"a capture with a broken member",
         [] {
             fx::Node c = fx::forever_capture("A");
             c.erase("realm");
             return fx::creator_file(c);
         }(),
         "unreadable"},
        {"an old capture without its Edit Mode layout",
         fx::creator_file(fx::table({{"version", fx::number(3)}, {"screenHeight", fx::number(1440)},
                                     {"addons", fx::table()}})),
         "unreadable"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(saved(dir, "acct") / "VeskarnCreator.lua", c.creator);
        // The pack add-on's file is never consulted for the problem.
        write_file(saved(dir, "acct") / "VeskarnUI.lua", pack_file(fx::forever_capture("B")));
        // The readable pack file would make captures() succeed for this account, yet the word must
        // still describe the creator's file.
        EXPECT_EQ(game::capture_problem(dir.path(), game::FOREVER), c.word) << c.what;
    }
}

TEST(CaptureProblem, FirstAccountInNameOrderDecides) {
    // Several accounts, so a listing order that happens to be sorted is unlikely to hide a
    // dependence on it; the problem of the first account by name is the answer either way.
    for (const bool edit_mode_first : {true, false}) {
        TempDir dir;
        const std::string no_edit_mode = fx::creator_file(without_layouts("A"));
        const std::string unreadable = "VeskarnCreatorDB = { capture = { version = 9 } }";
        const std::vector<std::string> names = {"k", "c", "x", "m", "a", "q", "f", "t", "b", "z"};
        for (const auto& name : names) {
            const bool first = name == "a";
            // With edit_mode_first true, "a" gets no_edit_mode and the other nine get unreadable;
            // with false it is the reverse. Exactly one account therefore holds the expected word,
            // and taking any other one fails the test.
            write_file(saved(dir, name) / "VeskarnCreator.lua",
                       first == edit_mode_first ? no_edit_mode : unreadable);
        }
        EXPECT_EQ(game::capture_problem(dir.path(), game::FOREVER),
                  edit_mode_first ? "no_edit_mode" : "unreadable");
    }
}

TEST(CaptureProblem, AccountNamesThatAreNotUtf8AreStillLookedAt) {
    TempDir dir;
    write_file(saved(dir, "\xfe" "acct") / "VeskarnCreator.lua", fx::creator_file(without_layouts("A")));
    // Nothing is returned on two counts: the name is not UTF-8, and the capture has no layouts.
    EXPECT_TRUE(game::captures(dir.path(), game::FOREVER).empty());
    EXPECT_EQ(game::capture_problem(dir.path(), game::FOREVER), "no_edit_mode");

    fs::create_directories(dir / "WTF" / "Account" / "real");
    fs::create_directory_symlink(dir / "WTF" / "Account" / "\xfe" "acct", dir / "WTF" / "Account" / "0linked");
    // An account folder without saved files and a link to the first account are added, and neither
    // may change the answer.
    EXPECT_EQ(game::capture_problem(dir.path(), game::FOREVER), "no_edit_mode");
}

}  // namespace
