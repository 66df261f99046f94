#include "support/other_user.hpp"

#include <pwd.h>
#include <unistd.h>

#include <string_view>

#include "support/child.hpp"

namespace veskarn_test {

namespace {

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

int as_other_user(std::vector<std::string> args) {
    args.insert(args.begin(), {std::string(setpriv), "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    Child child(std::move(args));
    if (child.pid <= 0) return -1;
    return child.wait();
}

}  // namespace veskarn_test
