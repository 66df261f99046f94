/*
 * Pins down the fixed game records and the look-ups over them. Other code can compare records by
 * address, so the tests check identity with pointers and value equality separately. FOREVER and
 * FOREVER_BETA are distinct records that share a game key and content, which is why they differ
 * under by_id() but not under by_flavor().
 */
#include "game.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

namespace game = veskarn_core::game;
using game::Game;

TEST(Games, FixedRecordsInGameOrder) {
    ASSERT_EQ(game::ALL.size(), 3u);
    EXPECT_EQ(&game::ALL[0], &game::FOREVER);
    EXPECT_EQ(game::FOREVER.id, "forever");
    EXPECT_EQ(game::FOREVER_BETA.display_name, "Forever Beta");
    EXPECT_EQ(game::FOREVER_BETA.game_key, "forever");
    EXPECT_EQ(std::vector<std::string_view>(game::FOREVER_BETA.product_codes.begin(),
                                            game::FOREVER_BETA.product_codes.end()),
              std::vector<std::string_view>{"wow_classic_beta"});
    EXPECT_EQ(game::RETAIL.product_codes[0], "wow");
    EXPECT_EQ(game::RETAIL.product_labels[0], "Retail");
    EXPECT_EQ(game::FOREVER.product_codes[0], "wowf");
    // Codes and labels are parallel lists matched by index, so adding a code without its label
    // breaks the pairing.
    for (const Game& g : game::ALL) EXPECT_EQ(g.product_codes.size(), g.product_labels.size()) << g.id;
    EXPECT_EQ(game::FOREVER.class_tokens.size(), 9u);
    EXPECT_EQ(game::RETAIL.class_tokens.size(), 13u);
    EXPECT_EQ(game::RETAIL.class_tokens[5], "DEATHKNIGHT");
    EXPECT_EQ(game::RETAIL.class_tokens[12], "EVOKER");
    // Index 5 is DEATHKNIGHT in RETAIL but SHAMAN here, so a class position has no meaning without
    // its game.
    EXPECT_EQ(game::FOREVER.class_tokens[5], "SHAMAN");
    EXPECT_TRUE(game::RETAIL.has_specialisations);
    EXPECT_FALSE(game::FOREVER.has_specialisations);
    EXPECT_FALSE(game::FOREVER_BETA.has_specialisations);
}

TEST(Games, LookUps) {
    EXPECT_EQ(game::by_id("retail"), &game::RETAIL);
    EXPECT_EQ(game::by_id("forever"), &game::FOREVER);
    EXPECT_EQ(game::by_id("forever-beta"), &game::FOREVER_BETA);
    // Ids match exactly: no trimming, no change of case, no swapping of hyphen and underscore.
    for (std::string_view bad : {"Retail", " retail", "retail ", "", "forever_beta"})
        EXPECT_EQ(game::by_id(bad), nullptr) << bad;
    EXPECT_EQ(game::by_flavor("forever"), &game::FOREVER);
    EXPECT_EQ(game::by_flavor("retail"), &game::RETAIL);
    // The beta has no flavor of its own, since its content() is FOREVER.
    EXPECT_EQ(game::by_flavor("forever-beta"), nullptr);
    EXPECT_EQ(game::by_flavor("Retail"), nullptr);
}

TEST(Games, ContentAndEquality) {
    EXPECT_EQ(&game::FOREVER_BETA.content(), &game::FOREVER);
    EXPECT_EQ(&game::FOREVER.content(), &game::FOREVER);
    EXPECT_EQ(&game::RETAIL.content(), &game::RETAIL);
    EXPECT_EQ(game::FOREVER.game_key, game::FOREVER_BETA.game_key);
    EXPECT_FALSE(game::FOREVER == game::FOREVER_BETA);
    EXPECT_FALSE(game::FOREVER == game::RETAIL);
    // A copy has another address, so this passes only if equality goes by value.
    const Game copy = game::RETAIL;
    EXPECT_TRUE(copy == game::RETAIL);
}

TEST(Games, ClassNames) {
    for (const Game& g : game::ALL) {
        EXPECT_EQ(g.class_name("DEATHKNIGHT"), "Death Knight");
        EXPECT_EQ(g.class_name("EVOKER"), "Evoker");  // one table for every game
        EXPECT_EQ(g.class_name("DEMONHUNTER"), "Demon Hunter");
        // Tokens are case-sensitive, and an unknown one comes back unchanged.
        EXPECT_EQ(g.class_name("warrior"), "warrior");
        EXPECT_EQ(g.class_name(""), "");
        EXPECT_EQ(g.class_name("BARD"), "BARD");
    }
    // Because unknown tokens are echoed back, a result that differs from the token proves the
    // table has an entry for it.
    for (std::string_view token : game::RETAIL.class_tokens) EXPECT_NE(game::RETAIL.class_name(token), token);
}

TEST(Games, SpecNames) {
    EXPECT_EQ(game::RETAIL.spec_name(1480), "Devourer");
    // Names resolve even for a game whose has_specialisations is false.
    EXPECT_EQ(game::FOREVER.spec_name(71), "Arms");
    EXPECT_EQ(game::RETAIL.spec_name(66), "Protection");
    EXPECT_EQ(game::RETAIL.spec_name(73), "Protection");
    EXPECT_EQ(game::RETAIL.spec_name(1473), "Augmentation");
    EXPECT_EQ(game::RETAIL.spec_name(0), "0");
    EXPECT_EQ(game::RETAIL.spec_name(999), "999");
    // The largest 64-bit value, 2^64 - 1, would come out wrong if the id were narrowed or made
    // signed on the way.
    EXPECT_EQ(game::RETAIL.spec_name(18446744073709551615ull), "18446744073709551615");
}

}  // namespace
