// Starting the desktop's handlers for links and folders, and watching them until they end.
//
// A handler's verdict can take seconds (an xdg-open with nothing to run gives up after up to 8),
// and a page may ask for many links at once, so no caller waits on a handler: a fixed set of
// threads starts them and one watcher reaps them all, each through a pidfd where the kernel gives
// one (else by looking again every 100 ms). Only our own children are waited for, by their pid,
// never "any child": the toolkit reaps the processes it starts itself.

#include "linux.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace veskarn_platform::linux_os {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int starter_count = 2;
constexpr int fallback_look_ms = 100;

void tell(const Took& took, bool outcome) {
    if (!took) return;
    try {
        took(outcome);
    } catch (...) {
        // Whoever listens answers for itself; the opener's threads go on.
    }
}

int pidfd_of(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Waits for what the hand-over tells.
bool waited(const std::function<void(Took)>& hand) {
    auto word = std::make_shared<std::promise<bool>>();
    auto outcome = word->get_future();
    hand([word](bool took) { word->set_value(took); });
    return outcome.get();
}

}  // namespace

struct Handlers::Impl {
    struct Start {
        std::function<Started()> start;
        Took took;
        std::chrono::milliseconds watch;
    };
    struct Watched {
        pid_t pid;
        int pidfd;
        Clock::time_point until;
        Took took;  // empty once told
    };

    std::mutex mutex;
    std::condition_variable work;
    std::deque<Start> starts;
    std::vector<Watched> fresh;  // started, not yet taken by the watcher
    int starters = 0;
    bool watcher = false;
    int wake = -1;  // eventfd: the watcher has new handlers

    // Starts the threads still missing; false when there is not both a starter and a watcher.
    bool ready_locked() {
        try {
            if (wake < 0) wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wake < 0) return false;
            if (!watcher) {
                std::thread([this] { watch_all(); }).detach();
                watcher = true;
            }
            while (starters < starter_count) {
                std::thread([this] { start_each(); }).detach();
                ++starters;
            }
        } catch (const std::system_error&) {
            // No thread now: the next hand-over tries again.
        }
        return watcher && starters > 0;
    }

    void start_each() {
        for (;;) {
            Start job;
            {
                std::unique_lock lock(mutex);
                work.wait(lock, [&] { return !starts.empty(); });
                job = std::move(starts.front());
                starts.pop_front();
            }
            Started s;
            try {
                s = job.start();
            } catch (...) {
                s = Started{};
            }
            if (!s.ok) tell(job.took, false);
            else if (!s.pid) tell(job.took, true);
            else watch(*s.pid, std::move(job.took), job.watch);
        }
    }

    void watch(pid_t pid, Took took, std::chrono::milliseconds bound) {
        const int pidfd = pidfd_of(pid);
        {
            std::lock_guard lock(mutex);
            fresh.push_back(Watched{pid, pidfd, Clock::now() + bound, std::move(took)});
        }
        const std::uint64_t one = 1;
        while (::write(wake, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    void watch_all() {
        std::vector<Watched> watched;
        std::vector<pollfd> fds;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                std::move(fresh.begin(), fresh.end(), std::back_inserter(watched));
                fresh.clear();
            }
            fds.assign(1, pollfd{wake, POLLIN, 0});
            int timeout = -1;
            const auto now = Clock::now();
            for (const Watched& w : watched) {
                if (w.pidfd >= 0) fds.push_back(pollfd{w.pidfd, POLLIN, 0});
                else timeout = fallback_look_ms;
                if (!w.took) continue;
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(w.until - now).count();
                const int ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
                timeout = timeout < 0 ? ms : std::min(timeout, ms);
            }
            if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
                // Nothing to poll on (out of memory for the set): look again shortly.
                std::this_thread::sleep_for(std::chrono::milliseconds(fallback_look_ms));
            }
            std::uint64_t count = 0;
            while (::read(wake, &count, sizeof count) < 0 && errno == EINTR) {
            }
            look(watched);
        }
    }

    // Reaps what ended and tells every outcome now known; what is told happens with no lock held.
    static void look(std::vector<Watched>& watched) {
        const auto now = Clock::now();
        for (auto it = watched.begin(); it != watched.end();) {
            int status = 0;
            const pid_t r = ::waitpid(it->pid, &status, WNOHANG);
            const bool ended = r == it->pid || (r < 0 && errno == ECHILD);
            if (ended) {
                // Reaped by someone else (r < 0): nothing is known against it.
                const bool took = r < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
                if (it->pidfd >= 0) ::close(it->pidfd);
                Took who = std::move(it->took);
                it = watched.erase(it);
                tell(who, took);
                continue;
            }
            if (it->took && now >= it->until) {
                // Still running: a browser that stays open has the link. It is reaped when it ends.
                Took who = std::move(it->took);
                it->took = nullptr;
                tell(who, true);
            }
            ++it;
        }
    }
};

