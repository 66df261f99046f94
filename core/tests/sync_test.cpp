/*
 * Checks when a PoisonableMutex becomes poisoned: when a guard is released by an exception thrown
 * during its lifetime, not by a normal release or by an exception that was already in flight.
 */
#include "sync.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using veskarn_core::sync::PoisonableMutex;

TEST(PoisonableMutex, NormalReleaseLeavesItClean) {
    PoisonableMutex m;
    { auto g = m.lock(); EXPECT_FALSE(g.was_poisoned()); }
    std::optional<PoisonableMutex::Guard> g;
    EXPECT_EQ(m.try_lock(g), PoisonableMutex::TryResult::Acquired);
}

TEST(PoisonableMutex, ReleaseDuringUnwindingPoisons) {
    PoisonableMutex m;
    try {
        auto g = m.lock();
        throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(m.poisoned());
    std::optional<PoisonableMutex::Guard> g;
    // Poisoned still hands over the lock, so the guard is filled and has to be released by the
    // reset below.
    EXPECT_EQ(m.try_lock(g), PoisonableMutex::TryResult::Poisoned);
    ASSERT_TRUE(g.has_value());
    g.reset();
    m.clear_poison();
    EXPECT_FALSE(m.poisoned());
}

TEST(PoisonableMutex, HeldElsewhereIsBusy) {
    PoisonableMutex m;
    auto held = m.lock();
    std::thread other([&] {
        std::optional<PoisonableMutex::Guard> g;
        // Tried from a second thread while `held` keeps the lock here; Busy must leave the guard
        // empty.
        EXPECT_EQ(m.try_lock(g), PoisonableMutex::TryResult::Busy);
        EXPECT_FALSE(g.has_value());
    });
    other.join();
}

TEST(PoisonableMutex, GuardCaughtInsideAnOuterUnwindIsNotPoisoned) {
    // A guard taken while some exception is already in flight only poisons on a new one.
    PoisonableMutex m;
    struct Probe {
        PoisonableMutex& m;
        // Runs while "outer" unwinds the stack, so the guard is both taken and released with that
        // one exception in flight.
        ~Probe() { auto g = m.lock(); }
    };
    try {
        Probe p{m};
        throw std::runtime_error("outer");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(m.poisoned());
}
