#pragma once

// Which IPC commands the page may call: one "allow-" and one "deny-" permission per command of
// the program, the one capability "main" that grants every allow permission to the window "main"
// on the program's own pages, and the resolved table that every call is checked against before
// it reaches the command layer.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veskarn_ui::permissions {

// The program's commands (the command table's names), sorted by name.
std::span<const std::string_view> commands();

struct Permission {
    std::string identifier;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct Manifest {
    std::string key;
    std::map<std::string, Permission> permissions;  // ordered by identifier
};

struct Capability {
    std::string identifier;
    bool local = true;
    std::vector<std::string> windows;
    std::vector<std::string> permissions;
};

struct Entry {
    bool local = true;
    std::vector<std::string> windows;
};

struct Resolved {
    std::map<std::string, Entry, std::less<>> allowed;
    std::map<std::string, Entry, std::less<>> denied;
};

// "allow-" or "deny-" followed by the name with every "_" replaced by "-".
std::string permission_name(std::string_view prefix, std::string_view command);

Manifest program_manifest();
Capability main_capability();
Resolved resolve(const Manifest& manifest, const Capability& capability);

// Why a call is not let through; ok lets it reach the command layer.
enum class Verdict { Ok, UnknownCommand, Denied, WrongWindow, NotLocal };

// `local`: the calling page is one of the program's own embedded pages.
Verdict check(const Resolved& table, std::string_view command, std::string_view window_label, bool local);

}  // namespace veskarn_ui::permissions
