// The blocking pool: jobs in the order they were handed over, none lost to a
// thread going idle at the moment a job arrives, every thread really serving,
// and stop and join with jobs still queued.
#include "runtime/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/panic.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::BlockingPool;

// Counts up and lets a test wait, with a time-out, for a total.
class Counter {
  public:
    void add() {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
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

}  // namespace
