/*
 * Tests the credential manager against a real Secret Service and against a keyring that fails. The
 * integration test runs this same binary again under a private session bus, with an environment
 * variable telling the second run to do the real work. That inner run starts a keyring daemon on a
 * temporary home, waits for it and takes one item through its whole life. The outer run sees only
 * the output and exit status, and from these decides between pass, skip and failure.
 */
#include "credentials.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace texts = veskarn_core::platform::texts;
using veskarn_core::platform::PlatformError;
using veskarn_core::secret::Secret;
using veskarn_platform::credentials::CredentialManager;
using veskarn_test::TempDir;

extern char** environ;

namespace {

// Only the presence of this variable counts; its value is not read.
constexpr const char* child_marker = "VESKARN_SECRET_SERVICE_CHILD";
// Printed by the inner run and searched for by the outer one, which turns the rest of that line
// into the reason for skipping.
constexpr const char* unavailable = "SECRET-SERVICE-UNAVAILABLE: ";

// Tries the PATH entries from left to right, so the first executable match wins. An unset PATH is
// treated as empty and finds nothing.
std::optional<std::string> on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

struct Spawned {
    // Stays 0 when the program could not be started; callers test this before using the rest.
    pid_t pid = 0;
    int out = -1;  // the child's standard output and error
};

// Starts a program with an argument vector (never a shell), its output in a pipe, and the
// given text on its standard input.
Spawned spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, const std::string& input) {
    int out[2], in[2];
    // Close-on-exec keeps the pipe ends themselves out of the child, which gets only the copies
    // made by dup2 below. If it inherited the writing end of its own input, it would never see
    // that input end.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The extra settings go in front of the inherited ones, so a lookup that takes the first match
    // finds them even when the same name is already set.
    std::vector<std::string> env_texts(extra_env);
    for (char** e = environ; *e; ++e) env_texts.emplace_back(*e);
    // Pointers are taken only after env_texts is complete, since adding to it could move the
    // strings.
    std::vector<char*> envp;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
    Spawned s;
    if (::posix_spawnp(&s.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) s.pid = 0;
    // The parent then closes its copies of the child's ends. While it held the output's writing
    // end, finish would never read an end of output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Written before anyone reads the child's output, so the text must be short enough for the
    // pipe to take at once. Closing the pipe afterwards tells the child that its input is
    // complete.
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    s.out = out[0];
    return s;
}

// Reads the child's output until it ends or the deadline passes; gives the output and the
// exit status (-1 when it had to be killed).
std::pair<std::string, int> finish(Spawned s, std::chrono::seconds deadline) {
    std::string output;
    // One deadline covers both reading and waiting for the exit, so a slow reader leaves less time
    // for the second part.
    const auto end = std::chrono::steady_clock::now() + deadline;
    char buf[4096];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{s.out, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::read(s.out, buf, sizeof buf);
        // Zero means that every holder of the writing end has closed it, the usual way out of this
        // loop.
        if (n <= 0) break;
        output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(s.out);
    // The output can end a little before the program does: wait for it up to the deadline.
    int status = 0;
    // With WNOHANG the answer is 0 while the child still runs. After a kill the second, blocking
    // wait collects the child so that no zombie remains.
    while (::waitpid(s.pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(s.pid, SIGKILL);
            ::waitpid(s.pid, &status, 0);
            return {output, -1};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A child ended by a signal of its own also gives -1, since it has no exit status.
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Inside the private session bus: start an unlocked keyring, then store, read and delete a
// real item through the manager.
void run_inside_session() {
    // Declared before the daemon's guard and therefore destroyed after it, so the folder outlasts
    // the daemon using it. The variables are set before the spawn because spawn copies the
    // environment at that moment.
    TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
    fs::create_directories(home / "data");
    Spawned daemon = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, {},
                           "test-keyring-password");
    if (!daemon.pid) {
        std::printf("%sgnome-keyring-daemon could not be started\n", unavailable);
        return;
    }
    // Ends the daemon on every return, including the early ones a failed ASSERT makes; finish then
    // collects it, killing it after 10 seconds if needed.
    struct Stop {
        Spawned& d;
        ~Stop() {
            ::kill(d.pid, SIGTERM);
            finish(d, std::chrono::seconds(10));
        }
    } stop{daemon};

    // Wait until the daemon owns the Secret Service name before libsecret asks for it: asking
    // earlier would let the bus start a second, locked keyring of its own.
    bool owned = false;
    // At most 200 tries with pauses of 50 ms, so about 10 seconds of pauses plus the time the
    // calls themselves take.
    for (int i = 0; i < 200 && !owned; ++i) {
        auto [reply, status] = finish(spawn({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                             "string:org.freedesktop.secrets"},
                                            {}, ""),
                                      std::chrono::seconds(10));
        owned = status == 0 && reply.find("boolean true") != std::string::npos;
        if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!owned) {
        std::printf("%sthe keyring never took its name on the session bus\n", unavailable);
        return;
    }
    CredentialManager manager("Veskarn UI test", "127.0.0.1 sign-in", veskarn_platform::credentials::secret_service());
    ASSERT_TRUE(manager.load()) << "the keyring does not answer";
    const Secret token = *Secret::parse(std::string("abcdefghijklmnopqrstuvwxyzABCDEFGHIJK-_0123"));
    ASSERT_TRUE(manager.save(token));
    auto loaded = manager.load();
    ASSERT_TRUE(loaded);
    // Two levels are checked: loaded says that the keyring answered, *loaded that it held an item.
    ASSERT_TRUE(*loaded);
    EXPECT_EQ((*loaded)->expose(), token.expose());
    // Another account of the same service is another item.
    CredentialManager other("Veskarn UI test", "other sign-in", veskarn_platform::credentials::secret_service());
    EXPECT_FALSE(*other.load());
    ASSERT_TRUE(manager.remove());
    auto gone = manager.load();
    // A missing item is a successful answer with nothing in it, not an error.
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    EXPECT_TRUE(manager.remove());  // no item is success
}

}  // namespace

TEST(SecretServiceIntegration, StoresReadsAndDeletesARealItem) {
    if (std::getenv(child_marker)) {
        run_inside_session();
        return;
    }
    const auto session = on_path("dbus-run-session");
    const auto keyring = on_path("gnome-keyring-daemon");
    const auto send = on_path("dbus-send");
    if (!session || !keyring || !send)
        GTEST_SKIP() << "no Secret Service can start: dbus-run-session, dbus-send or gnome-keyring-daemon is missing";

    char self[4096];
    // readlink writes no terminating zero, so one byte is held back for the one added below.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    Spawned child = spawn({*session, "--", self, "--gtest_filter=SecretServiceIntegration.*"},
                          {std::string(child_marker) + "=1"}, "");
    ASSERT_NE(child.pid, 0);
    auto [output, status] = finish(child, std::chrono::seconds(60));
    // Must come before the checks below: an inner run that gives up this way returns without a
    // failed assertion, so it would otherwise count as passed.
    if (auto at = output.find(unavailable); at != std::string::npos) {
        auto line = output.substr(at + std::strlen(unavailable));
        GTEST_SKIP() << "no Secret Service could start: " << line.substr(0, line.find('\n'));
    }
    EXPECT_EQ(status, 0) << output;
    // Exit status 0 alone is not enough, as a filter that matches no test could also give it.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

namespace {

// Fails every operation. lookup returns the error, not an empty optional, which would mean that no
// item exists.
class BrokenKeyring final : public veskarn_platform::credentials::Keyring {
public:
    std::expected<std::optional<veskarn_core::secret::SecretBuffer>, std::monostate> lookup(std::string_view,
                                                                                           std::string_view) const override {
        return std::unexpected(std::monostate{});
    }
    bool store(std::string_view, std::string_view, std::string_view) const override { return false; }
    bool clear(std::string_view, std::string_view) const override { return false; }
};

}  // namespace

TEST(CredentialManager, KeyringFailuresAreTheKeychainError) {
    BrokenKeyring broken;
    CredentialManager manager("Veskarn UI", "example.com sign-in", broken);
    // All three operations must report this same error, whichever keyring call failed.
    const PlatformError keychain = PlatformError::failed(texts::keychain);
    EXPECT_EQ(manager.load().error(), keychain);
    EXPECT_EQ(manager.save(*Secret::parse(std::string(43, 'a'))).error(), keychain);
    EXPECT_EQ(manager.remove().error(), keychain);
}
