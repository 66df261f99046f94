/*
 * Runs the command program as a child process and talks to it over two pipes, one line for each
 * call, answer or event. Sending only writes and numbers the call; output is read when a test asks
 * for something, and by whichever method is asking. Lines read on the way to another are sorted
 * into pending answers and events, so answers may be fetched in any order. The accessors build on
 * one another, from the raw line to its "ok" text to the parsed value, and the lowest one to fail
 * reports it. Finishing closes the input, drains the output and reaps the child.
 */
#include "support/harness.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace veskarn_app_test {

namespace {

using Clock = std::chrono::steady_clock;

long long seconds_since(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count();
}

}  // namespace

// The child gets the read end of one pipe as its standard input and the write end of the other as
// its standard output. The parent closes its copies of those two ends, without which it would not
// see the end of the output when the child exits.
Harness::Harness(std::vector<std::string> arguments) {
    int to_child[2];
    int from_child[2];
    // Close-on-exec: a program the test starts later (a catalog started again) must not hold the
    // harness's input open, or closing it would never end the harness.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate made by dup2 does not carry close-on-exec, so descriptors 0 and 1 stay open in
    // the program while the originals close.
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    arguments.insert(arguments.begin(), VESKARN_INVOKE_PROGRAM);
    std::vector<char*> argv;
    // The pointers lead into the strings of `arguments`, so the program name is inserted before
    // this loop and the vector is left alone after it.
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
    started_ = Clock::now();
    // One deadline for the harness's whole life: a wait that begins six minutes in has two left.
    deadline_ = started_ + kBound;
}

Harness::~Harness() {
    if (in_ >= 0) ::close(in_);
    // After `finish` the pid is -1 and this is skipped, so a process already reaped is not
    // signalled. Otherwise the child is killed without waiting for its calls, then reaped.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
}

