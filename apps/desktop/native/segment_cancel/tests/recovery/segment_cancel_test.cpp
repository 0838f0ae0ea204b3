// The clean-up after a segmented transfer stopped for a cancel: row, partial
// file and stored plan.
#include "segment_cancel/segment_cancel.hpp"

#include <gtest/gtest.h>

#include "seeded_store.hpp"
#include "segment_finalize/segment_finalize.hpp"

namespace segment_cancel {
namespace {

using namespace recovery_testing;
using download_core::DownloadStatus;

// Fixture for a download whose transfer has stopped but whose leftovers are still there; the tests
// add the partial file themselves when they need one.
class SegmentCancelTest : public SeededStore {
  protected:
    fs::path partial() const { return files() / "f.bin.part"; }
    // The plan splits 1000 bytes at 500. The first unit stands at 300 and the second is still at
    // its start, 500, so 300 + 0 bytes agree with the row's downloaded count. The retry time and
    // the pause flag are seeded so that a test can see them cleared.
    DownloadId stopped(const std::string& status = "downloading",
                       std::optional<std::string> destination = "f.bin") {
        const DownloadId id = add({.status = status,
                                   .destination = destination,
                                   .downloaded = 300,
                                   .retry_next_at = 5,
                                   .pause_all = 1,
                                   .mode = "segmented"});
        add_plan(id, 1, 1000, {{0, 0, 500, 300}, {1, 500, 1000, 500}});
        return id;
    }
};

TEST_F(SegmentCancelTest, RemovesPartialFileAndPlan) {
    const DownloadId id = stopped();
    write_file(partial(), 300);
    EXPECT_EQ(cancel_segmented(store(), id), SegmentCancel::Canceled);
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(plan(id).has_value());
    // The row was seeded as "segmented"; discarding the plan clears that mode too.
    EXPECT_EQ(text_column(id, "transfer_mode"), std::nullopt);
    const auto record = get(id);
    EXPECT_EQ(record.status, DownloadStatus::Canceled);
    EXPECT_FALSE(record.retry_auto);
    EXPECT_EQ(record.retry_next_at, std::nullopt);
    // Seeded as 1, so 0 here shows that the cancel reset it.
    EXPECT_EQ(int_column(id, "pause_all_continuation"), 0);
}

// Having no plan to load is no obstacle: the row is marked from "pausing" and the partial file
// goes as usual.
TEST_F(SegmentCancelTest, WithoutAStoredPlan) {
    const DownloadId id = add({.status = "pausing", .destination = "f.bin"});
    write_file(partial(), 3);
    EXPECT_EQ(cancel_segmented(store(), id), SegmentCancel::Canceled);
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_EQ(get(id).status, DownloadStatus::Canceled);
}

// A directory at the partial path is not removed, so cancel_segmented returns before the discard.
// The result is still Canceled because the row was marked first.
TEST_F(SegmentCancelTest, KeptPartialFolderKeepsThePlan) {
    const DownloadId id = stopped();
    fs::create_directory(partial());
    EXPECT_EQ(cancel_segmented(store(), id), SegmentCancel::Canceled);
    EXPECT_TRUE(fs::is_directory(partial()));
    EXPECT_TRUE(plan(id).has_value());
    EXPECT_EQ(get(id).status, DownloadStatus::Canceled);
}

// With no destination there is no partial file to look for, and the plan is discarded directly
// after the row is marked.
TEST_F(SegmentCancelTest, NoDestinationStillDiscardsThePlan) {
    const DownloadId id = stopped("downloading", std::nullopt);
    EXPECT_EQ(cancel_segmented(store(), id), SegmentCancel::Canceled);
    EXPECT_FALSE(plan(id).has_value());
    EXPECT_EQ(get(id).status, DownloadStatus::Canceled);
}

// Covers three ways to apply nothing: an unknown id, a row that has already ended, and a status
// write the database refuses.
TEST_F(SegmentCancelTest, NothingAppliedWhenTheRowSaysOtherwise) {
    EXPECT_EQ(cancel_segmented(store(), DownloadId::generate()), SegmentCancel::NotApplied);
    for (const char* status : {"completed", "failed"}) {
        // A separate environment for each status, as both use the same file name.
        Seeded env;
        const DownloadId id = env.add({.status = status, .destination = "f.bin"});
        env.add_plan(id, 1, 10, units_over(10, 5));
        write_file(env.files() / "f.bin.part", 3);
        EXPECT_EQ(cancel_segmented(env.store(), id), SegmentCancel::NotApplied) << status;
        EXPECT_TRUE(fs::exists(env.files() / "f.bin.part"));
        EXPECT_TRUE(env.plan(id).has_value());
    }
    const DownloadId id = stopped();
    write_file(partial(), 300);
    // Only an update that sets "canceled" is refused. The marking therefore fails, and the file
    // and the plan must survive it.
    fail_updates_of(id, "NEW.status = 'canceled'");
    EXPECT_EQ(cancel_segmented(store(), id), SegmentCancel::NotApplied);
    EXPECT_TRUE(fs::exists(partial()));
    EXPECT_TRUE(plan(id).has_value());
}

// The seeded error is the one finalization stores when the file was moved but completion could not
// be recorded. It makes the file at the destination count as the download's own, so the row stays
// "interrupted" and the file keeps its 10 bytes.
TEST_F(SegmentCancelTest, OwnFileAtDestinationFinishedFirst) {
    const DownloadId id = add({.status = "interrupted",
                               .destination = "f.bin",
                               .last_error = std::string(segment_finalize::kFinishedNotRecorded)});
    write_file(files() / "f.bin", 10);
    EXPECT_EQ(cancel_segmented(store(), id), SegmentCancel::FinishedFirst);
    EXPECT_EQ(get(id).status, DownloadStatus::Interrupted);
    EXPECT_EQ(size_of(files() / "f.bin"), 10);
}

// Same file at the destination, but this row has no sign of having placed it. The cancel goes
// ahead, removes only the partial file and leaves the other file at 10 bytes.
TEST_F(SegmentCancelTest, ForeignFileAtDestinationDoesNotStopTheCancel) {
    const DownloadId id = stopped();
    write_file(files() / "f.bin", 10, 'o');
    write_file(partial(), 300);
    EXPECT_EQ(cancel_segmented(store(), id), SegmentCancel::Canceled);
    EXPECT_EQ(size_of(files() / "f.bin"), 10);
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(plan(id).has_value());
}

// The row is not marked a second time, yet the partial file and the plan are still cleaned up.
TEST_F(SegmentCancelTest, AlreadyCanceledRowOnlyLosesLeftovers) {
    const DownloadId id = stopped("canceled");
    exec("UPDATE downloads SET updated_at = 5 WHERE id = ?", {id.text()});
    write_file(partial(), 300);
    EXPECT_EQ(cancel_segmented(store(), id), SegmentCancel::Canceled);
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(plan(id).has_value());
    EXPECT_EQ(int_column(id, "pause_all_continuation"), 1);  // no row write but the discard's
}

TEST_F(SegmentCancelTest, DiscardSegmentPlan) {
    const DownloadId id = stopped();
    EXPECT_TRUE(discard_segment_plan(store(), id));
    EXPECT_FALSE(plan(id).has_value());
    EXPECT_TRUE(discard_segment_plan(store(), id));  // no plan is success

    const DownloadId locked = stopped();
    // With deletes refused, the transaction ends in an error, which is reported as false while the
    // plan stays.
    fail_on("BEFORE DELETE ON download_plans");
    EXPECT_FALSE(discard_segment_plan(store(), locked));
    EXPECT_TRUE(plan(locked).has_value());
}

}  // namespace
}  // namespace segment_cancel
