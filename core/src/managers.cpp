/*
 * Searches the platform's uninstall entries for four add-on managers and works out how to start
 * each one and where its icon is. The search goes manager by manager: a rule matches an entry's
 * display name, then has its icon reference turned into a full path. CurseForge has a rule of its
 * own because it is started either directly or through the Overwolf launcher. All of this works on
 * text alone and the disk isn't looked at, so a returned path may name a file that is gone.
 */
#include "managers.hpp"
#include "text.hpp"

#include <cstdint>

namespace veskarn_core::managers {
namespace {

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds A to Z alone; other bytes, such as those of accented UTF-8 letters, must be equal as they
// stand.
bool equal_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equal_ascii_ci(text.substr(0, prefix.size()), prefix);
}

std::size_t find_ascii_ci(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size()) return std::string_view::npos;
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i)
        if (equal_ascii_ci(text.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}

using text::trim;

// Counts decoded characters, not bytes; the loop ends only if decode reports a length of at least
// 1.
std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < s.size(); at += text::decode(s, at).length) ++n;
    return n;
}

// An optional sign and at least one digit, within the signed 32-bit range.
bool is_i32(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Stopping here keeps long digit runs from overflowing: the value carried on is at most
        // 2,147,483,648, so the next step reaches at most 21,474,836,489.
        if (value > 2'147'483'648ull) return false;
    }
    return value <= (negative ? 2'147'483'648ull : 2'147'483'647ull);
}

std::string_view last_component(std::string_view path) {
    auto slash = path.rfind('\\');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The extension of the last component: after its last dot, when that dot is not its first byte.
std::optional<std::string_view> extension_of(std::string_view path) {
    std::string_view name = last_component(path);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<Found> simple_rule(Manager manager, const UninstallEntry& entry) {
    if (!is(manager, entry.display_name)) return std::nullopt;
    // The same path serves as program and icon, so an icon reference to another kind of file gives
    // no hit.
    auto program = local_file(entry.display_icon, "exe");
    if (!program) return std::nullopt;
    return Found{*program, {}, *program, manager};
}

// CurseForge inside the Overwolf launcher: recognised by its uninstall command, started by the
// launcher beside the uninstaller.
std::optional<Found> overwolf_rule(const UninstallEntry& entry) {
    if (!equal_ascii_ci(trim(entry.display_name), "curseforge") || !equal_ascii_ci(trim(entry.publisher), "overwolf app"))
        return std::nullopt;
    std::string_view command = trim(entry.uninstall_command);
    // Cutting after ".exe" splits "C:\O\OWUninstaller.exe" --uninstall-app=x inside its quotes:
    // local_file strips the opening quote, and the closing one is left at the front of the rest,
    // where it is removed below.
    auto exe = find_ascii_ci(command, ".exe");
    if (exe == std::string_view::npos) return std::nullopt;
    auto uninstaller = local_file(command.substr(0, exe + 4), "exe");
    if (!uninstaller) return std::nullopt;
    std::string_view rest = command.substr(exe + 4);
    if (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    rest = trim(rest);
    if (!equal_ascii_ci(last_component(*uninstaller), "OWUninstaller.exe")) return std::nullopt;
    if (rest != std::string("--uninstall-app=") + std::string(curseforge_app_id)) return std::nullopt;
    auto icon = local_file(entry.display_icon, "ico");
    if (!icon) return std::nullopt;
    // The path starts with a drive, a colon and a backslash, so rfind finds one;
    // C:\O\OWUninstaller.exe gives C:\O\OverwolfLauncher.exe.
    std::string launcher = uninstaller->substr(0, uninstaller->rfind('\\') + 1) + "OverwolfLauncher.exe";
    return Found{launcher, {"-launchapp", std::string(curseforge_app_id)}, *icon, Manager::CurseForge};
}

std::optional<Found> curseforge_rule(const UninstallEntry& entry) {
    // The publisher tells the two forms apart.
    if (is(Manager::CurseForge, entry.display_name) && equal_ascii_ci(entry.publisher, "Overwolf")) {
        // The program itself; an unusable icon passes the entry over without trying the launcher form.
        return simple_rule(Manager::CurseForge, entry);
    }
    return overwolf_rule(entry);
}

}  // namespace

std::string_view id_of(Manager manager) {
    switch (manager) {
        case Manager::CurseForge: return "curseforge";
        case Manager::Wago: return "wago";
        case Manager::WowUp: return "wowup";
        case Manager::WowUpCf: return "wowup_cf";
    }
    return "";
}

std::string_view display_name(Manager manager) {
    switch (manager) {
        case Manager::CurseForge: return "CurseForge";
        case Manager::Wago: return "Wago App";
        case Manager::WowUp: return "WowUp";
        case Manager::WowUpCf: return "WowUp-CF";
    }
    return "";
}

std::optional<Manager> by_id(std::string_view id) {
    for (Manager m : all)
        if (id_of(m) == id) return m;
    return std::nullopt;
}

bool is(Manager manager, std::string_view display) {
    std::string_view name = display_name(manager);
    std::string_view d = trim(display);
    if (!starts_with_ascii_ci(d, name)) return false;
    std::string_view after = d.substr(name.size());
    // Keeps WowUp and WowUp-CF apart: "WowUp 2.9" goes on with a space and matches WowUp, while
    // "WowUp-CF" goes on with a hyphen and doesn't.
    return after.empty() || after.front() == ' ';
}

std::optional<std::string> local_file(std::string_view text, std::string_view extension) {
    std::string_view s = trim(text);
    // Cuts at the last comma only when a number follows, because a path may hold commas itself:
    // "C:\A.exe",0 loses its index, but C:\A,B\x.exe stays whole. The quotes come off afterwards,
    // as the index stands outside them.
    if (auto comma = s.rfind(','); comma != std::string_view::npos && is_i32(trim(s.substr(comma + 1))))
        s = s.substr(0, comma);
    s = trim(s);
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    // Demands a drive, a colon, a backslash and at least one more character, which turns away
    // relative and network paths.
    if (count_chars(s) < 4 || !is_ascii_letter(s[0]) || s[1] != ':' || s[2] != '\\') return std::nullopt;
    auto ext = extension_of(s);
    if (!ext || !equal_ascii_ci(*ext, extension)) return std::nullopt;
    return std::string(s);
}

std::vector<Found> found(const std::vector<UninstallEntry>& entries) {
    std::vector<Found> out;
    for (Manager manager : all) {
        for (const auto& entry : entries) {
            auto hit = manager == Manager::CurseForge ? curseforge_rule(entry) : simple_rule(manager, entry);
            // An entry that names the manager but has no usable path doesn't end the search; the
            // first entry that passes the whole rule wins.
            if (hit) {
                out.push_back(std::move(*hit));
                break;
            }
        }
    }
    return out;
}

}  // namespace veskarn_core::managers
