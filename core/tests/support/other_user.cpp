/*
 * Lets a test running as root act as the user nobody and then check who owns what. Commands go
 * through as_other_user, which puts setpriv in front of them, so the files they create really
 * belong to that user. The two listing functions share one directory walk and differ in their
 * ownership test. plant_swap_as_other_user combines these: it prepares files as root, has the
 * other user copy them into the work folder, and counts the result.
 */
#include "support/other_user.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "support/child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace veskarn_test {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view setpriv = "/usr/bin/setpriv";

}  // namespace

std::string other_user_missing() {
    if (::geteuid() != 0) return "acting as a second local user needs root (CI runs as root)";
    if (::access(std::string(setpriv).c_str(), X_OK) != 0) return "setpriv (util-linux) is not installed";
    if (!::getpwnam("nobody")) return "there is no user nobody";
    return {};
}

uid_t other_uid() {
    const passwd* pw = ::getpwnam("nobody");
    return pw ? pw->pw_uid : 65534;
}

gid_t other_gid() {
    const group* gr = ::getgrnam("nogroup");
    return gr ? gr->gr_gid : 65534;
}

namespace {

uid_t owner_of(const fs::path& path) {
    struct stat st {};
    // lstat looks at a link itself, not at its target. A failed call gives the id -1, which
    // belongs to no user, so such an entry ends up in neither list.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Every entry below the folder, never through a link, for which `pick` answers true.
template <class Pick>
std::vector<fs::path> entries_below(const fs::path& folder, Pick pick) {
    std::vector<fs::path> out;
    std::error_code ec;
    // By default the iterator does not descend through links to folders. An error ends the walk
    // and what was found so far is returned; the starting folder itself is not tested.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (pick(it->path())) out.push_back(it->path());
    return out;
}

}  // namespace

std::vector<fs::path> owned_by_other_user(const fs::path& folder) {
    return entries_below(folder, [](const fs::path& p) { return owner_of(p) == other_uid(); });
}

std::vector<fs::path> mine_in_other_users_folders(const fs::path& folder) {
    return entries_below(folder, [](const fs::path& p) {
        return owner_of(p) == ::geteuid() && owner_of(p.parent_path()) == other_uid();
    });
}

int as_other_user(std::vector<std::string> args) {
    // {"mv", a, b} becomes setpriv, its three options, then mv a b. Clearing the groups matters
    // because root's supplementary groups would otherwise still open folders to the command.
    args.insert(args.begin(), {std::string(setpriv), "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    Child child(std::move(args));
    if (child.pid <= 0) return -1;
    return child.wait();
}

std::string plant_swap_as_other_user(const fs::path& scratch, const fs::path& work, std::string_view addon,
                                     bool rename_backups) {
    const std::string name(addon);
    const std::string journal = R"({"aside":[")" + name + R"("],"incoming":[{"from":".veskarn-ui/staging/9/)" + name +
                                R"(","name":")" + name + R"("}],"slot":"20260131T090500Z"})" + "\n";
    const fs::path source = scratch / "theirs";
    // The slot name has to be the one written in the journal above, or the journal would point at
    // a folder that is not there.
    const fs::path slot = source / "backups" / "20260131T090500Z" / name;
    write_file(slot / (name + ".toc"), "## Title: Theirs\n");
    write_file(slot / "theirs.lua", "print('theirs')\n");
    fs::create_directories(source / "staging" / "9");
    write_file(source / "swap.json", journal);
    // Sets the modes explicitly, so the umask cannot keep the other user from reading the copies.
    // The walk leaves out `source` itself, which is opened after it. The folders above must let
    // that user through as well.
    for (const auto& entry : fs::recursive_directory_iterator(source))
        fs::permissions(entry.path(), fs::perms(entry.is_directory() ? 0755 : 0644));
    fs::permissions(source, fs::perms(0755));
    // Has to come before the copies: cp -r into an existing backups folder would make
    // backups/backups. Without the rename, `work` must not have a backups folder yet.
    if (rename_backups) {
        EXPECT_EQ(as_other_user({"mv", (work / "backups").string(), (work / "backups-away").string()}), 0);
    }
    EXPECT_EQ(as_other_user({"cp", "-r", (source / "backups").string(), (work / "backups").string()}), 0);
    EXPECT_EQ(as_other_user({"cp", "-r", (source / "staging").string(), (work / "staging").string()}), 0);
    EXPECT_EQ(as_other_user({"cp", (source / "swap.json").string(), (work / "swap.json").string()}), 0);
    // backups, its slot, the folder and its two files; staging and 9; the journal.
    EXPECT_EQ(owned_by_other_user(work).size(), 8u) << "the other user did not plant everything";
    return journal;
}

}  // namespace veskarn_test
