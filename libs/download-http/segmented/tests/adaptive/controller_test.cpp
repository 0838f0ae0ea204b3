// The lane-count controller driven by scripted windows: each script says how
// much the lanes move at each target, and a small stand-in for the driver
// publishes the decisions and confirms what the executor would realize.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "segmented/adaptive.hpp"

namespace segmented::adaptive {
namespace {

// One controller report cut down to what the tests compare. run_script adds one per window, so an
// event's index is also the number of its window.
struct Event {
    Decision decision;
    Reason reason;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
};

// The tests fill this with designated initialisers, which must follow the order of declaration, so
// moving a member breaks them. The defaults describe a long, unhindered download.
struct Script {
    // Aggregate bytes per second at `target` lanes in window `seq`.
    std::function<std::uint64_t(std::uint64_t target, std::uint64_t seq)> rate;
    // Units left to claim limit how many lanes a probe may add; 64 is enough for the largest
    // doubling used here, 16 to 32, to go through uncapped.
    std::uint64_t pending_units = 64;
    std::uint64_t upper_target = 32;
    std::uint64_t windows = 200;
    // The target the executor confirms when `published` is asked for.
    std::function<std::uint64_t(std::uint64_t published)> realize = [](std::uint64_t t) {
        return t;
    };
    // A lane that moves only 1/10 of its share in window `seq`.
    std::function<bool(std::uint64_t seq)> weak_lane = [](std::uint64_t) { return false; };
};

// A Stable window of 100 ms at `target` lanes, every lane producing.
WindowSummary stable_window(std::uint64_t seq, std::uint64_t target, std::uint64_t rate,
                            std::uint64_t pending_units, bool weak) {
    // The summary is written by hand, so the controller is tested without a clock, metrics or a
    // real window source.
    WindowSummary w;
    w.seq = seq;
    w.validity = WindowValidity::Stable;
    w.confirmed_target = target;
    w.window_ms = 100;
    w.remaining_available = true;
    w.remaining_bytes = 1'000'000'000;
    w.owned = target;
    w.active_units = target;
    w.pending_units = pending_units;
    w.now = 1000 + seq * 100;
    // Bytes for one lane in 100 ms, a tenth of a second: 4,000,000 B/s at 4 lanes gives 400,000
    // bytes per window and 100,000 per lane. The division rounds down, and target must not be 0.
    const std::uint64_t share = rate / 10 / target;
    for (std::uint32_t lane = 0; lane < target; ++lane) {
        // A weak first lane leaves its bytes to the last one: same total.
        std::uint64_t bytes = share;
        if (weak && target > 1 && lane == 0) bytes = share / 10;
        // With a share of 50,000 the first lane gets 5,000 and the last 95,000, so the two still
        // sum to 100,000. Throughput therefore looks unchanged and only the spread between lanes
        // shows the weakness. A single lane is left as it is.
        if (weak && target > 1 && lane == target - 1) bytes = share + share - share / 10;
        w.lane_ms[lane] = 100;
        w.lane_bytes[lane] = bytes;
        w.lane_starts[lane] = 0;
        w.lanes_produced.insert(lane);
        // The total is summed from the lanes and not taken from the rate, so the two agree even
        // where the division rounded.
        w.window_bytes += bytes;
    }
    return w;
}

struct Run {
    std::vector<Event> events;
    ControllerState state;

