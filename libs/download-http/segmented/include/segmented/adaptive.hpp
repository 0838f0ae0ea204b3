// The adaptive lane-count controller: a pure state machine that, once per
// measured window, holds, probes one step upward, accepts or rejects the
// probe, or shrinks the lane count. It remembers targets that did not pay
// off and bisects below them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "segmented/attempt_config.hpp"
#include "segmented/metrics.hpp"

namespace segmented::adaptive {

// Bytes, running milliseconds and windows of one measurement (saturating).
struct Acc {
    std::uint64_t bytes = 0;
    std::uint64_t ms = 0;
    std::uint32_t windows = 0;

    void add(std::uint64_t b, std::uint64_t m);
    std::optional<std::uint64_t> rate() const { return rate_per_second(bytes, ms); }
    friend bool operator==(const Acc&, const Acc&) = default;
};

// A scale-up decided but not yet taken by the driver.
struct Prepared {
    std::uint64_t target = 0;
    Acc baseline;  // the baseline when it was decided
};

struct ControllerState {
    ControllerState(const AdaptivePolicy& composed, std::uint64_t initial_target)
        : policy(composed), current_target(initial_target), accepted_target(initial_target) {}

    AdaptivePolicy policy;
    std::uint64_t current_target;
    std::uint64_t accepted_target;
    std::optional<std::uint64_t> candidate;
    std::optional<Prepared> prepared;
    Acc committed_baseline;
    Acc baseline;
    Acc frozen;
    bool frozen_set = false;
    bool rebaseline_pending = false;
    Acc probe;
    bool probe_ready = false;
    Acc degraded;
    std::optional<std::uint64_t> known_bad_upper;
    std::optional<std::uint64_t> known_bad_before;
    std::optional<std::uint64_t> scaled_down_from;
    std::uint32_t retry_budget = 0;
    std::uint32_t weak_windows = 0;
    std::uint32_t warmup_left = 0;
    std::uint32_t cooldown_left = 0;
    std::uint32_t dwell_left = 0;
    std::map<std::uint32_t, std::uint64_t> lane_first_seen;  // lane -> window seq
    bool terminal = false;
    bool disabled = false;
};

enum class Decision : std::uint8_t {
    HoldInsufficient = 0,
    HoldWarmup = 1,
    HoldCooldown = 2,
    HoldDwell = 3,
    HoldStable = 4,
    ProbeUp = 5,
    AcceptUp = 6,
    RejectUp = 7,
    ScaleDown = 8,
    Disabled = 9,
    Terminal = 10,
};

enum class Reason : std::uint8_t {
    Insufficient = 0,
    Warmup = 1,
    Cooldown = 2,
    Dwell = 3,
    Stable = 4,
    Probe = 5,
    GainMet = 6,
    GainNotMet = 7,
    Degraded = 8,
    Ineffective = 9,
    Terminal = 10,
    MetricsFault = 11,
    NotReady = 12,
    WidthNotRealized = 13,
};

enum class GainEvaluation : std::uint8_t {
    NotEvaluated = 0,
    MeasuredAboveThreshold = 1,
    MeasuredBelowThreshold = 2,
    BaselineUnavailable = 3,
    CandidateUnavailable = 4,
    ComparisonUnavailable = 5,
};

std::string_view as_str(Decision decision);
std::string_view as_str(Reason reason);
std::string_view as_str(GainEvaluation evaluation);

// One decision and every value of its window event; the driver adds the
// attempt, the request states and counters and the instrumentation.
struct AdaptiveWindowReport {
    Decision decision = Decision::HoldInsufficient;
    Reason reason = Reason::Insufficient;
    // The decision's payload: probe-up and scale-down go from `from` to
    // `to`; accept-up, reject-up and disabled name `to` as their target.
    std::uint64_t from = 0;
    std::uint64_t to = 0;

    std::uint32_t attempt = 0;
    std::uint64_t seq = 0;
    std::uint64_t window_ms = 0;
    WindowValidity validity = WindowValidity::Invalid;
    std::uint64_t owned = 0;
    std::uint64_t observed_target = 0;
    std::uint64_t confirmed_target = 0;
    std::uint64_t lanes = 0;
    std::optional<std::uint64_t> aggregate_bps;
    std::optional<std::uint64_t> lane_min_bps;
    std::optional<std::uint64_t> lane_p25_bps;
    std::optional<std::uint64_t> lane_median_bps;
    std::optional<std::uint64_t> lane_max_bps;
    std::optional<std::uint64_t> fair_share_bps;
    std::optional<std::uint64_t> weak_threshold_bps;
    std::optional<std::uint64_t> weak_lanes;
    std::uint32_t weak_windows = 0;
    std::uint32_t cooldown = 0;
    std::uint32_t dwell = 0;
    std::optional<std::uint64_t> known_bad_upper;
    std::optional<std::uint64_t> known_bad_before;
    std::optional<std::uint64_t> candidate_target;
    std::optional<std::uint64_t> baseline_bps;
    std::optional<std::uint64_t> candidate_bps;
    std::optional<std::uint32_t> gain_bp;
    std::uint32_t required_gain_bp = 0;
    GainEvaluation gain_evaluation = GainEvaluation::NotEvaluated;
    std::optional<std::uint64_t> weak_never_produced;
    std::optional<std::uint64_t> weak_silent_now;
    std::optional<std::uint64_t> weak_age0;
    std::optional<std::uint64_t> weak_age1;
    std::optional<std::uint64_t> weak_age2;
    std::optional<std::uint64_t> weak_age3plus;
    std::optional<std::uint64_t> weak_youngest_windows;
    std::optional<std::uint64_t> weak_oldest_windows;
    std::optional<std::uint64_t> weak_age_ms_min;
    std::optional<std::uint64_t> weak_age_ms_max;
    std::optional<std::uint64_t> weak_established;
    std::uint64_t awaiting_headers = 0;
    std::uint64_t awaiting_first_body = 0;
    std::uint64_t producing = 0;
    std::uint64_t dispatched_now = 0;
    std::uint64_t validated_now = 0;
    std::uint64_t first_body_now = 0;
    std::uint32_t probe_windows = 0;
    std::uint64_t probe_ms = 0;
    std::uint64_t started_lanes = 0;
    std::uint64_t lanes_ever_produced = 0;
    std::uint64_t lanes_with_bytes = 0;
    std::uint64_t pending_units = 0;
    std::uint64_t limiter_acquires = 0;
    std::uint64_t limiter_wait_us = 0;
    std::uint64_t limiter_wait_us_max = 0;
    std::uint64_t writes = 0;
    std::uint64_t write_us = 0;
    std::uint64_t write_us_max = 0;

    // The target the decision asks the driver to run: probe-up and
    // scale-down their `to`, reject-up the accepted target; else nothing.
    std::optional<std::uint64_t> named_target() const;
};

// One window's decision; never fails.
AdaptiveWindowReport decide(ControllerState& state, const WindowSummary& window);

// The next candidate above the current target (may use up one retry chance
// and then offer nothing).
std::optional<std::uint64_t> scale_up_candidate(ControllerState& state);

// The driver's hooks: take the prepared scale-up (clearing it), and commit
// it once its target was published.
std::optional<Prepared> take_prepared(ControllerState& state);
void commit_candidate(ControllerState& state, const Prepared& prepared);

// (candidate - baseline) * 10,000 / baseline, when 1 <= baseline <=
// candidate and it fits 32 bits.
std::optional<std::uint32_t> gain_bp(std::optional<std::uint64_t> baseline,
                                     std::optional<std::uint64_t> candidate);

}  // namespace segmented::adaptive
