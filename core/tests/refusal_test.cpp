/*
 * Checks the table that turns a refusal code into the message a user sees. The first tests take
 * the codes listed here through code_named, name and refusal, and then compare chosen messages
 * word for word. Wording that depends on the operating system comes from system_words, which takes
 * the platform as an argument, so one build can check Windows, Linux and macOS alike; only the
 * link from there to refusal is tied to the platform built. The last tests give JSON bodies to
 * plan_refusal, which picks a row and has a fallback row, and to field_of, which gives one string
 * or nullopt.
 */
#include "session.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "addresses.hpp"
#include "config.hpp"

namespace {

using veskarn_core::session::refusal;

// The text that belongs to the verification_failed row alone. EveryCodeIsItsOwnRow compares the
// other rows against it, so a code that slipped through to this message is reported by name.
constexpr std::string_view kVerificationFailed =
    "This update couldn't be verified, so nothing from it was used. Try again later.";

// Every code the page and the other modules may name.
constexpr std::string_view kCodes[] = {
    "addons_missing",
    "app_folder_failed",
    "app_release_failed",
    "cancelled",
    "catalog_busy",
    "catalog_not_set",
    "catalog_unexpected",
    "catalog_unreachable",
    "channel_not_allowed",
    "clock_wrong",
    "credential_store_unavailable",
    "curseforge_unavailable",
    "curseforge_unreachable",
    "disconnect_pending",
    "disconnect_unconfirmed",
    "disconnected",
    "disk_full",
    "download_refused",
    "download_too_large",
    "earlier_publish_completed",
    "folder_gone",
    "folder_link",
    "folder_not_opened",
    "game_folder_gone",
    "game_not_found",
    "identity_unreachable",
    "installer_missing",
    "installing",
    "link_distribution_off",
    "link_folder_missing",
    "link_input",
    "link_no_release",
    "link_not_found",
    "link_not_wow",
    "link_unavailable",
    "no_access",
    "no_beta_app",
    "no_capture",
    "no_release_on_channel",
    "no_sign_in_waiting",
    "not_available",
    "not_newer",
    "not_on_beta_yet",
    "not_ours",
    "nothing_to_install",
    "number_taken",
    "only_game",
    "publish_failed",
    "publish_in_progress",
    "publish_refused",
    "read_only",
    "release_not_installable",
    "release_too_large",
    "revisions_out_of_order",
    "settings_account_gone",
    "settings_busy",
    "settings_failed",
    "settings_game_open",
    "settings_no_account",
    "settings_not_restored",
    "settings_not_there",
    "settings_nothing_chosen",
    "settings_nothing_to_undo",
    "settings_write_failed",
    "sign_in_busy",
    "sign_in_denied",
    "sign_in_ended",
    "sign_in_failed",
    "sign_in_invalid",
    "sign_in_rate_limited",
    "sign_in_refused",
    "sign_in_timed_out",
    "sign_in_unavailable",
    "signed_out",
    "unknown_flavor",
    "update_needed",
    "verification_failed",
    "wow_folder_invalid",
    "write_denied",
    "write_failed",
    "write_in_use"
};

// Takes each code on a round trip: text to value with code_named, value back to text with name,
// then value to row with refusal. The checks after the loop compare whole counts, which no single
// pass can do.
TEST(Refusal, EveryCodeIsItsOwnRow) {
    namespace session = veskarn_core::session;
    // Holds views, not copies, and outlives each r, so the text behind r.message must not be
    // stored inside r itself.
    std::set<std::string_view> messages;
    for (std::string_view code : kCodes) {
        const auto known = session::code_named(code);
        // Must be an ASSERT: the lines below dereference known, which has nothing to give for a
        // code the table lacks.
        ASSERT_TRUE(known) << code;
        EXPECT_EQ(session::name(*known), code);
        const auto r = refusal(*known);
        EXPECT_EQ(r.code, code);
        EXPECT_FALSE(r.message.empty()) << code;
        // The row that owns this text is left out, as it would fail against itself.
        if (code != "verification_failed") { EXPECT_NE(r.message, kVerificationFailed) << code; }
        messages.insert(r.message);
    }
    // The loop finds a code listed here that the table lacks; equal counts find the reverse, a
    // code added to the table but not to kCodes. The count of distinct messages then shows that no
    // two codes share a text. It would also expose a code listed twice in kCodes, since both
    // entries would add the same message.
    EXPECT_EQ(std::size(session::code_names), std::size(kCodes));
    // "installing" and "settings_busy" read alike but differ in their ending.
    EXPECT_EQ(messages.size(), std::size(kCodes));
}

// A text that is no code names no row: it is never taken for another refusal. (A literal that
// is no code does not build: refusal("signed_ou") fails to compile.)
TEST(Refusal, UnknownCodesNameNoRow) {
    // Near misses of one real code, "signed_out": other letter case, a space before or after, one
    // letter short and one letter long. The last two rule out a prefix match in either direction.
    // "a" sorts before all the listed codes and "zzz" after them, so a lookup that runs off either
    // end of a sorted list is covered too.
    for (std::string_view code : {"SIGNED_OUT", "Signed_out", "", "internal", "invalid_request", "signed_out ",
                                  " signed_out", "signed_ou", "signed_outx", "zzz", "a"}) {
        EXPECT_FALSE(veskarn_core::session::code_named(code)) << code;
    }
    // A code with an embedded NUL is not the code before it.
    EXPECT_FALSE(veskarn_core::session::code_named(std::string_view("signed_out\0x", 12)));
}

// The texts that name the system: the Windows wording kept as the product words it, and each
// platform built here in its own words; the table holds the words of the platform built.
TEST(Refusal, TextsNamingTheSystemAreThePlatformsOwn) {
    namespace session = veskarn_core::session;
    using session::Platform;
    // Asks for Windows by name, not for the platform built, so a change to the Windows wording is
    // caught on a Linux or macOS build as well.
    const auto windows = session::system_words(Platform::Windows);
    EXPECT_EQ(windows.credential_store_unavailable,
              "Windows Credential Manager couldn't be used: you'll sign in again next time.");
    EXPECT_EQ(windows.write_denied,
              "Windows didn't let Veskarn UI change the AddOn's folder. If Windows Security says it blocked a change, "
              "allow Veskarn UI there; otherwise close programs that may have the folder open, then Try again.");
    EXPECT_EQ(session::system_words(Platform::Linux).credential_store_unavailable,
              "The keyring couldn't be used: you'll sign in again next time.");
    EXPECT_EQ(session::system_words(Platform::MacOS).credential_store_unavailable,
              "The Keychain couldn't be used: you'll sign in again next time.");
    // Guards against Windows wording copied into another platform's row. Windows itself is left
    // out because its texts do name the system.
    for (Platform p : {Platform::MacOS, Platform::Linux}) {
        const auto words = session::system_words(p);
        // Only these five fields are searched. The work folder and AddOns folder texts are
        // compared whole in RefusedFolderPiecesPerPlatform.
        for (std::string_view text : {words.credential_store_unavailable, words.write_denied, words.denied_lead,
                                       words.denied_advice, words.denied_reason}) {
            EXPECT_EQ(text.find("Windows"), std::string_view::npos) << text;
        }
    }
    // Ties the two sources together: the rows that refusal gives must carry the words of
    // built_platform. These are the only checks in this test whose expected text changes with the
    // build.
    const auto built = session::system_words(session::built_platform);
    EXPECT_EQ(refusal("credential_store_unavailable").message, built.credential_store_unavailable);
    EXPECT_EQ(refusal("write_denied").message, built.write_denied);
#if defined(__linux__)
    // Without this, a Linux build that had picked another platform's words would still pass the
    // two checks above, since both sides would be wrong in the same way.
    EXPECT_EQ(session::built_platform, Platform::Linux);
#endif
}

// The pieces of the page's notice for a refused folder, per platform: the Windows pieces are the
// product's own words, the others name their own system; with "the AddOn's folder" between them
// they are the refusal, so the notice and the refusal never drift apart. On Linux the refusal's
// last words name the button its screen has (Install or Update), the notice's Try again.
TEST(Refusal, RefusedFolderPiecesPerPlatform) {
    namespace session = veskarn_core::session;
    using session::Platform;
    // One row per platform. refusal_end has an empty default, so a platform whose refusal ends
    // just like its notice leaves it out; only Linux sets it.
    struct Case {
        Platform platform;
        std::string_view lead, advice, reason, refusal_end = {};
    } cases[] = {
        {Platform::Windows, "Windows didn't let Veskarn UI change ",
         " If Windows Security says it blocked a change, allow Veskarn UI there; otherwise close programs that may "
         "have the folder open, then Try again.",
         "Windows didn't allow the change"},
        {Platform::Linux, "Linux didn't let Veskarn UI change ",
         " Check that your user owns that folder and may write in it, and that it isn't set immutable (chattr -i "
         "clears that), then Try again.",
         "Linux didn't allow the change", "Install or Update again."},
        {Platform::MacOS, "macOS didn't let Veskarn UI change ",
         " If macOS asked whether Veskarn UI may change files in that folder, allow it in System Settings under "
         "Privacy & Security; otherwise close programs that may have the folder open, then Try again.",
         "macOS didn't allow the change"},
    };
    for (const auto& c : cases) {
        const auto words = session::system_words(c.platform);
        // The three pieces are compared on their own first. The lead ends with a space and the
        // advice begins with one, so a folder name and its full stop fit between them without
        // further spacing. The reason is not part of the joined sentences below.
        EXPECT_EQ(words.denied_lead, c.lead);
        EXPECT_EQ(words.denied_advice, c.advice);
        EXPECT_EQ(words.denied_reason, c.reason);
        std::string advice(c.advice);
        // Swaps the last "Try again." (10 characters) for the platform's own ending, so the Linux
        // text closes with "then Install or Update again." The search must succeed: with no match,
        // rfind gives npos and replace throws. c.advice itself stays as it was and is used again
        // below.
        if (!c.refusal_end.empty()) advice.replace(advice.rfind("Try again."), 10, c.refusal_end);
        // For Linux this builds "Linux didn't let Veskarn UI change the AddOn's folder. Check that
        // your user owns that folder", and so on to the changed ending.
        EXPECT_EQ(words.write_denied, std::string(c.lead) + "the AddOn's folder." + advice);
        // The folder that refused named in its own words, the way on as the screen's: the install
        // screen's for the work folder and the AddOns folder, the plain Try again for a settings copy.
        EXPECT_EQ(words.work_folder_denied, std::string(c.lead) + "its work folder .veskarn-ui in the game folder." + advice);
        EXPECT_EQ(words.add_ons_denied, std::string(c.lead) + "World of Warcraft's AddOns folder." + advice);
        // Uses c.advice, not the local advice, so it ends in "Try again." on all three platforms.
        // On Windows and macOS, where nothing was swapped, this equals work_folder_denied; on
        // Linux the two differ in their last words.
        EXPECT_EQ(words.work_folder_denied_retry,
                  std::string(c.lead) + "its work folder .veskarn-ui in the game folder." + std::string(c.advice));
        // Linux's words say what refuses a change there; none sends the user to close programs.
        if (c.platform == Platform::Linux) {
            // Repeats in terms of meaning what the comparisons above fix letter by letter. If the
            // Linux wording is changed here and in the table together, these checks still demand
            // the ownership and immutable hints.
            for (std::string_view text : {words.denied_advice, words.write_denied}) {
                EXPECT_EQ(text.find("close programs"), std::string_view::npos) << text;
                EXPECT_NE(text.find("owns that folder"), std::string_view::npos) << text;
                EXPECT_NE(text.find("immutable"), std::string_view::npos) << text;
            }
        }
    }
}

// Fixes the full text of chosen rows. Changing one of these messages in the table means changing
// it here as well.
TEST(Refusal, MessagesAreExact) {
    struct Case {
        std::string_view code, message;
    } cases[] = {
        {"signed_out", "You're signed out."},
        {"sign_in_timed_out", "Sign-in timed out. Start again."},
        {"sign_in_unavailable", "Signing in can't start on this computer right now. Try again."},
        {"settings_account_gone", "That account isn't in the game folder any more. Open Copy settings from\u2026 again."},
        {"disk_full", "There isn't enough free space on the game's drive. Free up space, then Try again."},
        {"installing", "Wait until Veskarn UI finishes installing, then switch."},
        {"settings_busy", "Wait until Veskarn UI finishes installing, then try again."},
        {"no_release_on_channel", "Not available yet."},
        {"addons_missing", "World of Warcraft's AddOns folder wasn't found. Check the game folder in the game menu at the top."},
        {"write_in_use",
         "Veskarn UI couldn't change the AddOn: another program has one of its files open. Close World of Warcraft or the "
         "program, then Try again."},
    };
    // The code is a run-time value here, so it goes through code_named and the result is
    // dereferenced unchecked. A row added above must therefore name a code that the table knows.
    for (const auto& c : cases) EXPECT_EQ(refusal(*veskarn_core::session::code_named(c.code)).message, c.message) << c.code;
}

// The expected messages are built from the configured site address, so the test follows a build
// that is made for another site.
TEST(Refusal, SiteHostComesFromTheBuiltSiteAddress) {
    const std::string host(veskarn_core::addresses::host_of(veskarn_core::config::site));
    // An empty host would let the comparisons below pass on messages with a gap in them, such as
    // one starting with " can't be reached", so the test stops here.
    ASSERT_FALSE(host.empty());
    // site_host is a separate constant, and it has to agree with the host taken from site.
    ASSERT_EQ(veskarn_core::config::site_host, host);
    struct Case {
        std::string_view code;
        // An owning string, because these texts are joined at run time; views of literals would
        // not do.
        std::string message;
    } cases[] = {
        {"disconnect_pending",
         "You're signed out on this computer. Disconnecting Veskarn UI from your " + host + " account\u2026"},
        {"disconnect_unconfirmed", "You can also disconnect Veskarn UI on " + host + " under Connected apps."},
        {"disconnected", "You're signed out. Veskarn UI is also disconnected from your " + host + " account."},
        {"identity_unreachable", host + " can't be reached. Check your connection and start again."},
        {"sign_in_denied", "Sign-in was cancelled on " + host + "."},
        {"sign_in_refused", host + " doesn't let this app sign in."},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(*veskarn_core::session::code_named(c.code)).message, c.message) << c.code;
}

}  // namespace

