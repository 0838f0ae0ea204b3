/*
 * Checks how a coroutine wait is raced against stop values sent over a control channel, and how a
 * plain wait for such a stop ends. Most tests start a coroutine on their own io_context and settle
 * it so that its waits are in place, then send, close, release or abandon and settle again before
 * looking at the result. The waiter counts of the channel, notifier and semaphore show whether the
 * losing side has left. Actions made with no settle between them are pending together, which is
 * how the tests set up close races.
 */
#include "runtime/control.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/notifier.hpp"
#include "runtime/semaphore.hpp"
#include "runtime_test/drive.hpp"
#include "runtime_test/unwinds.hpp"

namespace {

using drive::settle;
using drive::start;
using runtime::ControlStop;
using Kind = ControlStop::Kind;

// 0 gives no stop at all, 1 and 2 both give a pause, and 3 gives a cancel, as does a value well
// above it, 200. The stop keeps the raw value, so the two pauses can still be told apart.
TEST(ControlStop, MapsTheControlValues) {
    struct Case {
        runtime::ControlValue value;
        std::optional<Kind> kind;
    };
    for (auto [value, kind] : {Case{0, std::nullopt}, Case{1, Kind::Pause}, Case{2, Kind::Pause},
                               Case{3, Kind::Cancel}, Case{200, Kind::Cancel}}) {
        auto stop = ControlStop::from_value(value);
        ASSERT_EQ(stop.has_value(), kind.has_value()) << int(value);
        if (stop) {
            EXPECT_EQ(stop->kind, *kind);
            EXPECT_EQ(stop->value, value);
        }
    }
}

// An asio awaitable runs none of its body until it is awaited, so the flag tells whether the race
// ever began its wait. It is held by reference and must outlive the coroutine.
asio::awaitable<void> mark_started(bool& started, runtime::Notifier never) {
    started = true;
    co_await never.wait();
}

TEST(RaceControl, APendingStopIsLookedAtFirst) {
    asio::io_context io;
    auto [tx, rx] = runtime::control_channel();
    // Sent before the race starts, so the stop is already unseen when the race first looks.
    tx.send(runtime::control_pause_all);
    bool started = false;
    runtime::Notifier never;
    auto race = start(io, runtime::race_control(rx, mark_started(started, never)));
    settle(io);
    ASSERT_TRUE(race->done && race->value);
    EXPECT_EQ(*race->value, (ControlStop{Kind::Pause, 2}));
    EXPECT_FALSE(started);           // the wait never began
    EXPECT_FALSE(rx.has_changed());  // the value was marked seen
}

TEST(RaceControl, AWaitThatFinishesFirstWinsAndTheControlWaiterLeaves) {
    asio::io_context io;
    auto [tx, rx] = runtime::control_channel();
    runtime::Semaphore semaphore(1);
    // Takes the only permit, so the acquire inside the race has to queue.
    auto held = semaphore.try_acquire();
    auto race = start(io, runtime::race_control(rx, semaphore.acquire()));
    settle(io);
    EXPECT_EQ(tx.waiting(), 1u);
    // The control side is cancelled by the win, and ends without throwing.
    const auto before = drive::unwinds();
    held->release();
    settle(io);
    EXPECT_EQ(drive::unwinds(), before);
    ASSERT_TRUE(race->done && race->value);
    // A wait that yields a value gives a variant: index 0 holds that value, here the permit, and
    // index 1 the stop. A wait that yields nothing gives an optional stop instead, empty when the
    // wait finished.
    ASSERT_EQ(race->value->index(), 0u);
    EXPECT_EQ(std::get<0>(*race->value).count(), 1u);
    EXPECT_EQ(tx.waiting(), 0u);
}

TEST(RaceControl, AChangeBackToRunKeepsTheSameWaitGoing) {
    asio::io_context io;
    auto [tx, rx] = runtime::control_channel();
    runtime::Notifier notifier;
    auto race = start(io, runtime::race_control(rx, notifier.wait()));
    settle(io);
    tx.send(runtime::control_run);
    // Lets the race wake for the run value and go back to waiting before the checks below.
    settle(io);
    EXPECT_FALSE(race->done);
    EXPECT_EQ(notifier.waiting(), 1u);  // not restarted: still the one waiter
    notifier.notify_all();
    settle(io);
    ASSERT_TRUE(race->done && race->value);
    EXPECT_EQ(*race->value, std::nullopt);
    EXPECT_EQ(tx.waiting(), 0u);
}

TEST(RaceControl, AStopAbandonsTheWaitAndItsPlaceInLine) {
    for (auto value : {runtime::control_pause, runtime::control_cancel}) {
        asio::io_context io;
        auto [tx, rx] = runtime::control_channel();
        runtime::Semaphore semaphore(1);
        auto held = semaphore.try_acquire();
        auto race = start(io, runtime::race_control(rx, semaphore.acquire()));
        settle(io);
        EXPECT_EQ(semaphore.waiting(), 1u);
        tx.send(value);
        settle(io);
        ASSERT_TRUE(race->done && race->value);
        ASSERT_EQ(race->value->index(), 1u);
        EXPECT_EQ(std::get<1>(*race->value).value, value);
        // Checked before the release: a waiter still in line would be handed the permit, and the
        // count below would be 0 instead of 1.
        EXPECT_EQ(semaphore.waiting(), 0u);
        held->release();
        EXPECT_EQ(semaphore.available(), 1u);  // nothing granted to the loser
    }
}

TEST(RaceControl, AStopThatRacesAGrantGivesTheGrantBack) {
    asio::io_context io;
    auto [tx, rx] = runtime::control_channel();
    runtime::Semaphore semaphore(1);
    auto held = semaphore.try_acquire();
    auto race = start(io, runtime::race_control(rx, semaphore.acquire()));
    settle(io);
    tx.send(runtime::control_cancel);
    held->release();  // both ready in the same turn
    settle(io);
    ASSERT_TRUE(race->done && race->value);
    // Either side may win. If the acquire did, its permit sits in the result and none is
    // available; if the stop did, the permit must already be back.
    EXPECT_EQ(semaphore.available(), race->value->index() == 0 ? 0u : 1u);
    // Destroys the result along with a permit it may hold, so one is available whichever side won.
    race->value.reset();
    EXPECT_EQ(semaphore.available(), 1u);
}

TEST(RaceControl, AClosedChannelEndsTheWaitOrIsLeftForLater) {
    {
        asio::io_context io;
        auto [tx, rx] = runtime::control_channel();
        runtime::Notifier notifier;
        auto race = start(io, runtime::race_control(rx, notifier.wait()));
        settle(io);
        tx.close();
        settle(io);
        ASSERT_TRUE(race->done && race->value);
        EXPECT_EQ(*race->value, (ControlStop{Kind::Closed, 0}));
        EXPECT_EQ(notifier.waiting(), 0u);
        // Closed before the race: looked at first as well.
        auto again = start(io, runtime::race_control(rx, notifier.wait()));
        settle(io);
        ASSERT_TRUE(again->done && again->value);
        // The first dereference reaches the race's result, the second the stop inside it.
        EXPECT_TRUE((*again->value)->is_closed());
    }
    {
        asio::io_context io;
        auto [tx, rx] = runtime::control_channel();
        runtime::Notifier notifier;
        auto race =
            start(io, runtime::race_control(rx, notifier.wait(), runtime::ControlClose::Ignored));
        settle(io);
        tx.close();
        settle(io);
        // With the close ignored, only the notifier can still end this race.
        EXPECT_FALSE(race->done);
        notifier.notify_all();
        settle(io);
        ASSERT_TRUE(race->done && race->value);
        EXPECT_EQ(*race->value, std::nullopt);
    }
}

TEST(RaceControl, AbandoningTheRaceWithdrawsBothSides) {
    asio::io_context io;
    auto [tx, rx] = runtime::control_channel();
    // With no permits from the start, the acquire waits without anyone holding one.
    runtime::Semaphore semaphore(0);
    auto race = start(io, runtime::race_control(rx, semaphore.acquire()));
    settle(io);
    EXPECT_EQ(tx.waiting(), 1u);
    EXPECT_EQ(semaphore.waiting(), 1u);
    race->abandon();
    settle(io);
    // Here cancellation surfaces as an error of the task, unlike in the non-throwing wait tested
    // below.
    EXPECT_TRUE(race->done && drive::is_aborted(race->error));
    EXPECT_EQ(tx.waiting(), 0u);
    EXPECT_EQ(semaphore.waiting(), 0u);
}

// What the non-throwing wait for a stop returned.
struct Waited {
    // Compared only when ec is clear; a cancelled wait is judged by ec alone.
    runtime::ControlStop stop;
    std::error_code ec;
};

// Cancellation comes back through ec, so the coroutine still returns a value. The receiver is held
// by reference and must outlive it.
asio::awaitable<Waited> wait_nothrow(runtime::ControlReceiver& rx, runtime::ControlClose close) {
    Waited waited;
    waited.stop = co_await runtime::wait_for_control_stop(rx, close, waited.ec);
    co_return waited;
}

TEST(WaitForControlStop, TheNothrowFormSeesEveryStopAndEndsQuietlyWhenCancelled) {
    struct Case {
        std::string name;
        runtime::ControlClose close;
        // Gets the task as well as the sender, so that a case can end the wait by cancelling it.
        std::function<void(runtime::ControlSender&, drive::TaskState<Waited>&)> end;
        std::optional<ControlStop> stop;  // nothing: cancelled
    };
    std::vector<Case> cases{
        {"pause all", runtime::ControlClose::EndsWait,
         [](auto& tx, auto&) { tx.send(runtime::control_pause_all); }, ControlStop{Kind::Pause, 2}},
        {"cancel", runtime::ControlClose::EndsWait,
         [](auto& tx, auto&) { tx.send(runtime::control_cancel); }, ControlStop{Kind::Cancel, 3}},
        {"closed", runtime::ControlClose::EndsWait, [](auto& tx, auto&) { tx.close(); },
         ControlStop{Kind::Closed, 0}},
        {"closed, ignored, then cancelled", runtime::ControlClose::Ignored,
         [](auto& tx, auto& task) {
             // No settle between the two: the close and the cancellation are pending together, and
             // the result must be the cancellation.
             tx.close();
             task.abandon();
         },
         std::nullopt},
        {"cancelled", runtime::ControlClose::EndsWait, [](auto&, auto& task) { task.abandon(); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [tx, rx] = runtime::control_channel();
        auto task = start(io, wait_nothrow(rx, c.close));
        settle(io);
        tx.send(runtime::control_run);  // waited past
        settle(io);
        ASSERT_FALSE(task->done);
        // Read once the wait is suspended, so that only unwinding caused by its end would change
        // the count.
        const auto before = drive::unwinds();
        c.end(tx, *task);
        settle(io);
        EXPECT_EQ(drive::unwinds(), before);
        ASSERT_TRUE(task->done && !task->error && task->value);
        if (c.stop) {
            EXPECT_FALSE(task->value->ec);
            EXPECT_EQ(task->value->stop, *c.stop);
        } else {
            EXPECT_EQ(task->value->ec, asio::error::operation_aborted);
        }
        EXPECT_EQ(rx.state()->waiting(), 0u);
    }
}

}  // namespace
