// Measurements of one attempt's lanes: the lane metrics registry, the unit
// work table (each unit's next and durable offsets), and the comparison of
// two snapshots into a window with its validity, per-lane rates, their
// distribution and the weak-lane rule.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "runtime/notifier.hpp"
#include "runtime/semaphore.hpp"
#include "segmented/attempt_config.hpp"
#include "segmented/plan.hpp"

namespace segmented {

// bytes * 1000 / ms in 128-bit arithmetic; nothing for ms 0 or a quotient
// beyond 64 bits.
std::optional<std::uint64_t> rate_per_second(std::uint64_t bytes, std::uint64_t ms);

enum class MetricsFault : std::uint8_t {
    InvertedRange = 0,
    Overflow = 1,
    ClockBackwards = 2,
    LaneState = 3,
    None = 255,
};

struct RequestRecord {
    std::uint32_t generation = 0;
    std::uint64_t dispatched_at = 0;
    std::optional<std::uint64_t> validated;
    std::optional<std::uint64_t> first_body;
    friend bool operator==(const RequestRecord&, const RequestRecord&) = default;
};

struct RequestStates {
    std::uint64_t awaiting_headers = 0;
    std::uint64_t awaiting_first_body = 0;
    std::uint64_t producing = 0;
    std::uint64_t dispatched = 0;
    std::uint64_t validated = 0;
    std::uint64_t first_body = 0;
};

struct LaneMetricsSnapshot {
    std::uint64_t epoch = 0;
    std::uint64_t target = 0;
    std::uint64_t total_bytes = 0;
    std::map<std::uint32_t, std::uint64_t> lane_bytes;
    std::map<std::uint32_t, std::uint64_t> lane_ms;  // with the open interval up to now
    std::map<std::uint32_t, std::optional<std::uint64_t>> lane_first_start;
    std::set<std::uint32_t> running;
    std::uint64_t aggregate_ms = 0;  // window time: only while some lane runs
    std::uint64_t now = 0;
    RequestStates requests;
    MetricsFault fault = MetricsFault::None;
    bool terminal = false;
    std::uint64_t limit_holds = 0;  // times the bandwidth limit held a lane back
};

// One per attempt; every call takes the lock briefly, then wakes `notifier`.
class LaneMetrics {
  public:
    void lane_started(std::uint32_t lane, std::uint64_t now);
    void lane_stopped(std::uint32_t lane, std::uint64_t now);
    // Bytes [start, end) of `lane`; nothing on an inverted range or an
    // overflow (both recorded as the fault).
    std::optional<std::uint64_t> record_bytes(std::uint32_t lane, std::uint32_t generation,
                                              std::uint64_t start, std::uint64_t end,
                                              std::uint64_t now);
    void request_dispatched(std::uint32_t lane, std::uint32_t generation, std::uint64_t now);
    void response_validated(std::uint32_t lane, std::uint32_t generation, std::uint64_t now);
    void request_finished(std::uint32_t lane, std::uint32_t generation);
    void confirm_target(std::uint64_t target);
    void mark_terminal();
    // The bandwidth limit held a lane back: counted only, no lock and no
    // wake-up (under a low limit it happens many times a second).
    void limit_held() { limit_holds_.fetch_add(1, std::memory_order_relaxed); }

    MetricsFault fault() const;
    RequestStates request_states() const;
    std::optional<RequestRecord> request_record(std::uint32_t lane) const;
    // An open interval that starts after `now` records ClockBackwards.
    LaneMetricsSnapshot snapshot(std::uint64_t now);
    // Forgets lanes that have stopped and not moved since `snapshot`.
    std::size_t prune(const LaneMetricsSnapshot& snapshot);

    const runtime::Notifier& notifier() const { return notifier_; }

  private:
    struct Lane {
        bool running = false;
        std::uint64_t since = 0;
        std::optional<std::uint64_t> first_start;
        std::uint64_t running_ms = 0;
    };
    void set_fault_locked(MetricsFault fault);
    void changed() const { notifier_.notify_all(); }

    mutable std::mutex mutex_;
    std::map<std::uint32_t, Lane> lanes_;
    std::set<std::uint32_t> running_;
    bool any_running_ = false;
    std::uint64_t any_since_ = 0;
    std::uint64_t aggregate_ms_ = 0;
    std::uint64_t total_bytes_ = 0;
    std::map<std::uint32_t, std::uint64_t> lane_bytes_;
    std::map<std::uint32_t, RequestRecord> requests_;
    std::uint64_t dispatched_ = 0;
    std::uint64_t validated_ = 0;
    std::uint64_t first_body_ = 0;
    std::uint64_t target_ = 0;
    std::uint64_t epoch_ = 0;
    bool terminal_ = false;
    MetricsFault fault_ = MetricsFault::None;
    std::atomic<std::uint64_t> limit_holds_{0};
    runtime::Notifier notifier_;
};

// The attempt's view of the plan: per unit its range, the next offset the
// lanes have written up to and the durable offset a checkpoint recorded.
class UnitWorkTable {
  public:
    struct Entry {
        std::uint32_t index = 0;
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        std::uint64_t next = 0;
        std::uint64_t durable = 0;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // Next and durable offsets both start at the stored next offset.
    UnitWorkTable(const std::vector<PlanUnit>& units, std::uint64_t checkpoint_interval_ms);

