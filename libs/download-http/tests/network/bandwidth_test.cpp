#include "download_http/bandwidth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime_test/drive.hpp"

namespace {

namespace bw = download_http::bandwidth;
using download_core::DownloadId;
using drive::settle;
using drive::start;

TEST(BandwidthArithmetic, BucketGrantAndWaitFollowTheRate) {
    EXPECT_EQ(bw::capacity(0), 1u);
    EXPECT_EQ(bw::capacity(3), 1u);
    EXPECT_EQ(bw::capacity(4), 1u);
    EXPECT_EQ(bw::capacity(65'536), 16'384u);
    EXPECT_EQ(bw::capacity(4'194'303), 1'048'575u);
    EXPECT_EQ(bw::capacity(4'194'304), 1'048'576u);
    EXPECT_EQ(bw::capacity(8'000'000), 1'048'576u);

    EXPECT_EQ(bw::grant_size(65'536, 1'000'000), 16'384u);
    EXPECT_EQ(bw::grant_size(8'000'000, 1'000'000), 65'536u);
    EXPECT_EQ(bw::grant_size(8'000'000, 100), 100u);
    EXPECT_EQ(bw::grant_size(2, 5), 1u);

    EXPECT_EQ(bw::wait_ms(1, 65'536), 1u);
    EXPECT_EQ(bw::wait_ms(16'384, 65'536), 250u);
    EXPECT_EQ(bw::wait_ms(16'385, 65'536), 251u);  // rounded up
    EXPECT_EQ(bw::wait_ms(5, 0), 1u);
    EXPECT_EQ(bw::wait_ms(1, 10'737'418'240), 1u);

    // A head sleeps 15 ms, less where a quarter of the bucket fills sooner;
    // a paced writer's head four of those, never past half the bucket.
    struct Pauses {
        std::uint64_t rate, head, paced;
    };
    for (const auto& c :
         {Pauses{65'536, 15, 60}, Pauses{1'048'576, 15, 60}, Pauses{10'485'760, 15, 50},
          Pauses{104'857'600, 3, 5}, Pauses{10'737'418'240, 1, 1}}) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(bw::head_pause_ms(c.rate), c.head);
        EXPECT_EQ(bw::paced_pause_ms(c.rate), c.paced);
    }

    EXPECT_FALSE(bw::is_valid_limit(65'535));
    EXPECT_TRUE(bw::is_valid_limit(65'536));
    EXPECT_TRUE(bw::is_valid_limit(10'737'418'240));
    EXPECT_FALSE(bw::is_valid_limit(10'737'418'241));
}

// A limiter on a manual clock, driven one ready handler batch at a time.
class ManualLimiter : public ::testing::Test {
  protected:
    std::shared_ptr<bw::ManualLimiterClock> clock = std::make_shared<bw::ManualLimiterClock>();
    std::shared_ptr<bw::BandwidthLimiter> limiter = bw::new_limiter(clock);
    asio::io_context io;
    DownloadId x = DownloadId::generate();
    DownloadId y = DownloadId::generate();

    auto request(const DownloadId& id, std::uint32_t lane, std::uint64_t want) {
        return start(io, bw::acquire(limiter, id, lane, want));
    }
    void advance(std::uint64_t ms) {
        clock->advance(ms);
        settle(io);
    }
};

TEST_F(ManualLimiter, UnlimitedGrantsAtOnceAndQueuesNothing) {
    auto big = request(x, 0, 1'000'000);
    auto small = request(x, 0, 10);
    auto none = request(x, 0, 0);
    settle(io);
    EXPECT_EQ(big->value, 65'536u);
    EXPECT_EQ(small->value, 10u);
    EXPECT_EQ(none->value, 0u);
    EXPECT_EQ(bw::queued(*limiter), 0u);

    bw::set_limit(*limiter, 65'536);
    auto limited_none = request(x, 0, 0);
    settle(io);
    EXPECT_EQ(limited_none->value, 0u);
}

TEST_F(ManualLimiter, GrantsStayWithinTheBucketAndTheGrantCap) {
    bw::set_limit(*limiter, 65'536);
    advance(10'000);  // a long idle time fills the bucket to a quarter second
    auto first = request(x, 0, 1'000'000);
    settle(io);
    EXPECT_EQ(first->value, 16'384u);
    auto second = request(x, 0, 1'000'000);
    settle(io);
    EXPECT_FALSE(second->done);  // the bucket is empty now
    advance(1);
    EXPECT_EQ(second->value, 65u);  // a head gets what has accrued

    bw::set_limit(*limiter, 8'000'000);
    advance(10'000);
    auto fast = request(y, 0, 1'000'000);
    settle(io);
    EXPECT_EQ(fast->value, 65'536u);
}

asio::awaitable<void> keep_requesting(std::shared_ptr<bw::BandwidthLimiter> limiter, DownloadId id,
                                      std::uint32_t lane, int rounds, std::vector<std::string>& log,
                                      std::string name, std::vector<std::uint64_t>& sizes) {
    for (int i = 0; i < rounds; ++i) {
        sizes.push_back(co_await bw::acquire(limiter, id, lane, 16'384));
        log.push_back(name);
    }
}

TEST_F(ManualLimiter, DownloadsTakeTurnsAndLanesOfOneDownloadRotate) {
    bw::set_limit(*limiter, 65'536);  // 250 ms per full grant
    std::vector<std::string> log;
    std::vector<std::uint64_t> sizes;
    for (std::uint32_t lane = 0; lane < 4; ++lane) {
        start(io, keep_requesting(limiter, x, lane, 2, log, "x" + std::to_string(lane), sizes));
    }
    start(io, keep_requesting(limiter, y, 0, 8, log, "y", sizes));
    settle(io);
    for (int step = 0; step < 16; ++step) advance(250);
    EXPECT_EQ(log, (std::vector<std::string>{"x0", "y", "x1", "y", "x2", "y", "x3", "y", "x0", "y",
                                             "x1", "y", "x2", "y", "x3", "y"}));
    for (auto size : sizes) EXPECT_EQ(size, 16'384u);
    EXPECT_EQ(bw::queued(*limiter), 0u);
}

TEST_F(ManualLimiter, RequestsOfOneLaneAreServedInArrivalOrder) {
    bw::set_limit(*limiter, 65'536);
    std::vector<std::string> log;
    std::vector<std::uint64_t> sizes;
    start(io, keep_requesting(limiter, x, 0, 1, log, "first", sizes));
    start(io, keep_requesting(limiter, x, 0, 1, log, "second", sizes));
    settle(io);
    advance(250);
    EXPECT_EQ(log, (std::vector<std::string>{"first"}));
    advance(250);
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
}

TEST_F(ManualLimiter, AnAbandonedHeadLetsTheNextRequestOnWithoutWaitingOutItsSleep) {
    bw::set_limit(*limiter, 65'536);
    auto head = request(x, 0, 16'384);  // sleeps 1 ms at a time for its first byte
    auto next = request(y, 0, 16'384);  // not at the head: sleeps 250 ms
    settle(io);
    EXPECT_EQ(bw::queued(*limiter), 2u);

    head->abandon();
    settle(io);
    EXPECT_TRUE(drive::is_aborted(head->error));
    EXPECT_EQ(bw::queued(*limiter), 1u);  // its place is freed at once

    advance(1);  // the next request re-examined at once: it is the head now
    ASSERT_TRUE(next->done);
    EXPECT_EQ(next->value, 65u);
    EXPECT_EQ(bw::queued(*limiter), 0u);
    EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(ManualLimiter, AbandoningAWaitingRequestBehindTheHeadLeavesTheOrderIntact) {
    bw::set_limit(*limiter, 65'536);
    std::vector<std::string> log;
    std::vector<std::uint64_t> sizes;
    start(io, keep_requesting(limiter, x, 0, 1, log, "x", sizes));
    auto gone = request(y, 0, 16'384);
    start(io, keep_requesting(limiter, x, 1, 1, log, "x1", sizes));
    settle(io);
    gone->abandon();
    settle(io);
    advance(250);
    advance(250);
    EXPECT_EQ(log, (std::vector<std::string>{"x", "x1"}));
    EXPECT_EQ(bw::queued(*limiter), 0u);
}

TEST_F(ManualLimiter, GoingUnlimitedReleasesEveryWaiterWithItsGrantSize) {
    bw::set_limit(*limiter, 65'536);
    auto a = request(x, 0, 1'000'000);
    auto b = request(x, 1, 500);
    auto c = request(y, 0, 20'000);
    settle(io);
    EXPECT_EQ(bw::queued(*limiter), 3u);
    bw::set_limit(*limiter, std::nullopt);
    settle(io);
    EXPECT_EQ(a->value, 16'384u);  // sized under the limit they queued with
    EXPECT_EQ(b->value, 500u);
    EXPECT_EQ(c->value, 16'384u);
    EXPECT_EQ(bw::queued(*limiter), 0u);
    EXPECT_EQ(bw::current_limit(*limiter), std::nullopt);
}

TEST_F(ManualLimiter, GoingLimitedStartsFromAnEmptyBucket) {
    advance(60'000);  // unlimited meanwhile: nothing accrues
    bw::set_limit(*limiter, 65'536);
    EXPECT_EQ(bw::current_limit(*limiter), 65'536u);
    auto first = request(x, 0, 1'000);
    settle(io);
    EXPECT_FALSE(first->done);
    advance(1);
    EXPECT_EQ(first->value, 65u);
}

asio::awaitable<std::chrono::steady_clock::duration> move_bytes(
    std::shared_ptr<bw::BandwidthLimiter> limiter, DownloadId id, std::uint64_t total,
    std::chrono::steady_clock::time_point began) {
    std::uint64_t moved = 0;
    while (moved < total) moved += co_await bw::acquire(limiter, id, 0, total - moved);
    co_return std::chrono::steady_clock::now() - began;
}

TEST(SteadyLimiter, OneMebibyteAt64KibPerSecondTakesSixteenSeconds) {
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    auto limiter = bw::new_limiter();
    bw::set_limit(*limiter, 65'536);
    const auto began = std::chrono::steady_clock::now();
    // Two downloads share the limit: 512 KiB each, 1 MiB in all.
    auto a =
        runtime::spawn(rt.executor(), move_bytes(limiter, DownloadId::generate(), 524'288, began),
                       asio::use_future);
    auto b =
        runtime::spawn(rt.executor(), move_bytes(limiter, DownloadId::generate(), 524'288, began),
                       asio::use_future);
    ASSERT_EQ(a.wait_for(std::chrono::seconds(40)), std::future_status::ready);
    ASSERT_EQ(b.wait_for(std::chrono::seconds(40)), std::future_status::ready);
    const double first = std::chrono::duration<double>(std::min(a.get(), b.get())).count();
    const double total =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_GT(total, 16.0 * 0.9);
    EXPECT_LT(total, 16.0 * 1.1);
    EXPECT_GT(first, 16.0 * 0.9);  // shared fairly: neither finished early
}

asio::awaitable<std::vector<std::uint64_t>> grants_of(std::shared_ptr<bw::BandwidthLimiter> limiter,
                                                      DownloadId id, int count,
                                                      std::uint64_t want) {
    std::vector<std::uint64_t> grants;
    asio::steady_timer between(co_await asio::this_coro::executor);
    for (int i = 0; i < count; ++i) {
        grants.push_back(co_await bw::acquire(limiter, id, 0, want));
        // A few milliseconds' worth accrues before the next request.
        between.expires_after(std::chrono::milliseconds(3));
        co_await between.async_wait(asio::use_awaitable);
    }
    co_return grants;
}

// On the steady clock a head with a nearly empty bucket sleeps until a
// useful piece has accrued instead of taking what a few milliseconds
// brought: every grant is whole, however the timers fall.
TEST(SteadyLimiter, AHeadWaitsForAWholePieceRatherThanEachMillisecondsTrickle) {
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    auto limiter = bw::new_limiter();
    bw::set_limit(*limiter, 6'553'600);  // 64 KiB per 10 ms
    auto grants = runtime::spawn(
        rt.executor(), grants_of(limiter, DownloadId::generate(), 20, 65'536), asio::use_future);
    ASSERT_EQ(grants.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    for (auto g : grants.get()) EXPECT_EQ(g, 65'536u);
}

asio::awaitable<std::vector<std::chrono::steady_clock::time_point>> grant_times(
    std::shared_ptr<bw::BandwidthLimiter> limiter, DownloadId id, std::uint64_t total) {
    std::vector<std::chrono::steady_clock::time_point> times;
    for (std::uint64_t moved = 0; moved < total;) {
        moved += co_await bw::acquire(limiter, id, 0, total - moved);
        times.push_back(std::chrono::steady_clock::now());
    }
    co_return times;
}

// Behind the head a request sleeps long on the steady clock: the others'
// grants wake it for its turn. Four downloads take turns without any of
// them waiting out its own timer between two of its grants.
TEST(SteadyLimiter, RequestsBehindTheHeadTakeTheirTurnsAsTheOthersAreGranted) {
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    auto limiter = bw::new_limiter();
    bw::set_limit(*limiter, 4'194'304);  // a turn of four 64 KiB grants in 62.5 ms
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::future<std::vector<std::chrono::steady_clock::time_point>>> runs;
    for (int i = 0; i < 4; ++i)
        runs.push_back(runtime::spawn(rt.executor(),
                                      grant_times(limiter, DownloadId::generate(), 1'048'576),
                                      asio::use_future));
    for (auto& run : runs) {
        ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        auto previous = began;
        int long_gaps = 0;
        const auto times = run.get();
        for (const auto t : times) {
            if (t - previous >= std::chrono::milliseconds(240)) ++long_gaps;
            previous = t;
        }
        // A turn comes every 62.5 ms; its own timer alone would leave 250 at
        // the least before every one of its grants (16 of 64 KiB). A loaded
        // machine may stretch a turn or two, never most of them.
        EXPECT_LE(long_gaps, 2);
    }
    const double total =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_GT(total, 0.95);  // 4 MiB at 4 MiB/s from an empty bucket
    EXPECT_LT(total, 2.5);   // waits on the timers alone take several seconds
}

asio::awaitable<std::uint64_t> move_for(std::shared_ptr<bw::BandwidthLimiter> limiter,
                                        DownloadId id, bool paced,
                                        std::chrono::steady_clock::time_point until) {
    std::uint64_t moved = 0;
    while (std::chrono::steady_clock::now() < until)
        moved += co_await bw::acquire(limiter, id, 0, 65'536, paced);
    co_return moved;
}

// A paced writer's head sleeps four pauses where another head sleeps one,
// so it finds four times as much in the bucket on its turn; the downloads
// must still share the limit evenly, not only take turns.
TEST(SteadyLimiter, APacedWriterAndAnotherDownloadShareTheLimitEvenly) {
    runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
    auto limiter = bw::new_limiter();
    bw::set_limit(*limiter, 131'072);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    auto paced = runtime::spawn(
        rt.executor(), move_for(limiter, DownloadId::generate(), true, until), asio::use_future);
    auto plain = runtime::spawn(
        rt.executor(), move_for(limiter, DownloadId::generate(), false, until), asio::use_future);
    ASSERT_EQ(paced.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(plain.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const double a = static_cast<double>(paced.get());
    const double b = static_cast<double>(plain.get());
    EXPECT_GT(a + b, 3 * 131'072 * 0.8);
    // Turns alone gave the paced writer four fifths.
    EXPECT_GT(a / (a + b), 0.35) << a << " and " << b;
    EXPECT_LT(a / (a + b), 0.65) << a << " and " << b;
}

}  // namespace
