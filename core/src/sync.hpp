#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

namespace veskarn_core::sync {

// A mutex that remembers a holder that left by an exception: the state it guarded may be
// half-changed, so later holders can tell ("poisoned") and decide what to do.
class PoisonableMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : mutex_(other.mutex_), exceptions_(other.exceptions_), poisoned_at_lock_(other.poisoned_at_lock_) {
            other.mutex_ = nullptr;
        }
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        // True when an earlier holder left during stack unwinding.
        bool was_poisoned() const { return poisoned_at_lock_; }

        void release() {
            if (!mutex_) return;
            if (std::uncaught_exceptions() > exceptions_) mutex_->poisoned_ = true;
            mutex_->mutex_.unlock();
            mutex_ = nullptr;
        }

    private:
        friend class PoisonableMutex;
        explicit Guard(PoisonableMutex& m)
            : mutex_(&m), exceptions_(std::uncaught_exceptions()), poisoned_at_lock_(m.poisoned_) {}
        PoisonableMutex* mutex_;
        int exceptions_;
        bool poisoned_at_lock_;
    };

    enum class TryResult { Acquired, Busy, Poisoned };

    Guard lock() {
        mutex_.lock();
        return Guard(*this);
    }

    // busy: another thread holds it; poisoned: it was free but a holder left by an exception
    // (the guard is still handed out so the caller may repair or release it).
    TryResult try_lock(std::optional<Guard>& out) {
        if (!mutex_.try_lock()) return TryResult::Busy;
        out.emplace(Guard(*this));
        return out->was_poisoned() ? TryResult::Poisoned : TryResult::Acquired;
    }

    // Waits on `cv` until `done` holds, the mutex released meanwhile; `guard` is this mutex's and
    // holds it again when this returns.
    template <class Done>
    void wait(Guard& guard, std::condition_variable& cv, Done done) {
        (void)guard;
        std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
        cv.wait(held, done);
        held.release();
    }

    bool poisoned() const {
        std::lock_guard lock(const_cast<std::mutex&>(mutex_));
        return poisoned_;
    }

    void clear_poison() {
        std::lock_guard lock(mutex_);
        poisoned_ = false;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
};

}  // namespace veskarn_core::sync
