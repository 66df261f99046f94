/*
 * Starts child processes for window tests and reads back what they print. The X server and the
 * session bus go through start_reporting, which waits for one line giving a display number or an
 * address; Program then starts with that display and the folders of a Home. Programs write to log
 * files instead of pipes, so run and Program can read output whenever they like. Children are
 * polled with waitpid, and the destructors end those still running, so the XServer must outlive
 * the programs and searches that use its display.
 */
#include "xsession.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace veskarn_shell_test {

namespace fs = std::filesystem;

namespace {

// Inherited entries give way to those in extra with the same name. The comparison includes the
// '=', so an extra DISPLAY=:99 removes an inherited DISPLAY=:0 but leaves a variable such as
// DISPLAY_X alone.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto& x : extra)
            if (entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd, int extra_fd = -1) {
    std::vector<char*> a, e;
    // The arrays only borrow the strings' buffers, so argv and env must stay unchanged until
    // posix_spawnp returns. argv needs at least one entry, the program to look up.
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_fd >= 0) {
        // dup2 leaves the copies without the close-on-exec flag, so 1 and 2 stay open in the
        // program while the log's own descriptor closes.
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
    }
    (void)extra_fd;
    pid_t pid = -1;
    if (posix_spawnp(&pid, a[0], &actions, nullptr, a.data(), e.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// GDK_BACKEND keeps the window on the X server even when the tests run inside a Wayland session,
// and LIBGL_ALWAYS_SOFTWARE avoids needing a graphics card.
std::vector<std::string> display_env(const XServer& x) {
    return {"DISPLAY=" + x.display(), "WEBKIT_DISABLE_DMABUF_RENDERER=1", "LIBGL_ALWAYS_SOFTWARE=1", "NO_AT_BRIDGE=1",
            "GDK_BACKEND=x11"};
}

}  // namespace

// Output goes to a file because a full pipe would block a talkative program while this loop only
// waits. A status of -1 covers a failed start, a timeout and death by a signal.
Finished run(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::chrono::milliseconds limit) {
    veskarn_test::TempDir dir;
    fs::path log = dir.path() / "out";
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = spawn(argv, environment_with(env), fd);
    ::close(fd);
    Finished f;
    if (pid < 0) return f;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        // Past the limit the program is killed and reaped before its log is read; the partial
        // output is returned and the status stays -1.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            f.output = read_all(log);
            return f;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    f.output = read_all(log);
    return f;
}

namespace {

// Starts a server that writes one line on its descriptor 3 once it accepts connections (its
// standard output and error go nowhere); answers its pid and that line, empty when none came.
std::pair<pid_t, std::string> start_reporting(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, {}};
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, a[0], &actions, nullptr, a.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is closed by now, so a server that dies without reporting causes an
    // end of file rather than a full wait.
    pollfd p{fds[0], POLLIN, 0};
    std::string line;
    // The ten seconds apply to each byte, not to the whole line.
    while (pid > 0 && ::poll(&p, 1, 10000) > 0) {
        char c;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    ::close(fds[0]);
    return {pid, line};
}

// The check matters: kill with a pid of -1 would signal every process the user may signal. The
// wait then blocks until the server is gone.
void stop(pid_t pid) {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace

XServer::XServer(int width, int height) {
    // -displayfd writes the number of a free display once the server accepts connections.
    // -noreset: by default the server resets whenever its last client leaves, and drops a client
    // still setting up its connection then (a program starting while xdotool's searches come and
    // go would find no display).
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    auto [pid, number] =
        start_reporting({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
    // Kept even when no number came, so the destructor still stops a server that started but never
    // reported; ok() is false then.
    pid_ = pid;
    if (!number.empty()) display_ = ":" + number;
}

XServer::~XServer() { stop(pid_); }

SessionBus::SessionBus() {
    // --print-address writes the address once the bus accepts connections.
    auto [pid, address] = start_reporting({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                           "--address=unix:path=" + (dir_.path() / "bus").string(), "--print-address=3"});
    pid_ = pid;
    address_ = address;
}

// The daemon is stopped in the destructor's body, before the member dir_ that holds its socket is
// destroyed.
SessionBus::~SessionBus() { stop(pid_); }

bool XServer::screenshot(const fs::path& file) const {
    auto f = run({"import", "-window", "root", file.string()}, {"DISPLAY=" + display_});
    return f.status == 0 && fs::exists(file);
}

Home::Home() {
    // The runtime folder gets mode 0700, as XDG_RUNTIME_DIR must be open to its owner alone.
    fs::create_directory(runtime());
    ::chmod(runtime().c_str(), 0700);
    fs::create_directory(data());
}

Program::Program(const XServer& x, const Home& home, fs::path executable, std::vector<std::string> extra_env) {
    // Process id and clock reading keep the traces of several starts in one Home apart.
    log_ = home.dir.path() / ("trace-" + std::to_string(::getpid()) + "-" +
                              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto env = display_env(x);
    env.push_back("XDG_RUNTIME_DIR=" + home.runtime().string());
    env.push_back("XDG_DATA_HOME=" + home.data().string());
    env.push_back("HOME=" + home.dir.path().string());
    env.push_back("VESKARN_UI_TRACE_IPC=1");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    pid_ = spawn({executable.string()}, environment_with(env), fd);
    ::close(fd);
}

Program::~Program() {
    // running() also reaps a program that has ended, so the kill can't reach an unrelated process
    // that was given the same pid.
    if (running()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string Program::trace() const { return read_all(log_); }

// Searches the whole trace on each pass, so text written before the call counts too. A limit of
// zero returns false without looking.
bool Program::wait_for(const std::string& text, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (trace().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::optional<int> Program::wait_exit(std::chrono::milliseconds limit) {
    // A child can be reaped only once, so later calls must answer from the kept status.
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Death by a signal is reported the way shells do it: SIGKILL, number 9, gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        // Tested after waitpid, so a limit of zero still makes one check, which running() relies
        // on.
        if (r < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The pid is tested first because waitpid on -1 would reap any child, such as the X server.
bool Program::running() { return pid_ > 0 && !wait_exit(std::chrono::milliseconds(0)); }

void Program::signal(int sig) const { ::kill(pid_, sig); }

std::optional<WindowInfo> find_window(const XServer& x, bool only_visible) {
    std::vector<std::string> argv{"xdotool", "search"};
    if (only_visible) argv.push_back("--onlyvisible");
    // xdotool chains its commands: getwindowgeometry works on the window that the search found.
    argv.insert(argv.end(), {"--name", "^Veskarn UI$", "getwindowgeometry"});
    auto f = run(argv, {"DISPLAY=" + x.display()});
    std::smatch m;
    static const std::regex geometry("Geometry: ([0-9]+)x([0-9]+)");
    if (f.status != 0 || !std::regex_search(f.output, m, geometry)) return std::nullopt;
    // For "Geometry: 1024x768" the width is 1024 and the height 768. The visible field repeats the
    // argument: false means that visibility was not asked for, not that the window is hidden.
    return WindowInfo{std::stoi(m[1]), std::stoi(m[2]), only_visible};
}

}  // namespace veskarn_shell_test
