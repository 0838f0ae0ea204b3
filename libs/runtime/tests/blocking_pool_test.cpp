// The blocking pool: jobs in the order they were handed over, none lost to a
// thread going idle at the moment a job arrives, every thread really serving,
// and stop and join with jobs still queued.
#include "runtime/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/panic.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::BlockingPool;

// Counts up and lets a test wait, with a time-out, for a total.
class Counter {
  public:
    // Notifies under the lock: a waiter that sees its total may destroy the
    // counter at once, while a pool thread would still be notifying.
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool wait_for(long total, std::chrono::seconds limit = 30s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_ >= total; });
    }
    long count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    long count_ = 0;
};

TEST(BlockingPool, RunsJobsInTheOrderTheyWereHandedOver) {
    {
        BlockingPool pool(1);
        std::vector<int> order;  // only the pool's one thread touches it
        Counter done;
        std::latch hold(1);
        // The first job holds the thread, so the others queue behind it; a
        // job queued by a job comes after everything queued before it.
        asio::post(pool, [&] { hold.wait(); });
        for (int i = 0; i < 100; ++i) {
            asio::post(pool, [&, i] {
                order.push_back(i);
                if (i == 50)
                    asio::post(pool, [&] {
                        order.push_back(1000);
                        done.add();
                    });
                done.add();
            });
        }
        hold.count_down();
        ASSERT_TRUE(done.wait_for(101));
        pool.join();
        ASSERT_EQ(order.size(), 101u);
        for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
        EXPECT_EQ(order[100], 1000);
    }
}

// Jobs handed over one at a time, each only once the one before has ended:
// every job finds the pool's threads idle or on their way to sleep, the
// moment a lost wake-up would leave it queued for good.
TEST(BlockingPool, NoJobIsLostToAThreadGoingIdle) {
    for (const std::size_t threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        BlockingPool pool(threads);
        constexpr long rounds = 20000;
        Counter done;
        for (long i = 0; i < rounds; ++i) {
            asio::post(pool, [&] { done.add(); });
            ASSERT_TRUE(done.wait_for(i + 1)) << "job " << i << " never ran";
        }
    }
}

// Many threads handing over jobs in bursts, with pauses that let the pool's
// threads go idle between them, and jobs that hand over jobs themselves.
TEST(BlockingPool, RunsEveryJobFromManyThreadsAtOnce) {
    {
        BlockingPool pool(4);
        constexpr int producers = 6;
        constexpr int per_producer = 5000;
        Counter done;
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                for (int i = 0; i < per_producer; ++i) {
                    if (i % 2 == 0) {
                        asio::post(pool, [&] { done.add(); });
                    } else {
                        asio::post(pool, [&] { asio::post(pool, [&] { done.add(); }); });
                    }
                    if (i % (50 + p) == 0) std::this_thread::sleep_for(100us);
                }
            });
        }
        for (auto& t : threads) t.join();
        ASSERT_TRUE(done.wait_for(producers * per_producer))
            << done.count() << " of " << producers * per_producer;
    }
}

// As many jobs as threads, each waiting for all the others to start: they
// can only end if every thread serves at once, each woken for its job.
TEST(BlockingPool, ServesWithEveryThreadAtOnce) {
    for (const std::size_t threads : {1u, 2u, 16u}) {
        SCOPED_TRACE(threads);
        BlockingPool pool(threads);
        EXPECT_EQ(pool.size(), threads);
        std::latch all_started(static_cast<std::ptrdiff_t>(threads));
        Counter done;
        std::atomic<int> on_pool{0};
        for (std::size_t i = 0; i < threads; ++i) {
            asio::post(pool, [&] {
                if (pool.get_executor().running_in_this_thread()) ++on_pool;
                all_started.arrive_and_wait();
                done.add();
            });
        }
        ASSERT_TRUE(done.wait_for(static_cast<long>(threads)));
        EXPECT_EQ(on_pool.load(), static_cast<int>(threads));
    }
    EXPECT_FALSE(BlockingPool(1).get_executor().running_in_this_thread());
    EXPECT_EQ(BlockingPool(0).size(), 1u);  // never a pool without a thread
}

TEST(BlockingPool, TheRuntimesPoolHasTheSizeAskedForAndSixteenByDefault) {
    runtime::Runtime asked({.worker_threads = 1, .blocking_threads = 3});
    EXPECT_EQ(asked.blocking_pool().size(), 3u);
    runtime::Runtime plain;
    EXPECT_EQ(plain.blocking_pool().size(), 16u);
}

