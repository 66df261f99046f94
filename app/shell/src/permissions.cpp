/*
 * Turns the command table into access rules and decides single calls by them. Each command gets an
 * allow and a deny permission in the manifest; the main capability grants the allow ones to the
 * window labelled "main", for local callers. Resolving joins the two into tables keyed by command
 * name, which is all the check reads.
 */
#include "permissions.hpp"

#include "commands.hpp"

#include <algorithm>

namespace veskarn_ui::permissions {

// The names of the command table (registry.cpp): a command exists in one place, and the page can
// reach every command it has and no other.
std::span<const std::string_view> commands() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const auto& name : command_names()) out.emplace_back(name);
        return out;
    }();
    return names;
}

// Only the identifier gets hyphens: "allow" and "read_file" give "allow-read-file", while the
// permission's lists keep the command's own spelling, which the check compares.
std::string permission_name(std::string_view prefix, std::string_view command) {
    std::string out(prefix);
    out += '-';
    for (char c : command) out += c == '_' ? '-' : c;
    return out;
}

Manifest program_manifest() {
    Manifest m{"veskarn-ui", {}};
    for (auto name : commands()) {
        Permission allow{permission_name("allow", name), {std::string(name)}, {}};
        Permission deny{permission_name("deny", name), {}, {std::string(name)}};
        m.permissions.emplace(allow.identifier, allow);
        m.permissions.emplace(deny.identifier, deny);
    }
    return m;
}

Capability main_capability() {
    Capability c{"main", true, {"main"}, {}};
    for (auto name : commands()) c.permissions.push_back(permission_name("allow", name));
    return c;
}

Resolved resolve(const Manifest& manifest, const Capability& capability) {
    Resolved r;
    for (const auto& granted : capability.permissions) {
        auto it = manifest.permissions.find(granted);
        // A granted name that the manifest lacks is skipped without an error, so its command stays
        // unreachable.
        if (it == manifest.permissions.end()) continue;
        for (const auto& c : it->second.allow) r.allowed[c] = Entry{capability.local, capability.windows};
        for (const auto& c : it->second.deny) r.denied[c] = Entry{capability.local, capability.windows};
    }
    return r;
}

Verdict check(const Resolved& table, std::string_view command, std::string_view window_label, bool local) {
    // A denial beats any allowance. A command that exists but was not granted also ends as
    // UnknownCommand, and a caller failing both later tests gets NotLocal.
    if (auto d = table.denied.find(command); d != table.denied.end()) return Verdict::Denied;
    auto it = table.allowed.find(command);
    if (it == table.allowed.end()) return Verdict::UnknownCommand;
    if (it->second.local && !local) return Verdict::NotLocal;
    if (std::find(it->second.windows.begin(), it->second.windows.end(), window_label) == it->second.windows.end())
        return Verdict::WrongWindow;
    return Verdict::Ok;
}

}  // namespace veskarn_ui::permissions
