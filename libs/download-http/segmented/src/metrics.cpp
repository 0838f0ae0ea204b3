/*
 * Keeps the figures by which a download's lanes are judged and its checkpoints are timed.
 * LaneMetrics adds up running time, bytes and request stages under one mutex, and snapshot copies
 * them at one moment. compare_windows subtracts two such snapshots and rates how far the result
 * can be relied on; lane_distribution and is_weak_lane then read that summary. UnitWorkTable
 * separately tracks how far each unit is written and how far it is durable. A checkpoint there
 * runs through begin_checkpoint_if_due, collect_ahead, apply_durable and end_checkpoint, in that
 * order.
 */
#include "segmented/metrics.hpp"

#include <algorithm>
#include <limits>

namespace segmented {

namespace {
using u128 = unsigned __int128;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_inc(std::uint64_t v) { return v == kMax ? v : v + 1; }
std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
}  // namespace

// Rounds down: 3001 bytes in 2000 ms give 1500 per second. The product is taken in 128 bits
// because bytes * 1000 can exceed 64. No elapsed time, or a rate too large for 64 bits, gives no
// value rather than a false one.
std::optional<std::uint64_t> rate_per_second(std::uint64_t bytes, std::uint64_t ms) {
    if (ms == 0) return std::nullopt;
    const u128 q = static_cast<u128>(bytes) * 1000 / ms;
    if (q > kMax) return std::nullopt;
    return static_cast<std::uint64_t>(q);
}

// -- lane metrics -----------------------------------------------------------

void LaneMetrics::set_fault_locked(MetricsFault fault) {
    // The first fault stays, since later ones may only follow from it. The caller must hold
    // mutex_.
    if (fault_ == MetricsFault::None) fault_ = fault;
}

void LaneMetrics::lane_started(std::uint32_t lane, std::uint64_t now) {
    {
        std::lock_guard lock(mutex_);
        Lane& record = lanes_[lane];
        // A second start without a stop is a fault and leaves `since` alone, so the time already
        // running is not lost.
        if (record.running) {
            set_fault_locked(MetricsFault::LaneState);
        } else {
            record.running = true;
            record.since = now;
            // Kept over later restarts, so it remains the lane's earliest start while its record
            // exists.
            if (!record.first_start) record.first_start = now;
            running_.insert(lane);
            // The aggregate clock runs while at least one lane does, so overlap counts once: lanes
            // running 0-100 and 50-150 add 100 ms each to their own time but 150 ms to the
            // aggregate.
            if (!any_running_) {
                any_running_ = true;
                any_since_ = now;
            }
        }
    }
    changed();
}

void LaneMetrics::lane_stopped(std::uint32_t lane, std::uint64_t now) {
    {
        std::lock_guard lock(mutex_);
        auto it = lanes_.find(lane);
        if (it == lanes_.end() || !it->second.running) {
            set_fault_locked(MetricsFault::LaneState);
        } else {
            Lane& record = it->second;
            record.running = false;
            running_.erase(lane);
            // With a clock that went back the lane is still marked stopped, but its stretch is not
            // added; the unsigned difference would be enormous.
            if (now < record.since) {
                set_fault_locked(MetricsFault::ClockBackwards);
            } else if (__builtin_add_overflow(record.running_ms, now - record.since,
                                              &record.running_ms)) {
                set_fault_locked(MetricsFault::Overflow);
            }
            // Only the last lane to stop closes the aggregate stretch opened in lane_started.
            if (running_.empty() && any_running_) {
                any_running_ = false;
                if (now < any_since_) {
                    set_fault_locked(MetricsFault::ClockBackwards);
                } else if (__builtin_add_overflow(aggregate_ms_, now - any_since_,
                                                  &aggregate_ms_)) {
                    set_fault_locked(MetricsFault::Overflow);
                }
            }
        }
    }
    changed();
}

// Returns the bytes counted: 0 for an empty range, nothing for an inverted range or an overflow,
// neither of which is counted. The range is half-open, so 100 to 150 counts 50.
std::optional<std::uint64_t> LaneMetrics::record_bytes(std::uint32_t lane, std::uint32_t generation,
                                                       std::uint64_t start, std::uint64_t end,
                                                       std::uint64_t now) {
    std::optional<std::uint64_t> result;
    {
        std::lock_guard lock(mutex_);
        if (end < start) {
            set_fault_locked(MetricsFault::InvertedRange);
        } else if (end == start) {
            result = 0;
        } else {
            const std::uint64_t n = end - start;
            std::uint64_t total = 0;
            std::uint64_t per_lane = 0;
            // Both sums are worked out before either is stored, so on overflow the total and the
            // lane's count stay as they were and keep agreeing.
            if (__builtin_add_overflow(total_bytes_, n, &total) ||
                __builtin_add_overflow(lane_bytes_[lane], n, &per_lane)) {
                set_fault_locked(MetricsFault::Overflow);
            } else {
                total_bytes_ = total;
                lane_bytes_[lane] = per_lane;
                auto it = requests_.find(lane);
                // Bytes from an earlier request of the lane still count as bytes, but must not
                // mark the first body of the request that replaced it.
                if (it != requests_.end() && it->second.generation == generation &&
                    !it->second.first_body) {
                    it->second.first_body = now;
                    first_body_ = saturating_inc(first_body_);
                }
                result = n;
            }
        }
    }
    changed();
    return result;
}

void LaneMetrics::request_dispatched(std::uint32_t lane, std::uint32_t generation,
                                     std::uint64_t now) {
    {
        std::lock_guard lock(mutex_);
        dispatched_ = saturating_inc(dispatched_);
        // Replaces the lane's previous record, finished or not. From here on, calls with the old
        // generation no longer match and leave the new request alone.
        requests_[lane] = RequestRecord{generation, now, std::nullopt, std::nullopt};
    }
    changed();
}

void LaneMetrics::response_validated(std::uint32_t lane, std::uint32_t generation,
                                     std::uint64_t now) {
    {
        std::lock_guard lock(mutex_);
        auto it = requests_.find(lane);
        // Counts a request once, and only while it is the lane's current one.
        if (it != requests_.end() && it->second.generation == generation && !it->second.validated) {
            it->second.validated = now;
            validated_ = saturating_inc(validated_);
        }
    }
    changed();
}

void LaneMetrics::request_finished(std::uint32_t lane, std::uint32_t generation) {
    {
        std::lock_guard lock(mutex_);
        auto it = requests_.find(lane);
        // A late finish of an earlier generation must not remove the record of its successor.
        if (it != requests_.end() && it->second.generation == generation) requests_.erase(it);
    }
    changed();
}

void LaneMetrics::confirm_target(std::uint64_t target) {
    {
        std::lock_guard lock(mutex_);
        // Confirming the same target again leaves the epoch alone; a new one moves it, and
        // compare_windows then marks the window that spans the change as a Transition.
        if (target != target_) {
            target_ = target;
            epoch_ = saturating_inc(epoch_);
        }
    }
    changed();
}

void LaneMetrics::mark_terminal() {
    {
        std::lock_guard lock(mutex_);
        terminal_ = true;
    }
    changed();
}

MetricsFault LaneMetrics::fault() const {
    std::lock_guard lock(mutex_);
    return fault_;
}

namespace {
RequestStates count_requests(const std::map<std::uint32_t, RequestRecord>& requests,
                             std::uint64_t dispatched, std::uint64_t validated,
                             std::uint64_t first_body) {
    // The first three figures count the requests now on record by stage; the last three are
    // running totals, which do not fall when a request finishes.
    RequestStates states{0, 0, 0, dispatched, validated, first_body};
    for (const auto& [lane, r] : requests) {
        if (!r.validated) {
            ++states.awaiting_headers;
        } else if (!r.first_body) {
            ++states.awaiting_first_body;
        } else {
            ++states.producing;
        }
    }
    return states;
}
}  // namespace

RequestStates LaneMetrics::request_states() const {
    std::lock_guard lock(mutex_);
    return count_requests(requests_, dispatched_, validated_, first_body_);
}

std::optional<RequestRecord> LaneMetrics::request_record(std::uint32_t lane) const {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(lane);
    if (it == requests_.end()) return std::nullopt;
    return it->second;
}

// Lanes still running get their open stretch added in the copy only: running_ms 300, since 1000
// and now 1200 show as 500, while the stored 300 stays until lane_stopped.
LaneMetricsSnapshot LaneMetrics::snapshot(std::uint64_t now) {
    LaneMetricsSnapshot s;
    s.limit_holds = limit_holds_.load(std::memory_order_relaxed);
    bool backwards = false;
    bool overflow = false;
    const auto add_open = [&](std::uint64_t base, std::uint64_t since) {
        // The base alone is returned when the open stretch cannot be added. The flags are turned
        // into faults further down, where the lock is held.
        if (since > now) {
            backwards = true;
            return base;
        }
        std::uint64_t sum = 0;
        if (__builtin_add_overflow(base, now - since, &sum)) {
            overflow = true;
            return base;
        }
        return sum;
    };
    {
        std::lock_guard lock(mutex_);
        s.epoch = epoch_;
        s.target = target_;
        s.total_bytes = total_bytes_;
        s.lane_bytes = lane_bytes_;
        for (const auto& [id, lane] : lanes_) {
            s.lane_ms[id] = lane.running ? add_open(lane.running_ms, lane.since) : lane.running_ms;
            s.lane_first_start[id] = lane.first_start;
        }
        s.running = running_;
        s.aggregate_ms = any_running_ ? add_open(aggregate_ms_, any_since_) : aggregate_ms_;
        s.now = now;
        s.requests = count_requests(requests_, dispatched_, validated_, first_body_);
        s.terminal = terminal_;
        // Recorded like any other fault: every later window is then Invalid.
        if (backwards) set_fault_locked(MetricsFault::ClockBackwards);
        if (overflow) set_fault_locked(MetricsFault::Overflow);
        // Read after the two lines above, so the snapshot carries a fault that it found itself.
        s.fault = fault_;
    }
    // An ordinary snapshot changes no state and so signals nothing; only a newly found problem
    // does.
    if (backwards || overflow) changed();
    return s;
}

// Forgets lanes that had stopped by the snapshot and have not moved since, so the maps do not grow
// with each lane ever started. The totals over the lanes are untouched. Returns how many were
// removed.
std::size_t LaneMetrics::prune(const LaneMetricsSnapshot& snapshot) {
    std::size_t removed = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, ms] : snapshot.lane_ms) {
            if (snapshot.running.contains(id)) continue;
            auto lane = lanes_.find(id);
            // A lane that ran again after the snapshot shows it by running now or by a different
            // running time, and is kept: the figures since then have not been in a snapshot yet.
            if (lane == lanes_.end() || lane->second.running || lane->second.running_ms != ms) {
                continue;
            }
            const auto snap_bytes = snapshot.lane_bytes.find(id);
            const std::uint64_t then =
                snap_bytes == snapshot.lane_bytes.end() ? 0 : snap_bytes->second;
            const auto now_bytes = lane_bytes_.find(id);
            const std::uint64_t current = now_bytes == lane_bytes_.end() ? 0 : now_bytes->second;
            // Bytes can be recorded without a change in running time, so they are compared as
            // well.
            if (current != then) continue;
            lanes_.erase(lane);
            lane_bytes_.erase(id);
            requests_.erase(id);
            ++removed;
        }
    }
    if (removed > 0) changed();
    return removed;
}