    // Moves a unit's next offset forward to `offset` (next <= offset <= end).
    bool advance(std::uint32_t unit, std::uint64_t offset);
    std::optional<std::uint64_t> next_offset(std::uint32_t unit) const;
    std::optional<std::uint64_t> durable_bytes() const;
    bool has_unflushed() const;
    std::vector<Entry> units() const;  // sorted by index

    // The lane-side cadence: true (and running set) when some unit is
    // ahead, the last checkpoint is absent or at least the interval old, and
    // no lane-side checkpoint runs.
    bool begin_checkpoint_if_due(std::uint64_t now);
    void end_checkpoint();

    // For one checkpoint: every unit ahead as (index, next), and the total
    // of max(next, durable) - start; nothing when that cannot be counted.
    struct Collected {
        std::vector<std::pair<std::uint32_t, std::uint64_t>> ahead;
        std::optional<std::int64_t> total;
    };
    Collected collect_ahead() const;
    // After a committed checkpoint: durable offsets only ever rise.
    void apply_durable(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& written,
                       std::uint64_t decided_at);
    std::optional<std::uint64_t> last_checkpoint() const;

    // One checkpoint of the attempt writes at a time.
    const runtime::Semaphore& writer() const { return writer_; }

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::uint32_t, Entry> units_;
    std::optional<std::uint64_t> last_checkpoint_;
    bool running_ = false;
    std::uint64_t interval_ms_;
    runtime::Semaphore writer_{1};
};

// What the lane-control loop and the claim table add to a metrics snapshot.
struct WindowSnapshot {
    LaneMetricsSnapshot metrics;
    std::optional<std::uint64_t> remaining_bytes;
    std::uint64_t owned = 0;
    std::uint64_t running = 0;
    std::uint64_t pending = 0;  // lanes still being started or retired
    std::uint64_t lanes_started = 0;
    std::uint64_t lanes_finished = 0;
    std::uint64_t pending_units = 0;
    std::uint64_t active_units = 0;
    bool closed = false;
    bool finished = false;
    // This download's even share of the bandwidth limit at the snapshot;
    // nothing without a limit.
    std::optional<std::uint64_t> limit_share_bps;
};

enum class WindowValidity : std::uint8_t {
    Warmup = 0,
    Transition = 1,
    Stable = 2,
    Invalid = 3,
    Terminal = 4,
};

std::string_view as_str(WindowValidity validity);

struct WindowSummary {
    bool remaining_available = false;
    std::uint64_t remaining_bytes = 0;
    std::uint64_t seq = 0;
    std::uint64_t previous_epoch = 0;
    std::uint64_t current_epoch = 0;
    std::uint64_t confirmed_target = 0;
    std::uint64_t window_ms = 0;
    std::uint64_t window_bytes = 0;
    std::map<std::uint32_t, std::uint64_t> lane_bytes;
    std::map<std::uint32_t, std::uint64_t> lane_ms;
    std::map<std::uint32_t, std::optional<std::uint64_t>> lane_starts;
    std::set<std::uint32_t> lanes_produced;  // lanes with body bytes since they first started
    std::uint64_t now = 0;                   // clock time of the current snapshot
    std::uint64_t owned = 0;
    std::uint64_t active_units = 0;
    std::uint64_t pending_units = 0;
    bool epoch_changed = false;
    bool terminal = false;
    bool metrics_fault = false;
    bool limit_held = false;  // the bandwidth limit held a lane back in the window
    std::optional<std::uint64_t> limit_share_bps;  // as in the current snapshot
    WindowValidity validity = WindowValidity::Invalid;
};

namespace metrics {

// The window between two snapshots and its validity (first match wins:
// terminal, fault, epoch change, warm-up, too short or too small, remaining
// unknown, a lane with bytes but no running time, else stable).
WindowSummary compare_windows(const WindowSnapshot& previous, const WindowSnapshot& current,
                              const AdaptivePolicy& policy, std::uint64_t seq);

struct LaneDistribution {
    std::uint64_t count = 0;
    std::uint64_t min = 0;
    std::uint64_t p25 = 0;
    std::uint64_t median = 0;  // the lower median
    std::uint64_t max = 0;
    friend bool operator==(const LaneDistribution&, const LaneDistribution&) = default;
};

// Rates of the lanes with running time in the window; nothing without any.
std::optional<LaneDistribution> lane_distribution(const WindowSummary& window);

// Below weak_share_bp of the fair share (aggregate rate / owned); only in a
// window with at least two owned lanes, active units and a nonzero rate.
bool is_weak_lane(const WindowSummary& window, std::uint32_t lane, const AdaptivePolicy& policy);

}  // namespace metrics
}  // namespace segmented
