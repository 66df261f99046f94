#pragma once

// Drives the command harness program as a person would: JSON lines in, JSON lines out.
//
// Every wait for an answer shares one bound per harness, counted from its start: generous enough
// for a busy two-core machine, and inside ctest's own timeout, so that a call that never answers
// fails the test with its name and how long it was waited for, rather than a timeout of the
// whole program. A missing, refused or unreadable answer is a test failure, never an exception
// or a crash: the accessors below answer an empty text, a null value or none.

#include "json.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veskarn_app_test {

class Harness {
public:
    static constexpr std::chrono::minutes kBound{8};

    explicit Harness(std::vector<std::string> arguments);
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // Sends one call; gives its sequence number.
    std::uint64_t send(std::string_view cmd, std::string_view args_json = "{}");
    // The raw answer line of a call (other lines are kept for later); empty, and a failure naming
    // the call, when it did not come.
    std::string line_of(std::uint64_t seq);
    // Whether that call's answer has come, without waiting for it.
    bool answered(std::uint64_t seq);
    // The answer line parsed; null when it did not come or is not JSON (a failure either way).
    veskarn_core::json::Value answer(std::uint64_t seq);
    // The compact JSON of the answer's "ok"; empty, and a failure naming the call, otherwise.
    std::string ok(std::uint64_t seq);
    // The answer's "ok" parsed; none, and a failure naming the call, when it is not there.
    std::optional<veskarn_core::json::Value> value(std::uint64_t seq);
    // The code of the answer's refusal; empty, and a failure naming the call, otherwise.
    std::string refusal_code(std::uint64_t seq);
    // send + ok / value / refusal_code
    std::string ok(std::string_view cmd, std::string_view args_json = "{}") { return ok(send(cmd, args_json)); }
    std::optional<veskarn_core::json::Value> value(std::string_view cmd, std::string_view args_json = "{}") {
        return value(send(cmd, args_json));
    }
    std::string refused(std::string_view cmd, std::string_view args_json = "{}") {
        return refusal_code(send(cmd, args_json));
    }
    // Event lines seen so far ({"event":…}).
    std::vector<std::string> events();
    // Waits until an event line holding `text` has come; false (and a failure naming the text
    // and the wait) when none came within the bound.
    bool wait_event(std::string_view text);
    // Closes the input and waits for the program; its exit status (-1 when it had to be ended).
    int finish();

private:
    enum class Read { Line, Nothing, Ended };
    // One whole line from the program, waiting at most until `until`.
    Read read_line(std::string& line, std::chrono::steady_clock::time_point until);
    // Takes in one line: an event, or an answer kept for its call.
    void take(std::string line);
    // The answer line of the call if it has come.
    std::optional<std::string> take_answer(std::uint64_t seq);
    // Why a wait that began at `since` got nothing: the bound is spent or the program ended.
    std::string why_nothing(std::chrono::steady_clock::time_point since) const;
    std::string call_name(std::uint64_t seq) const;

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::uint64_t seq_ = 0;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point deadline_;
    bool ended_ = false;
    std::string buffer_;
    std::deque<std::string> pending_;
    std::vector<std::string> events_;
    std::map<std::uint64_t, std::string> names_;
};

}  // namespace veskarn_app_test
