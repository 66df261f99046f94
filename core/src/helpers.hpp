#pragma once

// A few threads kept for the program's life, started on first need, that short passes over many
// files share with the calling thread: a pass takes a few milliseconds, about what starting
// threads for it would cost on a busy machine. They are never joined; idle, they wait on the
// queue, and the process ends them. There are none when the process may run on one core only.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <sched.h>
#endif

namespace veskarn_core {

class Helpers {
public:
    static constexpr unsigned most = 3;

    static Helpers& get() {
        static Helpers* helpers = new Helpers;  // never destroyed: its threads may still wait on it
        return *helpers;
    }
    std::size_t count() const { return count_; }
    void run(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

private:
    // The cores this process may run on: a helper on a core the caller also needs only takes
    // turns with it.
    static unsigned usable_cores() {
#if defined(__linux__)
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
        return std::thread::hardware_concurrency();
    }
    Helpers() {
        const unsigned cores = usable_cores();
        const std::size_t wanted = cores > 1 ? std::min<std::size_t>(cores - 1, most) : 0;
        for (std::size_t i = 0; i < wanted; ++i) {
            try {
                std::thread([this] { serve(); }).detach();
                ++count_;
            } catch (...) {  // no more threads to be had: the ones there are do the work
                break;
            }
        }
    }
    [[noreturn]] void serve() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::size_t count_ = 0;
};

// The helpers working on one pass besides its caller: a helper joins only while the caller has
// not closed the pass, and closing waits for those that joined, so nothing of the pass is
// touched after the caller moves on.
class Joined {
public:
    // False once closed: the helper leaves at once.
    bool join() {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        ++working_;
        return true;
    }
    void leave() {
        std::lock_guard lock(mutex_);
        if (--working_ == 0) idle_.notify_all();
    }
    void close() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        idle_.wait(lock, [&] { return working_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    bool closed_ = false;
    std::size_t working_ = 0;
};

// Runs `step` once for every index below `count`, on the calling thread and on as many helpers
// as are free, about one per `per_thread` steps; answers once every step is done. A helper that
// starts after the steps are all taken leaves at once and never touches `step`. A step that
// throws is skipped (its work is not done); the others go on.
inline void share(std::size_t count, std::size_t per_thread, const std::function<void(std::size_t)>& step) {
    struct Pass {
        const std::function<void(std::size_t)>* step = nullptr;
        std::size_t count = 0;
        std::atomic<std::size_t> next{0};
        Joined joined;

        void work() noexcept {
            for (std::size_t i = next++; i < count; i = next++) {
                try {
                    (*step)(i);
                } catch (...) {  // out of memory: this step is left undone
                }
            }
        }
        void help() noexcept {
            if (!joined.join()) return;
            work();
            joined.leave();
        }
    };
    auto pass = std::make_shared<Pass>();
    pass->step = &step;
    pass->count = count;
    if (per_thread > 0 && count >= 2 * per_thread) {
        Helpers& helpers = Helpers::get();
        const std::size_t wanted = std::min(count / per_thread - 1, helpers.count());
        try {
            for (std::size_t h = 0; h < wanted; ++h) helpers.run([pass] { pass->help(); });
        } catch (...) {  // not handed out: the calling thread does the rest
        }
    }
    pass->work();
    pass->joined.close();
}

}  // namespace veskarn_core