namespace {

using veskarn_core::session::field_of;
using veskarn_core::session::plan_refusal;

// "busy" is the one word that maps to a code of another name, catalog_busy; the other known words
// are codes themselves. Being a real code is not enough, as catalog_busy and signed_out both fall
// back to catalog_unreachable. So do a wrong type, a nested or repeated error key, a byte that
// isn't UTF-8 and an empty body.
TEST(PlanRefusal, OnlyTheKnownErrorWordsChooseARow) {
    struct Case {
        // An owning string, since the last row is padded at run time. The JSON is 16 bytes long,
        // so adding 2,097,153 - 16 spaces makes a body one byte over the bound of 2,097,152.
        std::string body;
        std::string_view code;
    } cases[] = {
        {R"({"error":"busy"})", "catalog_busy"},
        {R"({"error":"not_available"})", "not_available"},
        {R"({"error":"unknown_flavor"})", "unknown_flavor"},
        {R"({"error":"channel_not_allowed","detail":1})", "channel_not_allowed"},
        {R"({"error":"no_release_on_channel"})", "no_release_on_channel"},
        {R"({"error":"release_not_installable"})", "release_not_installable"},
        {R"({"error":"BUSY"})", "catalog_unreachable"},
        {R"({"error":"NO_RELEASE_ON_CHANNEL"})", "catalog_unreachable"},
        {R"({"error":"catalog_busy"})", "catalog_unreachable"},
        {R"({"error":"signed_out"})", "catalog_unreachable"},  // a real code, but not one these endpoints give
        {R"({"error":"busy "})", "catalog_unreachable"},
        {R"({"error":5})", "catalog_unreachable"},
        {R"({"error":null})", "catalog_unreachable"},
        {R"({"error":["busy"]})", "catalog_unreachable"},
        {R"({"detail":{"error":"busy"}})", "catalog_unreachable"},
        {"{}", "catalog_unreachable"},
        {"[]", "catalog_unreachable"},
        {R"(["error","busy"])", "catalog_unreachable"},
        {"", "catalog_unreachable"},
        {"\"busy\"", "catalog_unreachable"},
        {"{\"error\":\"busy\",\"x\":\"\xff\"}", "catalog_unreachable"},
        {R"({"error":"busy","error":"busy"})", "catalog_unreachable"},
        {R"({"error":"busy"})" + std::string(2'097'153 - 16, ' '), "catalog_unreachable"},
    };
    // Only the first 40 characters are printed on failure, which keeps the padded body of about 2
    // MiB out of the test log.
    for (const auto& c : cases) EXPECT_EQ(plan_refusal(c.body).code, c.code) << c.body.substr(0, 40);
    // Exactly at the bound the body is still read.
    EXPECT_EQ(plan_refusal(R"({"error":"busy"})" + std::string(2'097'152 - 16, ' ')).code, "catalog_busy");
}

// field_of gives the decoded string, or nullopt when the key is absent, its value isn't a string
// or the text is refused as a whole.
TEST(PlanRefusal, FieldOfReadsOneTopLevelString) {
    EXPECT_EQ(field_of(R"({"error":"busy","other":"x"})", "error"), "busy");
    EXPECT_EQ(field_of(R"({"error":"busy","other":"x"})", "other"), "x");
    // In a raw string the escape reaches the parser as six plain characters. The result must hold
    // the decoded letter as its two UTF-8 bytes.
    EXPECT_EQ(field_of(R"({"error":"b\u00fcsy"})", "error"), "b\xc3\xbcsy");
    // Keys are matched with their letter case.
    EXPECT_EQ(field_of(R"({"error":"busy"})", "Error"), std::nullopt);
    EXPECT_EQ(field_of(R"({"error":true})", "error"), std::nullopt);
    // Refused by the parser for nesting deeper than 32 levels.
    const std::string deep = R"({"error":"busy","x":)" + std::string(32, '[') + std::string(32, ']') + "}";
    // The object is one level and the 32 arrays bring it to 33. The error field stands before the
    // deep part and is still not returned, so a body has to be readable to its end before a field
    // counts.
    EXPECT_EQ(field_of(deep, "error"), std::nullopt);
    const std::string just_deep_enough = R"({"error":"busy","x":)" + std::string(31, '[') + std::string(31, ']') + "}";
    // One object and 31 arrays make exactly 32 levels, the deepest nesting that is read.
    EXPECT_EQ(field_of(just_deep_enough, "error"), "busy");
}

}  // namespace
