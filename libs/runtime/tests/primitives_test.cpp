/*
 * Steps coroutine waits on a notifier, a watch channel, a semaphore, an async mutex and a
 * suspend_nothrow service through chosen interleavings on an io_context. A wait is started as a
 * task, `settle` is called, and the task state and the primitive's own counters are then checked.
 * A race between completion and cancellation is made by calling the completing operation and
 * `abandon()` with no `settle` between them. Cancelled waits must report operation_aborted, leave
 * no waiter queued and give back whatever had already been granted to them.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/notifier.hpp"
#include "runtime/pending_op.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/watch.hpp"
#include "runtime_test/drive.hpp"
#include "runtime_test/unwinds.hpp"

namespace {

using drive::settle;
using drive::start;

TEST(Notifier, WakesEveryCurrentWaiterAndStoresNothingForLaterOnes) {
    asio::io_context io;
    runtime::Notifier notifier;
    auto a = start(io, notifier.wait());
    auto b = start(io, notifier.wait());
    settle(io);
    EXPECT_FALSE(a->done);
    EXPECT_EQ(notifier.waiting(), 2u);

    notifier.notify_all();
    // Started before `settle`, while the wake-up of `a` and `b` is still being delivered, so a
    // notification that was stored would wrongly finish this wait too.
    auto late = start(io, notifier.wait());
    settle(io);
    EXPECT_TRUE(a->done && !a->error);
    EXPECT_TRUE(b->done && !b->error);
    EXPECT_FALSE(late->done);  // began waiting after the wake-up

    notifier.notify_all();
    settle(io);
    EXPECT_TRUE(late->done);
    EXPECT_EQ(notifier.waiting(), 0u);
}

TEST(Notifier, EpochTakenBeforeTheCheckCatchesANotificationInBetween) {
    asio::io_context io;
    runtime::Notifier notifier;
    // A caller reads the epoch first, then checks its condition, then waits with that epoch. The
    // notify_all below makes the epoch out of date, so the wait ends at once; a plain wait()
    // started at that point would stay pending, as `late` does in the test above.
    const auto epoch = notifier.epoch();
    notifier.notify_all();  // lands between the check and the wait
    auto waiter = start(io, notifier.wait(epoch));
    settle(io);
    EXPECT_TRUE(waiter->done && !waiter->error);
}

TEST(Notifier, WaitUntilSetRechecksTheFlagOnEveryWakeUp) {
    asio::io_context io;
    runtime::Notifier notifier;
    // An atomic cannot be copied, so the waiter reads this very object, which must outlive the
    // wait.
    std::atomic<bool> flag{false};
    auto waiter = start(io, runtime::wait_until_set(flag, notifier));
    settle(io);
    notifier.notify_all();  // woken, flag still false: waits again
    settle(io);
    EXPECT_FALSE(waiter->done);
    // Set before notifying, the order callers need: a waiter that woke first would read false and
    // go back to waiting.
    flag = true;
    notifier.notify_all();
    settle(io);
    EXPECT_TRUE(waiter->done && !waiter->error);
}

TEST(Watch, ChangedGivesTheNewestValueAndMarksItSeen) {
    asio::io_context io;
    auto [tx, rx] = runtime::watch_channel<int>(0);
    EXPECT_FALSE(rx.has_changed());  // the initial value counts as seen
    tx.send(1);
    tx.send(2);
    EXPECT_TRUE(rx.has_changed());
    auto first = start(io, rx.changed());
    settle(io);
    ASSERT_TRUE(first->done);
    // The outer optional is the task's result, the inner one what `changed` returned, where
    // nullopt would mean closed. Of the two sends only the 2 arrives, as a newer value replaces an
    // unseen older one.
    EXPECT_EQ(first->value, std::optional<std::optional<int>>(2));
    EXPECT_FALSE(rx.has_changed());

    auto second = start(io, rx.changed());
    settle(io);
    EXPECT_FALSE(second->done);
    EXPECT_EQ(tx.waiting(), 1u);
    tx.send(3);
    settle(io);
    ASSERT_TRUE(second->done);
    EXPECT_EQ(**second->value, 3);
}

TEST(Watch, CloseWakesWaitersAfterAnyUnseenValue) {
    asio::io_context io;
    auto [tx, rx] = runtime::watch_channel<int>(0);
    // Each receiver has its own seen mark: the 5 that `other` consumes below is still unseen for
    // `rx`.
    auto other = tx.subscribe();
    auto waiting = start(io, other.changed());
    settle(io);
    // No `settle` before the sender goes, so value and closure are both in place when the waiter
    // resumes, and the value must win.
    tx.send(5);
    {
        auto gone = std::move(tx);  // dropping the sender closes the channel
    }
    settle(io);
    ASSERT_TRUE(waiting->done);
    EXPECT_EQ(**waiting->value, 5);

    auto unseen = start(io, rx.changed());
    settle(io);
    EXPECT_EQ(**unseen->value, 5);  // the unseen value comes before the closure
    auto closed = start(io, rx.changed());
    settle(io);
    ASSERT_TRUE(closed->done);
    // The task did produce a result, and that result is nullopt, the sign of a closed channel.
    EXPECT_EQ(*closed->value, std::nullopt);
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rx.borrow(), 5);  // the last value stays readable
}

TEST(Watch, KeepsWaitingModeOutlivesTheClosure) {
    asio::io_context io;
    auto [tx, rx] = runtime::watch_channel<int>(0);
    auto waiter = start(io, rx.changed(runtime::OnClose::KeepsWaiting));
    settle(io);
    tx.close();
    settle(io);
    EXPECT_FALSE(waiter->done);
    // Neither a value nor the closure will end this wait now, so cancelling is the way out, and it
    // must take the waiter off the list.
    waiter->abandon();
    settle(io);
    EXPECT_TRUE(waiter->done && drive::is_aborted(waiter->error));
    EXPECT_EQ(rx.state()->waiting(), 0u);
}

// The overloads turn waits with different results into awaitable<void>, so that one table can hold
// them all as TaskState<void>. The result is dropped at once, which frees a permit or guard, while
// an exception passes through to the task.
asio::awaitable<void> discard(asio::awaitable<runtime::SemaphorePermit> wait) {
    co_await std::move(wait);
}
asio::awaitable<void> discard(asio::awaitable<runtime::AsyncMutexGuard> wait) {
    co_await std::move(wait);
}
asio::awaitable<void> discard(asio::awaitable<std::optional<int>> wait) {
    co_await std::move(wait);
}

// What the non-throwing form of `changed` saw.
struct Saw {
    // Empty after a closure and after a cancel alike; `ec` is what tells the two apart.
    std::optional<int> value;
    std::error_code ec;
};

// Takes the receiver by reference, so it must outlive the suspended task. The error code lives in
// this coroutine's frame and is therefore valid for the whole wait.
asio::awaitable<Saw> changed_nothrow(runtime::WatchReceiver<int>& rx) {
    Saw saw;
    saw.value = co_await rx.changed(runtime::OnClose::Returns, saw.ec);
    co_return saw;
}

TEST(Watch, TheNothrowWaitTellsAChangeAClosureAndACancelApartWithoutThrowing) {
    struct Case {
        std::string name;
        std::function<void(runtime::WatchSender<int>&, drive::TaskState<Saw>&)> end;
        std::optional<int> value;
        bool cancelled;
    };
    std::vector<Case> cases{
        {"change", [](auto& tx, auto&) { tx.send(7); }, 7, false},
        {"closure", [](auto& tx, auto&) { tx.close(); }, std::nullopt, false},
        {"cancel", [](auto&, auto& task) { task.abandon(); }, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [tx, rx] = runtime::watch_channel<int>(0);
        auto task = start(io, changed_nothrow(rx));
        settle(io);
        ASSERT_FALSE(task->done);
        EXPECT_EQ(tx.waiting(), 1u);
        // Read once the wait is suspended, so that the comparison covers nothing but how it ends.
        const auto before = drive::unwinds();
        c.end(tx, *task);
        settle(io);
        EXPECT_EQ(drive::unwinds(), before);
        // Even the cancelled case finishes with a value and no task error, since the cancel is
        // reported through `ec`.
        ASSERT_TRUE(task->done && !task->error && task->value);
        EXPECT_EQ(task->value->value, c.value);
        EXPECT_EQ(task->value->ec == asio::error::operation_aborted, c.cancelled);
        EXPECT_EQ(bool(task->value->ec), c.cancelled);
        EXPECT_EQ(tx.waiting(), 0u);
    }
}

// The count the tests above compare is real: the throwing form of the same
// cancelled wait unwinds, once in each coroutine frame it leaves.
TEST(Watch, TheThrowingWaitUnwindsWhenCancelled) {
    asio::io_context io;
    auto [tx, rx] = runtime::watch_channel<int>(0);
    auto task = start(io, discard(rx.changed()));
    settle(io);
    const auto before = drive::unwinds();
    task->abandon();
    settle(io);
    EXPECT_TRUE(task->done && drive::is_aborted(task->error));
    // At least two frames are left: the wait itself and `discard` around it.
    EXPECT_GE(drive::unwinds() - before, 2u);
}

TEST(Watch, AValueThatRacedTheCancelOfANothrowWaitIsLeftForTheNextWait) {
    asio::io_context io;
    auto [tx, rx] = runtime::watch_channel<int>(0);
    auto lost = start(io, changed_nothrow(rx));
    settle(io);
    tx.send(4);       // wakes the waiter, not yet resumed
    lost->abandon();  // ...and abandoned before it runs
    settle(io);
    ASSERT_TRUE(lost->done && lost->value);
    EXPECT_EQ(lost->value->ec, asio::error::operation_aborted);
    // The cancelled wait must not mark the 4 as seen, or the next wait would sit there without it.
    EXPECT_TRUE(rx.has_changed());
    auto next = start(io, changed_nothrow(rx));
    settle(io);
    ASSERT_TRUE(next->done && next->value);
    EXPECT_EQ(next->value->value, 4);
    EXPECT_FALSE(next->value->ec);
}

// A service built on suspend_nothrow: hands out one permit of `semaphore`
// to the op it keeps, when the test says so.
struct Grantor {
    runtime::Semaphore semaphore{1};
    // Set while a wait is pending. Whoever completes the op, grant or cancel, takes it out first,
    // so it is completed once.
    runtime::PendingOpPtr<runtime::SemaphorePermit> parked;

    asio::awaitable<std::tuple<std::error_code, runtime::SemaphorePermit>> wait() {
        auto park = [this](runtime::PendingOpPtr<runtime::SemaphorePermit> op) {
            // Registered while `op` is still held here, as the next statement moves it away. After
            // a grant `parked` is empty and this handler does nothing.
            op->on_cancel([this] {
                if (auto withdrawn = std::move(parked))
                    withdrawn->complete(asio::error::operation_aborted, {});
            });
            parked = std::move(op);
        };
        return runtime::suspend_nothrow<runtime::SemaphorePermit>(std::move(park));
    }

    // Needs a parked op and a free permit, as both are dereferenced unchecked. `parked` is emptied
    // before the op is completed.
    void grant() { std::exchange(parked, nullptr)->complete({}, *semaphore.try_acquire()); }
};

TEST(SuspendNothrow, ACancelledWaitEndsWithoutThrowingAndARacedGrantIsGivenBack) {
    struct Case {
        std::string name;
        bool grant;
        bool abandon;
    };
    for (const auto& c : {Case{"granted", true, false}, Case{"abandoned", false, true},
                          Case{"granted as it was abandoned", true, true}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Grantor grantor;
        auto task = start(io, grantor.wait());
        settle(io);
        ASSERT_FALSE(task->done);
        ASSERT_TRUE(grantor.parked);
        const auto before = drive::unwinds();
        // With both flags set, the grant completes the op first and the cancel follows before the
        // task resumes. The task must then report operation_aborted, and the permit must be back
        // in the semaphore.
        if (c.grant) grantor.grant();
        if (c.abandon) task->abandon();
        settle(io);
        EXPECT_EQ(drive::unwinds(), before);
        ASSERT_TRUE(task->done && !task->error && task->value);
        auto& [ec, permit] = *task->value;
        EXPECT_FALSE(grantor.parked);
        if (c.abandon) {
            EXPECT_EQ(ec, asio::error::operation_aborted);
            EXPECT_FALSE(permit);
            EXPECT_EQ(grantor.semaphore.available(), 1u);  // nothing kept by the loser
        } else {
            EXPECT_FALSE(ec);
            EXPECT_EQ(permit.count(), 1u);
            // The permit still sits in the task's stored result, so it counts as taken.
            EXPECT_EQ(grantor.semaphore.available(), 0u);
        }
    }
}

// Every await point of the primitives: abandoning the wait ends it with
// operation_aborted, leaves no waiter behind and leaks no permit.
struct AwaitPoint {
    std::string name;
    std::function<std::shared_ptr<drive::TaskState<void>>(asio::io_context&)> begin;
    std::function<std::size_t()> waiting;
    std::function<bool()> intact;  // nothing was lost by the withdrawal
};

TEST(Cancellation, AbandoningAnyWaitWithdrawsItAndLeaksNothing) {
    runtime::Notifier notifier;
    auto [tx, rx] = runtime::watch_channel<int>(0);
    runtime::Semaphore semaphore(2);
    // `held` and `locked` have to live through the loop; without them the semaphore and mutex
    // waits would finish at once instead of queueing.
    auto held = semaphore.try_acquire(2);  // all taken: acquire must queue
    runtime::AsyncMutex mutex;
    auto locked = mutex.try_lock();

    std::vector<AwaitPoint> points{
        {"notifier", [&](auto& io) { return start(io, notifier.wait()); },
         [&] { return notifier.waiting(); }, [] { return true; }},
        {"watch", [&](auto& io) { return start(io, discard(rx.changed())); },
         [&] { return tx.waiting(); }, [&] { return !rx.has_changed(); }},
        {"semaphore", [&](auto& io) { return start(io, discard(semaphore.acquire(1))); },
         [&] { return semaphore.waiting(); }, [&] { return semaphore.available() == 0; }},
        {"mutex", [&](auto& io) { return start(io, discard(mutex.lock())); },
         [&] { return mutex.waiting(); }, [&] { return locked->owns_lock(); }},
    };
    for (auto& point : points) {
        SCOPED_TRACE(point.name);
        // A fresh context for each point, while the primitives are shared by all of them and
        // captured by reference.
        asio::io_context io;
        auto task = point.begin(io);
        settle(io);
        ASSERT_FALSE(task->done);
        EXPECT_EQ(point.waiting(), 1u);
        task->abandon();
        settle(io);
        EXPECT_TRUE(task->done);
        EXPECT_TRUE(drive::is_aborted(task->error));
        EXPECT_EQ(point.waiting(), 0u);
        EXPECT_TRUE(point.intact());
    }
    // Both permits must come back as available; a grant to the withdrawn waiter would leave only
    // one.
    held->release();
    EXPECT_EQ(semaphore.available(), 2u);
}

// The semaphore is passed by value, yet the copies share one state, as the waiter count read from
// the original shows. Moving the permit into `kept` lets it outlive the coroutine; otherwise it
// would be released on return and the next waiter would run straight away.
asio::awaitable<void> take_and_record(runtime::Semaphore semaphore, std::vector<int>& order,
                                      int who, std::vector<runtime::SemaphorePermit>& kept) {
    auto permit = co_await semaphore.acquire(1);
    order.push_back(who);
    kept.push_back(std::move(permit));
}

TEST(Semaphore, GrantsInArrivalOrderAndNobodyJumpsTheQueue) {
    asio::io_context io;
    runtime::Semaphore semaphore(1);
    auto first = semaphore.try_acquire();
    ASSERT_TRUE(first);
    std::vector<int> order;
    std::vector<runtime::SemaphorePermit> kept;
    for (int who = 0; who < 3; ++who) start(io, take_and_record(semaphore, order, who, kept));
    settle(io);
    EXPECT_EQ(semaphore.waiting(), 3u);

    first->release();
    // Handed to waiter 0 before it even runs: try_acquire cannot take it.
    EXPECT_FALSE(semaphore.try_acquire());
    settle(io);
    EXPECT_EQ(order, (std::vector<int>{0}));
    // Destroys waiter 0's permit, which hands it to waiter 1; each later clear moves the queue on
    // by one.
    kept.clear();
    settle(io);
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    kept.clear();
    settle(io);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    kept.clear();
    EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, WithdrawnLargeHeadUnblocksSmallerWaitersBehindIt) {
    asio::io_context io;
    runtime::Semaphore semaphore(2);
    auto held = semaphore.try_acquire(1);
    auto big = start(io, semaphore.acquire(2));
    auto small = start(io, semaphore.acquire(1));
    settle(io);
    EXPECT_FALSE(small->done);  // one free, but the head wants two
    // Nothing is released here: one permit is free and one is held throughout. The withdrawal
    // itself must therefore make the semaphore look at its queue again and serve `small`.
    big->abandon();
    settle(io);
    EXPECT_TRUE(drive::is_aborted(big->error));
    ASSERT_TRUE(small->done && small->value);
    EXPECT_EQ(small->value->count(), 1u);
}

TEST(Semaphore, AGrantThatRacedTheCancellationGoesToTheNextWaiter) {
    asio::io_context io;
    runtime::Semaphore semaphore(1);
    auto held = semaphore.try_acquire();
    auto second = start(io, semaphore.acquire());
    auto third = start(io, semaphore.acquire());
    settle(io);
    held->release();    // granted to `second`, not yet resumed
    second->abandon();  // ...and abandoned before it runs
    settle(io);
    EXPECT_TRUE(drive::is_aborted(second->error));
    // Checks in turn that the task ended, that it has a result and that the permit in it is not
    // empty.
    ASSERT_TRUE(third->done && third->value && *third->value);
    EXPECT_EQ(semaphore.available(), 0u);
    // Destroys the permit kept in the task state, which returns it to the semaphore.
    third->value.reset();
    EXPECT_EQ(semaphore.available(), 1u);
}

asio::awaitable<void> lock_and_record(runtime::AsyncMutex mutex, std::vector<int>& order, int who,
                                      runtime::Notifier& release) {
    auto guard = co_await mutex.lock();
    order.push_back(who);
    // The guard is held across this wait, so one notification lets the current holder leave and
    // passes the mutex on.
    co_await release.wait();
}

TEST(AsyncMutex, IsFairAndSkipsAbandonedWaiters) {
    asio::io_context io;
    runtime::AsyncMutex mutex;
    runtime::Notifier release;
    std::vector<int> order;
    std::vector<std::shared_ptr<drive::TaskState<void>>> tasks;
    for (int who = 0; who < 5; ++who)
        tasks.push_back(start(io, lock_and_record(mutex, order, who, release)));
    settle(io);
    EXPECT_EQ(order, (std::vector<int>{0}));
    EXPECT_EQ(mutex.waiting(), 4u);
    // Taken from the middle of the queue 1, 2, 3, 4, so the hand-over from 1 has to go on to 3.
    tasks[2]->abandon();
    settle(io);
    EXPECT_TRUE(drive::is_aborted(tasks[2]->error));
    // Only the holder waits on `release`, so each round ends one task. Rounds one to three let in
    // 1, 3 and 4, and the fourth lets 4 leave, which frees the mutex for the try_lock below.
    for (int round = 0; round < 4; ++round) {
        release.notify_all();
        settle(io);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, AHandOverThatRacedTheCancellationGoesToTheNextWaiter) {
    asio::io_context io;
    runtime::AsyncMutex mutex;
    auto guard = mutex.try_lock();
    auto second = start(io, mutex.lock());
    auto third = start(io, mutex.lock());
    settle(io);
    // Hands the mutex to `second`, which is abandoned before it resumes, so the ownership has to
    // move on to `third`.
    guard->unlock();
    second->abandon();
    settle(io);
    EXPECT_TRUE(drive::is_aborted(second->error));
    ASSERT_TRUE(third->done && third->value);
    EXPECT_TRUE(third->value->owns_lock());
    // The guard in `third`'s stored result still owns the mutex.
    EXPECT_FALSE(mutex.try_lock());
}

}  // namespace
