// The lane capacity pool: leases in its three modes, waiting for a release,
// and the driver's lease steps on top of it.
#include <gtest/gtest.h>

#include <runtime_test/drive.hpp>

#include "segmented/adaptive_capacity.hpp"
#include "segmented/driver.hpp"

namespace segmented::adaptive_capacity {
namespace {

// An unbounded pool grants both requests in full but keeps no tally, so the lease's own units move
// (5, then 5 + 1000 = 1005) while held() stays at 0.
TEST(CapacityPoolTest, UnboundedGrantsEverythingAndCountsNothing) {
    auto pool = AdaptiveCapacityPool::unbounded();
    auto lease = try_acquire(pool, 5);
    EXPECT_EQ(lease.units(), 5u);
    EXPECT_FALSE(lease.counted());
    EXPECT_EQ(grow(lease, 1000), GrowResult::Grown);
    EXPECT_EQ(lease.units(), 1005u);
    EXPECT_EQ(pool->held(), 0u);
}

// A disabled pool still hands out a lease object instead of failing; that lease holds 0 units, and
// growing it by even one is refused and leaves it unchanged.
TEST(CapacityPoolTest, DisabledGrantsNothingEvenThroughAGrow) {
    auto pool = AdaptiveCapacityPool::disabled();
    auto lease = try_acquire(pool, 3);
    EXPECT_EQ(lease.units(), 0u);
    EXPECT_EQ(grow(lease, 1), GrowResult::Refused);
    EXPECT_EQ(lease.units(), 0u);
}

TEST(CapacityPoolTest, BoundedNeverLendsMoreThanItsTotal) {
    auto pool = AdaptiveCapacityPool::bounded(4);
    // A request for more than is free gets a partial grant here, 4 of the 5 asked for, so a caller
    // has to read units() and not assume it got what it wanted. A grow behaves differently: it is
    // granted whole or refused.
    auto first = try_acquire(pool, 5);
    EXPECT_EQ(first.units(), 4u);  // all there is
    auto empty = try_acquire(pool, 1);
    EXPECT_EQ(empty.units(), 0u);
    EXPECT_EQ(grow(empty, 1), GrowResult::Refused);  // an empty grant cannot grow past the total
    EXPECT_EQ(shrink_to(first, 3).released, 1u);
    // Asking for 0 units gives an empty lease that is still tied to the pool, so it can grow
    // later. The shrink above left 1 unit free: growing by 2 is refused whole, growing by 1 brings
    // the pool back to 3 + 1 = 4.
    auto second = try_acquire(pool, 0);
    EXPECT_EQ(grow(second, 2), GrowResult::Refused);  // 1 free
    EXPECT_EQ(grow(second, 1), GrowResult::Grown);
    EXPECT_EQ(pool->held(), 4u);
    {
        // The move carries the unit over without releasing it. The end of this scope destroys the
        // new owner, which gives back that one unit: 4 - 1 = 3.
        CapacityLease moved = std::move(second);
        EXPECT_EQ(moved.units(), 1u);
    }
    EXPECT_EQ(pool->held(), 3u);  // dropping a lease gives its units back
    // Assigning an empty lease over a live one releases the 3 units the old one held.
    first = CapacityLease();
    EXPECT_EQ(pool->held(), 0u);
}

TEST(CapacityPoolTest, AShrinkThatIsNoReductionChangesNothing) {
    auto pool = AdaptiveCapacityPool::bounded(4);
    auto lease = try_acquire(pool, 2);
    // The targets are the current size and one above it. Both leave the lease at 2 units, and the
    // result reports the size kept next to the target asked for, so the two can differ.
    for (std::uint64_t target : {2u, 3u}) {
        const auto r = shrink_to(lease, target);
        EXPECT_FALSE(r.reduced);
        EXPECT_EQ(r.units, 2u);
        EXPECT_EQ(r.target, target);
    }
    EXPECT_EQ(pool->held(), 2u);
}

TEST(CapacityPoolTest, AReleaseWakesAWaiterWhateverTheOrder) {
    asio::io_context io;
    auto pool = AdaptiveCapacityPool::bounded(4);
    auto first = try_acquire(pool, 3);

    // Snapshot taken, then a release, then the wait: completes at once.
    auto early = release_snapshot(pool);
    // The release falls between the snapshot and the wait. The wait compares against the snapshot,
    // so this release is not lost; without the snapshot the waiter would park although units had
    // already come back.
    EXPECT_TRUE(shrink_to(first, 2).reduced);
    auto at_once = drive::start(io, wait_for_release(early));
    drive::settle(io);
    EXPECT_TRUE(at_once->done);
    // The wait also brings the caller's snapshot up to the pool's current count, so the same
    // variable can be used for the next wait.
    EXPECT_EQ(early.value, pool->release_count());

    // A waiter parked before the release is woken by it.
    auto late = release_snapshot(pool);
    auto parked = drive::start(io, wait_for_release(late));
    drive::settle(io);
    EXPECT_FALSE(parked->done);
    EXPECT_EQ(pool->released().waiting(), 1u);
    EXPECT_TRUE(shrink_to(first, 1).reduced);
    drive::settle(io);
    EXPECT_TRUE(parked->done);
    EXPECT_FALSE(parked->error);
}

TEST(CapacityPoolTest, AnAbandonedWaitLeavesNoWaiterBehind) {
    asio::io_context io;
    auto pool = AdaptiveCapacityPool::bounded(1);
    auto snapshot = release_snapshot(pool);
    auto waiting = drive::start(io, wait_for_release(snapshot));
    drive::settle(io);
    ASSERT_EQ(pool->released().waiting(), 1u);
    // Abandoning ends the wait with an aborted error, and the pool's waiter count must drop back
    // to 0; a leftover entry would stand for a waiter that no longer exists.
    waiting->abandon();
    drive::settle(io);
    EXPECT_TRUE(waiting->done);
    EXPECT_TRUE(drive::is_aborted(waiting->error));
    EXPECT_EQ(pool->released().waiting(), 0u);
}

// -- the driver's lease steps ---------------------------------------------------------

struct LeaseFixture {
    // The parameter has been moved from by the time the state is built, so the state is given the
    // member pool instead. That works because pool is declared before state and members are
    // initialised in declaration order. Keep that order.
    explicit LeaseFixture(std::shared_ptr<AdaptiveCapacityPool> p)
        : pool(std::move(p)),
          state(
              driver::new_state(composed(), 1,
                                {pool, std::make_shared<LaneMetrics>(),
                                 std::make_shared<download_http::bandwidth::ManualLimiterClock>()},
                                7)) {}
    static AdaptivePolicy composed() {
        AdaptivePolicy p;
        p.upper_target = 8;
        return p;
    }
    // Shared with the driver state, so a test can still read held() after the state has been
    // destroyed.
    std::shared_ptr<AdaptiveCapacityPool> pool;
    std::shared_ptr<driver::AdaptiveDriverState> state;
};

TEST(DriverLeaseTest, LanesAboveTheBaselineHoldOneUnitEach) {
    LeaseFixture f(AdaptiveCapacityPool::bounded(3));
    auto& s = *f.state;
    EXPECT_EQ(driver::units_needed(s, 1), 0u);  // the baseline lane is free
    // The baseline is 1 lane, so 4 lanes need 4 - 1 = 3 units. Once the lease holds those 3, the
    // same question gives 0, because what is already held is subtracted.
    EXPECT_EQ(driver::units_needed(s, 4), 3u);
    EXPECT_EQ(driver::grow_capacity_lease(s, 3), driver::Grow::Granted);
    EXPECT_EQ(f.pool->held(), 3u);
    EXPECT_EQ(driver::units_needed(s, 4), 0u);
    EXPECT_EQ(driver::grow_capacity_lease(s, 1), driver::Grow::NotAvailable);
    // Confirmed at 3 lanes: one unit goes back; at the baseline all of them.
    EXPECT_EQ(driver::converge_capacity(s, 3), std::nullopt);
    EXPECT_EQ(f.pool->held(), 2u);
    EXPECT_EQ(driver::converge_capacity(s, 1), std::nullopt);
    EXPECT_EQ(f.pool->held(), 0u);
    // Converging reports a problem as text and success as nullopt. A target of 0 lies under the
    // baseline of 1; a target of 2 needs one unit, but the lease was emptied just above and
    // converging does not fetch new units.
    EXPECT_EQ(driver::converge_capacity(s, 0), "a converged target below the attempt's baseline");
    EXPECT_EQ(driver::converge_capacity(s, 2), "adaptive capacity is below the converged target");
}

TEST(DriverLeaseTest, AShortFirstGrantIsGivenBackAtOnce) {
    LeaseFixture f(AdaptiveCapacityPool::bounded(2));
    // This takes one of the 2 units, so the driver's request for 2 can be met only by half. The
    // driver treats that as not available and must not sit on the single unit it was offered.
    auto other = try_acquire(f.pool, 1);
    EXPECT_EQ(driver::grow_capacity_lease(*f.state, 2), driver::Grow::NotAvailable);
    EXPECT_EQ(f.pool->held(), 1u);  // only the other attempt's unit
}

TEST(DriverLeaseTest, ARollBackReturnsExactlyWhatWasGrown) {
    LeaseFixture f(AdaptiveCapacityPool::bounded(8));
    auto& s = *f.state;
    ASSERT_EQ(driver::grow_capacity_lease(s, 2), driver::Grow::Granted);
    ASSERT_EQ(driver::grow_capacity_lease(s, 3), driver::Grow::Granted);
    EXPECT_EQ(f.pool->held(), 5u);
    // Two grows added up to 2 + 3 = 5 units in one lease. The rollbacks undo them in reverse, and
    // each takes off just the amount it is given: 5 to 2, then 2 to 0.
    driver::roll_back_capacity(s, 3);
    EXPECT_EQ(f.pool->held(), 2u);
    driver::roll_back_capacity(s, 2);
    EXPECT_EQ(f.pool->held(), 0u);
}

TEST(DriverLeaseTest, DroppingTheAttemptsStateGivesTheLeaseBack) {
    LeaseFixture f(AdaptiveCapacityPool::bounded(4));
    ASSERT_EQ(driver::grow_capacity_lease(*f.state, 3), driver::Grow::Granted);
    // Nothing releases the lease explicitly here; destroying the state does it.
    f.state.reset();
    EXPECT_EQ(f.pool->held(), 0u);
}

// The driver on a hand-driven clock and registry, playing the executor: a
// probe that finds the pool empty waits for another download's release
// instead of publishing, then goes through once units come back.
TEST(DriverRunTest, AProbeWaitsForCapacityAndIsPublishedWhenItComesBack) {
    asio::io_context io;
    auto pool = AdaptiveCapacityPool::bounded(1);
    auto other = try_acquire(pool, 1);  // another download holds the only unit
    auto clock = std::make_shared<download_http::bandwidth::ManualLimiterClock>();
    auto metrics = std::make_shared<LaneMetrics>();
    AdaptivePolicy policy;
    policy.upper_target = 4;
    auto state = driver::new_state(policy, 1, {pool, metrics, clock}, 3);
    auto& lanes = *state->lanes;
    // Stands in for the executor. The three counts change together under the mutex, so a reader
    // holding the lock can't see a mix of old and new; the notification follows once the lock is
    // dropped.
    const auto set_lanes = [&](std::uint64_t n) {
        {
            std::lock_guard lock(*lanes.mutex);
            lanes.state->target = n;
            lanes.state->owned = n;
            lanes.state->running = n;
        }
        lanes.changed.notify_all();
    };
    set_lanes(1);
    metrics->confirm_target(1);
    metrics->lane_started(0, 0);
    // Builds the window source's input. The metrics snapshot is read before the lane mutex is
    // taken, so the metrics are not called with that lock held. The closure refers to locals of
    // this test, which must outlive the run.
    auto take = [&](std::uint64_t now) {
        WindowSnapshot w;
        w.metrics = metrics->snapshot(now);
        w.remaining_bytes = 1'000'000'000;
        std::lock_guard lock(*lanes.mutex);
        w.owned = lanes.state->owned;
        w.running = lanes.state->running;
        w.pending_units = 8;
        w.active_units = lanes.state->owned;
        w.finished = state->finish_flag.load();
        return w;
    };
    auto source = std::make_shared<driver::WindowSource>(policy, take, metrics, 0);
    auto running = drive::start(io, driver::run(state, source));
    drive::settle(io);

    std::uint64_t moved = 0;
    const auto window = [&] {  // 100 ms of running time, 100 kB
        clock->advance(100);
        metrics->record_bytes(0, 0, moved, moved + 100'000, clock->now_ms());
        moved += 100'000;
        drive::settle(io);
    };
    window();  // measures the baseline
    window();  // decides to probe 2 lanes: no unit is free
    // The published target stays at 1 while the driver waits, and the one held unit still belongs
    // to the other download.
    EXPECT_EQ(lanes.target.borrow(), 1u);
    EXPECT_EQ(pool->held(), 1u);
    EXPECT_FALSE(running->done);

    other = CapacityLease();  // the other download gives its unit back
    // The clock does not move here: the release alone wakes the driver, which takes the unit and
    // publishes 2 lanes without needing another window.
    drive::settle(io);
    EXPECT_EQ(lanes.target.borrow(), 2u);
    EXPECT_EQ(pool->held(), 1u);                               // now ours
    EXPECT_EQ(metrics->snapshot(clock->now_ms()).target, 1u);  // not confirmed yet

    set_lanes(2);  // the executor acts on it
    drive::settle(io);
    EXPECT_EQ(metrics->snapshot(clock->now_ms()).target, 2u);
    EXPECT_EQ(state->controller.candidate, 2u);

    driver::finish(*state);
    drive::settle(io);
    ASSERT_TRUE(running->done);
    ASSERT_FALSE(running->error);
    EXPECT_EQ(running->value->code, 0u);
    // The lease lives in the state, so dropping it returns the unit. The lanes reference points
    // into the state and must not be used from here on.
    state.reset();
    source.reset();
    EXPECT_EQ(pool->held(), 0u);
}

TEST(DriverRunTest, TheEndNotificationEndsTheDriverEvenWithADeadlineArmed) {
    asio::io_context io;
    auto clock = std::make_shared<download_http::bandwidth::ManualLimiterClock>();
    auto metrics = std::make_shared<LaneMetrics>();
    auto state = driver::new_state(AdaptivePolicy{}, 1,
                                   {AdaptiveCapacityPool::unbounded(), metrics, clock}, 1);
    metrics->lane_started(0, 0);
    auto take = [&](std::uint64_t now) {
        WindowSnapshot w;
        w.metrics = metrics->snapshot(now);
        w.remaining_bytes = 1;
        return w;
    };
    auto source = std::make_shared<driver::WindowSource>(AdaptivePolicy{}, take, metrics, 0);
    auto running = drive::start(io, driver::run(state, source));
    drive::settle(io);
    clock->advance(40);
    metrics->record_bytes(0, 0, 0, 10, 40);  // 40 of 100 ms: a deadline at 100
    drive::settle(io);
    EXPECT_EQ(clock->sleepers(), 1u);
    // The clock still stands at 40, so the sleep until 100 can't have run out. The notification
    // itself has to end the run and cancel the sleeper; the result code is 1, where finish() in
    // the test above gave 0.
    driver::notify_end(*state);
    drive::settle(io);
    ASSERT_TRUE(running->done);
    EXPECT_EQ(running->value->code, 1u);
    EXPECT_EQ(clock->sleepers(), 0u);
}

}  // namespace
}  // namespace segmented::adaptive_capacity