Handlers::Handlers() : impl_(new Impl) {}

Handlers& Handlers::shared() {
    // Never destroyed: its threads run until the process ends.
    static Handlers* const handlers = new Handlers;
    return *handlers;
}

void Handlers::hand_over(std::function<Started()> start, Took took, std::chrono::milliseconds watch) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->ready_locked()) {
            impl_->starts.push_back(Impl::Start{std::move(start), std::move(took), watch});
            impl_->work.notify_one();
            return;
        }
    }
    // No thread to start or watch it: the link is not handed over, and the caller says so.
    tell(took, false);
}

bool UriLauncher::launch_and_wait(std::string uri) const {
    return waited([&](Took took) { launch(std::move(uri), std::move(took)); });
}

std::optional<pid_t> spawn(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
    return pid;
}

namespace {

Started spawned(const std::string& program, const std::vector<std::string>& arguments) {
    const auto pid = spawn(program, arguments);
    return pid ? Started{true, pid} : Started{};
}

// Starts the GIO handler with the URI. None when it could not be started at all.
std::optional<Started> launch_handler(GAppInfo* app, const std::string& uri) {
    GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
    GError* error = nullptr;
    if (G_IS_DESKTOP_APP_INFO(app)) {
        GPid pid = 0;
        const auto started = [](GDesktopAppInfo*, GPid p, gpointer into) { *static_cast<GPid*>(into) = p; };
        const gboolean ok = g_desktop_app_info_launch_uris_as_manager(
            G_DESKTOP_APP_INFO(app), &uris, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
            nullptr, nullptr, started, &pid, &error);
        if (error) g_error_free(error);
        if (!ok) return std::nullopt;
        // Started through D-Bus activation: no process of ours to watch.
        if (pid <= 0) return Started{true, std::nullopt};
        return Started{true, pid};
    }
    const gboolean ok = g_app_info_launch_uris(app, &uris, nullptr, &error);
    if (error) g_error_free(error);
    if (!ok) return std::nullopt;
    return Started{true, std::nullopt};
}

Started desktop_start(const std::string& uri) {
    GFile* file = g_file_new_for_uri(uri.c_str());
    GAppInfo* app = g_file_query_default_handler(file, nullptr, nullptr);
    g_object_unref(file);
    if (app) {
        const auto started = launch_handler(app, uri);
        g_object_unref(app);
        if (started) return *started;
    }
    return spawned("xdg-open", {uri});
}

}  // namespace

void DesktopLauncher::launch(std::string uri, Took took) const {
    Handlers::shared().hand_over([uri = std::move(uri)] { return desktop_start(uri); }, std::move(took), watch_);
}

bool run_handler(const std::string& program, const std::vector<std::string>& arguments,
                 std::chrono::milliseconds watch) {
    return waited([&](Took took) {
        Handlers::shared().hand_over([program, arguments] { return spawned(program, arguments); }, std::move(took),
                                     watch);
    });
}

}  // namespace veskarn_platform::linux_os
