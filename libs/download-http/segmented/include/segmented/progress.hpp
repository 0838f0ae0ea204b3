// A segmented attempt's progress: the record the lanes feed, the snapshot
// the download service receives at a fixed cadence, and the peak speed and
// transfer window the attempt reports at its end.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/semaphore.hpp"

namespace segmented {

struct SegmentedProgress {
    std::int64_t downloaded = 0;
    std::optional<std::int64_t> total;
    std::optional<std::uint64_t> speed;      // bytes per second
    std::optional<std::uint64_t> time_left;  // seconds
    std::int64_t elapsed_ms = 0;             // this attempt plus earlier ones
    friend bool operator==(const SegmentedProgress&, const SegmentedProgress&) = default;
};

// The download service's receiver; called with one snapshot at a time, in
// the order they were computed. It must not block.
using SegmentedProgressSink = std::function<void(const SegmentedProgress&)>;

namespace progress {

class ProgressRecord {
  public:
    // Both speed-sample fields start at (now, base bytes).
    ProgressRecord(std::int64_t base_bytes, std::int64_t total, std::uint64_t now,
                   std::uint64_t publication_interval_ms);

    void add_bytes(std::uint64_t n);
    // A lane received body bytes at `now`: the first-byte time is set once,
    // the last-byte time only moves forward.
    void note_body(std::uint64_t now);
    // The lanes' cadence: true at most once per interval (the winner claims
    // the slot), never after close.
    bool claim_publication(std::uint64_t now);
    void close();

    std::optional<std::uint64_t> peak_speed() const;
    // last - first byte time (0 when negative); nothing unless both are known.
    std::optional<std::uint64_t> transfer_window() const;

    // One snapshot, or nothing when closed. Moves the speed sample.
    std::optional<SegmentedProgress> compute(std::uint64_t now, std::int64_t earlier_ms);

    const runtime::Semaphore& permit() const { return permit_; }

  private:
    mutable std::mutex mutex_;
    std::optional<std::uint64_t> peak_;
    std::optional<std::uint64_t> first_byte_;
    std::optional<std::uint64_t> last_byte_;
    std::optional<std::uint64_t> last_publication_;
    std::optional<std::uint64_t> last_speed_;
    std::int64_t base_;
    std::uint64_t added_ = 0;
    std::uint64_t start_;
    std::int64_t last_published_ = 0;
    std::uint64_t sample_time_;
    std::int64_t sample_bytes_;
    bool closed_ = false;
    std::int64_t total_;
    std::uint64_t interval_;
    std::uint64_t min_sample_;
    runtime::Semaphore permit_{1};
};

std::shared_ptr<ProgressRecord> new_record(std::int64_t base_bytes, std::int64_t total,
                                           std::uint64_t now, std::uint64_t interval_ms);

// Computes one snapshot and hands it to the sink, one publication at a time.
asio::awaitable<void> publish(std::shared_ptr<ProgressRecord> record, std::uint64_t now,
                              std::int64_t earlier_ms, SegmentedProgressSink sink);

}  // namespace progress
}  // namespace segmented