    // Gathers the destination of each event with the given decision, in window order.
    std::vector<std::uint64_t> targets(Decision d) const {
        std::vector<std::uint64_t> out;
        for (const auto& e : events) {
            if (e.decision == d) out.push_back(e.to);
        }
        return out;
    }
    // nth counts from 0. If there are too few matches the result is events.size(), which is not a
    // valid index, so a caller has to check it or know that the event exists before using it.
    std::size_t index_of(Decision d, std::size_t nth = 0) const {
        for (std::size_t i = 0; i < events.size(); ++i) {
            // The count goes down only on a matching event, because && skips the right-hand side
            // otherwise.
            if (events[i].decision == d && nth-- == 0) return i;
        }
        return events.size();
    }
};

// Plays driver and executor for the controller: each window is built at the width confirmed so
// far, decided on, and any target the report names is realised before the next window. The
// controller starts at 1 lane, as does the confirmed width.
Run run_script(const Script& script) {
    AdaptivePolicy policy;
    policy.upper_target = script.upper_target;
    Run run{{}, ControllerState(policy, 1)};
    std::uint64_t confirmed = 1;
    bool transition = false;
    for (std::uint64_t seq = 0; seq < script.windows; ++seq) {
        WindowSummary w = stable_window(seq, confirmed, script.rate(confirmed, seq),
                                        script.pending_units, script.weak_lane(seq));
        // The first window after a change of width mixes two widths in a real run, so it is marked
        // as a transition, for one window only.
        if (transition) {
            w.validity = WindowValidity::Transition;
            transition = false;
        }
        const auto report = decide(run.state, w);
        run.events.push_back({report.decision, report.reason, report.from, report.to});
        // Taken after every decision, whether or not the report names a target, so a prepared
        // candidate can't linger into a later window.
        const auto prepared = take_prepared(run.state);
        if (const auto target = report.named_target()) {
            const auto realized = script.realize(*target);
            // A change is judged by what was realised, not by what was asked. If 2 is asked for
            // and 1 realised, the width stays at 1 and no transition window follows.
            transition = realized != confirmed;
            confirmed = realized;
            // A rejection or a shrink can name a target as well, so the commit depends on a
            // candidate having been prepared. It happens even when the realised width differs,
            // which lets the controller notice the mismatch itself.
            if (prepared) commit_candidate(run.state, *prepared);
        }
    }
    return run;
}

// Each lane adds a full 1,000,000 B/s, so every doubling doubles the throughput and passes the
// gain test.
std::uint64_t per_lane(std::uint64_t target, std::uint64_t) { return 1'000'000 * target; }

TEST(ControllerTest, DoublesWhileEveryProbePaysOff) {
    const auto run = run_script({.rate = per_lane});
    // The climb ends at 32, the script's upper target; the remaining windows must bring no further
    // probe.
    EXPECT_EQ(run.targets(Decision::ProbeUp), (std::vector<std::uint64_t>{2, 4, 8, 16, 32}));
    EXPECT_EQ(run.targets(Decision::AcceptUp), (std::vector<std::uint64_t>{2, 4, 8, 16, 32}));
    EXPECT_TRUE(run.targets(Decision::RejectUp).empty());
    EXPECT_TRUE(run.targets(Decision::ScaleDown).empty());
    EXPECT_EQ(run.state.current_target, 32u);
}

// Here one_lane and two_lanes are the bytes of a whole window at that width, not rates.
struct GainCase {
    const char* name;
    std::uint64_t one_lane;
    std::uint64_t two_lanes;
    Decision verdict;
    GainEvaluation evaluation;
};

class GainThresholdTest : public ::testing::TestWithParam<GainCase> {};

TEST_P(GainThresholdTest, ComparesTheProbeWithTheBaseline) {
    const auto c = GetParam();
    AdaptivePolicy policy;
    ControllerState state(policy, 1);
    std::uint64_t seq = 0;
    auto window = [&](std::uint64_t target, std::uint64_t bytes) {
        // The rate of 0 is only a placeholder: the helper supplies the other fields, and the lane
        // bytes are replaced below by exact amounts. All the two-lane amounts are even, so halving
        // them loses nothing (109,990 gives 54,995 twice).
        auto w = stable_window(seq++, target, 0, 64, false);
        w.lane_bytes.clear();
        w.window_bytes = 0;
        for (std::uint32_t lane = 0; lane < target; ++lane) {
            w.lane_bytes[lane] = bytes / target;
            w.window_bytes += bytes / target;
        }
        return decide(state, w);
    };
    // The first window sets the baseline, and the second, at the same width, is where the probe is
    // decided.
    EXPECT_EQ(window(1, c.one_lane).decision, Decision::HoldStable);
    const auto probe = window(1, c.one_lane);
    ASSERT_EQ(probe.decision, Decision::ProbeUp);
    commit_candidate(state, *take_prepared(state));
    // After the commit two windows are passed over, one as not ready and one as warm-up. The third
    // is the one that yields the verdict.
    EXPECT_EQ(window(2, c.two_lanes).reason, Reason::NotReady);
    EXPECT_EQ(window(2, c.two_lanes).reason, Reason::Warmup);
    const auto verdict = window(2, c.two_lanes);
    EXPECT_EQ(verdict.decision, c.verdict);
    EXPECT_EQ(verdict.gain_evaluation, c.evaluation);
    EXPECT_EQ(verdict.candidate_target, 2u);
}

// The threshold includes its boundary: against 100,000 bytes, 110,000 is accepted and 109,990, ten
// bytes short, is rejected. The case names become test names, which may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, GainThresholdTest,
    ::testing::Values(GainCase{"exactly_ten_percent", 100'000, 110'000, Decision::AcceptUp,
                               GainEvaluation::MeasuredAboveThreshold},
                      GainCase{"just_below_ten_percent", 100'000, 109'990, Decision::RejectUp,
                               GainEvaluation::MeasuredBelowThreshold},
                      GainCase{"slower_with_more_lanes", 100'000, 60'000, Decision::RejectUp,
                               GainEvaluation::MeasuredBelowThreshold}),
    [](const auto& info) { return std::string(info.param.name); });

// A baseline of nothing never earns a probe.
TEST(ControllerTest, NeverProbesWithoutMeasuredThroughput) {
    const auto run = run_script({.rate = [](std::uint64_t, std::uint64_t) { return 0; }});
    EXPECT_TRUE(run.targets(Decision::ProbeUp).empty());
    EXPECT_EQ(run.state.current_target, 1u);
}

TEST(ControllerTest, BisectsBelowTargetsThatDidNotPayOff) {
    // Four lanes saturate the server: 8, 6 and 5 each fail, then the memory
    // runs out and 8 is tried again.
    const auto run =
        run_script({.rate = [](std::uint64_t t,
                               std::uint64_t) { return 1'000'000 * std::min<std::uint64_t>(t, 4); },
                    .windows = 400});
    const auto probes = run.targets(Decision::ProbeUp);
    ASSERT_GE(probes.size(), 6u);
    // 2 and 4 pay off and 8 does not. Then come the midpoints (4 + 8) / 2 = 6 and (4 + 6) / 2 = 5.
    // Nothing lies between 4 and 5, so the search starts over at 4 * 2 = 8.
    EXPECT_EQ(std::vector<std::uint64_t>(probes.begin(), probes.begin() + 6),
              (std::vector<std::uint64_t>{2, 4, 8, 6, 5, 8}));
    EXPECT_EQ(run.targets(Decision::RejectUp).front(), 4u);  // back to the accepted target
    // Between the rejection of 5 and the next probe: eight windows of
    // cool-down, one to measure a baseline again, then eight passed-over
    // chances.
    const auto rejected_five = run.index_of(Decision::RejectUp, 2);
    // Positions count from 0: the rejections are 8, 6, 5, so number 2 is that of 5, and probe
    // number 5 is the second try of 8. The loop below looks strictly between them.
    const auto next_probe = run.index_of(Decision::ProbeUp, 5);
    std::size_t cooldown = 0;
    std::size_t passed = 0;
    for (std::size_t i = rejected_five + 1; i < next_probe; ++i) {
        const auto& e = run.events[i];
        if (e.decision == Decision::HoldCooldown) ++cooldown;
        if (e.decision == Decision::HoldStable && e.reason == Reason::Stable) ++passed;
    }
    EXPECT_EQ(cooldown, 8u);
    EXPECT_EQ(passed, 1u + 8u);
}

TEST(ControllerTest, ProbeIsCappedByTheUnitsLeftToClaim) {
    // With one unit left to claim a probe can add just one lane. From 1 to 2 that equals a
    // doubling; from 2 the doubled 4 is cut to 2 + 1 = 3, and so on upwards.
    const auto run = run_script({.rate = per_lane, .pending_units = 1, .windows = 60});
    const auto probes = run.targets(Decision::ProbeUp);
    ASSERT_GE(probes.size(), 4u);
    EXPECT_EQ(std::vector<std::uint64_t>(probes.begin(), probes.begin() + 4),
              (std::vector<std::uint64_t>{2, 3, 4, 5}));
}

TEST(ControllerTest, RejectsAWidthTheExecutorNeverReached) {
    // The executor stays at 1 lane whatever is asked. Throughput can't be the cause of the
    // rejection, since no window at 2 lanes was ever measured; the unreached 2 is still remembered
    // as a bad target.
    const auto run =
        run_script({.rate = per_lane, .windows = 20, .realize = [](std::uint64_t) { return 1; }});
    ASSERT_FALSE(run.targets(Decision::RejectUp).empty());
    const auto& reject = run.events[run.index_of(Decision::RejectUp)];
    EXPECT_EQ(reject.reason, Reason::WidthNotRealized);
    EXPECT_EQ(reject.to, 1u);
    EXPECT_EQ(run.state.known_bad_upper, 2u);
}

TEST(ControllerTest, ShrinksOnDegradedWindowsAndRetriesTheTargetItLeft) {
    // Four lanes are reached; from window 60 on the server halves what it
    // gives at any width.
    const auto run = run_script({.rate =
                                     [](std::uint64_t t, std::uint64_t seq) {
                                         const std::uint64_t r =
                                             1'000'000 * std::min<std::uint64_t>(t, 4);
                                         return seq >= 60 ? r / 2 : r;
                                     },
                                 .upper_target = 4,
                                 .windows = 120});
    // Since an event's index is its window number, this can be compared with window 60, where the
    // rate drops. Windows 60 and 61 are the first two degraded ones, so 61 is the earliest
    // possible shrink.
    const auto first_down = run.index_of(Decision::ScaleDown);
    ASSERT_LT(first_down, run.events.size());
    const auto& down = run.events[first_down];
    EXPECT_EQ(down.reason, Reason::Degraded);
    EXPECT_EQ(down.from, 4u);
    EXPECT_EQ(down.to, 3u);
    EXPECT_GE(first_down, 61u);  // two degraded windows are needed
    // At 3 the bisect point of 3 and 4 is 3: after the cool-down and the
    // warm-up, eight chances pass, then 4 itself is offered.
    std::size_t next_probe = first_down + 1;
    // The search also stops at a second shrink, so that one fails the check for a probe below
    // instead of being skipped unnoticed.
    while (next_probe < run.events.size() && run.events[next_probe].decision != Decision::ProbeUp &&
           run.events[next_probe].decision != Decision::ScaleDown)
        ++next_probe;
    ASSERT_LT(next_probe, run.events.size());
    ASSERT_EQ(run.events[next_probe].decision, Decision::ProbeUp);
    EXPECT_EQ(run.events[next_probe].to, 4u);
    std::size_t passed = 0;
    for (std::size_t i = first_down + 1; i < next_probe; ++i) {
        if (run.events[i].decision == Decision::HoldStable &&
            run.events[i].reason == Reason::Stable)
            ++passed;
    }
    EXPECT_EQ(passed, 1u + 8u);  // one window starts the new baseline
}

TEST(ControllerTest, WeakLanesWithADegradedWindowShrinkAsIneffective) {
    // Two lanes reached; from window 40 one lane is weak; at window 50 alone
    // the throughput dips.
    const auto run = run_script({.rate =
                                     [](std::uint64_t t, std::uint64_t seq) {
                                         const std::uint64_t r =
                                             1'000'000 * std::min<std::uint64_t>(t, 2);
                                         return seq == 50 ? r / 2 : r;
                                     },
                                 .upper_target = 2,
                                 .windows = 52,
                                 .weak_lane = [](std::uint64_t seq) { return seq >= 40; }});
    // Windows 40 to 49 have a weak lane but full throughput, and no shrink comes from them. At
    // window 50 the bytes fall from 200,000 to 100,000, and with the weakness already seen this
    // single dip is enough, where plain degradation takes two.
    const auto down = run.index_of(Decision::ScaleDown);
    ASSERT_EQ(down, 50u);
    EXPECT_EQ(run.events[down].reason, Reason::Ineffective);
    EXPECT_EQ(run.events[down].to, 1u);
}

TEST(ControllerTest, NeverShrinksBelowTheLowestTarget) {
    // The rate falls to a tenth at window 10, which would count as degraded, but at 1 lane there
    // is nothing lower to go to. The weak flag has no effect on a window of one lane.
    const auto run = run_script({.rate = [](std::uint64_t, std::uint64_t seq) -> std::uint64_t {
                                     return seq < 10 ? 1'000'000 : 100'000;
                                 },
                                 .upper_target = 1,
                                 .windows = 40,
                                 .weak_lane = [](std::uint64_t) { return true; }});
    EXPECT_TRUE(run.targets(Decision::ScaleDown).empty());
    EXPECT_EQ(run.state.current_target, 1u);
}

// first is the decision on the window that ends control, later the one expected for each window
// after it.
struct FinalCase {
    const char* name;
    WindowValidity validity;
    bool fault;
    Decision first;
    Decision later;
};

class FinalStateTest : public ::testing::TestWithParam<FinalCase> {};

// A metrics fault disables the controller and the end of the attempt
// freezes it; both are final whatever comes after.
TEST_P(FinalStateTest, StaysFinal) {
    const auto c = GetParam();
    ControllerState state(AdaptivePolicy{}, 1);
    auto w = stable_window(0, 1, 1'000'000, 8, false);
    w.validity = c.validity;
    w.metrics_fault = c.fault;
    EXPECT_EQ(decide(state, w).decision, c.first);
    // Nine healthy windows follow. None may name a target, since a named target is what gets
    // published, and no candidate may be left prepared.
    for (std::uint64_t seq = 1; seq < 10; ++seq) {
        const auto later = decide(state, stable_window(seq, 1, 1'000'000, 8, false));
        EXPECT_EQ(later.decision, c.later);
        EXPECT_FALSE(later.named_target().has_value());
    }
    EXPECT_FALSE(take_prepared(state).has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, FinalStateTest,
                         ::testing::Values(FinalCase{"metrics_fault", WindowValidity::Invalid, true,
                                                     Decision::Disabled, Decision::Disabled},
                                           FinalCase{"terminal", WindowValidity::Terminal, false,
                                                     Decision::Terminal, Decision::Terminal}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ControllerTest, HeldWindowsAreNotMeasured) {
    // Warm-up and short windows hold without touching the baseline.
    ControllerState state(AdaptivePolicy{}, 1);
    auto warm = stable_window(0, 1, 1'000'000, 8, false);
    warm.validity = WindowValidity::Warmup;
    EXPECT_EQ(decide(state, warm).decision, Decision::HoldWarmup);
    auto thin = stable_window(1, 1, 1'000'000, 8, false);
    // The same validity with metrics_fault set disables the controller for good, as the cases
    // above show; without the fault the window is merely held.
    thin.validity = WindowValidity::Invalid;
    EXPECT_EQ(decide(state, thin).decision, Decision::HoldInsufficient);
    // Still equal to a fresh accumulator, so neither window's bytes were added.
    EXPECT_EQ(state.baseline, Acc{});
}

TEST(ControllerTest, CandidatesBisectBelowTheKnownBadTarget) {
    struct Case {
        std::uint64_t current;
        std::optional<std::uint64_t> bad;
        std::uint32_t budget;
        std::optional<std::uint64_t> scaled_from;
        std::optional<std::uint64_t> expected;
    };
    // Columns are current target, known bad target, retry budget, target shrunk from, and expected
    // candidate. With 4 current and 6 bad the midpoint is 5; with 5 bad no midpoint is left, so
    // the budget decides between passing (3) and starting over at 8 (0).
    const Case cases[] = {
        {1, std::nullopt, 0, std::nullopt, 2},
        {4, 8, 8, std::nullopt, 6},
        {4, 6, 8, std::nullopt, 5},
        {4, 5, 3, std::nullopt, std::nullopt},  // a chance passes
        {4, 5, 0, std::nullopt, 8},             // memory forgotten
        {3, 4, 0, 4, 4},                        // the target it shrank from
    };
    for (const auto& c : cases) {
        ControllerState state(AdaptivePolicy{}, c.current);
        state.known_bad_upper = c.bad;
        state.retry_budget = c.budget;
        state.scaled_down_from = c.scaled_from;
        EXPECT_EQ(scale_up_candidate(state), c.expected)
            << c.current << " below " << c.bad.value_or(0);
    }
    // With doubling off the step applies: 2 + 3 = 5.
    ControllerState step(AdaptivePolicy{.step_up = 3, .doubling = 0}, 2);
    EXPECT_EQ(scale_up_candidate(step), 5u);
}

}  // namespace
}  // namespace segmented::adaptive