std::uint64_t Harness::send(std::string_view cmd, std::string_view args_json) {
    // Both texts go in as they are, so `cmd` must need no escaping and `args_json` must be valid
    // JSON on one line.
    const std::string line = "{\"cmd\":\"" + std::string(cmd) + "\",\"args\":" + std::string(args_json) + "}\n";
    // The number is not part of the line sent. Matching relies on the program numbering calls from
    // 1 in the order they arrive.
    const auto seq = ++seq_;
    names_[seq] = cmd;
    std::size_t done = 0;
    // A pipe may take only part of a long line, so the rest is written from `done` on.
    while (done < line.size() && in_ >= 0) {
        // SIGPIPE is ignored since the constructor, so writing to a program that has gone returns
        // an error here instead of ending the test.
        const auto n = ::write(in_, line.data() + done, line.size() - done);
        if (n <= 0) {
            // The program is gone; the wait for this call's answer says so.
            ended_ = true;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return seq;
}

std::string Harness::call_name(std::uint64_t seq) const {
    const auto it = names_.find(seq);
    return (it == names_.end() ? std::string("?") : it->second) + " (call " + std::to_string(seq) + ")";
}

Harness::Read Harness::read_line(std::string& line, Clock::time_point until) {
    for (;;) {
        // The buffer is looked at before the pipe, as one read can bring several lines. With
        // "a\nb" held, "a" is returned and "b" waits for its newline.
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return Read::Line;
        }
        if (ended_) return Read::Ended;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{out_, POLLIN, 0};
        // A time already past becomes a wait of 0 ms, which still picks up output that is ready.
        // Callers pass the present moment to drain without blocking.
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Read::Nothing;
        char chunk[4096];
        const auto n = ::read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended_ = true;
            continue;  // a last line may still be whole in the buffer
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

void Harness::take(std::string line) {
    // Sorted by the first key alone, so the program has to write "event" first in such lines. Any
    // other line is kept as an answer.
    if (line.starts_with("{\"event\"")) events_.push_back(std::move(line));
    else pending_.push_back(std::move(line));
}

std::optional<std::string> Harness::take_answer(std::uint64_t seq) {
    // The closing comma keeps call 1 from matching the answer to call 12.
    const std::string tag = "{\"seq\":" + std::to_string(seq) + ",";
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->starts_with(tag)) {
            std::string line = std::move(*it);
            // The line leaves the list, so an answer can be fetched once only; asking again waits
            // for a line that has already been taken.
            pending_.erase(it);
            return line;
        }
    }
    return std::nullopt;
}

std::string Harness::why_nothing(Clock::time_point since) const {
    const auto waited = std::to_string(seconds_since(since)) + " s";
    // Checked first, as a program that ended explains the silence whether or not the bound is
    // spent too.
    if (ended_) return "the harness program ended (waited " + waited + ")";
    return "waited " + waited + ", and the harness's bound of " + std::to_string(kBound.count()) +
           " min from its start is spent";
}

std::string Harness::line_of(std::uint64_t seq) {
    const auto since = Clock::now();
    for (;;) {
        // Looked up before reading, since the answer may have been set aside while another call
        // was waited for.
        if (auto line = take_answer(seq)) return *line;
        std::string line;
        if (read_line(line, deadline_) != Read::Line) {
            ADD_FAILURE() << "no answer to " << call_name(seq) << ": " << why_nothing(since);
            return {};
        }
        take(std::move(line));
    }
}

bool Harness::answered(std::uint64_t seq) {
    std::string line;
    while (read_line(line, Clock::now()) == Read::Line) take(std::move(line));
    // The answer is only looked for and stays in `pending_`, so it can still be fetched
    // afterwards.
    const std::string tag = "{\"seq\":" + std::to_string(seq) + ",";
    for (const auto& l : pending_)
        if (l.starts_with(tag)) return true;
    return false;
}

veskarn_core::json::Value Harness::answer(std::uint64_t seq) {
    const std::string line = line_of(seq);
    // The failure was already reported by `line_of`, so it is not reported twice.
    if (line.empty()) return {};
    auto v = veskarn_core::json::parse(line);
    if (!v) {
        ADD_FAILURE() << "the answer to " << call_name(seq) << " is not JSON: " << line;
        return {};
    }
    return *v;
}

std::string Harness::ok(std::uint64_t seq) {
    const std::string line = line_of(seq);
    if (line.empty()) return {};
    const std::string tag = "{\"seq\":" + std::to_string(seq) + ",\"ok\":";
    if (!line.starts_with(tag) || !line.ends_with('}')) {
        ADD_FAILURE() << call_name(seq) << " did not answer ok: " << line;
        return {};
    }
    // Cuts off the tag and the object's last brace. From {"seq":3,"ok":{"a":1}} the tag is 14 of
    // 22 characters, which leaves the 7 of {"a":1}.
    return line.substr(tag.size(), line.size() - tag.size() - 1);
}

std::optional<veskarn_core::json::Value> Harness::value(std::uint64_t seq) {
    const std::string text = ok(seq);
    if (text.empty()) return std::nullopt;
    auto v = veskarn_core::json::parse(text);
    if (!v) {
        ADD_FAILURE() << "the answer to " << call_name(seq) << " is not JSON: " << text;
        return std::nullopt;
    }
    return std::move(*v);
}

std::string Harness::refusal_code(std::uint64_t seq) {
    const std::string line = line_of(seq);
    if (line.empty()) return {};
    const auto v = veskarn_core::json::parse(line);
    if (v)
        if (const auto* r = v->get("refusal"))
            if (const auto* c = r->get("code"))
                if (auto s = c->as_str()) return std::string(*s);
    // Reached when the line does not parse, has no refusal, or has a code that is not a string.
    ADD_FAILURE() << call_name(seq) << " was not refused: " << line;
    return {};
}

std::vector<std::string> Harness::events() {
    // What has come without waiting, so that events sent before an answer already read are seen.
    std::string line;
    while (read_line(line, Clock::now()) == Read::Line) take(std::move(line));
    // A copy of each event since the start; reading them does not clear them.
    return events_;
}

bool Harness::wait_event(std::string_view text) {
    const auto since = Clock::now();
    std::size_t seen = 0;
    for (;;) {
        // Starts from the first event kept, so one that came before this call also counts. `seen`
        // carries on between reads, so no event is searched twice.
        for (; seen < events_.size(); ++seen)
            if (events_[seen].find(text) != std::string::npos) return true;
        std::string line;
        if (read_line(line, deadline_) != Read::Line) {
            ADD_FAILURE() << "no event holding " << text << ": " << why_nothing(since);
            return false;
        }
        take(std::move(line));
    }
}

int Harness::finish() {
    if (pid_ <= 0) return -1;
    ::close(in_);
    in_ = -1;
    // Read what is left so that the program never blocks on a full pipe; it ends once every call
    // is answered. One that stopped answering may be blocked writing into the pipe nobody would
    // read any more: it is ended at the bound rather than waited for for ever.
    std::string line;
    Read r;
    while ((r = read_line(line, deadline_)) == Read::Line) take(std::move(line));
    // The deadline passed with the output still open, so the child is killed first; otherwise the
    // waitpid below could block for ever.
    if (r == Read::Nothing) {
        ADD_FAILURE() << "the harness program did not end after its input closed: " << why_nothing(started_);
        ::kill(pid_, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Tells the destructor that the child is reaped, and makes a second `finish` return -1 at
    // once.
    pid_ = -1;
    // A child ended by a signal has no exit status, so it gives -1, as after the kill above.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace veskarn_app_test
