#include "pool.hpp"

namespace veskarn_ui {

WorkerPool::WorkerPool(std::size_t cap, std::chrono::milliseconds idle_end) : cap_(cap == 0 ? 1 : cap), idle_end_(idle_end) {}

WorkerPool::~WorkerPool() {
    std::list<std::thread> all;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        for (Idle* idle : idle_) idle->wake.notify_one();
        // Threads leave only once the queue is empty; wait for each to move itself to finished_.
        ended_.wait(lock, [&] { return threads_.empty(); });
        all.splice(all.end(), finished_);
    }
    for (auto& t : all) t.join();
}

void WorkerPool::reap_locked() {
    // Joining a thread that has announced its end is quick: it only returns.
    for (auto& t : finished_) t.join();
    finished_.clear();
}

void WorkerPool::submit(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    reap_locked();
    queue_.push_back(std::move(task));
    if (!idle_.empty()) {
        Idle* idle = idle_.back();
        idle_.pop_back();
        idle->woken = true;
        idle->wake.notify_one();
        return;
    }
    if (threads_.size() >= cap_) return;  // a busy thread takes it when it is done
    threads_.emplace_back();
    auto self = std::prev(threads_.end());
    *self = std::thread([this, self] { run(self); });
}

void WorkerPool::run(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            Idle idle;
            idle_.push_back(&idle);
            const bool woken = idle.wake.wait_for(lock, idle_end_, [&] { return idle.woken || stopping_; });
            // Still listed unless a task was handed to it.
            if (!idle.woken) idle_.remove(&idle);
            if (!woken) break;  // idle too long
            continue;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // the work's references (Core among them) go before the thread waits again
        lock.lock();
    }
    finished_.splice(finished_.end(), threads_, self);
    ended_.notify_all();
}

std::size_t WorkerPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

}  // namespace veskarn_ui
