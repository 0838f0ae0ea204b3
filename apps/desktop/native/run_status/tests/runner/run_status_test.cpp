/*
 * Checks the run's status functions against a seeded store and a sink that keeps the events sent
 * to it. Tests that record an outcome look at both sides, the row left in the store and the update
 * that was announced, because the two can differ when a write fails. The free-space and duration
 * checks need no row and call the code directly with chosen numbers. Expected sentences are
 * spelled out as literals, so a change of wording has to be made here too.
 */
#include "run_status/run_status.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "capturing_sink.hpp"
#include "seeded_store.hpp"

namespace {

using download_core::DownloadStatus;
using download_http::DownloadError;
using download_http::RedirectErrorKind;
using Kind = DownloadError::Kind;
using recovery_testing::Seed;
using recovery_testing::SeededStore;
using run_testing::CapturingSink;

// Gives each test a store, a sink and a context joining them. The sink is declared before `run`
// because the context keeps a reference to it and members are built in declaration order.
class RunStatusTest : public SeededStore {
  protected:
    CapturingSink sink;
    run_status::RunContext run{store(), sink};

    // Counts the events stored for one download. A failed query gives -1 rather than 0, so a
    // broken query cannot pass for "no events".
    std::int64_t event_count(const download_core::DownloadId& id) {
        auto n = store().run([&](persistence::Connection& c) {
            return c.query_optional<std::int64_t>(
                "SELECT COUNT(*) FROM download_events WHERE download_id = ?", {id.text()},
                [](const persistence::Row& row) { return row.int64(0); });
        });
        return n && *n ? **n : -1;
    }
};

// One transfer error and what it must leave behind. The status is the text form, which is compared
// with both the row and the payload; `metrics` tells whether peak and duration must be stored.
struct FailureCase {
    DownloadError error;
    std::string status;
    std::string message;
    bool metrics;
};

// Sends each error through failure_message and compares the row and the single update with the
// table. The metrics passed in are the same every time, so whether they reach the row depends on
// the error alone.
TEST_F(RunStatusTest, EveryTransferErrorEndsWithItsStatusMessageAndMetrics) {
    const std::vector<FailureCase> cases = {
        {DownloadError::http_status(404, std::nullopt), "failed", "the server returned HTTP 404",
         true},
        {DownloadError::of(Kind::Network), "interrupted", "the connection was interrupted", true},
        {DownloadError::of(Kind::Timeout), "interrupted", "the connection timed out", true},
        {DownloadError::of(Kind::UnexpectedEof), "interrupted",
         "the server closed the connection early", true},
        {DownloadError::size_mismatch(10, 9), "failed", "the download failed size verification",
         true},
        {DownloadError::of(Kind::RangeIgnored), "interrupted",
         "the server does not support resuming; retry from the beginning", false},
        {DownloadError::of(Kind::InvalidContentRange), "interrupted",
         "the server sent an invalid range; retry from the beginning", false},
        {DownloadError::of(Kind::RangeUnsatisfiable), "interrupted",
         "the server sent an invalid range; retry from the beginning", false},
        {DownloadError::of(Kind::DiskFull), "disk_full", "the destination volume is full", true},
        {DownloadError::of(Kind::MetadataPersistFailed), "interrupted",
         "could not record the download; it was not started", false},
        {DownloadError::of(Kind::RepresentationMismatch), "source_changed",
         "the file on the server changed; retry from the beginning", false},
        {DownloadError::of(Kind::ControlChannelClosed), "interrupted",
         "the download was interrupted", true},
        {DownloadError::redirect_error(RedirectErrorKind::MissingLocation), "failed",
         "the server returned a redirect without a destination", true},
        {DownloadError::redirect_error(RedirectErrorKind::UnusableTarget), "failed",
         "the server redirected to an invalid or unsupported destination", true},
        {DownloadError::redirect_error(RedirectErrorKind::LimitExceeded), "failed",
         "the server redirected too many times", true},
        {DownloadError::redirect_error(RedirectErrorKind::InsecureDowngrade), "failed",
         "the server tried to redirect to an insecure HTTP connection", true},
        {DownloadError::redirect_error(RedirectErrorKind::RedirectLoop), "failed",
         "the server redirected in a loop", true},
        {DownloadError::of(Kind::DiskWrite), "interrupted", "the file could not be written to disk",
         true},
        // Never retried by itself: the sentence says what the user can do.
        {DownloadError::of(Kind::Finalize), "interrupted",
         "could not finalize the downloaded file; retry the download", true},
        {DownloadError::of(Kind::ClientBuild), "failed", "could not start the download", true},
    };
    for (const auto& c : cases) {
        // Names the failing case in the output, since all cases share the assertions below. The
        // two range errors have the same sentence and so the same trace.
        SCOPED_TRACE(c.message);
        // A fresh row for each case keeps the metrics of one from showing up in the next. The 700
        // bytes exist only in the row, so finding them in the payload proves the count was read
        // back from the store.
        const auto id = add(Seed{.status = "downloading", .downloaded = 700});
        // The sink keeps its events across the loop, so each case is measured from its own
        // starting count.
        const std::size_t before = sink.events().size();
        run_status::failure_message(
            run, id, 1000, c.error,
            {.observed_peak_bps = 5000, .stored_peak_bps = std::nullopt, .duration_ms = 42});
        const auto row = get(id);
        EXPECT_EQ(download_core::as_str(row.status), c.status);
        EXPECT_EQ(row.last_error, c.message);
        // Peak and duration must appear together or not at all: 5000 and 42 are both offered in
        // every case.
        EXPECT_EQ(row.peak_speed_bps.has_value(), c.metrics);
        EXPECT_EQ(row.transfer_duration_ms.has_value(), c.metrics);
        // A transfer failure writes no download event.
        EXPECT_EQ(event_count(id), 0);
        // Stops the test here if the count is off, because the checks below read the last event
        // and would otherwise examine one from an earlier case.
        ASSERT_EQ(sink.events().size(), before + 1);
        const auto payload = sink.last();
        EXPECT_EQ(payload["status"], c.status);
        EXPECT_EQ(payload["lastError"], c.message);
        EXPECT_EQ(payload["downloadedBytes"], 700);
        EXPECT_EQ(payload["expectedSize"], 1000);
        EXPECT_TRUE(payload["speedBps"].is_null());
        EXPECT_EQ(payload["segmentationMode"], "none");
    }
}

// Covers the path where the status and its event are written in one transaction. Both take the
// same clock reading, so the event's `at` must equal the row's updated_at exactly.
TEST_F(RunStatusTest, RecordFailureWritesOneEventStampedLikeTheRow) {
    const auto id = add(Seed{.status = "preparing"});
    run_status::record_failure(run, id, std::nullopt, "the server returned HTTP 404",
                               download_core::FailureCause::HttpStatus,
                               download_core::SafeDetail::http_status(404));
    EXPECT_EQ(get(id).status, DownloadStatus::Failed);
    EXPECT_EQ(event_count(id), 1);
    auto kind = store().run([&](persistence::Connection& c) {
        // Joins kind and detail into one value to compare. COALESCE is needed because in SQL
        // joining text with NULL gives NULL, which would hide the kind as well.
        return c.query_optional<std::string>(
            "SELECT kind || '|' || COALESCE(detail, 'NULL') FROM download_events WHERE "
            "download_id = ?",
            {id.text()}, [](const persistence::Row& r) { return r.text(0); });
    });
    auto at = store().run([&](persistence::Connection& c) {
        return c.query_optional<std::int64_t>(
            "SELECT at FROM download_events WHERE download_id = ?", {id.text()},
            [](const persistence::Row& r) { return r.int64(0); });
    });
    // Each result has two layers, the store's answer and an optional row. Both must be present
    // before the double dereferences below.
    ASSERT_TRUE(kind && *kind && at && *at);
    EXPECT_EQ(**kind, "failure.http_status|404");
    EXPECT_EQ(**at, get(id).updated_at);
    EXPECT_EQ(sink.last()["status"], "failed");
}

// The id is generated but never added, so the status write changes no row and the transaction is
// rolled back. One update is still sent, with 0 bytes because there is no row to read them from.
TEST_F(RunStatusTest, RecordFailureOfARemovedRowStillAnnounces) {
    const auto id = download_core::DownloadId::generate();
    run_status::record_failure(run, id, std::nullopt, "gone", download_core::FailureCause::Unknown,
                               std::nullopt);
    EXPECT_EQ(event_count(id), 0);
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_EQ(sink.last()["downloadedBytes"], 0);
}

// The first call succeeds and announces "preparing". After updates of the row are made to fail,
// the second must return false and leave the sink at one event.
TEST_F(RunStatusTest, RecordStatusAnnouncesOnlyAWrittenStatus) {
    const auto id = add(Seed{.status = "probing"});
    EXPECT_TRUE(run_status::record_status(run, id, 5, DownloadStatus::Preparing, 0));
    EXPECT_EQ(sink.statuses(), std::vector<std::string>{"preparing"});
    fail_updates_of(id);
    EXPECT_FALSE(run_status::record_status(run, id, 5, DownloadStatus::Downloading, 0));
    EXPECT_EQ(sink.events().size(), 1u);
}

// For a length of 1,000,000 the limit is 1,000,000 + 536,870,912 = 537,870,912 bytes: exactly that
// passes and 537,870,911 does not. The wrapping check offers about 4.6e18 bytes against a need of
// about 9.2e18, so it must be refused.
TEST_F(RunStatusTest, FreeSpaceAtTheMarginPassesAndOneByteLessRefuses) {
    const std::int64_t length = 1'000'000;
    const std::uint64_t exact = length + run_status::kFreeSpaceMargin;
    // Builds a provider that reports a fixed number for any folder, so the limit can be tested
    // without depending on the real disk.
    auto giving = [](std::uint64_t bytes) {
        return run_status::FreeSpaceProvider(
            [bytes](const std::filesystem::path&) -> platform::FileResult<std::uint64_t> {
                return bytes;
            });
    };
    EXPECT_TRUE(run_status::has_free_space(giving(exact), files(), length));
    EXPECT_FALSE(run_status::has_free_space(giving(exact - 1), files(), length));
    // A negative requirement counts as 0; an unreadable volume never blocks.
    EXPECT_TRUE(run_status::has_free_space(giving(run_status::kFreeSpaceMargin), files(), -5));
    // The provider returns an I/O error instead of a number, and the answer must still be yes.
    EXPECT_TRUE(run_status::has_free_space(
        [](const std::filesystem::path&) -> platform::FileResult<std::uint64_t> {
            return std::unexpected(platform::FileError::from_errno(EIO));
        },
        files(), length));
    // The largest requirement is compared without wrapping.
    EXPECT_FALSE(run_status::has_free_space(giving(UINT64_MAX / 4), files(),
                                            std::numeric_limits<std::int64_t>::max()));
    // The system provider measures a folder not made yet at its ancestor.
    EXPECT_TRUE(run_status::free_space_of(files() / "not" / "yet").has_value());
}

// Expects the sentence about the destination drive, not the one failure_text gives for a disk that
// fills during a transfer. Row and update must carry the same text.
TEST_F(RunStatusTest, DiskFullBeforeATransferUsesItsOwnSentence) {
    const auto id = add(Seed{.status = "preparing"});
    run_status::record_disk_full(run, id, 10, 0);
    EXPECT_EQ(get(id).status, DownloadStatus::DiskFull);
    EXPECT_EQ(get(id).last_error, "not enough free space on the destination drive");
    EXPECT_EQ(sink.last()["lastError"], "not enough free space on the destination drive");
}

// The braces fill observed peak, stored peak and duration in that order. The second call observes
// 3,000,000 against the 5,000,000 read back from the row, so the row keeps the higher value.
// Neither call has a duration, so that column stays empty.
TEST_F(RunStatusTest, MetricsKeepTheLargerPeakAndAccumulateDuration) {
    const auto id = add(Seed{});
    run_status::record_transfer_metrics(store(), id, {5'000'000, std::nullopt, std::nullopt});
    run_status::record_transfer_metrics(store(), id,
                                        {3'000'000, get(id).peak_speed_bps, std::nullopt});
    EXPECT_EQ(get(id).peak_speed_bps, 5'000'000);
    EXPECT_FALSE(get(id).transfer_duration_ms.has_value());

    // A stored -3 is raised to 0, so the total is 100 and not 97.
    run_status::DurationAccumulator first(-3);
    first.set(100);
    first.set(999);  // only the first set counts
    EXPECT_EQ(first.read(), 100);
    // The early read settles on "no time", so the 50 set afterwards is ignored and the stored 400
    // is not returned either.
    run_status::DurationAccumulator none(400);
    EXPECT_EQ(none.read(), std::nullopt);  // a read before any set fixes "no time"
    none.set(50);
    EXPECT_EQ(none.read(), std::nullopt);
    // Set before read, the run's time is added to the stored one: 400 + 50 = 450.
    run_status::DurationAccumulator later(400);
    later.set(50);
    EXPECT_EQ(later.read(), 450);
}

// Calls the announcement directly, so only the payload is under test. The event name is compared
// as a literal, which catches a change to the shared constant that listeners would notice.
TEST_F(RunStatusTest, NameUpdateCarriesZeroBytesAndTheName) {
    const auto id = add(Seed{});
    run_status::emit_name_update(sink, id, DownloadStatus::Preparing, 9, "a.bin");
    EXPECT_EQ(sink.last()["displayName"], "a.bin");
    EXPECT_EQ(sink.last()["downloadedBytes"], 0);
    EXPECT_EQ(sink.events()[0].name, "download:update");
}

}  // namespace