// -- unit work table ----------------------------------------------------------

UnitWorkTable::UnitWorkTable(const std::vector<PlanUnit>& units,
                             std::uint64_t checkpoint_interval_ms)
    : interval_ms_(checkpoint_interval_ms) {
    // The plan's `next` fills both the written and the durable offset: what the plan counts as
    // fetched needs no new checkpoint.
    for (const auto& u : units) {
        const auto next = static_cast<std::uint64_t>(u.next);
        units_[u.index] = Entry{u.index, static_cast<std::uint64_t>(u.start),
                                static_cast<std::uint64_t>(u.end), next, next};
    }
}

// Offsets only move forward and stay within the unit. For a unit ending at 200 with next at 150,
// 150 to 200 are accepted, while 149 and 201 are refused and change nothing.
bool UnitWorkTable::advance(std::uint32_t unit, std::uint64_t offset) {
    std::lock_guard lock(mutex_);
    auto it = units_.find(unit);
    if (it == units_.end() || offset < it->second.next || offset > it->second.end) return false;
    it->second.next = offset;
    return true;
}

std::optional<std::uint64_t> UnitWorkTable::next_offset(std::uint32_t unit) const {
    std::lock_guard lock(mutex_);
    auto it = units_.find(unit);
    if (it == units_.end()) return std::nullopt;
    return it->second.next;
}