// A job that owns something, to tell whether it was run or only dropped.
struct Tally {
    std::atomic<int> ran{0};
    std::atomic<int> dropped{0};
};
struct Owned {
    explicit Owned(Tally& t) : tally(&t) {}
    Owned(Owned&& o) noexcept : tally(std::exchange(o.tally, nullptr)) {}
    ~Owned() {
        if (tally) ++tally->dropped;
    }
    Tally* tally;
};

TEST(BlockingPool, StopLeavesQueuedJobsUnrunAndTheirOwnedStateIsFreed) {
    Tally tally;
    std::latch started(1);
    std::latch release(1);
    std::atomic<bool> first_finished{false};
    {
        BlockingPool pool(1);
        asio::post(pool, [&] {
            started.count_down();
            release.wait();
            first_finished = true;
        });
        started.wait();
        for (int i = 0; i < 10; ++i) {
            asio::post(pool, [owned = Owned(tally)]() mutable {
                ++owned.tally->ran;
                owned.tally = nullptr;
            });
        }
        pool.stop();
        release.count_down();
        pool.join();  // the job in hand ends; the queued ones stay queued
        EXPECT_TRUE(first_finished);
        EXPECT_EQ(tally.ran.load(), 0);
        EXPECT_EQ(tally.dropped.load(), 0);
    }
    EXPECT_EQ(tally.ran.load(), 0);
    EXPECT_EQ(tally.dropped.load(), 10);  // destroyed with the pool, unrun
}

TEST(BlockingPool, JoinRunsWhatIsQueuedAndWhatThoseJobsQueue) {
    {
        std::atomic<int> ran{0};
        BlockingPool pool(2);
        std::latch release(1);
        asio::post(pool, [&] { release.wait(); });
        asio::post(pool, [&] { release.wait(); });
        for (int i = 0; i < 50; ++i) {
            asio::post(pool, [&] {
                ++ran;
                asio::post(pool, [&] { ++ran; });
            });
        }
        std::thread releaser([&] {
            std::this_thread::sleep_for(20ms);
            release.count_down();
        });
        pool.join();  // waits for every queued job, not for idle threads
        releaser.join();
        EXPECT_EQ(ran.load(), 100);
    }
}

TEST(BlockingPool, DestroyingAPoolWithBusyThreadsAndQueuedJobsEnds) {
    Tally tally;
    std::atomic<int> in_hand{0};
    {
        BlockingPool pool(2);
        for (int i = 0; i < 2; ++i) {
            asio::post(pool, [&] {
                ++in_hand;
                std::this_thread::sleep_for(20ms);
            });
        }
        while (in_hand.load() < 2) std::this_thread::yield();
        for (int i = 0; i < 5; ++i) asio::post(pool, [owned = Owned(tally)] {});
    }
    EXPECT_EQ(tally.dropped.load(), 5);
}

TEST(BlockingPool, AJobThatThrowsIsAPanicAndThePoolGoesOn) {
    std::atomic<int> panics{0};
    auto previous = runtime::set_panic_hook([&](const runtime::PanicInfo& info) {
        if (runtime::panic_text(info.payload) == "broken") ++panics;
    });
    {
        BlockingPool pool(1);
        Counter done;
        asio::post(pool, [] { throw std::runtime_error("broken"); });
        asio::post(pool, [&] { done.add(); });
        EXPECT_TRUE(done.wait_for(1));
    }
    runtime::set_panic_hook(std::move(previous));
    EXPECT_EQ(panics.load(), 1);
}

