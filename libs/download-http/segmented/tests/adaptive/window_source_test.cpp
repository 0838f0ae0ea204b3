// The driver's window source on an injected clock: windows close only after
// 100 ms of lane running time, idle time never counts, and a source that
// answered Closed stays closed.
#include <gtest/gtest.h>

#include "segmented/driver.hpp"

namespace segmented::driver {
namespace {

// The source's callback captures this, so a Source must stay where it was built and not be copied
// or moved. The plain fields are read afresh on each call, which lets a test change them between
// windows.
struct Source {
    LaneMetrics metrics;
    std::optional<std::uint64_t> remaining = 1'000'000;
    bool finished = false;
    std::uint64_t lanes_started = 1;
    // Points at the member without owning it: the empty owner means no reference count and no
    // delete. The metrics must therefore outlive the source, which the declaration order ensures.
    std::shared_ptr<LaneMetrics> shared{std::shared_ptr<LaneMetrics>(), &metrics};
    WindowSource source{AdaptivePolicy{},
                        [this](std::uint64_t now) {
                            WindowSnapshot w;
                            w.metrics = metrics.snapshot(now);
                            w.remaining_bytes = remaining;
                            w.owned = w.running = w.active_units = 1;
                            w.pending_units = 4;
                            w.lanes_started = lanes_started;
                            w.finished = finished;
                            return w;
                        },
                        shared, 0};
};

TEST(WindowSourceTest, ClosesAfterEnoughRunningTime) {
    Source s;
    // No lane has started, so there is no deadline to give: running time isn't accumulating.
    EXPECT_TRUE(std::holds_alternative<PendingIdle>(s.source.close_window(50)));
    s.metrics.lane_started(0, 50);
    s.metrics.record_bytes(0, 0, 0, 5000, 110);
    // 60 ms of running time: 40 more are needed.
    const auto early = s.source.close_window(110);
    ASSERT_TRUE(std::holds_alternative<PendingActive>(early));
    EXPECT_EQ(std::get<PendingActive>(early).deadline, 150u);
    s.metrics.lane_stopped(0, 120);
    s.metrics.lane_started(0, 400);  // 280 idle ms do not count
    // The lane ran from 50 to 120 and from 400 to 440, 70 + 40 = 110 ms. The deadline of 150
    // passed while it was idle and closed nothing by itself.
    const auto closed = s.source.close_window(440);
    ASSERT_TRUE(std::holds_alternative<WindowSummary>(closed));
    const auto& w = std::get<WindowSummary>(closed);
    EXPECT_EQ(w.seq, 0u);
    EXPECT_EQ(w.window_ms, 110u);
    EXPECT_EQ(w.window_bytes, 5000u);
    EXPECT_EQ(w.validity, WindowValidity::Stable);
    EXPECT_EQ(w.lanes_produced, (std::set<std::uint32_t>{0}));
}

TEST(WindowSourceTest, ACounterGoingBackwardsGivesAWindowOfNothing) {
    Source s;
    s.lanes_started = 5;
    s.metrics.lane_started(0, 0);
    s.metrics.record_bytes(0, 0, 0, 5000, 100);
    ASSERT_TRUE(std::holds_alternative<WindowSummary>(s.source.close_window(100)));
    // The count of started lanes falls from 5 to 4. The source still answers with a summary, but
    // one not marked Stable, so the controller won't measure it.
    s.lanes_started = 4;
    const auto back = s.source.close_window(300);
    ASSERT_TRUE(std::holds_alternative<WindowSummary>(back));
    EXPECT_NE(std::get<WindowSummary>(back).validity, WindowValidity::Stable);
    EXPECT_EQ(std::get<WindowSummary>(back).seq, 1u);  // not advanced
    s.lanes_started = 5;
    // The counter is back at 5, so now the unknown remaining size alone keeps the window from
    // being Stable.
    s.remaining.reset();
    EXPECT_NE(std::get<WindowSummary>(s.source.close_window(400)).validity, WindowValidity::Stable);
}

TEST(WindowSourceTest, FinishClosesForGood) {
    Source s;
    s.metrics.lane_started(0, 0);
    s.finished = true;
    EXPECT_TRUE(std::holds_alternative<Closed>(s.source.close_window(500)));
    // Clearing the flag and adding bytes would be enough for a normal window, yet the source
    // remembers that it closed.
    s.finished = false;
    s.metrics.record_bytes(0, 0, 0, 5000, 600);
    EXPECT_TRUE(std::holds_alternative<Closed>(s.source.close_window(700)));
}

}  // namespace
}  // namespace segmented::driver
