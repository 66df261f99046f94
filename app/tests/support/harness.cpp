#include "support/harness.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace veskarn_app_test {

Harness::Harness(std::vector<std::string> arguments) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    arguments.insert(arguments.begin(), VESKARN_INVOKE_PROGRAM);
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, VESKARN_INVOKE_PROGRAM, &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    ::signal(SIGPIPE, SIG_IGN);
}

Harness::~Harness() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
}

void Harness::send_line(std::string_view line) {
    std::string l(line);
    l += '\n';
    std::size_t done = 0;
    while (done < l.size()) {
        const auto n = ::write(in_, l.data() + done, l.size() - done);
        if (n <= 0) throw std::runtime_error("write to the harness");
        done += static_cast<std::size_t>(n);
    }
}

std::uint64_t Harness::send(std::string_view cmd, std::string_view args_json) {
    send_line("{\"cmd\":\"" + std::string(cmd) + "\",\"args\":" + std::string(args_json) + "}");
    return ++seq_;
}

std::string Harness::read_line() {
    for (;;) {
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, 30'000) <= 0) throw std::runtime_error("no answer from the harness within 30 s");
        char chunk[4096];
        const auto n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) throw std::runtime_error("the harness ended");
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string Harness::line_of(std::uint64_t seq) {
    const std::string tag = "{\"seq\":" + std::to_string(seq) + ",";
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->starts_with(tag)) {
            std::string line = std::move(*it);
            pending_.erase(it);
            return line;
        }
    }
    for (;;) {
        std::string line = read_line();
        if (line.starts_with("{\"event\"")) {
            events_.push_back(line);
            continue;
        }
        if (line.starts_with(tag)) return line;
        pending_.push_back(std::move(line));
    }
}

veskarn_core::json::Value Harness::answer(std::uint64_t seq) {
    const std::string line = line_of(seq);
    auto v = veskarn_core::json::parse(line);
    if (!v) throw std::runtime_error("not JSON: " + line);
    return *v;
}

std::string Harness::ok(std::uint64_t seq) {
    const std::string line = line_of(seq);
    const std::string tag = "{\"seq\":" + std::to_string(seq) + ",\"ok\":";
    if (!line.starts_with(tag)) {
        ADD_FAILURE() << "not ok: " << line;
        return line;
    }
    return line.substr(tag.size(), line.size() - tag.size() - 1);
}

std::string Harness::refusal_code(std::uint64_t seq) {
    const auto v = answer(seq);
    if (const auto* r = v.get("refusal"))
        if (const auto* c = r->get("code"))
            if (auto s = c->as_str()) return std::string(*s);
    ADD_FAILURE() << "not a refusal: " << v;
    return {};
}

std::vector<std::string> Harness::events() { return events_; }

int Harness::finish() {
    ::close(in_);
    in_ = -1;
    // Read what is left so that the program never blocks on a full pipe.
    try {
        for (;;) {
            std::string line = read_line();
            if (line.starts_with("{\"event\"")) events_.push_back(line);
            else pending_.push_back(line);
        }
    } catch (const std::runtime_error& e) {
        // A program that stopped answering may be blocked writing into the pipe nobody reads any
        // more: end it rather than wait for it for ever.
        if (std::string_view(e.what()) != "the harness ended") ::kill(pid_, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace veskarn_app_test
