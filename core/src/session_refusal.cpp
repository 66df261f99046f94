/*
 * Turns a session code into the fixed text the user reads, and turns an answer body that names an
 * error into one of the same texts. Wording that depends on the operating system is pasted
 * together by the preprocessor into one SystemWords per platform, and the set for the platform
 * built here feeds the rows of a constant table. Lookups index that table directly by code, so the
 * order of its rows is part of the contract and is checked when compiled. On the other side,
 * field_of() pulls one text member out of a JSON body, and plan_refusal() uses it to choose a row.
 * Nothing here changes state or takes a lock.
 */
#include "session.hpp"

#include <array>

#include "config.hpp"
#include "json.hpp"

namespace veskarn_core::session {
namespace {

// The texts that name the system the program runs on, by platform: the Windows texts as the
// product words them, and each platform built here in its own words. Chosen when compiled. The
// refusal for a refused folder is the page's notice for "the AddOn's folder", so both are made
// of the same two pieces; on Linux the last words differ, since they name the button of the
// screen each is shown on (the notice's screen has Try again, the refusal's Install or Update).
#define VESKARN_WINDOWS_LEAD "Windows didn't let Veskarn UI change "
// Starts with a space because it is pasted straight after a sentence that ends in a full stop:
// "...the AddOn's folder." followed by " If Windows Security says...". Without the space the two
// sentences would run together.
#define VESKARN_WINDOWS_ADVICE                                                                             \
    " If Windows Security says it blocked a change, allow Veskarn UI there; otherwise close programs that " \
    "may have the folder open, then Try again."
// Ends with a space and without an object, so that a folder's name can follow it directly.
#define VESKARN_MACOS_LEAD "macOS didn't let Veskarn UI change "
#define VESKARN_MACOS_ADVICE                                                                                    \
    " If macOS asked whether Veskarn UI may change files in that folder, allow it in System Settings under " \
    "Privacy & Security; otherwise close programs that may have the folder open, then Try again."
#define VESKARN_LINUX_LEAD "Linux didn't let Veskarn UI change "
// What refuses a change on Linux: the folder's owner and permissions, or its immutable attribute.
#define VESKARN_LINUX_CHECK                                                                              \
    " Check that your user owns that folder and may write in it, and that it isn't set immutable (chattr " \
    "-i clears that), then "
// The check stops at "then ", so whatever uses it has to add the closing words. This piece adds
// "Try again."; three members of kLinux add "Install or Update again." instead.
#define VESKARN_LINUX_ADVICE VESKARN_LINUX_CHECK "Try again."
// The folders of a game that refuse a change as a whole, as the refusal names them.
#define VESKARN_WORK_FOLDER "its work folder .veskarn-ui in the game folder."
// The two folder pieces bring their own full stop, since the lead before them ends open and the
// advice after them starts a new sentence.
#define VESKARN_ADDONS_FOLDER "World of Warcraft's AddOns folder."
// The eight texts fill the members of SystemWords by position. All are string literals, so the
// compiler can't notice two that were swapped: a member added or moved there has to be added or
// moved in all three sets. The sixth and eighth texts are equal here and on macOS but not on
// Linux.
constexpr SystemWords kWindows{
    "Windows Credential Manager couldn't be used: you'll sign in again next time.",
    VESKARN_WINDOWS_LEAD "the AddOn's folder." VESKARN_WINDOWS_ADVICE,
    VESKARN_WINDOWS_LEAD,
    VESKARN_WINDOWS_ADVICE,
    "Windows didn't allow the change",
    VESKARN_WINDOWS_LEAD VESKARN_WORK_FOLDER VESKARN_WINDOWS_ADVICE,
    VESKARN_WINDOWS_LEAD VESKARN_ADDONS_FOLDER VESKARN_WINDOWS_ADVICE,
    VESKARN_WINDOWS_LEAD VESKARN_WORK_FOLDER VESKARN_WINDOWS_ADVICE,
};
constexpr SystemWords kMacOS{
    "The Keychain couldn't be used: you'll sign in again next time.",
    VESKARN_MACOS_LEAD "the AddOn's folder." VESKARN_MACOS_ADVICE,
    VESKARN_MACOS_LEAD,
    VESKARN_MACOS_ADVICE,
    "macOS didn't allow the change",
    VESKARN_MACOS_LEAD VESKARN_WORK_FOLDER VESKARN_MACOS_ADVICE,
    VESKARN_MACOS_LEAD VESKARN_ADDONS_FOLDER VESKARN_MACOS_ADVICE,
    VESKARN_MACOS_LEAD VESKARN_WORK_FOLDER VESKARN_MACOS_ADVICE,
};
// Here the sixth text ends in "Install or Update again." and the eighth in "Try again.", though
// both name the work folder. That difference is why they are two members; merging them would send
// Linux users to a button their screen doesn't have.
constexpr SystemWords kLinux{
    "The keyring couldn't be used: you'll sign in again next time.",
    VESKARN_LINUX_LEAD "the AddOn's folder." VESKARN_LINUX_CHECK "Install or Update again.",
    VESKARN_LINUX_LEAD,
    VESKARN_LINUX_ADVICE,
    "Linux didn't allow the change",
    VESKARN_LINUX_LEAD VESKARN_WORK_FOLDER VESKARN_LINUX_CHECK "Install or Update again.",
    VESKARN_LINUX_LEAD VESKARN_ADDONS_FOLDER VESKARN_LINUX_CHECK "Install or Update again.",
    VESKARN_LINUX_LEAD VESKARN_WORK_FOLDER VESKARN_LINUX_ADVICE,
};
#undef VESKARN_WINDOWS_LEAD
#undef VESKARN_WINDOWS_ADVICE
#undef VESKARN_MACOS_LEAD
#undef VESKARN_MACOS_ADVICE
#undef VESKARN_LINUX_LEAD
#undef VESKARN_LINUX_ADVICE
#undef VESKARN_LINUX_CHECK
#undef VESKARN_WORK_FOLDER
#undef VESKARN_ADDONS_FOLDER

// Being constexpr, it serves both kSystem, worked out when compiled, and system_words(), which may
// be asked for a platform at run time.
constexpr SystemWords words_of(Platform platform) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a platform is added.
    switch (platform) {
        case Platform::Windows: return kWindows;
        case Platform::MacOS: return kMacOS;
        case Platform::Linux: return kLinux;
    }
    // Reached only by a value that is none of the three enumerators; it gives every path a return.
    return kWindows;
}
// The table below takes its platform texts from here, so refusal() speaks for the platform built,
// while system_words() can still give the texts of the others.
constexpr SystemWords kSystem = words_of(built_platform);

// One row per code, in the order of `Code`; the site's host is spliced in at compile time.
constexpr std::array<Refusal, std::size(code_names)> table{{
    {"addons_missing", "World of Warcraft's AddOns folder wasn't found. Check the game folder in the game menu at the top."},
    {"app_folder_failed", "Veskarn UI couldn't save a file in its own folder on this PC."},
    {"app_release_failed", "Releasing the app didn't finish. Try again."},
    {"cancelled", "No folder was chosen."},
    {"catalog_busy", "Veskarn UI is busy right now. Try again in a minute."},
    {"catalog_not_set", "This build has no catalog address yet, so the catalog can't be reached."},
    {"catalog_unexpected", "Veskarn UI got an answer it doesn't understand. Try again later."},
    {"catalog_unreachable", "Veskarn UI can't connect right now. Try again."},
    {"channel_not_allowed", "This account can't install this version."},
    {"clock_wrong", "Your computer's clock is wrong, so this update can't be checked. Correct the clock and try again."},
    {"credential_store_unavailable", kSystem.credential_store_unavailable},
    {"curseforge_unavailable", "CurseForge downloads are unavailable right now. Try again later."},
    {"curseforge_unreachable", "Couldn't check AddOns with CurseForge. Try again."},
    {"disconnect_pending", "You're signed out on this computer. Disconnecting Veskarn UI from your " VESKARN_SITE_HOST " account…"},
    {"disconnect_unconfirmed", "You can also disconnect Veskarn UI on " VESKARN_SITE_HOST " under Connected apps."},
    {"disconnected", "You're signed out. Veskarn UI is also disconnected from your " VESKARN_SITE_HOST " account."},
    {"disk_full", "There isn't enough free space on the game's drive. Free up space, then Try again."},
    {"download_refused", "The download couldn't be verified, so nothing was installed."},
    {"download_too_large", "The download was larger than allowed, so nothing was installed."},
    {"earlier_publish_completed", "An earlier publish just finished. Review again."},
    {"folder_gone", "That AddOn's folder isn't there any more."},
    {"folder_link", "Veskarn UI didn't change the AddOn: its folder is a link to another place, which Veskarn UI never writes through."},
    {"folder_not_opened", "The folder is there, but your file browser couldn't open it. Copy its path to open it yourself."},
    {"game_folder_gone", "That folder isn't there any more."},
    {"game_not_found", "The game wasn't found on this computer."},
    {"identity_unreachable", VESKARN_SITE_HOST " can't be reached. Check your connection and start again."},
    {"installer_missing", "This version's installer isn't on the update server. Publish it again."},
    {"installing", "Wait until Veskarn UI finishes installing, then switch."},
    {"link_distribution_off", "This project doesn't allow automatic third-party downloads."},
    {"link_folder_missing", "This CurseForge project doesn't contain this AddOn."},
    {"link_input", "That isn't a CurseForge project page or project number."},
    {"link_no_release", "This AddOn doesn't have a release for this game."},
    {"link_not_found", "That CurseForge project doesn't exist."},
    {"link_not_wow", "That CurseForge project isn't a World of Warcraft AddOn."},
    {"link_unavailable", "The page couldn't be opened in your browser."},
    {"no_access", "This account doesn't have access to Veskarn UI."},
    {"no_beta_app", "No version is waiting to be released."},
    {"no_capture", "That capture is no longer there. In game, Save and Store it again."},
    {"no_release_on_channel", "Not available yet."},
    {"no_sign_in_waiting", "No sign-in is waiting."},
    {"not_available", "Installing isn't available right now. Try again later."},
    {"not_newer", "Everyone already has this version or a newer one."},
    {"not_on_beta_yet", "Only a release that has been on beta can be made live."},
    {"not_ours", "A VeskarnUI folder that isn't Veskarn UI's is in your AddOns. Nothing was changed."},
    {"nothing_to_install", "Nothing to install yet."},
    {"number_taken", "That release number was just published. Review again."},
    {"only_game", "This is the only game Veskarn UI manages, so it stays. Add another one first."},
    {"publish_failed", "Publishing didn't finish. Try again."},
    {"publish_in_progress", "A publish is still finishing. Try again in two minutes."},
    {"publish_refused", "This pack can't be published as it is. Save it again, then publish."},
    {"read_only", "The game's drive is read-only, so Veskarn UI couldn't change your AddOns."},
    {"release_not_installable", "This version has been withdrawn by Veskarn. Try again later."},
    {"release_too_large", "This pack is too large to publish. Remove something, then save again."},
    {"revisions_out_of_order", "Save your pack again, then publish."},
    {"settings_account_gone", "That account isn't in the game folder any more. Open Copy settings from… again."},
    {"settings_busy", "Wait until Veskarn UI finishes installing, then try again."},
    {"settings_failed", "Veskarn UI couldn't save its settings on this PC."},
    {"settings_game_open", "Close World of Warcraft first, then try again."},
    {"settings_no_account", "This game has no account folder yet. Start it once and reach the character screen, then come back."},
    {"settings_not_restored", "Veskarn UI couldn't put every settings file back. Your backup is in the game's backups folder."},
    {"settings_not_there", "That account has nothing saved for what you chose."},
    {"settings_nothing_chosen", "Choose what to copy first."},
    {"settings_nothing_to_undo", "There's no settings copy to undo."},
    {"settings_write_failed", "Veskarn UI couldn't change the game's settings files, so nothing was changed. Close World of Warcraft and any program that may have them open, then try again."},
    {"sign_in_busy", "You're already signed in."},
    {"sign_in_denied", "Sign-in was cancelled on " VESKARN_SITE_HOST "."},
    {"sign_in_ended", "Your sign-in has ended. Sign in again."},
    {"sign_in_failed", "Veskarn UI couldn't finish signing in. Start again."},
    {"sign_in_invalid", "That sign-in can't be used. Start again."},
    {"sign_in_rate_limited", "Too many sign-in attempts. Wait a minute and try again."},
    {"sign_in_refused", VESKARN_SITE_HOST " doesn't let this app sign in."},
    {"sign_in_timed_out", "Sign-in timed out. Start again."},
    {"sign_in_unavailable", "Signing in can't start on this computer right now. Try again."},
    {"signed_out", "You're signed out."},
    {"unknown_flavor", "That game version isn't offered."},
    {"update_needed", "Update Veskarn UI to install this version."},
    {"verification_failed", "This update couldn't be verified, so nothing from it was used. Try again later."},
    {"wow_folder_invalid", "This isn't a World of Warcraft folder."},
    {"write_denied", kSystem.write_denied},
    {"write_failed", "Veskarn UI couldn't write to your World of Warcraft folder for an unknown reason. Try again."},
    {"write_in_use", "Veskarn UI couldn't change the AddOn: another program has one of its files open. Close World of Warcraft or the program, then Try again."},
}};

// Compares each row's code with code_names at the same index and insists on a message. A row left
// out is caught because the rows after it move up: without "cancelled", "catalog_busy" would sit
// at index 3, where code_names has "cancelled". A row added without a name in code_names doesn't
// compile at all, as the array takes its size from there.
constexpr bool rows_in_code_order() {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i].code != code_names[i] || table[i].message.empty()) return false;
    return true;
}
// Makes a misplaced row a build error, which is what lets refusal() index without looking at the
// code's name. It takes for granted that code_names itself follows the enumerators of Code.
static_assert(rows_in_code_order(), "one row per code, in the order of Code");

}  // namespace

