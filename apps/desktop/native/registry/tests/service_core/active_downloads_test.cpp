// The active-downloads registry: claims, releases, host counts, control
// signals and the watched active count.
#include "registry/active_downloads.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "test_support/run_async.hpp"

namespace registry {
namespace {

using download_core::DownloadId;

// Each test gets its own empty registry, so the claim sequences checked below start at 0.
class ActiveDownloadsTest : public ::testing::Test {
  protected:
    SharedActiveDownloads registry_ = new_active_downloads();
    DownloadId a_ = DownloadId::generate();
    DownloadId b_ = DownloadId::generate();
};

TEST_F(ActiveDownloadsTest, ASecondClaimOfTheSameDownloadChangesNothing) {
    auto first = claim_active(registry_, a_, "example.com");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->claim_sequence(), 0u);
    // The refused claim names another host, so the host counts below would show it if the first
    // entry had been overwritten.
    EXPECT_FALSE(claim_active(registry_, a_, "other.example").has_value());
    EXPECT_EQ(active_count(*registry_), 1u);
    EXPECT_EQ(count_active_for_host(*registry_, "example.com"), 1u);
    EXPECT_EQ(count_active_for_host(*registry_, "other.example"), 0u);
    EXPECT_TRUE(is_active(*registry_, a_));
    // The failed claim drew no sequence number.
    auto second = claim_active(registry_, b_, "example.com");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->claim_sequence(), 1u);
}

TEST_F(ActiveDownloadsTest, ClaimReleaseClaimAdvancesTheSequenceAndPublishesEachCount) {
    // The watcher is taken before the first claim, so it can see the count go 0, 1, 0, 1, 0.
    auto watcher = watch_active_count(*registry_);
    EXPECT_EQ(watcher.borrow(), 0u);
    std::uint64_t first_sequence = 0;
    {
        auto guard = claim_active(registry_, a_, "h");
        ASSERT_TRUE(guard.has_value());
        first_sequence = guard->claim_sequence();
        EXPECT_TRUE(watcher.has_changed());
        EXPECT_EQ(watcher.borrow_and_update(), 1u);
    }
    // The end of the block destroyed the guard, and that alone gave up the claim.
    EXPECT_EQ(watcher.borrow_and_update(), 0u);
    auto again = claim_active(registry_, a_, "h");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->claim_sequence(), first_sequence + 1);
    EXPECT_EQ(watcher.borrow_and_update(), 1u);
    // The guard is passed by value, so it has to be moved in; its claim ends inside the call.
    release_active(std::move(*again));
    EXPECT_EQ(watcher.borrow(), 0u);
    EXPECT_FALSE(is_active(*registry_, a_));
}

TEST_F(ActiveDownloadsTest, AfterReleaseTheDownloadIsGoneAndItsChannelClosed) {
    auto guard = claim_active(registry_, a_, "h");
    ASSERT_TRUE(guard.has_value());
    // Moving the receiver out of the guard lets it outlive the entry, so the closing of the
    // channel can be observed from the receiving side.
    ControlReceiver kept = std::move(guard->control());
    EXPECT_FALSE(kept.is_closed());
    guard->release();
    guard->release();  // a second release is harmless
    guard.reset();
    EXPECT_FALSE(is_active(*registry_, a_));
    // The missing entry is noticed before the state of the receiver is looked at, hence NotActive
    // although the receiver still exists.
    EXPECT_EQ(signal_active(*registry_, a_, ControlSignal::Pause), SignalOutcome::NotActive);
    EXPECT_TRUE(kept.is_closed());
    EXPECT_EQ(active_count(*registry_), 0u);
}

