// The install view after the selected game takes another folder, end to end against the local
// catalog program: read as the page reads it (install_state, and install_refresh whenever the
// view says a refresh is due), every answer shows the newest versions of the pack and the add-ons
// the user installs by hand as before the change, or says it could not check; and the new folder
// is checked at once.

#include "install_e2e.hpp"

#include <chrono>

namespace {

using namespace install_e2e;

// What a view says of the pack: its state, and each row's status, newest version and whether the
// user installs it by hand.
std::map<std::string, std::string> facts_of(const json::Value& view) {
    std::map<std::string, std::string> out{{"(state)", field(view, "state")}};
    for (const auto& row : pack_rows(view))
        out[field(row, "key")] = field(row, "status") + " " + field(row, "latestVersion") + " manual:" +
                                 field(row, "manual") + " distributionOff:" + field(row, "distributionOff");
    return out;
}

// What is done, in order: Retail takes another (empty) game folder, another game is selected, or
// the view is read as the page reads it until it says Retail is checked.
struct Step {
    enum class Kind { UseFolder, Select, Read } kind;
    const char* what;  // the folder's name, or the game's id
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

using K = Step::Kind;

class InstallFolderChangeEndToEnd : public InstallEndToEnd, public ::testing::WithParamInterface<Case> {
protected:
    void use_folder(const std::string& name) {
        const fs::path folder = game(name + "/_retail_", "wow");
        const std::string args =
            R"({"flavor":"retail","folder":)" + json::canonical(json::Value(folder.string())) + "}";
        EXPECT_EQ(harness->ok("game_use_folder", args), "null") << name;
    }

    // An answer read after the change: it says it could not check, or it says what `expected` says.
    void expect_true(const json::Value& view, std::string_view call) {
        EXPECT_EQ(field(view, "game"), "retail") << call;
        if (field(view, "unchecked") == "true") return;
        EXPECT_EQ(facts_of(view), expected) << call << " answered " << view;
    }

    // Reads until the view says the game is checked, having been checked since the change.
    void read_until_checked() {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        bool refreshed = false;
        for (;;) {
            const auto view = harness->value("install_state", R"({"rescan":false})");
            ASSERT_TRUE(view);
            expect_true(*view, "install_state");
            const bool due = field(*view, "refreshDue") == "true";
            if (!due && field(*view, "unchecked") == "false") {
                EXPECT_TRUE(refreshed) << "the view says it is checked, with no check since the folder changed";
                return;
            }
            ASSERT_TRUE(due) << "unchecked with no check due: " << *view;
            ASSERT_LT(std::chrono::steady_clock::now(), bound) << "the view still said a check was due 2 minutes on";
            const auto checked = harness->value("install_refresh");
            ASSERT_TRUE(checked);
            expect_true(*checked, "install_refresh");
            refreshed = true;
        }
    }

    std::map<std::string, std::string> expected;
};

TEST_P(InstallFolderChangeEndToEnd, EveryReadAfterTheChangeIsTrue) {
    serve();
    sign_in();
    Harness& h = *harness;
    game("first/_retail_", "wow");
    game("_classic_era_", "wowf");
    use_folder("first");
    ASSERT_EQ(h.ok("game_select", R"({"flavor":"retail"})").substr(0, 1), "{");
    const auto start = h.value("install_state", R"({"rescan":false})");
    ASSERT_TRUE(start);
    expected = facts_of(*start);
    // What must stay: the newest versions the catalog gave, and the add-on whose author allows
    // no download.
    ASSERT_EQ(expected["tidemark"], "missing 2.4.0 manual:false distributionOff:false") << *start;
    ASSERT_EQ(expected["waystone"], "manual_install null manual:true distributionOff:true") << *start;
    ASSERT_EQ(field(*start, "refreshDue"), "false");

    for (const auto& step : GetParam().steps) {
        SCOPED_TRACE(step.what);
        switch (step.kind) {
            case K::UseFolder: use_folder(step.what); break;
            case K::Select:
                EXPECT_EQ(h.ok("game_select", std::string(R"({"flavor":")") + step.what + "\"}").substr(0, 1), "{");
                break;
            case K::Read: read_until_checked(); break;
        }
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, InstallFolderChangeEndToEnd,
    ::testing::Values(Case{"OneChange", {{K::UseFolder, "second"}, {K::Read, "read"}}},
                      Case{"ASecondChangeBeforeTheFirstWasChecked",
                           {{K::UseFolder, "second"}, {K::UseFolder, "third"}, {K::Read, "read"}}},
                      Case{"ASecondChangeAfterTheFirstWasChecked",
                           {{K::UseFolder, "second"}, {K::Read, "read"}, {K::UseFolder, "third"}, {K::Read, "read"}}},
                      Case{"AChangeThenAnotherGameAndBack",
                           {{K::UseFolder, "second"},
                            {K::Select, "forever"},
                            {K::Select, "retail"},
                            {K::Read, "read"}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
