#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/control.hpp"
#include "runtime/notifier.hpp"
#include "runtime/semaphore.hpp"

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

TEST(Runtime, ShutdownLetsRunningTasksFinish) {
    std::atomic<bool> finished{false};
    {
        runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
        runtime::spawn(rt.executor(), [](std::atomic<bool>& finished) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
            co_await timer.async_wait(asio::use_awaitable);
            finished = true;
        }(finished));
        rt.shutdown();
        rt.join();
    }
    EXPECT_TRUE(finished);
}

}  // namespace
