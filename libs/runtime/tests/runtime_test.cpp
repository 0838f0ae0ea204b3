#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/control.hpp"
#include "runtime/notifier.hpp"
#include "runtime/semaphore.hpp"
#include "test_support/forked_report.hpp"

namespace {

using namespace std::chrono_literals;

TEST(SpawnBlocking, RunsOnThePoolAndResumesOnTheTasksStrand) {
    runtime::Runtime rt({.worker_threads = 3, .blocking_threads = 2});
    auto pool = rt.blocking_executor();
    auto result =
        rt.block_on([](runtime::BlockingExecutor pool) -> asio::awaitable<std::pair<bool, bool>> {
            auto executor = co_await asio::this_coro::executor;
            auto* strand = executor.target<asio::strand<asio::any_io_executor>>();
            if (strand == nullptr) throw std::logic_error("task not on a strand");
            const bool on_pool = co_await runtime::spawn_blocking(pool, [&] {
                return pool.running_in_this_thread() && !strand->running_in_this_thread();
            });
            co_return std::pair{on_pool, strand->running_in_this_thread()};
        }(pool));
    EXPECT_TRUE(result.first);   // the job ran on a pool thread
    EXPECT_TRUE(result.second);  // and the task came back to its strand
}

TEST(SpawnBlocking, PassesResultsAndExceptionsThrough) {
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
    auto pool = rt.blocking_executor();
    EXPECT_EQ(rt.block_on(runtime::spawn_blocking(pool, [] { return std::string("row"); })), "row");
    EXPECT_THROW(rt.block_on(runtime::spawn_blocking(
                     pool, []() -> int { throw std::runtime_error("disk"); })),
                 std::runtime_error);
    int side_effect = 0;
    rt.block_on(runtime::spawn_blocking(pool, [&] { side_effect = 7; }));
    EXPECT_EQ(side_effect, 7);
}

asio::awaitable<void> count_under_lock(runtime::AsyncMutex mutex, int& counter, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        auto guard = co_await mutex.lock();
        const int seen = counter;
        asio::steady_timer yield(co_await asio::this_coro::executor, 0ms);
        co_await yield.async_wait(asio::use_awaitable);  // give other threads a chance
        counter = seen + 1;
    }
}

TEST(Runtime, TasksOnManyThreadsShareTheMutexWithoutLosingUpdates) {
    runtime::Runtime rt({.worker_threads = 4, .blocking_threads = 1});
    runtime::AsyncMutex mutex;
    int counter = 0;
    std::vector<std::future<void>> done;
    for (int t = 0; t < 8; ++t) {
        done.push_back(
            runtime::spawn(rt.executor(), count_under_lock(mutex, counter, 50), asio::use_future));
    }
    for (auto& f : done) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(counter, 400);
}

asio::awaitable<void> race_until_stopped(runtime::ControlReceiver control, runtime::Notifier never,
                                         std::atomic<int>& stopped) {
    auto stop = co_await runtime::race_control(control, never.wait());
    if (stop) ++stopped;
}

TEST(Runtime, ControlStopsReachEveryRacingTaskAcrossThreads) {
    runtime::Runtime rt({.worker_threads = 4, .blocking_threads = 1});
    runtime::Notifier never;
    std::atomic<int> stopped{0};
    std::vector<runtime::ControlSender> senders;
    std::vector<std::future<void>> done;
    for (int t = 0; t < 64; ++t) {
        auto [tx, rx] = runtime::control_channel();
        senders.push_back(std::move(tx));
        done.push_back(runtime::spawn(
            rt.executor(), race_until_stopped(std::move(rx), never, stopped), asio::use_future));
    }
    // Sent from this thread while the tasks are starting on the others.
    for (std::size_t t = 0; t < senders.size(); ++t) {
        if (t % 2 == 0)
            senders[t].send(runtime::control_cancel);
        else
            senders[t].close();
    }
    for (auto& f : done) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(stopped.load(), 64);
    EXPECT_EQ(never.waiting(), 0u);
}