TEST_F(ActiveDownloadsTest, ALaterSignalReplacesOneNotYetSeen) {
    auto guard = claim_active(registry_, a_, "h");
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(guard->control().current(), ControlSignal::Run);
    EXPECT_FALSE(cancel_requested(guard->control()));
    // Nothing reads the channel between the two signals, so the pause is still unseen when the
    // cancel replaces it.
    EXPECT_EQ(signal_active(*registry_, a_, ControlSignal::Pause), SignalOutcome::Sent);
    EXPECT_EQ(signal_active(*registry_, a_, ControlSignal::Cancel), SignalOutcome::Sent);
    EXPECT_EQ(guard->control().current(), ControlSignal::Cancel);
    EXPECT_TRUE(cancel_requested(guard->control()));
    // The transfer's wait sees only the latest value.
    auto stop = runtime::check_control(guard->control().channel());
    ASSERT_TRUE(stop.has_value());
    EXPECT_TRUE(stop->is_cancel());
    // This id was never claimed, so even a cancel finds no entry.
    EXPECT_EQ(signal_active(*registry_, b_, ControlSignal::Cancel), SignalOutcome::NotActive);
}

TEST_F(ActiveDownloadsTest, APauseNeverReplacesACancel) {
    for (auto later : {ControlSignal::Pause, ControlSignal::PauseAll}) {
        // The guard dies at the end of each pass, which frees the id for the next one and gives it
        // a new channel that starts at Run.
        auto guard = claim_active(registry_, a_, "h");
        ASSERT_TRUE(guard.has_value());
        EXPECT_EQ(signal_active(*registry_, a_, ControlSignal::Cancel), SignalOutcome::Sent);
        EXPECT_EQ(signal_active(*registry_, a_, later), SignalOutcome::ChannelClosed);
        EXPECT_EQ(guard->control().current(), ControlSignal::Cancel);
        // Only signals other than Cancel are refused after a cancel; repeating it is accepted and
        // changes nothing for the run.
        EXPECT_EQ(signal_active(*registry_, a_, ControlSignal::Cancel), SignalOutcome::Sent);
        EXPECT_TRUE(cancel_requested(guard->control()));
    }
}

TEST_F(ActiveDownloadsTest, ARunEndingWithACancelPendingKeepsItsEntry) {
    auto guard = claim_active(registry_, a_, "h");
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(signal_active(*registry_, a_, ControlSignal::Pause), SignalOutcome::Sent);
    // A pending pause does not hold the entry back, since only values from control_cancel upwards
    // do.
    EXPECT_TRUE(guard->release_unless_canceled());
    EXPECT_FALSE(is_active(*registry_, a_));
    // Released: a cancel now finds no run and its sender carries it out.
    EXPECT_EQ(signal_active(*registry_, a_, ControlSignal::Cancel), SignalOutcome::NotActive);

    auto again = claim_active(registry_, a_, "h");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(signal_active(*registry_, a_, ControlSignal::Cancel), SignalOutcome::Sent);
    // The refusal leaves the guard in charge of its claim, which is why the entry is still active
    // below and release() still works.
    EXPECT_FALSE(again->release_unless_canceled());
    EXPECT_TRUE(is_active(*registry_, a_));
    // The plain release passes false for unless_canceled, so the pending cancel no longer keeps
    // the entry.
    again->release();
    EXPECT_FALSE(is_active(*registry_, a_));
    EXPECT_TRUE(again->release_unless_canceled());  // nothing left to let go
}

TEST_F(ActiveDownloadsTest, AWaitingTransferIsWokenWithTheLatestSignal) {
    auto guard = claim_active(registry_, a_, "h");
    ASSERT_TRUE(guard.has_value());
    asio::io_context io;
    auto& channel = guard->control().channel();
    // Both signals are sent from one handler, with no return to the event loop between them, so
    // the wait should report only the second.
    asio::post(io, [&] {
        signal_active(*registry_, a_, ControlSignal::PauseAll);
        signal_active(*registry_, a_, ControlSignal::Cancel);
    });
    auto seen = test_support::run_async(io, channel.changed(), std::chrono::seconds(5));
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, std::optional<runtime::ControlValue>(runtime::control_cancel));
}

TEST_F(ActiveDownloadsTest, ASignalToADownloadWhoseReceiverIsGoneReportsTheClosedChannel) {
    auto guard = claim_active(registry_, a_, "h");
    ASSERT_TRUE(guard.has_value());
    { ControlReceiver dropped = std::move(guard->control()); }
    // Losing the receiver does not end the claim: the entry goes only when the guard releases it.
    EXPECT_TRUE(is_active(*registry_, a_));
    // Even a cancel is refused here, because the check for a living receiver comes before the
    // signal is looked at.
    EXPECT_EQ(signal_active(*registry_, a_, ControlSignal::Cancel), SignalOutcome::ChannelClosed);
}