std::optional<std::uint64_t> UnitWorkTable::durable_bytes() const {
    std::lock_guard lock(mutex_);
    std::uint64_t sum = 0;
    for (const auto& [index, e] : units_) {
        // One unit whose durable offset lies before its start, or a sum past 64 bits, voids the
        // whole figure; a partial sum would look like a real one.
        if (e.durable < e.start || __builtin_add_overflow(sum, e.durable - e.start, &sum)) {
            return std::nullopt;
        }
    }
    return sum;
}

bool UnitWorkTable::has_unflushed() const {
    std::lock_guard lock(mutex_);
    return std::any_of(units_.begin(), units_.end(),
                       [](const auto& kv) { return kv.second.durable < kv.second.next; });
}

std::vector<UnitWorkTable::Entry> UnitWorkTable::units() const {
    std::vector<Entry> out;
    {
        std::lock_guard lock(mutex_);
        out.reserve(units_.size());
        for (const auto& [index, e] : units_) out.push_back(e);
    }
    // Sorting works on the copy, after the lock has been released.
    std::sort(out.begin(), out.end(),
              [](const Entry& a, const Entry& b) { return a.index < b.index; });
    return out;
}

// True means the caller now holds the one checkpoint slot and must call end_checkpoint, whatever
// the outcome; until then each further call returns false.
bool UnitWorkTable::begin_checkpoint_if_due(std::uint64_t now) {
    std::lock_guard lock(mutex_);
    if (running_) return false;
    // The first checkpoint waits for no interval. With an interval of 5000 and the last at 20000,
    // 24999 is too early and 25000 is due; a clock behind the last checkpoint is never due.
    if (last_checkpoint_ && (now < *last_checkpoint_ || now - *last_checkpoint_ < interval_ms_)) {
        return false;
    }
    const bool ahead = std::any_of(units_.begin(), units_.end(), [](const auto& kv) {
        return kv.second.next > kv.second.durable;
    });
    if (!ahead) return false;
    running_ = true;
    return true;
}

