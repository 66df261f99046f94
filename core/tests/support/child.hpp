#pragma once

// A program a test starts, with its standard output on a pipe; stopped (SIGTERM) and reaped when
// the test is done with it.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veskarn_test {

struct Child {
    pid_t pid = -1;
    int out = -1;

    // args[0] is the program's path.
    explicit Child(std::vector<std::string> args);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // One line of output without its line feed, waiting at most `limit` for it (for ever with
    // kNoLimit); empty at the end of the output or when it did not come in time.
    static constexpr std::chrono::milliseconds kNoLimit = std::chrono::milliseconds::max();
    std::string line(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Waits for the program; its exit status, -1 when it did not exit by itself.
    int wait();
};

// What a forked child's work answered, passed back on a pipe: none when the child ended before it
// answered (a test's kill at a chosen step _exits it); `exited` when it ended by itself.
struct ChildAnswer {
    std::optional<long> value;
    bool exited = false;
};
// Runs `work` in a forked copy of this process, so that it may be cut short or change the whole
// process (its allocator, its signals) without touching the test.
ChildAnswer run_in_child(const std::function<long()>& work);

}  // namespace veskarn_test
