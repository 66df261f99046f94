#pragma once

// The blocking worker pool of the asynchronous commands: one task per call. A work may wait for
// minutes (behind the work lock, or on the user in a folder picker), so a fixed small pool would
// leave the page's quick polls queued behind it: a new thread starts whenever no thread is idle,
// up to a high cap, and an idle thread ends after a while. A new task goes to the thread idle the
// shortest while, so that under the page's steady polling the threads a burst started still reach
// their idle end.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace veskarn_ui {

class WorkerPool {
public:
    static constexpr std::size_t default_cap = 512;

    explicit WorkerPool(std::size_t cap = default_cap,
                        std::chrono::milliseconds idle_end = std::chrono::milliseconds(30'000));
    // Waits for every task already submitted to end.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The task must not throw (the command frame catches everything).
    void submit(std::function<void()> task);

    std::size_t threads() const;

private:
    // One idle thread, waiting to be handed a task.
    struct Idle {
        std::condition_variable wake;
        bool woken = false;
    };

    void run(std::list<std::thread>::iterator self);
    void reap_locked();

    const std::size_t cap_;
    const std::chrono::milliseconds idle_end_;
    mutable std::mutex mutex_;
    std::condition_variable ended_;  // a thread has moved itself to finished_
    std::deque<std::function<void()>> queue_;
    std::list<std::thread> threads_;
    std::list<std::thread> finished_;  // ended threads waiting to be joined
    std::list<Idle*> idle_;            // the thread idle the shortest while last
    bool stopping_ = false;
};

}  // namespace veskarn_ui
