/*
 * Runs retry decisions against a seeded store with a fixed clock and a sink that captures the
 * status events. Most tests add a row, hand it a failure and then read back the row and the
 * events. offer() only asks for a retry, while fail() also records the terminal state when the
 * retry is declined. No scheduler runs here, so tests that need several failures put the row back
 * to downloading with SQL.
 */
#include "retry/retry.hpp"

#include <gtest/gtest.h>

#include "capturing_sink.hpp"
#include "seeded_store.hpp"

namespace {

using download_core::DownloadStatus;
using download_http::DownloadError;
using Kind = DownloadError::Kind;
using recovery_testing::Seed;
using recovery_testing::SeededStore;
using run_testing::CapturingSink;

// A fixed time lets the tests compare retry_next_at exactly, as kNow plus the expected delay.
constexpr std::int64_t kNow = 1'700'000'000'000;

class RetryTest : public SeededStore {
  protected:
    // The sink must be declared before the run context: members are initialized in this order, and
    // the context is built from the sink.
    CapturingSink sink;
    run_status::RunContext run{store(), sink};
    retry::Clock clock = [] { return kNow; };

    // The request leaves held_at_start unset, so a failure offered this way always counts on and
    // never starts a new cycle.
    bool offer(const download_core::DownloadId& id, const DownloadError& error,
               DownloadStatus expected = DownloadStatus::Downloading) {
        return retry::schedule_retry(run, id, {error, expected, 100, {}}, clock);
    }
    // What the run does with a failure: retry first, else the terminal state.
    void fail(const download_core::DownloadId& id, const DownloadError& error) {
        if (!offer(id, error)) run_status::failure_message(run, id, 100, error, {});
    }
};

TEST_F(RetryTest, NetworkFailuresWaitTwoFourEightSixteenSecondsThenEnd) {
    const auto id = add(Seed{.status = "downloading"});
    // The attempts 1 to 4 each double the delay, starting from 2000 ms.
    for (std::int64_t wait : {2000, 4000, 8000, 16000}) {
        SCOPED_TRACE(wait);
        fail(id, DownloadError::of(Kind::Network));
        const auto row = get(id);
        EXPECT_EQ(row.status, DownloadStatus::RetryWait);
        EXPECT_EQ(row.retry_next_at, kNow + wait);
        EXPECT_EQ(row.retry_category, "network");
        EXPECT_FALSE(row.queue_intent.has_value());
        EXPECT_EQ(sink.last()["status"], "retry_wait");
        // The scheduler's promotion, then the next run fails the same way.
        exec("UPDATE downloads SET status = 'downloading' WHERE id = ?", {id.text()});
    }
    EXPECT_EQ(get(id).last_error, "attempt 4 of 5 failed; retrying");
    // This is attempt 5, which reaches the maximum: automatic retry is ended, schedule_retry()
    // returns false and fail() records the terminal state.
    fail(id, DownloadError::of(Kind::Network));
    const auto row = get(id);
    EXPECT_EQ(row.status, DownloadStatus::Interrupted);
    // The terminal message has replaced the "attempt 4 of 5" text.
    EXPECT_EQ(row.last_error, "the connection was interrupted");
    EXPECT_FALSE(row.retry_auto);
    EXPECT_FALSE(row.retry_next_at.has_value());
    EXPECT_EQ(sink.statuses().back(), "interrupted");
}

// A long download on a poor link: each failed transfer that stored new bytes
// starts the cycle again, so it goes on however often the link drops; one
// that stored nothing counts on, and a probe's failure always counts.
TEST_F(RetryTest, ATransferThatStoredNewBytesStartsTheCycleAgain) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> held_at_start;  // the row holds 5000
        bool retried;
    };
    const Case cases[] = {
        {"bytes stored since the start", 1000, true},
        {"a fresh start that stored some", 0, true},
        {"nothing stored since the start", 5000, false},
        {"a failed probe", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = add(Seed{.status = "downloading", .downloaded = 5000});
        // With 4 attempts on record, the next counted failure is the fifth and last, while a new
        // cycle starts again at 1. The row's 5000 bytes are more than 1000 or 0 but not more than
        // 5000, so only the first two cases moved on.
        exec("UPDATE downloads SET retry_attempt = 4 WHERE id = ?", {id.text()});
        const bool handled = retry::schedule_retry(run, id,
                                                   {DownloadError::of(Kind::Network),
                                                    DownloadStatus::Downloading,
                                                    100,
                                                    {},
                                                    c.held_at_start},
                                                   clock);
        EXPECT_EQ(handled, c.retried);
        const auto row = get(id);
        if (c.retried) {
            EXPECT_EQ(row.status, DownloadStatus::RetryWait);
            EXPECT_EQ(row.retry_attempt, 1u);
            EXPECT_EQ(row.retry_next_at, kNow + 2000);
            EXPECT_EQ(row.last_error, "attempt 1 of 5 failed; retrying");
        } else {
            // The attempt count is written even though the retry is refused, so the caller finds 5
            // and not 4.
            EXPECT_EQ(row.retry_attempt, 5u);
            EXPECT_FALSE(row.retry_auto);
        }
    }
}

// The row's record of a spent cycle counts every attempt, the first one
// included, so the interface can say "Gave up after 5 attempts".
TEST_F(RetryTest, ASpentCycleKeepsTheCountOfAttemptsMade) {
    const auto id = add(Seed{.status = "downloading"});
    for (int attempt = 1; attempt <= 5; ++attempt) {
        fail(id, DownloadError::http_status(500, std::nullopt));
        // The status condition matters in the fifth pass: the row has failed by then, and an
        // unconditional update would overwrite the state checked below.
        exec("UPDATE downloads SET status = 'downloading' WHERE id = ? AND status = 'retry_wait'",
             {id.text()});
    }
    const auto row = get(id);
    EXPECT_EQ(row.status, DownloadStatus::Failed);
    EXPECT_EQ(row.retry_attempt, 5U);
    EXPECT_FALSE(row.retry_auto);
    EXPECT_FALSE(row.retry_next_at.has_value());
}