// Gives the texts of the platform asked for, which needn't be the one this program was built for.
SystemWords system_words(Platform platform) noexcept { return words_of(platform); }

// The enumerator's value is the row's index and isn't range-checked, so `code` must be a real
// enumerator and not a number cast to Code.
Refusal refusal(Code code) noexcept { return table[static_cast<std::size_t>(code)]; }

// Gives the text of one top-level member of a JSON body, or nothing when the body doesn't parse,
// the member is absent or it isn't text. The caller can't tell these apart. With the member
// "error", {"error":"busy"} gives "busy", while {"error":5} and {} give nothing.
std::optional<std::string> field_of(std::string_view body, std::string_view member) {
    // parse() bounds the size and checks UTF-8 before it parses.
    const auto parsed = json::parse(body);
    if (!parsed) return std::nullopt;
    const json::Value* value = parsed->get(member);
    if (value == nullptr) return std::nullopt;
    const auto text = value->as_str();
    if (!text) return std::nullopt;
    // Copied into a string of its own because `text` was read from `parsed`, which is destroyed on
    // return.
    return std::string(*text);
}

// Chooses the refusal for an answer body from its "error" member. {"error":"unknown_flavor"}
// matches the second code in the list and gives that row. {"error":"signed_out"} gives
// catalog_unreachable, although signed_out is a code too, because it isn't in the list.
Refusal plan_refusal(std::string_view body) {
    const auto error = field_of(body, "error");
    if (error) {
        // Only these five codes may be chosen by the answer itself. Looking its word up in the
        // whole table would let a body bring up a text that has nothing to do with installing.
        for (Code known : {Code::not_available, Code::unknown_flavor, Code::channel_not_allowed,
                           Code::no_release_on_channel, Code::release_not_installable}) {
            if (*error == name(known)) return refusal(known);
        }
        // "busy" is the answer's own word and not a code name, so it is translated here.
        if (*error == "busy") return refusal("catalog_busy");
    }
    // Also covers a body that isn't JSON, has no "error" or carries a word not handled above, so
    // the caller gets a refusal in every case.
    return refusal("catalog_unreachable");
}

}  // namespace veskarn_core::session
