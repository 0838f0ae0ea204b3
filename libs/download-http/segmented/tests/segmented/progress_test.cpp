// Progress snapshots: cadence, speed samples, caps and the end figures.
#include "segmented/progress.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <vector>

#include "test_support/run_async.hpp"

namespace segmented::progress {
namespace {

// Drives a shared ProgressRecord with made-up clock values and collects the snapshots that publish
// hands to its sink. The record takes the bytes already durable, the total, the starting time and
// the publication interval; lanes then add bytes and claim turns to publish, until close ends
// publication. Time is passed in with each call, so no test has to wait.
struct Published {
    asio::io_context io;
    std::vector<SegmentedProgress> seen;
    SegmentedProgressSink sink() {
        return [this](const SegmentedProgress& p) { seen.push_back(p); };
    }
    void publish_at(const std::shared_ptr<ProgressRecord>& record, std::uint64_t now,
                    std::int64_t earlier = 0) {
        // The lambda captures nothing and takes its arguments by value, so they live in the
        // coroutine frame and not in a closure that may be gone when it resumes.
        auto task = [](std::shared_ptr<ProgressRecord> r, std::uint64_t t, std::int64_t e,
                       SegmentedProgressSink s) -> asio::awaitable<int> {
            co_await publish(std::move(r), t, e, std::move(s));
            co_return 0;
        };
        ASSERT_TRUE(test_support::run_async(io, task(record, now, earlier, sink())).has_value());
    }
};

TEST(ProgressTest, FirstSnapshotOfAResumeShowsDurableBytes) {
    Published p;
    auto record = new_record(40'000'000, 100'000'000, 1000, 200);
    // Elapsed time is 1030 - 1000 plus the 5000 from earlier runs, hence 5030.
    p.publish_at(record, 1030, 5000);
    ASSERT_EQ(p.seen.size(), 1u);
    EXPECT_EQ(p.seen[0],
              (SegmentedProgress{40'000'000, 100'000'000, std::nullopt, std::nullopt, 5030}));
}

TEST(ProgressTest, LanesPublishAtMostOncePerInterval) {
    auto record = new_record(0, 1000, 0, 200);
    // The first claim succeeds at once. The next is 150 ms later, under the interval of 200, and
    // the third is 250 ms after the first.
    EXPECT_TRUE(record->claim_publication(10));
    EXPECT_FALSE(record->claim_publication(160));
    EXPECT_TRUE(record->claim_publication(260));
    record->close();
    EXPECT_FALSE(record->claim_publication(10'000));
}

TEST(ProgressTest, SpeedNeedsAFullSample) {
    Published p;
    auto record = new_record(0, 100'000'000, 0, 200);
    record->add_bytes(1'000'000);
    // 600 ms is too short for a sample, so the bytes stay pending and count toward the next one.
    p.publish_at(record, 600);
    EXPECT_FALSE(p.seen.back().speed.has_value());
    record->add_bytes(4'000'000);
    p.publish_at(record, 1250);
    EXPECT_EQ(p.seen.back().speed, 4'000'000u);  // 5,000,000 bytes in 1,250 ms
    // The exact quotient is 23.75; the fraction is dropped.
    EXPECT_EQ(p.seen.back().time_left, 23u);     // 95,000,000 / 4,000,000
    record->add_bytes(1);
    p.publish_at(record, 1850);  // keeps the last full sample's speed
    EXPECT_EQ(p.seen.back().speed, 4'000'000u);
    p.publish_at(record, 2250);  // 1 byte in 1,000 ms
    EXPECT_EQ(p.seen.back().speed, 1u);
    p.publish_at(record, 3250);
    EXPECT_EQ(p.seen.back().speed, 0u);
    // With a speed of zero there is no estimate, which avoids a division by zero.
    EXPECT_FALSE(p.seen.back().time_left.has_value());
    EXPECT_EQ(record->peak_speed(), 4'000'000u);
}

TEST(ProgressTest, DownloadedIsCappedAtTheTotal) {
    Published p;
    auto record = new_record(900, 1000, 0, 200);
    record->add_bytes(500);
    // 900 + 500 would show 1400 of 1000 without the cap, and the remaining bytes would go
    // negative.
    p.publish_at(record, 1000);
    EXPECT_EQ(p.seen.back().downloaded, 1000);
    EXPECT_EQ(p.seen.back().time_left, 0u);
}

TEST(ProgressTest, ClosedRecordPublishesNothing) {
    Published p;
    auto record = new_record(0, 1000, 0, 200);
    record->close();
    p.publish_at(record, 5000);
    EXPECT_TRUE(p.seen.empty());
}

TEST(ProgressTest, TransferWindow) {
    auto record = new_record(0, 1000, 0, 200);
    EXPECT_FALSE(record->transfer_window().has_value());
    record->note_body(300);
    record->note_body(900);
    record->note_body(700);  // never moves back
    // From the first body at 300 to the latest at 900.
    EXPECT_EQ(record->transfer_window(), 600u);
}

}  // namespace
}  // namespace segmented::progress
