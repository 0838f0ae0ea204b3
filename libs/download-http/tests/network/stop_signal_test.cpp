/*
 * Checks a one-way stop flag: the first stop fixes the reason, and tasks waiting on the token wake
 * up. Each test starts a waiter on its own io_context, signals, and looks at the waiter's state.
 * settle has to run after a start and after a signal, before that state is read.
 */
#include "download_http/stop_signal.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "runtime_test/drive.hpp"

namespace {

using download_http::StopReason;
using drive::settle;
using drive::start;

// Control value 0 is not a stop: nothing latches, no reason is set and the waiter stays suspended.
TEST(StopSignal, RunChangesNothing) {
    asio::io_context io;
    auto signal = download_http::new_stop_signal();
    auto waiter = start(io, signal.token.wait());
    settle(io);
    EXPECT_FALSE(download_http::request_stop(signal, 0));
    settle(io);
    EXPECT_FALSE(signal.token.is_set());
    EXPECT_EQ(download_http::stop_reason(signal), std::nullopt);
    EXPECT_FALSE(waiter->done);
    // The wait never finished, so it is dropped by hand; the count of zero shows that a dropped
    // wait leaves no entry in the notifier.
    waiter->abandon();
    settle(io);
    EXPECT_EQ(signal.token.notifier.waiting(), 0u);
}

TEST(StopSignal, TheFirstReasonStaysAndEveryStopWakesTheWaiters) {
    struct Case {
        std::vector<int> calls;  // control values; -1 closes the channel
        std::vector<bool> latched;
        StopReason reason;
    };
    // For {2, 3} the first call returns true and latches Pause; the second returns false and
    // leaves Pause in place.
    const Case cases[] = {
        {{2, 3}, {true, false}, StopReason::Pause},
        {{1}, {true}, StopReason::Pause},
        {{3, 1}, {true, false}, StopReason::Cancel},
        {{9}, {true}, StopReason::Cancel},
        {{1, -1}, {true, false}, StopReason::Pause},
        {{-1, 3}, {true, false}, StopReason::ControlChannelClosed},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        auto signal = download_http::new_stop_signal();
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            auto waiter = start(io, signal.token.wait());  // a fresh waiter each time
            settle(io);
            const bool latched =
                c.calls[i] < 0
                    ? download_http::close_stop_signal(signal)
                    : download_http::request_stop(signal, static_cast<std::uint8_t>(c.calls[i]));
            settle(io);
            EXPECT_EQ(latched, c.latched[i]) << i;
            EXPECT_TRUE(signal.token.is_set());
            EXPECT_TRUE(waiter->done && !waiter->error);
        }
        EXPECT_EQ(download_http::stop_reason(signal), c.reason);
    }
}

TEST(StopSignal, CopiesOfTheTokenShareTheFlagAndTheNotifier) {
    asio::io_context io;
    auto signal = download_http::new_stop_signal();
    // Copied before the stop, so it sees the flag only because copies share state.
    const download_http::StopToken handed_to_attempt = signal.token;
    auto waiter = start(io, handed_to_attempt.wait());
    settle(io);
    EXPECT_FALSE(waiter->done);
    download_http::request_stop(signal, 3);
    settle(io);
    EXPECT_TRUE(waiter->done);
    EXPECT_TRUE(handed_to_attempt.is_set());
}

}  // namespace
