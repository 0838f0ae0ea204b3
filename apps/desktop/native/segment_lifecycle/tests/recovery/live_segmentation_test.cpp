// The live registry: one entry per download, owned by the attempt that made
// it, gone after the attempt in every case.
#include "segment_lifecycle/live_segmentation.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "segment_lifecycle/segmented_attempt.hpp"

namespace segment_lifecycle {
namespace {

TEST(LiveRegistry, UnknownDownloadReadsAbsent) {
    LiveRegistry registry;
    EXPECT_FALSE(registry.lookup_live(DownloadId::generate()).has_value());
}

TEST(LiveRegistry, LookupCopiesTheCurrentValues) {
    LiveRegistry registry;
    const DownloadId id = DownloadId::generate();
    auto view = std::make_shared<LiveSegmentation>();
    auto guard = registry.register_live(id, view);
    // A fresh view reads as zeros and false, which differs from the absent result of an unknown
    // download.
    EXPECT_EQ(registry.lookup_live(id), (LiveValues{0, 0, false}));
    // These writes go through the test's own pointer. The registry shares the view, so the next
    // lookup sees them without a second registration.
    view->active_segments = 3;
    view->adaptive_target = 6;
    view->adaptive = true;
    EXPECT_EQ(registry.lookup_live(id), (LiveValues{3, 6, true}));
}

TEST(LiveRegistry, SecondRegistrationOwnsTheEntry) {
    LiveRegistry registry;
    const DownloadId id = DownloadId::generate();
    auto first_view = std::make_shared<LiveSegmentation>();
    auto second_view = std::make_shared<LiveSegmentation>();
    second_view->active_segments = 2;
    // The optionals let the test destroy each guard at a chosen moment through reset.
    std::optional<LiveGuard> first(registry.register_live(id, first_view));
    std::optional<LiveGuard> second(registry.register_live(id, second_view));
    // The two owners are the local first_view and the first guard; the map's reference went when
    // the second view replaced it.
    EXPECT_EQ(first_view.use_count(), 2);  // the registry let go of the first view
    // The first guard finds the second view under its id and leaves it there; the value 2 below
    // shows whose entry survived.
    first.reset();
    ASSERT_TRUE(registry.lookup_live(id).has_value());
    EXPECT_EQ(registry.lookup_live(id)->active_segments, 2u);
    second.reset();
    EXPECT_FALSE(registry.lookup_live(id).has_value());
    EXPECT_EQ(registry.size(), 0u);
}

TEST(LiveRegistry, MovedGuardUnregistersOnce) {
    LiveRegistry registry;
    const DownloadId id = DownloadId::generate();
    LiveGuard guard = registry.register_live(id, std::make_shared<LiveSegmentation>());
    LiveGuard moved = std::move(guard);
    // The move emptied this guard, so its release must not touch the entry that moved now owns.
    guard.release();
    EXPECT_TRUE(registry.lookup_live(id).has_value());
    moved.release();
    EXPECT_FALSE(registry.lookup_live(id).has_value());
}

TEST(LiveRegistry, EntryLastsExactlyAsLongAsTheAttempt) {
    LiveRegistry registry;
    const DownloadId id = DownloadId::generate();
    const int result = with_live_view(registry, id, [&](const auto& view) {
        view->adaptive = true;
        EXPECT_EQ(registry.lookup_live(id), (LiveValues{0, 0, true}));
        return 7;
    });
    EXPECT_EQ(result, 7);
    EXPECT_FALSE(registry.lookup_live(id).has_value());

    // No result is returned here, so the entry has to go through the guard's destructor during
    // stack unwinding.
    EXPECT_THROW(with_live_view(registry, id,
                                [](const auto&) -> int { throw std::runtime_error("engine"); }),
                 std::runtime_error);
    EXPECT_FALSE(registry.lookup_live(id).has_value());
}

TEST(SegmentedOutcome, SlotsKeepAbsenceAndRaiseNegatives) {
    EXPECT_EQ(slot_value(std::nullopt), std::nullopt);
    // A negative slot becomes a present 0, which stays distinct from an absent slot.
    EXPECT_EQ(slot_value(-5), std::optional<std::uint64_t>(0));
    EXPECT_EQ(slot_value(1234), std::optional<std::uint64_t>(1234));
}

TEST(LiveRegistry, ProcessWideRegistryIsOneMap) {
    const DownloadId id = DownloadId::generate();
    auto guard = register_live(id, std::make_shared<LiveSegmentation>());
    // Registers through the free function and reads through the registry object, then releases and
    // reads through the free lookup, so both routes must reach the same map.
    EXPECT_TRUE(live_segmentations().lookup_live(id).has_value());
    guard.release();
    EXPECT_FALSE(lookup_live(id).has_value());
}

}  // namespace
}  // namespace segment_lifecycle
