/*
 * Steers the number of lanes a segmented transfer runs, one measurement window at a time. decide()
 * takes a window summary, lets decide_outcome() move the controller state, and copies the result
 * into a report. Stable windows first use up the cooldown, warmup and dwell counts, then feed
 * either the baseline of the current width or the probe of a wider candidate. A probe-up only
 * leaves a Prepared value in the state: the caller takes it with take_prepared() and hands it to
 * commit_candidate(), after which stable windows measure the candidate until it is accepted or
 * rejected. Rejections and scale-downs leave an upper bound behind that limits later candidates.
 */
#include "segmented/adaptive.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace segmented::adaptive {

namespace {
using u128 = unsigned __int128;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Testing against kMax - b keeps the check itself from overflowing; a sum that would wrap stays at
// kMax.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
void dec(std::uint32_t& v) {
    if (v > 0) --v;
}

// value * 10,000 <= reference * (10,000 - bp)
bool at_most_share(std::uint64_t value, std::uint64_t reference, std::uint32_t degradation_bp) {
    // The products are formed in 128 bits so that large rates cannot wrap. The share must not
    // exceed 10,000, because the unsigned subtraction would wrap; callers test that first. With
    // 2,000 bp and a reference of 1,000, a value of 800 still qualifies (8,000,000 on both sides)
    // and 801 does not.
    return static_cast<u128>(value) * 10'000 <=
           static_cast<u128>(reference) * (10'000 - static_cast<u128>(degradation_bp));
}

// A zero rate counts as no reference at all: against a reference of 0, a window that moved no
// bytes would pass at_most_share() as degraded.
std::optional<std::uint64_t> frozen_rate(const ControllerState& s) {
    if (!s.frozen_set) return std::nullopt;
    auto rate = s.frozen.rate();
    if (!rate || *rate == 0) return std::nullopt;
    return rate;
}

// Judges this single window against the frozen rate. When either rate is unknown the window counts
// as not degraded, which ends a running streak in scale_down_check().
bool window_degraded(const ControllerState& s, const WindowSummary& w) {
    const auto frozen = frozen_rate(s);
    const auto rate = rate_per_second(w.window_bytes, w.window_ms);
    if (!frozen || !rate || s.policy.degradation_bp > 10'000) return false;
    return at_most_share(*rate, *frozen, s.policy.degradation_bp);
}

bool has_weak_lane(const ControllerState& s, const WindowSummary& w) {
    for (const auto& [lane, ms] : w.lane_ms) {
        if (metrics::is_weak_lane(w, lane, s.policy)) return true;
    }
    return false;
}

// What one window led to, for decide() to copy into the report. The evaluated fields hold copies
// because the state's candidate and probe are already cleared when the report is built.
struct Outcome {
    Decision decision;
    Reason reason;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    // Set by accept-up and reject-up (and a width that was never reached).
    bool evaluated = false;
    std::optional<std::uint64_t> baseline_bps;
    std::optional<std::uint64_t> candidate_bps;
    GainEvaluation evaluation = GainEvaluation::NotEvaluated;
    // False when the candidate width was not reached: the report then leaves the gain empty, since
    // the two rates do not compare the widths they stand for.
    bool with_gain = true;
    std::optional<std::uint64_t> evaluated_candidate;
    Acc evaluated_probe;
};

// Shared end of both kinds of rejection. The bound only tightens here: with 12 known bad, a
// rejected 16 leaves it at 12. Clearing the baseline means the accepted width has to be measured
// afresh before another probe, after the cooldown has run out.
void reject_effects(ControllerState& s, std::uint64_t candidate) {
    s.known_bad_upper = s.known_bad_upper ? std::min(*s.known_bad_upper, candidate) : candidate;
    s.retry_budget = s.policy.cooldown_windows;
    s.cooldown_left = s.policy.cooldown_windows;
    if (s.scaled_down_from == candidate) s.scaled_down_from.reset();
    s.baseline = {};
}

// Stable, with a candidate under measurement.
Outcome measure_candidate(ControllerState& s, const WindowSummary& w) {
    const std::uint64_t candidate = *s.candidate;
    // The window ran at another width than the one on trial, so its bytes say nothing about the
    // candidate. The trial ends without a gain evaluation, but the candidate is still recorded as
    // a bad bound.
    if (w.confirmed_target != candidate) {
        Outcome o{Decision::RejectUp, Reason::WidthNotRealized};
        o.evaluated = true;
        o.with_gain = false;
        o.baseline_bps = s.committed_baseline.rate();
        o.candidate_bps = s.probe.rate();
        o.evaluated_candidate = candidate;
        o.evaluated_probe = s.probe;
        s.candidate.reset();
        s.probe = {};
        s.probe_ready = false;
        reject_effects(s, candidate);
        o.to = s.accepted_target;
        return o;
    }
    // Measuring waits until every lane with running time in the window has produced data, so that
    // connection set-up is not charged to the candidate. The window that brings readiness is not
    // itself counted, and one without a running lane does not bring it.
    if (!s.probe_ready) {
        bool any = false;
        bool all_produced = true;
        for (const auto& [lane, ms] : w.lane_ms) {
            if (ms == 0) continue;
            any = true;
            if (!w.lanes_produced.contains(lane)) all_produced = false;
        }
        if (any && all_produced) s.probe_ready = true;
        return Outcome{Decision::HoldStable, Reason::NotReady};
    }
    s.probe.add(w.window_bytes, w.window_ms);
    // With probe_windows at 3, the first two measured windows hold here and the third goes on to
    // the verdict.
    if (s.probe.windows < s.policy.probe_windows)
        return Outcome{Decision::HoldStable, Reason::Warmup};

    // Starts as a rejection; only a gain that meets the threshold rewrites the decision, the
    // reason and the target below.
    Outcome o{Decision::RejectUp, Reason::GainNotMet};
    o.evaluated = true;
    o.baseline_bps = s.committed_baseline.rate();
    o.candidate_bps = s.probe.rate();
    o.evaluated_candidate = candidate;
    o.evaluated_probe = s.probe;
    // The trial is over whichever way the verdict falls, so the state is cleared once here, after
    // the copies above were taken.
    s.candidate.reset();
    s.probe = {};
    s.probe_ready = false;
    bool met = false;
    if (o.baseline_bps && *o.baseline_bps > 0) {
        const u128 cand = o.candidate_bps.value_or(0);
        // Compares by cross-multiplication, so no rounding shifts the threshold. With 1,000 bp
        // required and a baseline of 1,000, a candidate rate of 1,100 is enough and 1,099 is not.
        // A missing candidate rate counts as 0.
        met = cand * 10'000 >= static_cast<u128>(*o.baseline_bps) *
                                   (10'000 + static_cast<u128>(s.policy.required_gain_bp));
        o.evaluation =
            met ? GainEvaluation::MeasuredAboveThreshold : GainEvaluation::MeasuredBelowThreshold;
    } else {
        // Without a positive baseline no gain can be shown, so the candidate is rejected.
        o.evaluation = GainEvaluation::BaselineUnavailable;
    }
    if (met) {
        // The width has just proved itself, so a bound at that same width no longer holds and the
        // wait attached to it goes too.
        if (s.known_bad_upper == candidate) {
            s.known_bad_upper.reset();
            s.retry_budget = 0;
        }
        if (s.scaled_down_from == candidate) s.scaled_down_from.reset();
        s.accepted_target = candidate;
        s.current_target = candidate;
        // The frozen rate still belongs to the narrower width. It stays the reference for
        // degradation until measure_baseline() has a full baseline at the new one.
        s.rebaseline_pending = true;
        s.weak_windows = 0;
        s.baseline = {};
        s.degraded = {};
        // Both counts are served one after the other: with 2 settle and 3 dwell windows, up to
        // five stable windows pass before the new width is measured.
        s.warmup_left = s.policy.settle_windows;
        s.dwell_left = s.policy.accept_dwell_windows;
        o.decision = Decision::AcceptUp;
        o.reason = Reason::GainMet;
        o.to = candidate;
        return o;
    }
    reject_effects(s, candidate);
    // Names the width to fall back to; named_target() passes it on for a rejection.
    o.to = s.accepted_target;
    return o;
}

// Two ways lead down: a streak of degraded windows whose combined rate is degraded too, or weak
// lanes in enough windows running while the present window is degraded. Returns nothing when the
// width should stay, though the streak counters have moved by then.
std::optional<Outcome> scale_down_check(ControllerState& s, const WindowSummary& w) {
    const auto& p = s.policy;
    // At the lowest width there is nothing to give up, so streaks are dropped rather than carried
    // over to a later, wider target.
    if (s.current_target <= p.lower_target) {
        s.weak_windows = 0;
        s.degraded = {};
        return std::nullopt;
    }
    const bool degraded = window_degraded(s, w);
    if (degraded) {
        s.degraded.add(w.window_bytes, w.window_ms);
    } else {
        // The streak must be unbroken: one window that is not degraded starts it again from zero.
        s.degraded = {};
    }
    s.weak_windows =
        has_weak_lane(s, w) ? (s.weak_windows == kMax32 ? kMax32 : s.weak_windows + 1) : 0;
    bool sustained = false;
    if (s.degraded.windows >= p.scale_down_windows) {
        // Checks the rate over the whole streak as well, against the same frozen reference as the
        // single windows.
        const auto rate = s.degraded.rate();
        const auto frozen = frozen_rate(s);
        sustained = rate && frozen && p.degradation_bp <= 10'000 &&
                    at_most_share(*rate, *frozen, p.degradation_bp);
    }
    if (!sustained && !(s.weak_windows >= p.scale_down_windows && degraded)) return std::nullopt;
    const std::uint64_t current = s.current_target;
    // The step is cut off at the lower target: from 5 with a step of 2 and a lower target of 4 the
    // next width is 4. A step of 0 leaves the width unchanged and ends in the return below.
    const std::uint64_t next = std::max(p.lower_target, sat_sub(current, p.step_down));
    if (next >= current) return std::nullopt;

    // The width being left becomes a bad bound, and scaled_down_from remembers it so that
    // scale_up_candidate() can offer it again once the retry budget is spent.
    s.known_bad_upper = s.known_bad_upper ? std::min(*s.known_bad_upper, current) : current;
    s.retry_budget = p.cooldown_windows;
    s.scaled_down_from = current;
    s.accepted_target = next;
    // The old reference was measured at the wider target. Dropping it makes measure_baseline()
    // freeze a new one, so that the narrower width is not judged by the speed of the wider one.
    s.frozen = {};
    s.frozen_set = false;
    s.rebaseline_pending = false;
    s.weak_windows = 0;
    s.baseline = {};
    s.degraded = {};
    s.warmup_left = p.settle_windows;
    s.cooldown_left = p.cooldown_windows;
    Outcome o{Decision::ScaleDown, sustained ? Reason::Degraded : Reason::Ineffective};
    o.from = current;
    o.to = next;
    return o;
}

std::optional<Outcome> probe_up(ControllerState& s, const WindowSummary& w) {
    const auto& p = s.policy;
    if (s.baseline.windows < p.dwell_windows) return std::nullopt;
    if (s.current_target >= p.upper_target) return std::nullopt;
    // Extra lanes are worth trying only with enough units waiting for them and enough bytes left
    // for the trial to pay off.
    if (w.pending_units < p.probe_min_pending_units) return std::nullopt;
    if (!w.remaining_available || w.remaining_bytes < p.probe_min_remaining_bytes)
        return std::nullopt;
    const auto rate = s.baseline.rate();
    if (s.baseline.ms == 0 || !rate || *rate == 0) return std::nullopt;
    // Held back by the bandwidth limit with three quarters of its share or
    // more: the limit, not the server, sets the pace, another lane adds no
    // speed, and the connection a probe opens reads ahead what is thrown
    // away with it when the probe is turned down. One well below its share
    // (a slow server beside a download that takes the rest) still probes.
    if (w.limit_held && w.limit_share_bps &&
        static_cast<unsigned __int128>(*rate) * 4 >=
            static_cast<unsigned __int128>(*w.limit_share_bps) * 3)
        return std::nullopt;
    // Asked only after the checks above have passed, because the call may spend a retry or forget
    // the known bad bound.
    const auto candidate = scale_up_candidate(s);
    if (!candidate) return std::nullopt;
    // Adds no more lanes than there are units waiting: at width 4 with a candidate of 8 and 3
    // pending units, the probe aims for 7.
    const std::uint64_t next =
        std::min({*candidate, p.upper_target, sat_add(s.current_target, w.pending_units)});
    if (next <= s.current_target) return std::nullopt;
    // A second decision would overwrite a target the caller has not dealt with yet.
    // take_prepared() empties the slot, whether the caller then commits the value or drops it.
    if (s.prepared) {
        throw std::logic_error(
            "a prepared scale-up must be committed or retracted before another is decided");
    }
    // The baseline is stored with the target, so the later verdict compares against the speed that
    // justified this probe, even if s.baseline gathers more windows before the commit.
    s.prepared = Prepared{next, s.baseline};
    Outcome o{Decision::ProbeUp, Reason::Probe};
    o.from = s.current_target;
    o.to = next;
    return o;
}

// Stable, no candidate.
Outcome measure_baseline(ControllerState& s, const WindowSummary& w) {
    const auto& p = s.policy;
    s.baseline.add(w.window_bytes, w.window_ms);
    // The first full baseline at a width becomes the reference for degradation. Later windows go
    // on adding to s.baseline but leave this copy alone.
    if (!s.frozen_set && s.baseline.windows >= p.dwell_windows) {
        s.frozen = s.baseline;
        s.frozen_set = true;
    }
    // Checked before the rebaseline and the probe, so a window that calls for fewer lanes cannot
    // also ask for more.
    if (auto down = scale_down_check(s, w)) return *down;
    // After an accepted scale-up the new baseline replaces the frozen rate only if it has not
    // fallen to the degraded share. Otherwise a slump would become the new normal and hide itself
    // from scale_down_check().
    if (s.rebaseline_pending && s.baseline.windows >= p.dwell_windows) {
        const auto current = s.baseline.rate();
        const auto frozen = frozen_rate(s);
        if (frozen && current && p.degradation_bp <= 10'000 &&
            at_most_share(*current, *frozen, p.degradation_bp)) {
            s.baseline = {};  // measure again at this target
        } else {
            s.frozen = s.baseline;
            s.frozen_set = true;
            s.rebaseline_pending = false;
        }
    }
    if (auto up = probe_up(s, w)) return *up;
    return Outcome{Decision::HoldStable, Reason::Stable};
}

Outcome decide_outcome(ControllerState& s, const WindowSummary& w) {
    // Disabled and terminal are latched: once set, each later window returns here and leaves the
    // measurements untouched.
    if (s.disabled) {
        Outcome o{Decision::Disabled, Reason::MetricsFault};
        o.to = s.current_target;
        return o;
    }
    if (s.terminal) return Outcome{Decision::Terminal, Reason::Terminal};
    switch (w.validity) {
        case WindowValidity::Warmup:
            // A warmup window counts towards the settle time, while a transition window below
            // holds without using any of it.
            dec(s.warmup_left);
            return Outcome{Decision::HoldWarmup, Reason::Warmup};
        case WindowValidity::Transition:
            return Outcome{Decision::HoldWarmup, Reason::Warmup};
        case WindowValidity::Invalid:
            // A metrics fault switches the controller off instead of skipping one window, and
            // drops a running trial, as its numbers can no longer be relied on. Other invalid
            // windows are skipped without touching the counters.
            if (w.metrics_fault) {
                s.disabled = true;
                s.candidate.reset();
                s.probe_ready = false;
                Outcome o{Decision::Disabled, Reason::MetricsFault};
                o.to = s.current_target;
                return o;
            }
            return Outcome{Decision::HoldInsufficient, Reason::Insufficient};
        case WindowValidity::Terminal:
            s.terminal = true;
            return Outcome{Decision::Terminal, Reason::Terminal};
        case WindowValidity::Stable:
            break;
    }
    // Decisions start from the width the window really ran at, not from the one last asked for.
    s.current_target = w.confirmed_target;
    // Each of the three counts uses up a whole stable window, in this order. After a scale-down
    // with 3 cooldown and 2 settle windows, up to five stable windows go by unmeasured.
    if (s.cooldown_left > 0) {
        --s.cooldown_left;
        return Outcome{Decision::HoldCooldown, Reason::Cooldown};
    }
    if (s.warmup_left > 0) {
        --s.warmup_left;
        return Outcome{Decision::HoldWarmup, Reason::Warmup};
    }
    if (s.dwell_left > 0) {
        --s.dwell_left;
        return Outcome{Decision::HoldDwell, Reason::Dwell};
    }
    // While a candidate is on trial the baseline gets no windows, and no scale-down is considered.
    if (s.candidate) return measure_candidate(s, w);
    return measure_baseline(s, w);
}

// The weak-lane breakdown of a qualifying window.
void weak_breakdown(const ControllerState& s, const WindowSummary& w, AdaptiveWindowReport& r) {
    // Leaves the weak-lane fields at their defaults when there is no sharing to judge: fewer than
    // two lanes, no active unit, or no measured rate.
    if (w.owned < 2 || w.active_units == 0 || w.window_ms == 0) return;
    const auto aggregate = rate_per_second(w.window_bytes, w.window_ms);
    if (!aggregate || *aggregate == 0) return;
    const std::uint64_t fair = *aggregate / w.owned;
    r.fair_share_bps = fair;
    // With 1,000,000 bytes per second over 4 owned lanes the fair share is 250,000; a weak share
    // of 2,500 bp puts the threshold at 62,500.
    const u128 threshold = static_cast<u128>(fair) * s.policy.weak_share_bp / 10'000;
    r.weak_threshold_bps = threshold > kMax ? kMax : static_cast<std::uint64_t>(threshold);
    std::uint64_t weak = 0, never = 0, silent = 0, established = 0;
    std::uint64_t age[4] = {0, 0, 0, 0};
    std::optional<std::uint64_t> youngest, oldest, ms_min, ms_max;
    for (const auto& [lane, ms] : w.lane_ms) {
        if (!metrics::is_weak_lane(w, lane, s.policy)) continue;
        ++weak;
        const auto seen = s.lane_first_seen.find(lane);
        // Age in windows since the lane was first noted. decide() notes new lanes before this
        // runs, so a lane that started in this window has age 0.
        const std::uint64_t windows =
            seen == s.lane_first_seen.end() ? 0 : sat_sub(w.seq, seen->second);
        // The last bucket collects everything from 3 up: a lane first seen in window 6 and weak in
        // window 10 has age 4 and lands there.
        ++age[std::min<std::uint64_t>(windows, 3)];
        youngest = youngest ? std::min(*youngest, windows) : windows;
        oldest = oldest ? std::max(*oldest, windows) : windows;
        const bool produced = w.lanes_produced.contains(lane);
        const auto bytes = w.lane_bytes.find(lane);
        const bool has_bytes = bytes != w.lane_bytes.end() && bytes->second > 0;
        if (!produced) ++never;
        // Separates a lane that has produced before but delivered nothing in this window from one
        // that has not produced yet.
        if (produced && !has_bytes) ++silent;
        if (produced && windows > 0) ++established;
        const auto start = w.lane_starts.find(lane);
        if (start != w.lane_starts.end() && start->second) {
            // Wall age next to the age in windows; a start later than the window's time gives 0
            // instead of wrapping.
            const std::uint64_t age_ms = sat_sub(w.now, *start->second);
            ms_min = ms_min ? std::min(*ms_min, age_ms) : age_ms;
            ms_max = ms_max ? std::max(*ms_max, age_ms) : age_ms;
        }
    }
    r.weak_lanes = weak;
    r.weak_never_produced = never;
    r.weak_silent_now = silent;
    r.weak_established = established;
    r.weak_age0 = age[0];
    r.weak_age1 = age[1];
    r.weak_age2 = age[2];
    r.weak_age3plus = age[3];
    r.weak_youngest_windows = youngest;
    r.weak_oldest_windows = oldest;
    r.weak_age_ms_min = ms_min;
    r.weak_age_ms_max = ms_max;
}

}  // namespace

// The sums saturate instead of wrapping, so an overflow cannot turn a long measurement into a tiny
// one.
void Acc::add(std::uint64_t b, std::uint64_t m) {
    bytes = sat_add(bytes, b);
    ms = sat_add(ms, m);
    if (windows < kMax32) ++windows;
}

std::optional<std::uint32_t> gain_bp(std::optional<std::uint64_t> baseline,
                                     std::optional<std::uint64_t> candidate) {
    // A slower candidate gives nothing rather than a negative gain, and a zero baseline is ruled
    // out before the division. From 1,000 to 1,250 the result is 2,500; equal rates give 0.
    if (!baseline || !candidate || *baseline < 1 || *baseline > *candidate) return std::nullopt;
    const u128 gain = static_cast<u128>(*candidate - *baseline) * 10'000 / *baseline;
    if (gain > kMax32) return std::nullopt;
    return static_cast<std::uint32_t>(gain);
}

// Picks the next width to try and may change the state, so call it only when a probe is really
// wanted. In order: a fixed step when doubling is off, doubling while no bound is known, the
// midpoint below the bound, then a wait, and at last another try at or past the bound.
std::optional<std::uint64_t> scale_up_candidate(ControllerState& s) {
    const std::uint64_t c = s.current_target;
    // The c + 1 term matters at 0, where doubling alone would not grow.
    const auto doubled = [c] { return std::max(c > kMax / 2 ? kMax : 2 * c, sat_add(c, 1)); };
    if (s.policy.doubling == 0) return sat_add(c, s.policy.step_up);
    if (!s.known_bad_upper) return doubled();
    const std::uint64_t b = *s.known_bad_upper;
    // Halves the distance to the bound: at 4 with 8 known bad it offers 6. At 7 the midpoint is 7
    // again, so the search is exhausted and the retry budget decides.
    const std::uint64_t m = b <= c ? 0 : c + (b - c) / 2;
    if (m > c) return m;
    // Each refused call spends one retry, which spaces out new attempts at a width that failed
    // before.
    if (s.retry_budget > 0) {
        --s.retry_budget;
        return std::nullopt;
    }
    // Returns to the width last given up, if it lies above the current one and within the bound.
    // The bound stays in place until the trial confirms or refutes it.
    if (s.scaled_down_from && c < *s.scaled_down_from && *s.scaled_down_from <= b) {
        return *s.scaled_down_from;
    }
    // Nothing narrower is left to try, so the old findings are forgotten and growth starts over by
    // doubling.
    s.scaled_down_from.reset();
    s.known_bad_upper.reset();
    return doubled();
}

// Moves the value out and leaves the slot empty, which allows the next probe-up to be decided.
std::optional<Prepared> take_prepared(ControllerState& s) { return std::exchange(s.prepared, {}); }

// Starts the trial: from the next measurable window on, decide_outcome() runs measure_candidate().
// Readiness starts at false, so the new lanes must deliver before any window counts.
void commit_candidate(ControllerState& s, const Prepared& prepared) {
    s.candidate = prepared.target;
    s.committed_baseline = prepared.baseline;
    s.probe = {};
    s.probe_ready = false;
}

// The width the caller has to move to. Accept-up names none, because the trial already ran at the
// accepted width.
std::optional<std::uint64_t> AdaptiveWindowReport::named_target() const {
    switch (decision) {
        case Decision::ProbeUp:
        case Decision::ScaleDown:
        case Decision::RejectUp:
            return to;
        default:
            return std::nullopt;
    }
}

// Call once per window, in order: the call advances counters and streaks, so feeding a window
// twice would count it twice.
AdaptiveWindowReport decide(ControllerState& s, const WindowSummary& w) {
    // Lane memory: forget lanes gone from the window, note new ones.
    std::erase_if(s.lane_first_seen,
                  [&](const auto& kv) { return !w.lane_starts.contains(kv.first); });
    // try_emplace keeps the number of the window in which the lane first appeared; overwriting it
    // would hold each lane's age at 0.
    for (const auto& [lane, start] : w.lane_starts) s.lane_first_seen.try_emplace(lane, w.seq);
    // Taken before the decision, so the report can show the bound on both sides of it.
    s.known_bad_before = s.known_bad_upper;

    const Outcome o = decide_outcome(s, w);

    AdaptiveWindowReport r;
    r.decision = o.decision;
    r.reason = o.reason;
    r.from = o.from;
    r.to = o.to;
    r.seq = w.seq;
    r.window_ms = w.window_ms;
    r.validity = w.validity;
    r.owned = w.owned;
    r.confirmed_target = w.confirmed_target;
    r.pending_units = w.pending_units;
    r.aggregate_bps = rate_per_second(w.window_bytes, w.window_ms);
    if (auto d = metrics::lane_distribution(w)) {
        r.lanes = d->count;
        r.lane_min_bps = d->min;
        r.lane_p25_bps = d->p25;
        r.lane_median_bps = d->median;
        r.lane_max_bps = d->max;
    }
    weak_breakdown(s, w, r);
    // A finished trial has already been cleared from the state, so its figures come from the
    // outcome; otherwise the running baseline and probe are reported.
    if (o.evaluated) {
        r.baseline_bps = o.baseline_bps;
        r.candidate_bps = o.candidate_bps;
        r.gain_bp = o.with_gain ? gain_bp(o.baseline_bps, o.candidate_bps) : std::nullopt;
        r.gain_evaluation = o.evaluation;
        r.candidate_target = o.evaluated_candidate;
        r.probe_windows = o.evaluated_probe.windows;
        r.probe_ms = o.evaluated_probe.ms;
    } else {
        r.baseline_bps = s.baseline.rate();
        r.candidate_bps = s.probe.rate();
        r.gain_bp = gain_bp(r.baseline_bps, r.candidate_bps);
        r.gain_evaluation = GainEvaluation::NotEvaluated;
        r.candidate_target = s.candidate;
        r.probe_windows = s.probe.windows;
        r.probe_ms = s.probe.ms;
    }
    r.known_bad_upper = s.known_bad_upper;
    r.known_bad_before = s.known_bad_before;
    r.weak_windows = s.weak_windows;
    // The counts are those left after this window has used up its share.
    r.cooldown = s.cooldown_left;
    r.dwell = s.dwell_left;
    r.required_gain_bp = s.policy.required_gain_bp;
    r.observed_target = s.current_target;
    r.started_lanes = w.lane_ms.size();
    for (const auto& [lane, ms] : w.lane_ms) {
        if (w.lanes_produced.contains(lane)) ++r.lanes_ever_produced;
        const auto bytes = w.lane_bytes.find(lane);
        if (bytes != w.lane_bytes.end() && bytes->second > 0) ++r.lanes_with_bytes;
    }
    return r;
}

std::string_view as_str(Decision d) {
    switch (d) {
        case Decision::HoldInsufficient:
            return "hold-insufficient";
        case Decision::HoldWarmup:
            return "hold-warmup";
        case Decision::HoldCooldown:
            return "hold-cooldown";
        case Decision::HoldDwell:
            return "hold-dwell";
        case Decision::HoldStable:
            return "hold-stable";
        case Decision::ProbeUp:
            return "probe-up";
        case Decision::AcceptUp:
            return "accept-up";
        case Decision::RejectUp:
            return "reject-up";
        case Decision::ScaleDown:
            return "scale-down";
        case Decision::Disabled:
            return "disabled";
        case Decision::Terminal:
            return "terminal";
    }
    // Reached only by a value outside the enumerators.
    return "terminal";
}

std::string_view as_str(Reason r) {
    // Indexed by the enumerator's numeric value, so the order must follow the enum; a new reason
    // needs its name at the matching place.
    static constexpr std::string_view names[] = {"insufficient", "warmup",
                                                 "cooldown",     "dwell",
                                                 "stable",       "probe",
                                                 "gain-met",     "gain-not-met",
                                                 "degraded",     "ineffective",
                                                 "terminal",     "metrics-fault",
                                                 "not-ready",    "width-not-realized"};
    const auto i = static_cast<std::size_t>(r);
    return i < std::size(names) ? names[i] : "terminal";
}

std::string_view as_str(GainEvaluation g) {
    static constexpr std::string_view names[] = {
        "not-evaluated",        "measured-above-threshold", "measured-below-threshold",
        "baseline-unavailable", "candidate-unavailable",    "comparison-unavailable"};
    const auto i = static_cast<std::size_t>(g);
    return i < std::size(names) ? names[i] : "not-evaluated";
}

}  // namespace segmented::adaptive
