// Lane metrics on an injected clock, windows, rates and the work table.
#include "segmented/metrics.hpp"

#include <gtest/gtest.h>

namespace segmented {
namespace {

using metrics::compare_windows;
using metrics::is_weak_lane;
using metrics::lane_distribution;

// Fills only the two per-lane maps, keyed by lane number. Totals and lane counts keep their
// defaults, so a test that needs them sets them itself.
WindowSummary window_of(std::map<std::uint32_t, std::uint64_t> bytes,
                        std::map<std::uint32_t, std::uint64_t> ms) {
    WindowSummary w;
    w.lane_bytes = std::move(bytes);
    w.lane_ms = std::move(ms);
    return w;
}

TEST(RateTest, IntegerRateOrNothing) {
    // 5,000,000 bytes * 1000 / 1250 ms = 4,000,000 bytes per second.
    EXPECT_EQ(rate_per_second(5'000'000, 1'250), 4'000'000u);
    EXPECT_FALSE(rate_per_second(10, 0).has_value());
    // An overflowing rate gives nothing instead of a wrapped number. The next line's result does
    // fit, although bytes * 1000 exceeds 64 bits on the way, so the product can't be computed in a
    // plain 64-bit integer.
    EXPECT_FALSE(rate_per_second(UINT64_MAX, 1).has_value());
    EXPECT_EQ(rate_per_second(UINT64_MAX, 1000), UINT64_MAX);
}

TEST(LaneDistributionTest, LowerMedianAndQuartile) {
    auto two = lane_distribution(window_of({{1, 100}, {2, 300}}, {{1, 1000}, {2, 1000}}));
    // The fields are lane count, minimum, lower quartile, median and maximum. With two lanes the
    // median is the lower rate, 100, and not the average of 200.
    EXPECT_EQ(two, (metrics::LaneDistribution{2, 100, 100, 100, 300}));
    auto five =
        lane_distribution(window_of({{1, 5}, {2, 4}, {3, 3}, {4, 2}, {5, 1}},
                                    {{1, 1000}, {2, 1000}, {3, 1000}, {4, 1000}, {5, 1000}}));
    // The lanes are passed fastest first, so this depends on sorting: 1, 2, 3, 4, 5 gives quartile
    // 2 and median 3.
    EXPECT_EQ(five, (metrics::LaneDistribution{5, 1, 2, 3, 5}));
    // A lane without running time has no rate, and with no rates left there is no distribution.
    EXPECT_FALSE(lane_distribution(window_of({{1, 5}}, {{1, 0}})).has_value());
}

TEST(WeakLaneTest, BelowAQuarterOfTheFairShare) {
    AdaptivePolicy policy;
    auto w = window_of({{1, 249}, {2, 250}, {3, 1750}, {4, 1751}},
                       {{1, 1000}, {2, 1000}, {3, 1000}, {4, 1000}});
    w.owned = 4;
    w.active_units = 4;
    w.window_ms = 1000;
    // The sum of the four lanes. The fair share is 4000 / 4 = 1000 bytes per second and a quarter
    // of it is 250, so lane 1 at 249 is weak and lane 2 at exactly 250 is not.
    w.window_bytes = 4000;
    EXPECT_TRUE(is_weak_lane(w, 1, policy));
    EXPECT_FALSE(is_weak_lane(w, 2, policy));
    // A lone lane is not called weak, even though its 249 bytes per second are still under a
    // quarter of the window's rate.
    w.owned = 1;
    EXPECT_FALSE(is_weak_lane(w, 1, policy));
}

// A registry driven by hand, with the snapshot pieces of the executor.
struct Windows {
    LaneMetrics registry;
    AdaptivePolicy policy;
    // The owned and running counts come from the caller, not the registry, so a test can describe
    // a warm-up without starting more lanes.
    WindowSnapshot take(std::uint64_t now, std::uint64_t owned = 1, std::uint64_t running = 1) {
        WindowSnapshot s;
        s.metrics = registry.snapshot(now);
        s.remaining_bytes = 1'000'000;
        s.owned = owned;
        s.running = running;
        s.active_units = 1;
        return s;
    }
};

TEST(WindowTest, ValidityRules) {
    Windows w;
    w.registry.lane_started(1, 0);
    auto start = w.take(0);
    // There are plenty of bytes here, so the window fails on time alone: 99 ms is one short of the
    // 100 ms needed.
    w.registry.record_bytes(1, 0, 0, 50'000, 99);
    EXPECT_EQ(compare_windows(start, w.take(99), w.policy, 0).validity, WindowValidity::Invalid);
    w.registry.record_bytes(1, 0, 50'000, 50'999, 100);
    auto small = compare_windows(start, w.take(100), w.policy, 0);
    EXPECT_EQ(small.window_ms, 100u);
    EXPECT_EQ(small.validity, WindowValidity::Stable);  // 50,999 bytes in 100 ms

    Windows tiny;
    tiny.registry.lane_started(1, 0);
    auto t0 = tiny.take(0);
    // Now the time suffices and the bytes don't: 999 is invalid, and one more byte at the same
    // instant makes the window stable.
    tiny.registry.record_bytes(1, 0, 0, 999, 100);
    EXPECT_EQ(compare_windows(t0, tiny.take(100), tiny.policy, 0).validity,
              WindowValidity::Invalid);
    tiny.registry.record_bytes(1, 0, 999, 1000, 100);
    EXPECT_EQ(compare_windows(t0, tiny.take(100), tiny.policy, 0).validity, WindowValidity::Stable);
    // Fewer lanes running than owned: still warming up.
    EXPECT_EQ(compare_windows(t0, tiny.take(100, 2, 1), tiny.policy, 0).validity,
              WindowValidity::Warmup);
    // A target change during the window.
    tiny.registry.confirm_target(2);
    EXPECT_EQ(compare_windows(t0, tiny.take(500), tiny.policy, 0).validity,
              WindowValidity::Transition);
    tiny.registry.mark_terminal();
    // The target change still lies inside this window, so the result also shows that Terminal
    // takes precedence over Transition.
    EXPECT_EQ(compare_windows(t0, tiny.take(500), tiny.policy, 0).validity,
              WindowValidity::Terminal);
}

TEST(WindowTest, BytesWithoutRunningTimeAreInvalid) {
    Windows w;
    w.registry.lane_started(1, 0);
    auto start = w.take(0);
    w.registry.record_bytes(2, 0, 0, 10'000, 150);  // lane 2 never started
    // Lane 1 alone would make a valid window, with 10,000 bytes in 150 ms; the bytes of lane 2,
    // which has no running time, spoil it.
    w.registry.record_bytes(1, 0, 0, 10'000, 150);
    EXPECT_EQ(compare_windows(start, w.take(150), w.policy, 0).validity, WindowValidity::Invalid);
}

TEST(WindowTest, WindowTimeIsRunningTime) {
    Windows w;
    auto start = w.take(0, 1, 1);
    w.registry.lane_started(1, 40);
    w.registry.lane_stopped(1, 100);  // 60 ms of 150 run
    auto end = w.take(150, 1, 1);
    auto window = compare_windows(start, end, w.policy, 0);
    EXPECT_EQ(window.window_ms, 60u);
    EXPECT_EQ(window.lane_ms.at(1), 60u);
    // The open interval of a running lane counts up to the snapshot.
    w.registry.lane_started(1, 200);
    // The 60 ms already closed plus 230 - 200 = 30 ms of the interval still open.
    EXPECT_EQ(w.registry.snapshot(230).aggregate_ms, 90u);
}

TEST(WindowTest, AFaultMakesEveryLaterWindowInvalid) {
    Windows w;
    w.registry.lane_started(1, 0);
    // Starting a lane that already runs is the fault; it is recorded in the registry and nothing
    // here clears it.
    w.registry.lane_started(1, 5);
    EXPECT_EQ(w.registry.fault(), MetricsFault::LaneState);
    auto a = w.take(0);
    // Enough bytes and time for a stable window, so only the fault can explain the invalid result.
    w.registry.record_bytes(1, 0, 0, 1'000'000, 1000);
    auto window = compare_windows(a, w.take(1000), w.policy, 0);
    EXPECT_EQ(window.validity, WindowValidity::Invalid);
    EXPECT_TRUE(window.metrics_fault);
    // The first fault stays.
    EXPECT_FALSE(w.registry.record_bytes(1, 0, 10, 5, 1000).has_value());
    EXPECT_EQ(w.registry.fault(), MetricsFault::LaneState);
}

TEST(LaneMetricsTest, RequestLifecycleAndPrune) {
    LaneMetrics m;
    m.lane_started(1, 0);
    m.request_dispatched(1, 7, 10);
    EXPECT_EQ(m.request_states().awaiting_headers, 1u);
    m.response_validated(1, 6, 20);  // another generation: ignored
    EXPECT_FALSE(m.request_record(1)->validated.has_value());
    m.response_validated(1, 7, 20);
    EXPECT_EQ(m.request_states().awaiting_first_body, 1u);
    // The first bytes of a request set its first-body time, 30, and move it from awaiting its body
    // to producing. The call returns the number of bytes added.
    EXPECT_EQ(m.record_bytes(1, 7, 0, 100, 30), 100u);
    EXPECT_EQ(m.request_record(1)->first_body, 30u);
    EXPECT_EQ(m.request_states().producing, 1u);
    m.request_finished(1, 7);
    EXPECT_FALSE(m.request_record(1).has_value());
    m.lane_stopped(1, 40);

    auto snap = m.snapshot(50);
    // By now the request is finished and the lane stopped, so pruning with this snapshot removes
    // one lane, and later snapshots no longer list it.
    EXPECT_EQ(m.prune(snap), 1u);
    EXPECT_TRUE(m.snapshot(60).lane_ms.empty());
    EXPECT_EQ(m.fault(), MetricsFault::None);
}

// Each unit is start, exclusive end, number and durable offset. Unit 0 resumes at 10, while unit 1
// has nothing saved yet.
std::vector<PlanUnit> two_units() { return {{0, 100, 0, 10}, {100, 200, 1, 100}}; }

TEST(UnitWorkTableTest, AdvanceOnlyForwardWithinTheUnit) {
    UnitWorkTable table(two_units(), 1000);
    EXPECT_EQ(table.next_offset(0), 10u);
    EXPECT_FALSE(table.advance(0, 9));
    EXPECT_TRUE(table.advance(0, 50));
    EXPECT_FALSE(table.advance(0, 101));
    EXPECT_TRUE(table.advance(0, 100));
    EXPECT_FALSE(table.advance(7, 1));
    EXPECT_FALSE(table.next_offset(7).has_value());
    // Writing up to 100 leaves this at 10: advance() moves only the written offset, and durable
    // bytes grow through apply_durable().
    EXPECT_EQ(table.durable_bytes(), 10u);
    EXPECT_TRUE(table.has_unflushed());
}

TEST(UnitWorkTableTest, CheckpointCadence) {
    UnitWorkTable table(two_units(), 1000);
    EXPECT_FALSE(table.begin_checkpoint_if_due(0));  // nothing ahead
    table.advance(1, 150);
    // The first checkpoint doesn't wait for the 1000 ms interval; unflushed bytes are enough.
    EXPECT_TRUE(table.begin_checkpoint_if_due(5));
    EXPECT_FALSE(table.begin_checkpoint_if_due(6));  // one runs already
    auto collected = table.collect_ahead();
    ASSERT_EQ(collected.ahead.size(), 1u);
    EXPECT_EQ(collected.ahead[0], (std::pair<std::uint32_t, std::uint64_t>{1, 150}));
    // The durable total as it will be once these offsets are applied: 10 in unit 0 plus 150 - 100
    // = 50 in unit 1.
    EXPECT_EQ(collected.total, 60);
    table.apply_durable(collected.ahead, 5);
    table.end_checkpoint();
    table.advance(1, 160);
    // Bytes are waiting again, but 900 - 5 = 895 ms is less than the interval; at 1005 the full
    // 1000 ms have passed.
    EXPECT_FALSE(table.begin_checkpoint_if_due(900));
    EXPECT_TRUE(table.begin_checkpoint_if_due(1005));
    table.end_checkpoint();
    // Durable offsets never go back.
    table.apply_durable({{1, 120}}, 1005);
    EXPECT_EQ(table.units()[1].durable, 150u);
}

}  // namespace
}  // namespace segmented
