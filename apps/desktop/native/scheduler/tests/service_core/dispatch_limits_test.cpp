// The dispatch limits: clamping, which writers wake the scheduler, the
// remembered wake-up, and the time until the window's next boundary.
#include "scheduler/dispatch_limits.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <thread>

#include "test_support/run_async.hpp"

namespace scheduler {
namespace {

using namespace std::chrono_literals;

// Exercises the limits object and its wake signal directly, with no scheduler or database behind
// them. A writer changes the shared object and may leave a pending wake-up, which is either polled
// with take_pending or awaited. This coroutine gives a bare wait a result, so run_async can report
// whether it finished in the time allowed.
asio::awaitable<bool> woken(WakeSignal& wake) {
    co_await wake.wait();
    co_return true;
}

TEST(DispatchLimitsTest, MaxActiveIsClampedToOneToEight) {
    EXPECT_EQ(new_dispatch_limits(0, true)->max_active.load(), 1u);
    EXPECT_EQ(new_dispatch_limits(5, true)->max_active.load(), 5u);
    EXPECT_EQ(new_dispatch_limits(9, false)->max_active.load(), 8u);
    auto limits = new_dispatch_limits(3, false);
    EXPECT_FALSE(limits->dispatch_running.load());
    EXPECT_EQ(limits->per_host.load(), 0u);
    EXPECT_FALSE(limits->window().enabled);
    set_max_active(*limits, 100);
    EXPECT_EQ(limits->max_active.load(), 8u);
    set_per_host(*limits, 12);
    EXPECT_EQ(limits->per_host.load(), 8u);
    // Zero is kept, not raised to 1 as for max_active: it turns the per-host limit off.
    set_per_host(*limits, 0);
    EXPECT_EQ(limits->per_host.load(), 0u);
}

TEST(DispatchLimitsTest, EveryWriterButPauseAllWakesTheScheduler) {
    auto limits = new_dispatch_limits(3, true);
    EXPECT_FALSE(limits->wake.take_pending());
    pause_dispatch(*limits);
    EXPECT_FALSE(limits->dispatch_running.load());
    EXPECT_FALSE(limits->wake.take_pending());
    resume_dispatch(*limits);
    EXPECT_TRUE(limits->dispatch_running.load());
    EXPECT_TRUE(limits->wake.take_pending());
    set_max_active(*limits, 2);
    EXPECT_TRUE(limits->wake.take_pending());
    set_per_host(*limits, 2);
    EXPECT_TRUE(limits->wake.take_pending());
}

TEST(DispatchLimitsTest, AWakeUpGivenWhileNobodyWaitsIsRememberedOnce) {
    WakeSignal wake;
    wake.notify();
    wake.notify();
    asio::io_context io;
    EXPECT_TRUE(test_support::run_async(io, woken(wake), 2s).has_value());
    // Only one was kept: the next wait would need a new wake-up.
    EXPECT_FALSE(wake.take_pending());
}

TEST(DispatchLimitsTest, AWakeUpFromAnotherThreadEndsAWait) {
    WakeSignal wake;
    asio::io_context io;
    // The delay lets the wait begin first. Should the notify still come earlier, the remembered
    // wake-up ends the wait just the same.
    std::thread waker([&] {
        std::this_thread::sleep_for(20ms);
        wake.notify();
    });
    EXPECT_TRUE(test_support::run_async(io, woken(wake), 5s).has_value());
    // Must come before wake is destroyed, since the thread holds it by reference; destroying an
    // unjoined std::thread would also terminate the process.
    waker.join();
}

TEST(DispatchLimitsTest, TimeUntilTheNextBoundary) {
    auto limits = new_dispatch_limits(3, true);
    const download_window::OffsetLookup utc = [](std::int64_t) {
        return std::optional<std::int64_t>(0);
    };
    // 2026-06-10T08:59:59.999Z
    const std::int64_t now = 1'781'081'999'999;
    // The window starts disabled, so there is no boundary to wait for.
    EXPECT_EQ(time_until(*limits, now, utc), std::nullopt);
    limits->store_window({true, {9, 0}, {17, 0}});
    EXPECT_EQ(time_until(*limits, now, utc), 1ms);
    // At exactly 09:00 the window counts as open, so the next boundary is its 17:00 end.
    EXPECT_EQ(time_until(*limits, now + 1, utc), 8h);
    const download_window::OffsetLookup broken = [](std::int64_t) {
        return std::optional<std::int64_t>();
    };
    // Without a UTC offset no boundary is given, even with the window enabled.
    EXPECT_EQ(time_until(*limits, now, broken), std::nullopt);
}

}  // namespace
}  // namespace scheduler
