// The other games' release facts read ahead, end to end against the local catalog program.

#include "install_e2e.hpp"

namespace {

using namespace install_e2e;
using InstallOthersEndToEnd = InstallEndToEnd;

// Forever has no stable release in this catalog: reading it ahead keeps "no pack" for it, so
// switching to it later shows that without asking the catalog again.
TEST_F(InstallOthersEndToEnd, KeepsTheOtherGamesFactsUntilSelected) {
    serve();
    sign_in();
    Harness& h = *harness;
    game("_retail_", "wow");
    game("_classic_era_", "wowf");
    ASSERT_EQ(h.ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");
    const auto before = catalog_log().size();
    EXPECT_EQ(h.ok("install_others"), "null");
    const auto read = catalog_log().size();
    EXPECT_GT(read, before);
    // Read once: the next call asks nothing.
    EXPECT_EQ(h.ok("install_others"), "null");
    EXPECT_EQ(catalog_log().size(), read);

    ASSERT_EQ(h.ok("game_select", R"({"flavor":"forever"})").substr(0, 1), "{");
    const std::string view = h.ok("install_state", R"({"rescan":false})");
    EXPECT_EQ(field(view, "state"), "no_pack");
    EXPECT_EQ(field(view, "release"), "null");
    EXPECT_EQ(field(view, "refreshDue"), "false");
    EXPECT_EQ(catalog_log().size(), read);
}

}  // namespace
