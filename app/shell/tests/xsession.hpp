#pragma once

// The real window under a virtual X server, for the window tests: an Xvfb of a chosen size, a
// private session bus, the program started in it with private runtime and data folders, its trace
// lines, xdotool's view of its window and imagemagick's screenshot.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace veskarn_shell_test {

// Runs a program to its end with the extra environment; answers its exit status and output.
struct Finished {
    int status = -1;
    std::string output;
};
Finished run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             std::chrono::milliseconds limit = std::chrono::seconds(30));

class XServer {
public:
    XServer(int width, int height);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    bool ok() const { return pid_ > 0 && !display_.empty(); }
    const std::string& display() const { return display_; }
    // The screen as a PNG file.
    bool screenshot(const std::filesystem::path& file) const;

private:
    pid_t pid_ = -1;
    std::string display_;
};

// A private D-Bus session bus: `dbus-daemon --session` of its own, listening in a folder of its own.
class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;
    bool ok() const { return pid_ > 0 && !address_.empty(); }
    // The address, as DBUS_SESSION_BUS_ADDRESS takes it.
    const std::string& address() const { return address_; }

private:
    veskarn_test::TempDir dir_;
    pid_t pid_ = -1;
    std::string address_;
};

// One start of the program in the server. Folders are shared between starts of one Home.
struct Home {
    veskarn_test::TempDir dir;
    std::filesystem::path runtime() const { return dir.path() / "run"; }
    std::filesystem::path data() const { return dir.path() / "data"; }
    Home();
};

class Program {
public:
    Program(const XServer& x, const Home& home, std::filesystem::path executable, std::vector<std::string> extra_env = {});
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    // The trace so far.
    std::string trace() const;
    // Waits until the trace holds the text; false when it does not come in time.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(40)) const;
    // Waits for the process to end; its exit status, or none when it still runs.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    bool running();
    void signal(int sig) const;

private:
    pid_t pid_ = -1;
    std::filesystem::path log_;
    std::optional<int> status_;
};

struct WindowInfo {
    int width = 0, height = 0;
    bool visible = false;
};
// The window named exactly "Veskarn UI", as xdotool sees it.
std::optional<WindowInfo> find_window(const XServer& x, bool only_visible = true);

}  // namespace veskarn_shell_test
