// The install view's two words: the screen's state, by the first rule that applies, and the
// program's own add-on word; and the progress percentage.

#include "install_facts.hpp"

#include <gtest/gtest.h>

namespace {

using namespace veskarn_ui::commands;
namespace install = veskarn_core::install;
using S = install::OwnState;

// Builds a row whose key repeats its status, so two rows given the same status in one case would
// share a key. The defaults describe an add-on the user wants that has no folder on disk; a case
// passes the flags only where the rule under test depends on them.
AddonView row(std::string status, bool selected = true, bool on_disk = false) {
    AddonView a;
    // Copied before the next line moves the string out; in the other order the key would be taken
    // from a moved-from value.
    a.key = status;
    a.status = std::move(status);
    a.selected = selected;
    a.on_disk = on_disk;
    return a;
}

// The defaults describe a found game with a pack, no rows and a current own add-on, so a case
// lists only what differs from that. Designated initialisers must follow the declaration order, so
// a new field has to go where the existing cases can still name it in sequence.
struct Case {
    const char* name;
    bool found = true;
    bool update_needed = false;
    bool pack = true;
    // Two layers: an empty optional means the own add-on was not looked at, while a filled one
    // holds either its state or the error that looking gave.
    std::optional<OwnResult> own = OwnResult(OwnState{S::Current, 3});
    bool new_setup = false;
    bool automatic = false;
    std::vector<AddonView> rows = {};
    const char* state = "";
};

// Cases that set several conditions at once fix the order of the rules. For example, "no folder"
// also needs an update yet reads not_found, and "own add-on missing" also has a new setup and a
// failed write yet reads ready_install. Changing the order of the rules should show up in these
// cases first.
TEST(InstallStateWords, TheFirstRuleThatAppliesDecides) {
    // Both are errors of the same type, but only this one has a state of its own; the other reads
    // as not_found, like an own state not looked at.
    const auto not_ours = OwnResult(std::unexpected(install::InstallError::not_ours()));
    const auto other_error = OwnResult(std::unexpected(install::InstallError::addons_missing()));
    const std::vector<Case> cases = {
        {.name = "no folder", .found = false, .update_needed = true, .state = "not_found"},
        {.name = "no release, app too old", .update_needed = true, .pack = false, .state = "update_needed"},
        {.name = "no release", .pack = false, .state = "no_pack"},
        {.name = "own state not looked at", .own = std::nullopt, .state = "not_found"},
        {.name = "a VeskarnUI folder not ours", .own = not_ours, .rows = {row("missing")}, .state = "not_ours"},
        {.name = "own state unreadable", .own = other_error, .state = "not_found"},
        {.name = "own add-on missing", .own = OwnResult(OwnState{S::NotInstalled, {}}), .new_setup = true,
         .rows = {row("couldnt_write")}, .state = "ready_install"},
        {.name = "own add-on to install", .own = OwnResult(OwnState{S::ToInstall, 2}), .state = "update_available"},
        {.name = "own add-on to install, automatic", .own = OwnResult(OwnState{S::ToInstall, 2}), .automatic = true,
         .state = "update_ready"},
        {.name = "new setup", .new_setup = true, .state = "update_available"},
        {.name = "a wanted add-on missing", .rows = {row("up_to_date"), row("missing")}, .state = "update_available"},
        {.name = "a wanted add-on missing, automatic", .automatic = true, .rows = {row("missing")},
         .state = "update_ready"},
        {.name = "an update", .rows = {row("update_available")}, .state = "update_available"},
        {.name = "a will_remove row", .rows = {row("will_remove")}, .state = "update_available"},
        {.name = "an unwanted add-on missing", .rows = {row("missing", false)}, .state = "up_to_date"},
        {.name = "a retired row", .rows = {row("retired")}, .state = "up_to_date"},
        {.name = "a wanted write failure", .rows = {row("couldnt_write")}, .state = "install_failed"},
        {.name = "a download failure", .rows = {row("couldnt_download")}, .state = "install_failed"},
        {.name = "a verification failure", .rows = {row("couldnt_verify")}, .state = "install_failed"},
        {.name = "an unwanted write failure", .rows = {row("couldnt_write", false)}, .state = "up_to_date"},
        // The add-on the user asked to uninstall is still there.
        {.name = "a failed uninstall", .rows = {row("up_to_date"), row("couldnt_uninstall", true, true)},
         .state = "install_failed"},
        {.name = "failure before outside updates", .rows = {row("outside_behind"), row("couldnt_write")},
         .state = "install_failed"},
        {.name = "an unwanted row behind outside", .rows = {row("outside_behind", false)}, .state = "outside_updates"},
        {.name = "missing outranks failure", .rows = {row("couldnt_write"), row("missing")},
         .state = "update_available"},
        {.name = "all current", .rows = {row("up_to_date"), row("manual_install"), row("outside_current")},
         .state = "up_to_date"},
        // Left alone by the install until the user says: in place when a folder holds its toc.
        {.name = "installed separately, in place", .rows = {row("installed_separately", true, true)},
         .state = "up_to_date"},
        {.name = "changed locally, in place", .rows = {row("changed_locally", true, true)}, .state = "up_to_date"},
        {.name = "installed separately, not in place", .rows = {row("up_to_date"), row("installed_separately")},
         .state = "install_failed"},
        {.name = "changed locally, not in place", .rows = {row("changed_locally")}, .state = "install_failed"},
        {.name = "an unwanted add-on not in place", .rows = {row("installed_separately", false)},
         .state = "up_to_date"},
        {.name = "not in place, another to update", .rows = {row("installed_separately"), row("update_available")},
         .state = "update_available"},
    };
    for (const auto& c : cases) {
        InstallFacts f;
        f.game = "retail";
        f.found = c.found;
        f.update_needed = c.update_needed;
        // Without a pack the case's rows are dropped too, since they exist only inside the pack
        // view.
        if (c.pack) f.pack = PackView{"p", std::nullopt, c.rows};
        f.own = c.own;
        f.new_setup = c.new_setup;
        f.automatic = c.automatic;
        // A mismatch does not stop the loop, so one run reports each failing case by its name.
        EXPECT_EQ(InstallView::of(f).state, c.state) << c.name;
    }
}

// Needing a newer app replaces up_to_date and the word for an unread state, but not
// update_available: ToInstall gives the same word with needs_app on or off. An error reads
// "installed", just as no result does.
TEST(InstallStateWords, TheOwnAddOnWord) {
    struct OwnCase {
        std::optional<OwnResult> own;
        bool needs_app;
        const char* word;
    };
    const std::vector<OwnCase> cases = {
        {std::nullopt, false, "installed"},
        {OwnResult(std::unexpected(install::InstallError::not_ours())), false, "installed"},
        {OwnResult(OwnState{S::NotInstalled, {}}), false, "missing"},
        {OwnResult(OwnState{S::Current, 1}), false, "up_to_date"},
        {OwnResult(OwnState{S::ToInstall, 1}), false, "update_available"},
        {OwnResult(OwnState{S::Newer, 9}), false, "newer"},
        {OwnResult(OwnState{S::ToInstall, 1}), true, "update_available"},
        {OwnResult(OwnState{S::Current, 1}), true, "needs_app"},
        {std::nullopt, true, "needs_app"},
    };
    for (const auto& c : cases) {
        // Fresh facts for each case, so nothing carries over; everything except these two fields
        // keeps its default.
        InstallFacts f;
        f.own = c.own;
        f.needs_app = c.needs_app;
        EXPECT_EQ(InstallView::of(f).veskarn, c.word) << c.word;
    }
}

TEST(InstallStateWords, ProgressPercent) {
    // A size of 0 gives no percentage at all, rather than 0 or a division by zero.
    EXPECT_EQ(ProgressView::of(Progress{"a", 0, 2, 10, 0, false}).percent, std::nullopt);
    // 50 of 40 would be 125, so the result is capped at 100.
    EXPECT_EQ(ProgressView::of(Progress{"a", 0, 2, 50, 40, false}).percent, 100u);
    // 1 of 3 is 33.3 and comes out as the whole number 33.
    EXPECT_EQ(ProgressView::of(Progress{"a", 0, 2, 1, 3, false}).percent, 33u);
    veskarn_ui::Writer w;
    ProgressView::of(Progress{"tidemark", 1, 3, 5, 10, true}).write(w);
    // The percentage comes from 5 of 10, not from the 1 of 3 add-ons done. The text is compared
    // exactly, so key order and spacing count, and the final true of the progress value is not
    // written.
    EXPECT_EQ(w.text(), R"({"done":1,"total":3,"key":"tidemark","percent":50})");
}

}  // namespace