TEST_F(ActiveDownloadsTest, HostsAreCountedByteForByte) {
    // The guards have to be kept: one dropped at the end of its loop pass would take its entry out
    // before the counting.
    std::vector<ActiveGuard> guards;
    for (const char* host : {"example.com", "example.com", "Example.com", "", "example.co"}) {
        auto guard = claim_active(registry_, DownloadId::generate(), host);
        ASSERT_TRUE(guard.has_value());
        guards.push_back(std::move(*guard));
    }
    EXPECT_EQ(count_active_for_host(*registry_, "example.com"), 2u);
    EXPECT_EQ(count_active_for_host(*registry_, "Example.com"), 1u);
    EXPECT_EQ(count_active_for_host(*registry_, ""), 1u);
    EXPECT_EQ(count_active_for_host(*registry_, "example.com "), 0u);
    // The explicit length of 12 keeps the trailing NUL in the string. The stored host has 11
    // bytes, so the two differ.
    EXPECT_EQ(count_active_for_host(*registry_, std::string("example.com\0", 12)), 0u);
    EXPECT_EQ(snapshot_active(*registry_).size(), 5u);
}

TEST_F(ActiveDownloadsTest, AnEmptyRegistryAnswersAtOnce) {
    EXPECT_TRUE(snapshot_active(*registry_).empty());
    // A new watcher can read the count at once, without waiting for a first change.
    EXPECT_EQ(watch_active_count(*registry_).borrow(), 0u);
    EXPECT_EQ(active_count(*registry_), 0u);
}

// Shutdown's wait: a watcher taken while downloads run sees the count reach
// 0 when the last guard is dropped on another thread.
TEST_F(ActiveDownloadsTest, ShutdownWaitSeesTheCountReachZero) {
    auto first = claim_active(registry_, a_, "h");
    auto second = claim_active(registry_, b_, "h");
    ASSERT_TRUE(first && second);
    auto watcher = watch_active_count(*registry_);
    // The thread uses both guards by reference, so it must be joined before they go out of scope.
    std::thread ender([&] {
        first.reset();
        second.reset();
    });
    asio::io_context io;
    auto wait_for_zero = [](ActiveCountWatcher& w) -> asio::awaitable<bool> {
        // Reading before waiting catches a count that is already 0. Marking the value as seen
        // makes changed() wait for a later one, and the loop passes over the 1 left after the
        // first guard goes.
        while (w.borrow_and_update() != 0) {
            if (!co_await w.changed()) co_return false;
        }
        co_return true;
    };
    auto done = test_support::run_async(io, wait_for_zero(watcher), std::chrono::seconds(5));
    // The join comes before the assertion, because a failed ASSERT returns from the test and
    // destroying a thread that is still joinable ends the process.
    ender.join();
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(*done);
}

TEST_F(ActiveDownloadsTest, ConcurrentClaimsAndReleasesKeepTheCountTrue) {
    auto watcher = watch_active_count(*registry_);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < 500; ++i) {
                // Fresh ids mean that the threads never compete for the same entry, so each claim
                // must succeed; the guard is released at the end of the pass.
                auto guard = claim_active(registry_, DownloadId::generate(), "h");
                ASSERT_TRUE(guard.has_value());
                signal_active(*registry_, guard->id(), ControlSignal::Pause);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(active_count(*registry_), 0u);
    // The last value published is also the true one, because the count is sent under the mutex
    // that covers the change to the table.
    EXPECT_EQ(watcher.borrow(), 0u);
    auto next = claim_active(registry_, a_, "h");
    ASSERT_TRUE(next.has_value());
    // Four threads with 500 claims each used the sequences 0 to 1999, so the next one is 2000.
    EXPECT_EQ(next->claim_sequence(), 2000u);
}

}  // namespace
}  // namespace registry