// Leaves last_checkpoint_ as it is, so a checkpoint that ended without apply_durable does not
// start a new interval and the next can be due at once.
void UnitWorkTable::end_checkpoint() {
    std::lock_guard lock(mutex_);
    running_ = false;
}

// Lists the written offsets not yet durable. They must be collected before the flush starts: bytes
// written later are not sure to be covered by it, and so must not be recorded as durable.
UnitWorkTable::Collected UnitWorkTable::collect_ahead() const {
    Collected out;
    std::lock_guard lock(mutex_);
    std::int64_t total = 0;
    bool countable = true;
    for (const auto& [index, e] : units_) {
        if (e.next > e.durable) out.ahead.emplace_back(index, e.next);
        // The total is what will be durable once this checkpoint succeeds: a unit from 100 with
        // next at 180 and durable at 150 adds 80.
        const std::uint64_t reached = std::max(e.next, e.durable);
        if (reached < e.start || reached - e.start > static_cast<std::uint64_t>(INT64_MAX) ||
            __builtin_add_overflow(total, static_cast<std::int64_t>(reached - e.start), &total)) {
            countable = false;
        }
    }
    // If a unit cannot be counted the total stays unset, but the offsets in `ahead` are still
    // complete.
    if (countable) out.total = total;
    return out;
}