// The lanes' writes run on a strand of the pool: one at a time, in order.
TEST(BlockingPool, AStrandOnThePoolRunsItsJobsOneAtATimeInOrder) {
    BlockingPool pool(4);
    auto strand = asio::make_strand(pool.get_executor());
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    Counter done;
    for (int i = 0; i < 200; ++i) {
        asio::post(strand, [&, i] {
            if (++inside > 1) overlapped = true;
            order.push_back(i);
            --inside;
            done.add();
        });
    }
    ASSERT_TRUE(done.wait_for(200));
    EXPECT_FALSE(overlapped);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

// Delayed jobs: when each ran, against when it was due.
struct Ran {
    int id;
    BlockingPool::Clock::time_point at;
    BlockingPool::Clock::time_point ran;
};
class Record {
  public:
    void add(int id, BlockingPool::Clock::time_point at) {
        const auto now = BlockingPool::Clock::now();
        {
            std::lock_guard lock(mutex_);
            ran_.push_back({id, at, now});
        }
        done_.add();
    }
    bool wait_for(long total) { return done_.wait_for(total); }
    std::vector<Ran> ran() {
        std::lock_guard lock(mutex_);
        return ran_;
    }

  private:
    std::mutex mutex_;
    std::vector<Ran> ran_;
    Counter done_;
};

// Lateness a loaded machine may add; never part of what is shown.
constexpr auto late_bound = 500ms;

TEST(BlockingPool, DelayedJobsRunAtTheirTimeNeverBeforeAndInTimeOrder) {
    for (const std::size_t threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        BlockingPool pool(threads);
        Record record;
        const auto start = BlockingPool::Clock::now();
        // Posted out of time order, two at one time, one already past, some
        // through the executor with a callable that can only be moved.
        const std::vector<std::pair<int, std::chrono::milliseconds>> jobs = {
            {4, 160ms}, {1, 40ms}, {3, 120ms}, {2, 80ms}, {5, 160ms}, {0, -10ms}};
        for (const auto& [id, offset] : jobs) {
            const auto at = start + offset;
            if (id % 2 == 0) {
                pool.post_at(at, [&record, id, at] { record.add(id, at); });
            } else {
                auto token = std::make_unique<int>(id);
                pool.get_executor().post_at(
                    at, [&record, at, token = std::move(token)] { record.add(*token, at); });
            }
        }
        ASSERT_TRUE(record.wait_for(static_cast<long>(jobs.size())));
        const auto ran = record.ran();
        for (const auto& r : ran) {
            SCOPED_TRACE(r.id);
            EXPECT_GE(r.ran, r.at) << "ran before its time";
            EXPECT_LE(r.ran, std::max(r.at, start) + late_bound);
        }
        // One thread runs them one after another, so the order is theirs.
        if (threads == 1) {
            ASSERT_EQ(ran.size(), 6u);
            for (int i = 0; i < 6; ++i) EXPECT_EQ(ran[i].id, i);
        }
    }
}

// A paced task: each step, run on the pool, posts the next one 15 ms on and
// returns. In a one-thread pool only the posting thread can wait for it; in
// a larger one it still does.
TEST(BlockingPool, AStepPostedFromAPoolJobThatReturnsRunsAtItsTime) {
    for (const std::size_t threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        BlockingPool pool(threads);
        Record record;
        constexpr int steps = 20;
        std::mutex mutex;
        std::vector<std::thread::id> ran_on;
        std::function<void(int, BlockingPool::Clock::time_point)> step =
            [&](int i, BlockingPool::Clock::time_point at) {
                {
                    std::lock_guard lock(mutex);
                    ran_on.push_back(std::this_thread::get_id());
                }
                record.add(i, at);
                if (i + 1 == steps) return;
                const auto next = at + 15ms;
                pool.post_at(next, [&, i, next] { step(i + 1, next); });
            };
        const auto first = BlockingPool::Clock::now() + 15ms;
        asio::post(pool, [&] { pool.post_at(first, [&] { step(0, first); }); });
        ASSERT_TRUE(record.wait_for(steps));
        for (const auto& r : record.ran()) {
            SCOPED_TRACE(r.id);
            EXPECT_GE(r.ran, r.at);
            EXPECT_LE(r.ran, r.at + late_bound);
        }
        // With nothing else to do, the thread that posts a step waits for it
        // itself: no other thread is woken to wait in its place. One that
        // goes idle meanwhile (still starting, or late for the first job on
        // a loaded machine) may take the wait over, and the one it took it
        // from sleeps on: a thread that gave the steps up never runs one
        // again, as it would when each post woke another.
        std::lock_guard lock(mutex);
        for (std::size_t i = 1; i < ran_on.size(); ++i) {
            if (ran_on[i] == ran_on[i - 1]) continue;
            const auto mine = ran_on.begin() + static_cast<std::ptrdiff_t>(i);
            const auto before = std::find(ran_on.begin(), mine, ran_on[i]);
            EXPECT_TRUE(before == mine)
                << "step " << i << " went back to the thread of step " << before - ran_on.begin();
        }
    }
}

// Delayed jobs from several threads at once, from outside the pool and from
// its jobs, mixed with ordinary ones; then one at a time, each once the last
// has run, so each finds every thread idle or on its way to sleep.
TEST(BlockingPool, NoDelayedJobIsLost) {
    for (const std::size_t threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        BlockingPool pool(threads);
        constexpr int producers = 4;
        constexpr int per_producer = 1000;
        std::vector<std::atomic<int>> runs(producers * per_producer);
        Counter done;
        std::vector<std::thread> posters;
        for (int p = 0; p < producers; ++p) {
            posters.emplace_back([&, p] {
                for (int i = 0; i < per_producer; ++i) {
                    const int id = p * per_producer + i;
                    const auto at =
                        BlockingPool::Clock::now() + std::chrono::milliseconds(i % 7 - 1);
                    auto job = [&, id] {
                        ++runs[id];
                        done.add();
                    };
                    if (i % 3 == 0) {
                        asio::post(pool, [&pool, at, job] { pool.post_at(at, job); });
                    } else {
                        pool.post_at(at, job);
                    }
                    if (i % 5 == 0) asio::post(pool, [] {});
                    if (i % (40 + p) == 0) std::this_thread::sleep_for(200us);
                }
            });
        }
        for (auto& t : posters) t.join();
        ASSERT_TRUE(done.wait_for(producers * per_producer))
            << done.count() << " of " << producers * per_producer;
        for (std::size_t id = 0; id < runs.size(); ++id)
            ASSERT_EQ(runs[id].load(), 1) << "job " << id;

        Counter one_by_one;
        for (long i = 0; i < 400; ++i) {
            const auto at = BlockingPool::Clock::now() + std::chrono::microseconds(i % 3 * 500);
            auto job = [&] { one_by_one.add(); };
            if (i % 2 == 0)
                pool.post_at(at, job);
            else
                asio::post(pool, [&pool, at, job] { pool.post_at(at, job); });
            ASSERT_TRUE(one_by_one.wait_for(i + 1)) << "delayed job " << i << " never ran";
        }
    }
}

TEST(BlockingPool, AnEarlierJobPostedWhileTheKeeperWaitsForALaterOneRunsAtItsOwnTime) {
    for (const std::size_t threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        BlockingPool pool(threads);
        Record record;
        const auto later_at = BlockingPool::Clock::now() + 3s;
        pool.post_at(later_at, [&] { record.add(1, later_at); });
        std::this_thread::sleep_for(50ms);  // an idle thread now waits for 3 s
        const auto earlier_at = BlockingPool::Clock::now() + 50ms;
        pool.post_at(earlier_at, [&] { record.add(0, earlier_at); });
        ASSERT_TRUE(record.wait_for(1));
        const auto ran = record.ran();
        ASSERT_EQ(ran.size(), 1u);
        EXPECT_EQ(ran[0].id, 0);
        EXPECT_GE(ran[0].ran, earlier_at);
        EXPECT_LE(ran[0].ran, earlier_at + late_bound);
        pool.stop();  // the later one is dropped unrun
    }
}

TEST(BlockingPool, StopLeavesDelayedJobsUnrunAndTheirOwnedStateIsFreed) {
    Tally tally;
    auto owned_job = [&] {
        return [owned = Owned(tally)]() mutable {
            ++owned.tally->ran;
            owned.tally = nullptr;
        };
    };
    const auto now = BlockingPool::Clock::now();
    {
        // Every thread busy: nothing looks at the delayed jobs, due or not,
        // before the pool stops.
        BlockingPool pool(2);
        std::latch started(2);
        std::latch release(1);
        for (int i = 0; i < 2; ++i) {
            asio::post(pool, [&] {
                started.count_down();
                release.wait();
            });
        }
        started.wait();
        for (int i = 0; i < 5; ++i) pool.post_at(now - 1s, owned_job());
        for (int i = 0; i < 5; ++i) pool.get_executor().post_at(now + 1h, owned_job());
        pool.stop();
        release.count_down();
        pool.join();
        EXPECT_EQ(tally.dropped.load(), 0);
    }
    EXPECT_EQ(tally.ran.load(), 0);
    EXPECT_EQ(tally.dropped.load(), 10);
    {
        // An idle thread waiting an hour for one: stop ends it at once.
        BlockingPool pool(1);
        pool.post_at(now + 1h, owned_job());
        std::this_thread::sleep_for(20ms);
        pool.stop();
        pool.join();
    }
    EXPECT_EQ(tally.ran.load(), 0);
    EXPECT_EQ(tally.dropped.load(), 11);
}

TEST(BlockingPool, JoinRunsPendingDelayedJobsAtOnceInTimeOrderAfterQueuedOnes) {
    BlockingPool pool(1);
    std::vector<int> order;  // only the pool's one thread touches it
    std::latch release(1);
    const auto now = BlockingPool::Clock::now();
    asio::post(pool, [&] { release.wait(); });
    pool.post_at(now + 2h, [&] { order.push_back(3); });
    pool.post_at(now + 1h, [&] {
        order.push_back(2);
        // Handed over while the pool joins: it waits for no time either.
        pool.post_at(now + 3h, [&] { order.push_back(4); });
    });
    asio::post(pool, [&] { order.push_back(1); });
    std::thread releaser([&] {
        std::this_thread::sleep_for(20ms);
        release.count_down();
    });
    pool.join();
    releaser.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