// The row starts with earlier_attempts on record, so its own delay is 2000 ms doubled that many
// times; wait is what should remain after comparing it with the server's hint.
struct HintCase {
    std::uint16_t status;
    std::optional<std::uint64_t> retry_after_ms;
    std::uint32_t earlier_attempts;
    std::int64_t wait;
    std::string category;
};

TEST_F(RetryTest, ServerHintsWinOnlyWhenLongerAndAreCapped) {
    // The 300,000 ms hint is cut to the cap of 120,000. The 1,000 ms hint loses to the 8,000 ms
    // delay of a third attempt. Without a hint the delay stands alone: 2,000 ms for the first
    // attempt and 4,000 ms for the second.
    const std::vector<HintCase> cases = {
        {503, 90'000, 0, 90'000, "server_busy"},       {503, 300'000, 0, 120'000, "server_busy"},
        {429, 1'000, 2, 8'000, "server_busy"},         {408, std::nullopt, 0, 2'000, "timeout"},
        {502, std::nullopt, 1, 4'000, "server_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const auto id = add(Seed{.status = "downloading"});
        exec("UPDATE downloads SET retry_attempt = ? WHERE id = ?",
             {static_cast<std::int64_t>(c.earlier_attempts), id.text()});
        EXPECT_TRUE(offer(id, DownloadError::http_status(c.status, c.retry_after_ms)));
        EXPECT_EQ(get(id).retry_next_at, kNow + c.wait);
        EXPECT_EQ(get(id).retry_category, c.category);
        EXPECT_EQ(get(id).retry_attempt, c.earlier_attempts + 1);
    }
}

// A 404 has no retry category, so schedule_retry() returns before it writes anything and
// retry_auto keeps its value.
TEST_F(RetryTest, NotFoundFailsAtOnceWithRetryUntouched) {
    const auto id = add(Seed{.status = "downloading"});
    fail(id, DownloadError::http_status(404, std::nullopt));
    const auto row = get(id);
    EXPECT_EQ(row.status, DownloadStatus::Failed);
    EXPECT_EQ(row.last_error, "the server returned HTTP 404");
    EXPECT_TRUE(row.retry_auto);
    EXPECT_EQ(sink.statuses(), std::vector<std::string>{"failed"});
}

TEST_F(RetryTest, AnEarlyEndIsRetriedOnlyWithStoredValidators) {
    download_core::SourceValidators none;
    EXPECT_EQ(retry::classify(DownloadError::of(Kind::UnexpectedEof), none), std::nullopt);
    download_core::SourceValidators etag{.etag = "\"v1\"", .last_modified = std::nullopt};
    EXPECT_EQ(retry::classify(DownloadError::of(Kind::UnexpectedEof), etag)->category,
              retry::RetryCategory::Truncated);
    // A failed disk write is not a retry case at all, so a stored etag makes no difference.
    EXPECT_EQ(retry::classify(DownloadError::of(Kind::DiskWrite), etag), std::nullopt);
}

TEST_F(RetryTest, ARowTheUserPausedIsLeftAlone) {
    const auto id = add(Seed{.status = "paused"});
    // True here means that there is nothing left to record, not that a retry was scheduled. The
    // row is neither in the expected "downloading" nor "pausing", so it is taken as the user's.
    EXPECT_TRUE(offer(id, DownloadError::of(Kind::Timeout)));
    EXPECT_EQ(get(id).status, DownloadStatus::Paused);
    EXPECT_TRUE(sink.events().empty());
}

TEST_F(RetryTest, AnActiveRowWithRetrySwitchedOffIsEndedNotLeftActive) {
    const auto id = add(Seed{.status = "probing", .retry_auto = 0});
    const auto error = DownloadError::of(Kind::Timeout);
    // The row still has the status the caller expects, so no one else has taken it over and the
    // failure is handed back.
    EXPECT_FALSE(offer(id, error, DownloadStatus::Probing));
    run_status::failure_message(run, id, std::nullopt, error, {});
    EXPECT_EQ(get(id).status, DownloadStatus::Interrupted);
    EXPECT_EQ(get(id).last_error, "the connection timed out");
}

// A pause asked for just as the transfer failed leaves "pausing", which
// only this run ends: it must not be taken for the user's own state.
TEST_F(RetryTest, ARowStillPausingIsEndedNotLeftPausing) {
    const auto id = add(Seed{.status = "pausing"});
    const auto error = DownloadError::of(Kind::Network);
    // The request expects "downloading", so the retry write does not apply to this row. The second
    // read finds "pausing", and fail() goes on to the terminal state.
    fail(id, error);
    EXPECT_EQ(get(id).status, DownloadStatus::Interrupted);
    EXPECT_EQ(get(id).last_error, "the connection was interrupted");
    EXPECT_EQ(sink.statuses(), std::vector<std::string>{"interrupted"});
}

TEST_F(RetryTest, AFailedRetryWriteHandsTheFailureBack) {
    const auto id = add(Seed{.status = "downloading"});
    // Updates that would set retry_wait now fail, so schedule_retry() gets a store error, which is
    // a different path from a write that matches no row.
    fail_updates_of(id, "NEW.status = 'retry_wait'");
    EXPECT_FALSE(offer(id, DownloadError::of(Kind::Network)));
    // offer() does not record the terminal state, so the row shows that the failed write left its
    // status as it was.
    EXPECT_EQ(get(id).status, DownloadStatus::Downloading);
}

}  // namespace