// Call this only with offsets whose bytes have been synced. `decided_at` starts the next interval
// even when `written` is empty.
void UnitWorkTable::apply_durable(
    const std::vector<std::pair<std::uint32_t, std::uint64_t>>& written, std::uint64_t decided_at) {
    std::lock_guard lock(mutex_);
    for (const auto& [index, offset] : written) {
        auto it = units_.find(index);
        // The larger offset wins, so an older result arriving late cannot take the durable mark
        // back: 300 stays 300 when 200 comes in.
        if (it != units_.end()) it->second.durable = std::max(it->second.durable, offset);
    }
    last_checkpoint_ = decided_at;
}

std::optional<std::uint64_t> UnitWorkTable::last_checkpoint() const {
    std::lock_guard lock(mutex_);
    return last_checkpoint_;
}

// -- windows ------------------------------------------------------------------

std::string_view as_str(WindowValidity validity) {
    switch (validity) {
        case WindowValidity::Warmup:
            return "Warmup";
        case WindowValidity::Transition:
            return "Transition";
        case WindowValidity::Stable:
            return "Stable";
        case WindowValidity::Invalid:
            return "Invalid";
        case WindowValidity::Terminal:
            return "Terminal";
    }
    // Reached only by a value outside the enumerators.
    return "Invalid";
}

