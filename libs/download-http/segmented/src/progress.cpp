/*
 * Keeps the running byte count of a transfer and turns it into snapshots with speed, time left and
 * elapsed time. Bytes and body times are fed in as they arrive; publish then computes a snapshot
 * and hands it to the sink. One mutex guards the counters, while a separate permit keeps snapshots
 * in order. The clock is the caller's: the current time is passed in, in milliseconds.
 */
#include "segmented/progress.hpp"

#include <algorithm>
#include <limits>

namespace segmented::progress {

namespace {
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
}  // namespace

ProgressRecord::ProgressRecord(std::int64_t base_bytes, std::int64_t total, std::uint64_t now,
                               std::uint64_t publication_interval_ms)
    : base_(base_bytes),
      start_(now),
      last_published_(base_bytes),
      sample_time_(now),
      sample_bytes_(base_bytes),
      total_(total),
      interval_(publication_interval_ms),
      min_sample_(publication_interval_ms > kU64Max / 5 ? kU64Max : publication_interval_ms * 5) {}

void ProgressRecord::add_bytes(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    added_ = n > kU64Max - added_ ? kU64Max : added_ + n;
}

void ProgressRecord::note_body(std::uint64_t now) {
    std::lock_guard lock(mutex_);
    if (!first_byte_) first_byte_ = now;
    // Taking the maximum keeps the last time from moving back when calls arrive out of order.
    last_byte_ = std::max(last_byte_.value_or(now), now);
}

// Testing and marking happen under one lock, so two callers cannot both claim the same interval.
// The first claim succeeds at once, and a clock reading earlier than the last publication counts
// as no time passed.
bool ProgressRecord::claim_publication(std::uint64_t now) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (last_publication_ &&
        (now > *last_publication_ ? now - *last_publication_ : 0) < interval_) {
        return false;
    }
    last_publication_ = now;
    return true;
}

void ProgressRecord::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

std::optional<std::uint64_t> ProgressRecord::peak_speed() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

std::optional<std::uint64_t> ProgressRecord::transfer_window() const {
    std::lock_guard lock(mutex_);
    if (!first_byte_ || !last_byte_) return std::nullopt;
    // Two equal times give a window of 0, which differs from no value, meaning that no body was
    // noted.
    return *last_byte_ > *first_byte_ ? *last_byte_ - *first_byte_ : 0;
}

std::optional<SegmentedProgress> ProgressRecord::compute(std::uint64_t now,
                                                         std::int64_t earlier_ms) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    // base + added, capped by the total (added never exceeds what fits).
    const std::uint64_t base = static_cast<std::uint64_t>(std::max<std::int64_t>(base_, 0));
    std::int64_t sum = kI64Max;
    if (added_ <= static_cast<std::uint64_t>(kI64Max) - base) {
        sum = base_ + static_cast<std::int64_t>(added_);
    }
    const std::int64_t downloaded = std::min(total_, sum);

    const std::uint64_t since = now > sample_time_ ? now - sample_time_ : 0;
    std::optional<std::uint64_t> speed;
    // Until a full sample has passed, the last speed is repeated, and there is none before the
    // first sample. The sample start moves only when a new speed is measured; 3,000,000 bytes in
    // 2000 ms give 1,500,000 per second.
    if (since < min_sample_) {
        speed = last_speed_;
    } else {
        const std::int64_t delta = std::max<std::int64_t>(downloaded - sample_bytes_, 0);
        std::uint64_t measured = 0;
        // Multiplying by 1000 would overflow here, so the largest value stands in for the product.
        if (delta > kI64Max / 1000) {
            measured = static_cast<std::uint64_t>(kI64Max) / since;
        } else {
            measured = static_cast<std::uint64_t>(delta) * 1000 / since;
        }
        speed = measured;
        sample_time_ = now;
        sample_bytes_ = downloaded;
        last_speed_ = measured;
    }
    if (speed) peak_ = std::max(peak_.value_or(*speed), *speed);
    // A computed snapshot counts as a publication too, which delays the next claim_publication.
    last_publication_ = now;
    last_published_ = downloaded;

    SegmentedProgress snapshot;
    snapshot.downloaded = std::max<std::int64_t>(downloaded, 0);
    if (total_ >= 0) snapshot.total = total_;
    snapshot.speed = speed;
    // A speed of 0 gives no estimate and would divide by zero. The result is in whole seconds,
    // rounded down.
    if (speed && *speed >= 1 && total_ - downloaded >= 0) {
        snapshot.time_left = static_cast<std::uint64_t>(total_ - downloaded) / *speed;
    }
    const std::int64_t running =
        now > start_ ? static_cast<std::int64_t>(std::min<std::uint64_t>(now - start_, kI64Max))
                     : 0;
    const std::int64_t earlier = std::max<std::int64_t>(earlier_ms, 0);
    snapshot.elapsed_ms = running > kI64Max - earlier ? kI64Max : running + earlier;
    return snapshot;
}

std::shared_ptr<ProgressRecord> new_record(std::int64_t base_bytes, std::int64_t total,
                                           std::uint64_t now, std::uint64_t interval_ms) {
    return std::make_shared<ProgressRecord>(base_bytes, total, now, interval_ms);
}

asio::awaitable<void> publish(std::shared_ptr<ProgressRecord> record, std::uint64_t now,
                              std::int64_t earlier_ms, SegmentedProgressSink sink) {
    // Held until the sink has the snapshot, so snapshots arrive in order.
    auto permit = co_await record->permit().acquire();
    auto snapshot = record->compute(now, earlier_ms);
    if (snapshot && sink) sink(*snapshot);
}

}  // namespace segmented::progress
