/*
 * Starts programs and forked work for tests and carries their results back over pipes. A Child
 * spawns its program with standard output on a pipe, line() reads that pipe a byte at a time, and
 * either wait() or the destructor reaps the process. run_in_child forks the test process itself
 * and passes back a single long.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

extern char** environ;

namespace veskarn_test {

Child::Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // A failure here leaves pid and out at -1, which the destructor takes as nothing to stop or
    // close.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made on standard output does not inherit close-on-exec, so it alone survives in the
    // program.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end, or reading would never see the end of the output.
    close(fds[1]);
    out = fds[0];
}

Child::~Child() {
    // After wait() pid is -1, and kill() with -1 would signal every process it may reach.
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
}

std::string Child::line(std::chrono::milliseconds limit) {
    // Adding kNoLimit to the current time would overflow, so zero is added instead and the
    // deadline goes unused.
    const auto deadline = std::chrono::steady_clock::now() + (limit == kNoLimit ? std::chrono::milliseconds(0) : limit);
    std::string text;
    char c;
    while (true) {
        int wait = -1;
        if (limit != kNoLimit) {
            // Rounding up turns 0.4 ms left into a 1 ms wait instead of a zero wait that ends
            // early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        pollfd p{out, POLLIN, 0};
        const int ready = poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || read(out, &c, 1) != 1 || c == '\n') return text;
        text.push_back(c);
    }
}

int Child::wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ChildAnswer run_in_child(const std::function<long()>& work) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {};
    }
    if (child == 0) {
        ::close(fds[0]);
        // The child never goes back into the test runner: it would run the rest of the tests.
        try {
            const long value = work();
            (void)!::write(fds[1], &value, sizeof value);
            ::_exit(0);
        } catch (...) {
            ::_exit(1);
        }
    }
    ::close(fds[1]);
    ChildAnswer answer;
    long value = 0;
    if (::read(fds[0], &value, sizeof value) == sizeof value) answer.value = value;
    ::close(fds[0]);
    int status = 0;
    // Work that throws gives no value but still counts as exited; death by a signal gives exited
    // false.
    answer.exited = ::waitpid(child, &status, 0) == child && WIFEXITED(status);
    return answer;
}

}  // namespace veskarn_test