namespace metrics {

namespace {
std::map<std::uint32_t, std::uint64_t> per_lane_delta(
    const std::map<std::uint32_t, std::uint64_t>& before,
    const std::map<std::uint32_t, std::uint64_t>& now) {
    std::map<std::uint32_t, std::uint64_t> out;
    for (const auto& [lane, value] : now) {
        auto it = before.find(lane);
        // A lane new since `before` counts from zero, and a count that fell gives 0 instead of
        // wrapping. Lanes found only in `before`, such as pruned ones, are left out.
        out[lane] = minus_or_zero(value, it == before.end() ? 0 : it->second);
    }
    return out;
}
}  // namespace

// `previous` must be the older snapshot: the counters are cumulative, and in the wrong order the
// differences would collapse to 0.
WindowSummary compare_windows(const WindowSnapshot& previous, const WindowSnapshot& current,
                              const AdaptivePolicy& policy, std::uint64_t seq) {
    const auto& prev = previous.metrics;
    const auto& cur = current.metrics;
    WindowSummary w;
    w.remaining_available = current.remaining_bytes.has_value();
    w.remaining_bytes = current.remaining_bytes.value_or(0);
    w.seq = seq;
    w.previous_epoch = prev.epoch;
    w.current_epoch = cur.epoch;
    w.confirmed_target = cur.target;
    w.window_ms = minus_or_zero(cur.aggregate_ms, prev.aggregate_ms);
    w.window_bytes = minus_or_zero(cur.total_bytes, prev.total_bytes);
    w.lane_bytes = per_lane_delta(prev.lane_bytes, cur.lane_bytes);
    w.lane_ms = per_lane_delta(prev.lane_ms, cur.lane_ms);
    w.lane_starts = cur.lane_first_start;
    // Taken from the lane's cumulative bytes, not the window's, so a lane that produced earlier
    // and paused in this window is still listed.
    for (const auto& [lane, bytes] : cur.lane_bytes) {
        if (bytes > 0) w.lanes_produced.insert(lane);
    }
    w.now = cur.now;
    w.owned = current.owned;
    w.active_units = current.active_units;
    w.pending_units = current.pending_units;
    w.epoch_changed = prev.epoch != cur.epoch;
    w.terminal = prev.terminal || cur.terminal;
    w.metrics_fault = prev.fault != MetricsFault::None || cur.fault != MetricsFault::None;
    w.limit_held = cur.limit_holds != prev.limit_holds;
    w.limit_share_bps = current.limit_share_bps;

    // A lane with bytes in the window but no running time has no usable rate, which makes an
    // otherwise complete window Invalid.
    const bool silent_lane = std::any_of(w.lane_bytes.begin(), w.lane_bytes.end(), [&](auto& kv) {
        if (kv.second == 0) return false;
        auto ms = w.lane_ms.find(kv.first);
        return ms == w.lane_ms.end() || ms->second == 0;
    });
    // The first case that fits decides, so the order matters: a finished or faulty window is not
    // reported as Transition or Warmup, and Stable is left only when nothing else applies.
    if (w.terminal) {
        w.validity = WindowValidity::Terminal;
    } else if (w.metrics_fault) {
        w.validity = WindowValidity::Invalid;
    } else if (w.epoch_changed) {
        w.validity = WindowValidity::Transition;
    } else if (current.pending != 0 || current.running < current.owned) {
        // With lanes still pending, or fewer running than owned, the window does not yet show what
        // the full set can do.
        w.validity = WindowValidity::Warmup;
    } else if (w.window_ms < policy.min_window_ms || w.window_bytes < policy.min_window_bytes ||
               !w.remaining_available || silent_lane) {
        w.validity = WindowValidity::Invalid;
    } else {
        w.validity = WindowValidity::Stable;
    }
    return w;
}

// Describes the lanes' rates by count, lowest, lower quarter, median and highest. A lane with time
// but no bytes counts as rate 0; one without time is left out.
std::optional<LaneDistribution> lane_distribution(const WindowSummary& window) {
    std::vector<std::uint64_t> rates;
    for (const auto& [lane, ms] : window.lane_ms) {
        if (ms == 0) continue;
        auto bytes = window.lane_bytes.find(lane);
        auto rate = rate_per_second(bytes == window.lane_bytes.end() ? 0 : bytes->second, ms);
        if (rate) rates.push_back(*rate);
    }
    if (rates.empty()) return std::nullopt;
    std::sort(rates.begin(), rates.end());
    const std::size_t n = rates.size();
    // The ranks round up, then shift to a zero-based index: five rates 10, 20, 30, 40, 50 give 20
    // at index 1 and 30 at index 2, while four give indexes 0 and 1. Each figure is thus a rate
    // that was measured, not an average of two.
    return LaneDistribution{n, rates.front(), rates[(n + 3) / 4 - 1], rates[(n + 1) / 2 - 1],
                            rates.back()};
}

// False also covers a lane that cannot be judged: fewer than two owned lanes, no active unit, or
// no measurable rate.
bool is_weak_lane(const WindowSummary& window, std::uint32_t lane, const AdaptivePolicy& policy) {
    if (window.owned < 2 || window.active_units == 0 || window.window_ms == 0) return false;
    const auto aggregate = rate_per_second(window.window_bytes, window.window_ms);
    if (!aggregate || *aggregate == 0) return false;
    const std::uint64_t fair_share = *aggregate / window.owned;
    const auto ms = window.lane_ms.find(lane);
    if (ms == window.lane_ms.end() || ms->second == 0) return false;
    const auto bytes = window.lane_bytes.find(lane);
    const auto rate =
        rate_per_second(bytes == window.lane_bytes.end() ? 0 : bytes->second, ms->second);
    if (!rate) return false;
    // The share is in ten-thousandths. At 8,000,000 bytes per second over four lanes the fair
    // share is 2,000,000; with weak_share_bp at 5000, a lane is weak below 1,000,000, and not at
    // exactly that. Multiplying both sides in 128 bits avoids a rounding division and overflow.
    return static_cast<u128>(*rate) * 10'000 < static_cast<u128>(fair_share) * policy.weak_share_bp;
}

}  // namespace metrics
}  // namespace segmented