// Sets `finished` after a timer: a task that is still running when the
// runtime is asked to shut down.
asio::awaitable<void> finish_after(std::chrono::milliseconds delay, std::atomic<bool>& finished) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    finished = true;
}

TEST(Runtime, ShutdownLetsRunningTasksFinish) {
    std::atomic<bool> finished{false};
    {
        runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
        runtime::spawn(rt.executor(), finish_after(50ms, finished));
        rt.shutdown();
        rt.join();
    }
    EXPECT_TRUE(finished);
}

// Waiting for a task from a plain thread adds no thread to the process:
// asio's own use_future delivers through its system executor, whose first
// use starts two idle threads per processor for good. It is used for a
// task that ends before its first wait (one that waited is delivered on
// the thread it resumed on), so those are among the cases. In a child, as
// that executor is one per process.
TEST(Runtime, WaitingForATaskStartsNoThreads) {
    const auto end = test_support::run_in_child([](int) -> std::string {
        runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
        auto pool = rt.blocking_executor();
        const auto before = test_support::threads_of_this_process();
        std::string report;
        if (rt.block_on(runtime::spawn_blocking(pool, [] { return 5; })) != 5)
            report += "wrong value; ";
        try {
            rt.block_on(
                runtime::spawn_blocking(pool, []() -> int { throw std::runtime_error("x"); }));
            report += "no exception; ";
        } catch (const std::runtime_error&) {
        }
        if (rt.block_on([]() -> asio::awaitable<int> { co_return 7; }()) != 7)
            report += "wrong value at once; ";
        try {
            rt.block_on([]() -> asio::awaitable<int> {
                throw std::runtime_error("y");
                co_return 0;
            }());
            report += "no exception at once; ";
        } catch (const std::runtime_error&) {
        }
        runtime::spawn(
            rt.executor(), []() -> asio::awaitable<void> { co_return; }(),
            runtime::future_on(rt.executor()))
            .get();
        const auto after = test_support::threads_of_this_process();
        if (after != before)
            report +=
                std::to_string(before) + " threads before, " + std::to_string(after) + " after";
        return report;
    });
    ASSERT_TRUE(end.waited);
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.status;
    EXPECT_EQ(end.report, "");
}

// Each extra shard is a network thread of its own: a task placed there
// runs there whole, a pool job comes back to it, and shutdown lets it end.
TEST(Runtime, ExtraShardsRunTheirTasksOnThreadsOfTheirOwn) {
    // Threads that sleep as soon as they run out of work, and threads that
    // look for more first: the same threads, the same ends.
    for (const auto spin : {std::chrono::microseconds(0), std::chrono::microseconds(200)}) {
        SCOPED_TRACE(spin.count());
        std::atomic<bool> finished{false};
        {
            runtime::Runtime rt(
                {.worker_threads = 1, .blocking_threads = 1, .extra_shards = 2, .idle_spin = spin});
            ASSERT_EQ(rt.shard_count(), 3u);
            EXPECT_EQ(rt.shard_executor(0), rt.executor());
            auto pool = rt.blocking_executor();
            auto thread_of = [&](std::size_t shard) {
                auto task = [](runtime::BlockingExecutor pool)
                    -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
                    const auto before = std::this_thread::get_id();
                    co_await runtime::spawn_blocking(pool, [] {});
                    co_return std::pair{before, std::this_thread::get_id()};
                };
                return runtime::spawn(rt.shard_executor(shard), task(pool), asio::use_future).get();
            };
            const auto main = thread_of(0);
            const auto first = thread_of(1);
            const auto second = thread_of(2);
            EXPECT_EQ(main.first, main.second);
            EXPECT_EQ(first.first, first.second);
            EXPECT_EQ(second.first, second.second);
            EXPECT_NE(main.first, first.first);
            EXPECT_NE(main.first, second.first);
            EXPECT_NE(first.first, second.first);
            runtime::spawn(rt.shard_executor(2), finish_after(50ms, finished));
            rt.shutdown();
            rt.join();
        }
        EXPECT_TRUE(finished);
    }
}

}  // namespace
