#pragma once

// Drives the command harness program as a person would: JSON lines in, JSON lines out.

#include "json.hpp"

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace veskarn_app_test {

class Harness {
public:
    explicit Harness(std::vector<std::string> arguments);
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // Sends one call; gives its sequence number.
    std::uint64_t send(std::string_view cmd, std::string_view args_json = "{}");
    void send_line(std::string_view line);
    // The answer line of that call (other lines are kept for later), parsed.
    veskarn_core::json::Value answer(std::uint64_t seq);
    // The answer's member text: the compact JSON of "ok" / "refusal", or the "error" text.
    std::string ok(std::uint64_t seq);
    std::string refusal_code(std::uint64_t seq);
    // send + ok / refusal_code
    std::string ok(std::string_view cmd, std::string_view args_json = "{}") { return ok(send(cmd, args_json)); }
    std::string refused(std::string_view cmd, std::string_view args_json = "{}") {
        return refusal_code(send(cmd, args_json));
    }
    // The raw answer line of a call.
    std::string line_of(std::uint64_t seq);
    // Event lines seen so far ({"event":…}).
    std::vector<std::string> events();
    // Closes the input and waits for the program; its exit status.
    int finish();

private:
    std::string read_line();

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::uint64_t seq_ = 0;
    std::string buffer_;
    std::deque<std::string> pending_;
    std::vector<std::string> events_;
};

}  // namespace veskarn_app_test
