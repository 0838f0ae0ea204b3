// Snapshots and plan discards on a real database and real files.
#include <gtest/gtest.h>

#include "seeded_store.hpp"
#include "segment_recovery/segment_recovery.hpp"

namespace segment_recovery {
namespace {

using namespace recovery_testing;

// GoogleTest builds a new fixture object for each test, so each starts with its own empty database
// and files folder.
class SnapshotTest : public SeededStore {};

// Seeds a row, a plan and a partial file separately, then checks that a single load brings them
// together. retry_auto is left unset to store NULL.
TEST_F(SnapshotTest, ReadsRowPlanModeAndBothFiles) {
    const DownloadId id = add({.status = "paused",
                               .destination = "f.bin",
                               .downloaded = 70,
                               .expected_size = 100,
                               .intent = "resume",
                               .retry_next_at = 42,
                               .mode = "segmented"});
    // The units hold 50 + 20 = 70 bytes, the same as the row's count; otherwise decide at the end
    // would reject the plan.
    add_plan(id, 3, 100, {{0, 0, 50, 50}, {1, 50, 100, 70}});
    // 100 bytes are more than the furthest offset of 70, so the partial file is long enough to
    // resume.
    write_file(files() / "f.bin.part", 100);

    // The last argument is handed through as segmentation_available.
    auto s = load_plan_checked(store(), id, false);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->status, DownloadStatus::Paused);
    EXPECT_EQ(s->downloaded_bytes, 70);
    EXPECT_EQ(s->expected_size, 100);
    EXPECT_TRUE(s->has_intent);
    EXPECT_EQ(s->retry_next_at, 42);
    EXPECT_TRUE(s->retry_auto);  // NULL reads as true
    EXPECT_TRUE(s->segmented);
    ASSERT_TRUE(s->plan.has_value());
    EXPECT_EQ(s->plan->generation, 3);
    EXPECT_EQ(s->plan->units.size(), 2u);
    EXPECT_EQ(s->partial, files() / "f.bin.part");
    EXPECT_EQ(s->partial_state, (PathState{PathKind::File, 100}));
    // Only the .part file was written, so nothing stands at the destination itself.
    EXPECT_EQ(s->destination_state.kind, PathKind::Missing);
    EXPECT_FALSE(s->segmentation_available);
    EXPECT_EQ(decide(*s).kind, VerdictKind::ResumePaused);
}

TEST_F(SnapshotTest, PathKindsWithoutFollowingLinks) {
    const fs::path dir = files();
    write_file(dir / "plain", 5);
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "plain", dir / "link");
    // The target does not exist, yet the result must be Link and not Missing: the entry itself is
    // examined.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    make_fifo(dir / "pipe");
    EXPECT_EQ(partial_kind(dir / "plain"), (PathState{PathKind::File, 5}));
    EXPECT_EQ(partial_kind(dir / "folder").kind, PathKind::Directory);
    EXPECT_EQ(partial_kind(dir / "link").kind, PathKind::Link);
    EXPECT_EQ(partial_kind(dir / "dangling").kind, PathKind::Link);
    EXPECT_EQ(partial_kind(dir / "pipe").kind, PathKind::Special);
    EXPECT_EQ(partial_kind(dir / "absent"), (PathState{PathKind::Missing, 0}));
    // A path below a regular file fails with a different system error than an absent name, and
    // still has to read as Missing.
    EXPECT_EQ(partial_kind(dir / "plain" / "below").kind, PathKind::Missing);
    EXPECT_TRUE(part_file_is_regular(dir / "plain"));
    // "link" points to a regular file and is refused all the same.
    for (const char* name : {"folder", "link", "pipe", "absent"})
        EXPECT_FALSE(part_file_is_regular(dir / name)) << name;
}

// With no destination there is nothing to derive a partial path from, so the file state stays
// Missing. The row has neither plan nor segmented mark, hence NotSegmented.
TEST_F(SnapshotTest, NoDestinationMeansNoFiles) {
    const DownloadId id = add({.status = "queued", .destination = ""});
    auto s = load_plan_checked(store(), id, true);
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->destination.has_value());
    EXPECT_FALSE(s->partial.has_value());
    EXPECT_EQ(s->partial_state.kind, PathKind::Missing);
    EXPECT_EQ(decide(*s).kind, VerdictKind::NotSegmented);
}

TEST_F(SnapshotTest, AnyFailedReadGivesNothing) {
    EXPECT_FALSE(load_plan_checked(store(), DownloadId::generate(), true).has_value());
    const DownloadId id = add({.status = "paused", .destination = "f.bin"});
    add_plan(id, 1, 100, {});
    // 4294967296 is 2^32, one more than an unsigned 32-bit index can hold. The load must fail as a
    // whole rather than return a plan with the index cut down to 0.
    exec("INSERT INTO download_units VALUES (?, 1, 4294967296, 0, 100, 0)", {id.text()});
    EXPECT_FALSE(load_plan_checked(store(), id, true).has_value());
}

TEST_F(SnapshotTest, DiscardOneGeneration) {
    const DownloadId id = add({.status = "completed", .destination = "f.bin", .mode = "segmented"});
    add_plan(id, 2, 100, units_over(100, 50));

    // A generation no longer stored while another is: nothing changes.
    EXPECT_EQ(discard_plan(store(), id, 1), false);
    EXPECT_TRUE(plan(id).has_value());
    EXPECT_EQ(text_column(id, "transfer_mode"), "segmented");

    // Discarding the stored generation removes the plan and its units and clears the transfer mode
    // with them.
    EXPECT_EQ(discard_plan(store(), id, 2), true);
    EXPECT_FALSE(plan(id).has_value());
    EXPECT_EQ(text_column(id, "transfer_mode"), std::nullopt);
    // int_column pastes its argument into the SELECT, so a subquery works as a column here.
    EXPECT_EQ(int_column(id, "(SELECT COUNT(*) FROM download_units WHERE download_id = id)"), 0);

    // No plan at all: true, and the mark is not touched.
    exec("UPDATE downloads SET transfer_mode = 'segmented' WHERE id = ?", {id.text()});
    EXPECT_EQ(discard_plan(store(), id, 2), true);
    EXPECT_EQ(text_column(id, "transfer_mode"), "segmented");
}

}  // namespace
}  // namespace segment_recovery
