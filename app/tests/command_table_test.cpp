// The command table, the shell's permissions and the page agree: every command the page calls is
// in the table (a call to a name that is not there is refused by the shell before it reaches the
// back end), and every command of the table has a caller in the page.
//
// The page's calls are read from its sources: the string literals passed to `invoke`, to any
// function that passes its first parameter on to `invoke` (found again and again until nothing
// new turns up, so a wrapper of a wrapper counts), and to an object member whose value a caller
// passes as the name (`enqueue({command: "install_all"})` ending in `invoke(item.command, …)`).

#include "commands.hpp"
#include "permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Source {
    std::string file;
    std::string text;
};

// The text without comments: block comments, and lines that are a comment (a "//" inside a line
// may be part of an address in a string).
std::string without_comments(std::string text) {
    text = std::regex_replace(text, std::regex(R"(/\*[\s\S]*?\*/)"), " ");
    return std::regex_replace(text, std::regex(R"((^|\n)[ \t]*//[^\n]*)"), "$1");
}

std::vector<Source> page_sources(const fs::path& folder) {
    std::vector<Source> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".js") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        out.push_back({fs::relative(entry.path(), folder).string(), without_comments(text.str())});
    }
    return out;
}

std::string alternatives(const std::set<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : "|") + n;
    return out;
}

// The functions (by name) that forward a command name to the bridge, and the object members whose
// value is forwarded as one.
struct Callers {
    std::set<std::string> functions{"invoke"};
    std::set<std::string> members;
};

Callers callers_of(const std::vector<Source>& sources) {
    Callers c;
    // A function's first parameter: `function f(cmd`, `const f = async (cmd`, and its body up to
    // the next definition at the start of a line.
    const std::regex definition(
        R"((?:^|\n)(?:export\s+)?(?:async\s+)?function\s+(\w+)\s*\(\s*(\w+)|(?:^|\n)(?:export\s+)?(?:const|let)\s+(\w+)\s*=\s*(?:async\s*)?\(\s*(\w+))");
    bool grew = true;
    while (grew) {
        grew = false;
        const std::string any = alternatives(c.functions);
        for (const auto& s : sources) {
            // `import { invoke as bridgeInvoke }`: the other name calls the same.
            const std::regex alias("\\b(?:" + any + ")\\s+as\\s+(\\w+)");
            for (std::sregex_iterator it(s.text.begin(), s.text.end(), alias), end; it != end; ++it)
                grew |= c.functions.insert((*it)[1]).second;
            const std::regex member("(?:^|[^\\w.$])(?:" + any + ")\\(\\s*\\w+(?:\\?)?\\.(\\w+)\\s*[,)]");
            for (std::sregex_iterator it(s.text.begin(), s.text.end(), member), end; it != end; ++it)
                grew |= c.members.insert((*it)[1]).second;
            std::vector<std::smatch> defs;
            for (std::sregex_iterator it(s.text.begin(), s.text.end(), definition), end; it != end; ++it)
                defs.push_back(*it);
            for (std::size_t i = 0; i < defs.size(); ++i) {
                const std::string name = defs[i][1].matched ? defs[i][1].str() : defs[i][3].str();
                const std::string param = defs[i][2].matched ? defs[i][2].str() : defs[i][4].str();
                if (c.functions.count(name)) continue;
                const auto from = defs[i].position(0) + defs[i].length(0);
                const auto to = i + 1 < defs.size() ? defs[i + 1].position(0) : static_cast<long>(s.text.size());
                const std::string body = s.text.substr(from, to - from);
                const std::regex forwards("(?:^|[^\\w.$])(?:" + any + ")\\(\\s*" + param + "\\s*[,)]");
                if (std::regex_search(body, forwards)) grew |= c.functions.insert(name).second;
            }
        }
    }
    return c;
}

// Each command name the page calls, with where.
std::map<std::string, std::set<std::string>> page_calls(const std::vector<Source>& sources) {
    const Callers c = callers_of(sources);
    std::map<std::string, std::set<std::string>> out;
    const std::regex call("(?:^|[^\\w.$])(?:" + alternatives(c.functions) + ")\\(\\s*([\"'`])([^\"'`$]*)\\1");
    const std::regex member("\\b(?:" + alternatives(c.members) + ")\\s*:\\s*([\"'`])([^\"'`$]*)\\1");
    for (const auto& s : sources) {
        for (std::sregex_iterator it(s.text.begin(), s.text.end(), call), end; it != end; ++it)
            out[(*it)[2]].insert(s.file);
        if (c.members.empty()) continue;
        for (std::sregex_iterator it(s.text.begin(), s.text.end(), member), end; it != end; ++it)
            out[(*it)[2]].insert(s.file);
    }
    return out;
}

TEST(CommandTable, ThePermissionsAreTheTablesNames) {
    const auto& names = veskarn_ui::command_names();
    const auto allowed = veskarn_ui::permissions::commands();
    ASSERT_EQ(names.size(), allowed.size());
    EXPECT_TRUE(std::equal(names.begin(), names.end(), allowed.begin()));
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // A table built twice has the same rows: nothing depends on the order of registration.
    veskarn_ui::Table table;
    veskarn_ui::register_all(table);
    EXPECT_EQ(table.names(), names);
}

TEST(CommandTable, ThePageCallsExactlyTheTablesCommands) {
    const auto sources = page_sources(VESKARN_WEB_SOURCE);
    ASSERT_FALSE(sources.empty());
    const auto calls = page_calls(sources);
    const auto& names = veskarn_ui::command_names();
    for (const auto& [name, files] : calls)
        EXPECT_TRUE(std::binary_search(names.begin(), names.end(), name))
            << "the page calls \"" << name << "\" (" << *files.begin() << "), which is no command";
    for (const auto& name : names) EXPECT_TRUE(calls.count(name)) << "no caller in the page for " << name;
}

// The reading itself, on a small page: the forms the page uses, and what is not a call.
TEST(CommandTable, ThePageReaderFindsCallsThroughWrappers) {
    const std::vector<Source> page = {
        {"bridge.js", without_comments(R"(export async function invoke(cmd, args = {}) {
  return open(await post(cmd, args));
})")},
        {"blocks.js", without_comments(R"(import { invoke as bridgeInvoke } from "./bridge.js";
export function invoke(cmd, args = {}) {
  return bridgeInvoke(cmd, args);
}
// invoke("in_a_comment")
/* invoke("in_a_block") */
export const store = { url: "https://example.test/x" };
)")},
        {"screen.js", without_comments(R"(import { invoke } from "./blocks.js";
async function setter(cmd, args) {
  try { await invoke(cmd, args); } catch (err) { show(err); }
}
const edit = async (what, extra) => setter(what, extra);
function later(item) {
  return invoke(item.command, item.args || {});
}
export function draw() {
  setter("beta_set", { on: true });
  edit('creator_link', {});
  invoke(`app_info`);
  queue({ key: "*", command: "install_all" });
  mark("not_a_call");
  other.invoke("not_ours");
}
)")},
    };
    const auto calls = page_calls(page);
    std::set<std::string> names;
    for (const auto& [name, files] : calls) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"app_info", "beta_set", "creator_link", "install_all"}));
}

}  // namespace
