// The stop model: sources with reasons and children, subscriptions that
// remove themselves, and a task bound to a source whose waits end at a stop
// or a deadline without a race of their own.
#include "runtime/stop.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <vector>

#include "runtime/control.hpp"
#include "runtime/notifier.hpp"
#include "runtime/semaphore.hpp"
#include "runtime_test/drive.hpp"
#include "runtime_test/unwinds.hpp"

namespace {

using namespace std::chrono_literals;
using drive::settle;
using drive::start;
using runtime::StopReason;
using runtime::StopScope;
using runtime::StopSource;

TEST(StopSource, TheFirstReasonStaysAndReachesTheChildren) {
    StopSource download;
    auto attempt = download.child();
    auto lane = attempt.child();
    std::vector<StopReason> seen;
    auto watching = lane.subscribe([&](StopReason r) { seen.push_back(r); });

    EXPECT_FALSE(lane.stop_requested());
    EXPECT_TRUE(download.request_stop(StopReason::Pause));
    EXPECT_FALSE(download.request_stop(StopReason::Cancel));
    EXPECT_EQ(download.reason(), StopReason::Pause);
    EXPECT_TRUE(attempt.stop_requested());
    EXPECT_EQ(lane.reason(), StopReason::Pause);
    EXPECT_EQ(seen, std::vector<StopReason>{StopReason::Pause});

    // A child made after the stop is stopped at once.
    EXPECT_EQ(download.child().reason(), StopReason::Pause);
}

TEST(StopSource, AChildStopsAloneAndADroppedSubscriptionIsNotCalled) {
    StopSource attempt;
    auto lane = attempt.child();
    int calls = 0;
    {
        auto dropped = attempt.subscribe([&](StopReason) { ++calls; });
    }
    auto kept = attempt.subscribe([&](StopReason) { ++calls; });
    EXPECT_TRUE(lane.request_stop(StopReason::Retire));
    EXPECT_FALSE(attempt.stop_requested());
    EXPECT_EQ(calls, 0);
    attempt.request_stop(StopReason::Abort);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(lane.reason(), StopReason::Retire);  // its own reason stays

    int late = 0;
    auto after = attempt.subscribe([&](StopReason r) { late += r == StopReason::Abort; });
    EXPECT_EQ(late, 1);
}

TEST(StopSource, ControlValuesMapToReasons) {
    EXPECT_EQ(runtime::stop_reason_of(0), std::nullopt);
    EXPECT_EQ(runtime::stop_reason_of(1), StopReason::Pause);
    EXPECT_EQ(runtime::stop_reason_of(2), StopReason::PauseAll);
    EXPECT_EQ(runtime::stop_reason_of(3), StopReason::Cancel);
    EXPECT_EQ(runtime::stop_reason_of(200), StopReason::Cancel);
}

// What a bound task saw.
struct Seen {
    std::optional<bool> finished;  // the wait ran to its end
    bool deadline = false;
    bool stopped = false;
};

asio::awaitable<void> wait_once(StopScope& scope, asio::awaitable<void> op, Seen& seen) {
    seen.finished = co_await scope.wait(std::move(op));
    seen.deadline = scope.deadline_passed();
    seen.stopped = scope.stop_requested();
}

asio::awaitable<void> bound(StopScope& scope, asio::awaitable<void> task) {
    co_await scope.run(co_await asio::this_coro::executor, std::move(task));
}

TEST(StopScope, AStopEndsTheWaitAndWithdrawsIt) {
    asio::io_context io;
    StopSource source;
    StopScope scope(source);
    runtime::Notifier notifier;
    Seen seen;
    auto task = start(io, bound(scope, wait_once(scope, notifier.wait(), seen)));
    settle(io);
    EXPECT_EQ(notifier.waiting(), 1u);
    source.request_stop(StopReason::Cancel);
    settle(io);
    ASSERT_TRUE(task->done);
    EXPECT_FALSE(task->error);
    EXPECT_EQ(seen.finished, false);
    EXPECT_TRUE(seen.stopped);
    EXPECT_EQ(notifier.waiting(), 0u);
}

TEST(StopScope, AStopAlreadyRequestedIsLookedAtFirst) {
    asio::io_context io;
    StopSource source;
    source.request_stop(StopReason::Pause);
    StopScope scope(source);
    runtime::Notifier notifier;
    Seen seen;
    auto task = start(io, bound(scope, wait_once(scope, notifier.wait(), seen)));
    settle(io);
    ASSERT_TRUE(task->done);
    EXPECT_EQ(seen.finished, false);
    EXPECT_EQ(notifier.waiting(), 0u);  // never started
}

TEST(StopScope, AWaitThatEndsFirstIsKept) {
    asio::io_context io;
    StopSource source;
    StopScope scope(source);
    runtime::Notifier notifier;
    Seen seen;
    auto task = start(io, bound(scope, wait_once(scope, notifier.wait(), seen)));
    settle(io);
    notifier.notify_all();
    settle(io);
    ASSERT_TRUE(task->done);
    EXPECT_EQ(seen.finished, true);
    source.request_stop(StopReason::Cancel);  // after the task: harmless
    settle(io);
}

asio::awaitable<void> wait_with_deadline(StopScope& scope, runtime::Notifier notifier, Seen& first,
                                         Seen& second) {
    scope.set_deadline_after(20ms);
    co_await wait_once(scope, notifier.wait(), first);
    scope.clear_deadline();
    // A far deadline, moved later per wait, costs nothing and cuts nothing.
    scope.set_deadline_after(10s);
    scope.set_deadline_after(20s);
    asio::steady_timer pause(co_await asio::this_coro::executor, 30ms);
    co_await wait_once(scope, pause.async_wait(asio::use_awaitable), second);
    scope.clear_deadline();
}

TEST(StopScope, ADeadlineEndsOneWaitAndTheNextRuns) {
    asio::io_context io;
    StopSource source;
    StopScope scope(source);
    runtime::Notifier notifier;
    Seen first;
    Seen second;
    auto task = start(io, bound(scope, wait_with_deadline(scope, notifier, first, second)));
    io.run_for(2s);
    ASSERT_TRUE(task->done);
    EXPECT_FALSE(task->error);
    EXPECT_EQ(first.finished, false);
    EXPECT_TRUE(first.deadline);
    EXPECT_FALSE(first.stopped);
    EXPECT_EQ(notifier.waiting(), 0u);
    EXPECT_EQ(second.finished, true);
    EXPECT_FALSE(second.deadline);
}

asio::awaitable<void> shield_then_wait(StopScope& scope, runtime::Notifier inside,
                                       runtime::Notifier after, Seen& shielded, Seen& next) {
    auto op = inside.wait();
    co_await scope.shielded(std::move(op));
    shielded.finished = true;
    shielded.stopped = scope.stop_requested();
    co_await wait_once(scope, after.wait(), next);
}

TEST(StopScope, AShieldedWaitRunsOnAndTheNextWaitSeesTheStop) {
    asio::io_context io;
    StopSource source;
    StopScope scope(source);
    runtime::Notifier inside;
    runtime::Notifier after;
    Seen shielded;
    Seen next;
    auto task = start(io, bound(scope, shield_then_wait(scope, inside, after, shielded, next)));
    settle(io);
    source.request_stop(StopReason::Pause);
    settle(io);
    EXPECT_FALSE(task->done);
    EXPECT_EQ(inside.waiting(), 1u);
    inside.notify_all();
    settle(io);
    ASSERT_TRUE(task->done);
    EXPECT_FALSE(task->error);
    EXPECT_EQ(shielded.finished, true);
    EXPECT_TRUE(shielded.stopped);
    EXPECT_EQ(next.finished, false);
    EXPECT_EQ(after.waiting(), 0u);
}

TEST(ControlLink, StopsTheSourceAtAStopButNotAtRun) {
    asio::io_context io;
    auto [sender, receiver] = runtime::control_channel();
    StopSource source;
    {
        runtime::ControlLink link(io.get_executor(), receiver, source);
        settle(io);
        sender.send(runtime::control_run);
        settle(io);
        EXPECT_FALSE(source.stop_requested());
        sender.send(runtime::control_pause_all);
        sender.send(runtime::control_run);  // the latest value counts
        settle(io);
        EXPECT_FALSE(source.stop_requested());
        sender.send(runtime::control_pause_all);
        settle(io);
        EXPECT_EQ(source.reason(), StopReason::PauseAll);
    }
    settle(io);
    EXPECT_EQ(sender.waiting(), 0u);

    // Dropping a link ends its task without throwing and without a stop.
    auto [quiet_tx, quiet_rx] = runtime::control_channel();
    StopSource kept;
    {
        runtime::ControlLink link(io.get_executor(), quiet_rx, kept);
        settle(io);
        EXPECT_EQ(quiet_tx.waiting(), 1u);
    }
    const auto before = drive::unwinds();
    settle(io);
    EXPECT_EQ(drive::unwinds(), before);
    EXPECT_EQ(quiet_tx.waiting(), 0u);
    EXPECT_FALSE(kept.stop_requested());

    // A pending value and a closed channel are looked at first.
    auto [tx, rx] = runtime::control_channel();
    tx.send(runtime::control_cancel);
    StopSource pending;
    runtime::ControlLink first(io.get_executor(), rx, pending);
    EXPECT_EQ(pending.reason(), StopReason::Cancel);
    auto [gone_tx, gone_rx] = runtime::control_channel();
    gone_tx.close();
    StopSource closed;
    runtime::ControlLink second(io.get_executor(), gone_rx, closed);
    EXPECT_EQ(closed.reason(), StopReason::Closed);
    settle(io);
}

}  // namespace
