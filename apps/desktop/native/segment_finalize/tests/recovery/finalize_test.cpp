// Finalization on a real database and real files: the whole partial file
// is moved into place and recorded; every doubt before the move leaves the
// partial file and the plan as they were.
#include <gtest/gtest.h>

#include "seeded_store.hpp"
#include "segment_finalize/segment_finalize.hpp"

namespace segment_finalize {
namespace {

using namespace recovery_testing;

// Shared by the row, the plan, the partial file and the request, so a test breaks exactly one
// agreement by changing one of them.
constexpr std::int64_t kTotal = 1000;

// Kept apart from the gtest fixture so that tests running several cases can build a fresh database
// and folder for each one.
class FinalizeEnv : public Seeded {
  public:
    // A segmented download whose lanes wrote every byte of a complete plan.
    DownloadId finished_download(const std::string& status = "downloading") {
        // Progress equals the plan's total and the file has the same length. Unless a test alters
        // something, every check in prove passes.
        const DownloadId id = add({.status = status,
                                   .destination = "f.bin",
                                   .downloaded = kTotal,
                                   .expected_size = kTotal,
                                   .mode = "segmented"});
        add_plan(id, 1, kTotal, units_over(kTotal, 300));
        write_file(partial(), kTotal);
        return id;
    }
    fs::path partial() const { return files() / "f.bin.part"; }
    fs::path destination() const { return files() / "f.bin"; }

    // Matches finished_download: generation 1, the same tag and the same total. The two peaks
    // differ, 5000 for the attempt and 7000 stored, so a test can tell which was kept.
    FinalizeRequest request(const DownloadId& id) const {
        return FinalizeRequest{id,     CompletedAttempt{kEtag, partial(), 1, kTotal},
                               kTotal, 5'000,
                               7'000,  [] { return std::optional<std::int64_t>(1'234); }};
    }

    // Nothing on disk or in the plan moved.
    void expect_untouched(const DownloadId& id, std::int64_t partial_size = kTotal) {
        EXPECT_TRUE(fs::exists(partial()));
        EXPECT_EQ(size_of(partial()), partial_size);
        // ASSERT, because the next line dereferences the plan. It leaves only this helper, not the
        // calling test.
        ASSERT_TRUE(plan(id).has_value());
        EXPECT_EQ(plan(id)->generation, 1);
        EXPECT_EQ(text_column(id, "transfer_mode"), "segmented");
    }
};

// Combines the environment with gtest for tests that need just one download.
class FinalizeTest : public ::testing::Test, public FinalizeEnv {};

// The undisturbed path: the file changes its name, the row gets bytes, metrics and status, and the
// plan goes together with the segmented mode.
TEST_F(FinalizeTest, CompletePlanIsMovedAndRecorded) {
    const DownloadId id = finished_download();
    const Finalization done = finalize_completed(store(), request(id));

    EXPECT_EQ(done.verdict, Verdict::Finalized);
    EXPECT_EQ(done.announcement,
              (StatusAnnouncement{id, DownloadStatus::Completed, kTotal, kTotal, std::nullopt}));
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_EQ(size_of(destination()), kTotal);
    const auto record = get(id);
    EXPECT_EQ(record.status, DownloadStatus::Completed);
    EXPECT_EQ(record.downloaded_bytes, kTotal);
    EXPECT_EQ(record.last_error, std::nullopt);
    EXPECT_EQ(record.peak_speed_bps, 7'000);  // the larger of the attempt's and the stored
    EXPECT_EQ(record.transfer_duration_ms, 1'234);
    EXPECT_FALSE(plan(id).has_value());
    EXPECT_EQ(text_column(id, "transfer_mode"), std::nullopt);
}

// Each case disturbs one thing after a valid setup and names the refusal it must cause. All of
// them share the same verdict, message and "interrupted" row.
TEST_F(FinalizeTest, RefusalsLeavePartialAndPlanUntouched) {
    struct Case {
        const char* name;
        Refusal refusal;
        std::function<void(FinalizeEnv&, const DownloadId&, FinalizeRequest&)> arrange;
        // The length the partial file should still have afterwards; it differs from the total only
        // where the case itself rewrote the file.
        std::int64_t partial_size = kTotal;
    };
    const std::vector<Case> cases = {
        {"one byte short", Refusal::LengthMismatch,
         [](auto& t, auto&, auto&) { write_file(t.partial(), kTotal - 1); }, kTotal - 1},
        {"one byte long", Refusal::LengthMismatch,
         [](auto& t, auto&, auto&) { write_file(t.partial(), kTotal + 1); }, kTotal + 1},
        {"generation replaced", Refusal::GenerationChanged,
         [](auto&, auto&, auto& r) { r.attempt.plan_generation = 2; }},
        {"destination taken meanwhile", Refusal::DestinationExists,
         [](auto& t, auto&, auto&) { write_file(t.destination(), 3); }},
        {"dangling link at destination", Refusal::DestinationExists,
         [](auto& t, auto&, auto&) { fs::create_symlink(t.files() / "gone", t.destination()); }},
        {"destination given to another row", Refusal::DestinationClaimed,
         [](auto& t, auto&, auto&) { t.add({.status = "queued", .destination = "f.bin"}); }},
        {"other entity tag", Refusal::EtagMismatch,
         [](auto&, auto&, auto& r) { r.attempt.etag = "\"v2\""; }},
        {"weak entity tag", Refusal::EtagMismatch,
         [](auto&, auto&, auto& r) { r.attempt.etag = "W/\"v1\""; }},
        {"other total", Refusal::TotalMismatch,
         [](auto&, auto&, auto& r) { r.attempt.total_bytes = kTotal + 1; }},
        {"unfinished unit", Refusal::PlanIncomplete,
         [](auto& t, auto& id, auto&) {
             // Takes back one byte of one unit. The row's progress no longer fits either, but the
             // partition check runs first, so the refusal is PlanIncomplete and not
             // DurableMismatch.
             t.exec(
                 "UPDATE download_units SET next_offset = next_offset - 1 "
                 "WHERE download_id = ? AND unit_index = 1",
                 {id.text()});
         }},
        {"recorded progress differs", Refusal::DurableMismatch,
         [](auto& t, auto& id, auto&) {
             // Here the plan is complete and only the row disagrees, 999 against 1000, which gets
             // past the partition check and fails the durable one.
             t.exec("UPDATE downloads SET downloaded_bytes = 999 WHERE id = ?", {id.text()});
         }},
        {"no plan", Refusal::NoPlan,
         [](auto& t, auto& id, auto&) {
             t.exec("DELETE FROM download_plans WHERE download_id = ?", {id.text()});
         }},
        {"no destination", Refusal::NoDestination,
         [](auto& t, auto& id, auto&) {
             t.exec("UPDATE downloads SET destination = '' WHERE id = ?", {id.text()});
         }},
        {"fifo at the partial path", Refusal::LengthMismatch,
         [](auto& t, auto&, auto&) {
             // A pipe has metadata but not the expected size, so the length check refuses it
             // before sync_partial_file is reached.
             fs::remove(t.partial());
             make_fifo(t.partial());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh environment keeps one case's changes away from the next.
        FinalizeEnv env;
        const DownloadId id = env.finished_download();
        FinalizeRequest r = env.request(id);
        c.arrange(env, id, r);
        // Read after the case has made its change and before finalizing, because a refusal
        // announces the row's count: 999 for the case that alters progress, 1000 for the others.
        const std::int64_t bytes = env.get(id).downloaded_bytes;

        const Finalization done = finalize_completed(env.store(), r);
        EXPECT_EQ(done.verdict, Verdict::Refused);
        EXPECT_EQ(done.refusal, c.refusal);
        EXPECT_EQ(done.announcement, (StatusAnnouncement{id, DownloadStatus::Interrupted, bytes,
                                                         kTotal, std::string(kCouldNotFinalize)}));
        const auto record = env.get(id);
        EXPECT_EQ(record.status, DownloadStatus::Interrupted);
        EXPECT_EQ(record.last_error, kCouldNotFinalize);
        // expect_untouched requires a plan, which this case has deleted, so only the partial file
        // is checked.
        if (c.refusal == Refusal::NoPlan) {
            EXPECT_EQ(size_of(env.partial()), kTotal);
        } else if (std::string(c.name) != "fifo at the partial path") {
            env.expect_untouched(id, c.partial_size);
        }
        // is_regular_file follows links, so the dangling link is skipped and only the case that
        // wrote a three-byte file is measured.
        if (c.refusal == Refusal::DestinationExists && fs::is_regular_file(env.destination())) {
            EXPECT_EQ(size_of(env.destination()), 3);
        }
    }
}

// The missing file is noticed when prove asks for its size, so the refusal is PartialUnreadable
// and not SyncFailed.
TEST_F(FinalizeTest, PartialFileGoneBeforeTheFlushIsRefused) {
    const DownloadId id = finished_download();
    fs::remove(partial());
    const Finalization done = finalize_completed(store(), request(id));
    EXPECT_EQ(done.refusal, Refusal::PartialUnreadable);
    EXPECT_FALSE(fs::exists(destination()));
    EXPECT_EQ(get(id).status, DownloadStatus::Interrupted);
}

// A cancel that got there first is never written over.
TEST_F(FinalizeTest, CanceledRowIsNotWrittenOver) {
    // The first round is stopped by mark_verifying, the second by the second read of the row in
    // prove.
    for (const bool before_start : {true, false}) {
        SCOPED_TRACE(before_start ? "canceled before finalizing" : "canceled after verifying");
        FinalizeEnv env;
        const DownloadId id = env.finished_download();
        // Gives the row an error of its own, to show that neither the stored text nor the
        // announced one is replaced.
        env.exec("UPDATE downloads SET last_error = 'kept' WHERE id = ?", {id.text()});
        FinalizeRequest r = env.request(id);
        if (before_start) {
            env.exec("UPDATE downloads SET status = 'canceled' WHERE id = ?", {id.text()});
        } else {
            // Reading the duration happens between the "verifying" write and the re-read.
            r.read_transfer_duration = [&env, id]() -> std::optional<std::int64_t> {
                // Confirms that the cancel really lands after the "verifying" write.
                EXPECT_EQ(env.get(id).status, DownloadStatus::Verifying);
                env.exec("UPDATE downloads SET status = 'canceled' WHERE id = ?", {id.text()});
                return std::nullopt;
            };
        }
        const Finalization done = finalize_completed(env.store(), r);
        EXPECT_EQ(done.verdict, Verdict::NoLongerActive);
        EXPECT_EQ(done.announcement, (StatusAnnouncement{id, DownloadStatus::Canceled, kTotal,
                                                         kTotal, std::string("kept")}));
        const auto record = env.get(id);
        EXPECT_EQ(record.status, DownloadStatus::Canceled);
        EXPECT_EQ(record.last_error, "kept");
        EXPECT_FALSE(fs::exists(env.destination()));
        env.expect_untouched(id);
    }
}

TEST_F(FinalizeTest, VerifyingWriteRefusedTouchesNothingOnDisk) {
    const DownloadId id = finished_download();
    // Refuses only the "verifying" update, so the error text and "interrupted" can still be stored
    // afterwards.
    fail_updates_of(id, "NEW.status = 'verifying'");
    const Finalization done = finalize_completed(store(), request(id));
    EXPECT_EQ(done.verdict, Verdict::NotRecordedBeforeFinalizing);
    EXPECT_EQ(done.announcement,
              (StatusAnnouncement{id, DownloadStatus::Interrupted, kTotal, kTotal,
                                  std::string(kNotRecordedBeforeFinalizing)}));
    EXPECT_EQ(get(id).status, DownloadStatus::Interrupted);
    EXPECT_EQ(get(id).last_error, kNotRecordedBeforeFinalizing);
    expect_untouched(id);
}

// With every update of the row refused, the failure cannot be stored either. The announcement says
// "interrupted" while the row stays at "downloading", and the caller still has something to emit.
TEST_F(FinalizeTest, DatabaseRefusingEveryWriteStillAnnounces) {
    const DownloadId id = finished_download();
    fail_updates_of(id);
    const Finalization done = finalize_completed(store(), request(id));
    EXPECT_EQ(done.verdict, Verdict::NotRecordedBeforeFinalizing);
    EXPECT_EQ(done.announcement.status, DownloadStatus::Interrupted);
    EXPECT_EQ(get(id).status, DownloadStatus::Downloading);
    expect_untouched(id);
}

TEST_F(FinalizeTest, MovedButNotRecorded) {
    const DownloadId id = finished_download();
    // Lets everything through up to the completion write, which comes after the rename; the later
    // "interrupted" write is accepted.
    fail_updates_of(id, "NEW.status = 'completed'");
    const Finalization done = finalize_completed(store(), request(id));
    EXPECT_EQ(done.verdict, Verdict::MovedNotRecorded);
    EXPECT_EQ(done.announcement, (StatusAnnouncement{id, DownloadStatus::Interrupted, kTotal,
                                                     kTotal, std::string(kFinishedNotRecorded)}));
    EXPECT_EQ(size_of(destination()), kTotal);  // never deleted
    EXPECT_EQ(get(id).status, DownloadStatus::Interrupted);
    EXPECT_EQ(get(id).last_error, kFinishedNotRecorded);
    // The failed completion returns before the discard step, so the plan is still stored.
    EXPECT_TRUE(plan(id).has_value());
}

// The discard comes after completion is recorded and its result is dropped, so a refused delete
// changes neither the verdict nor the status.
TEST_F(FinalizeTest, PlanThatCannotBeDiscardedStillCompletes) {
    const DownloadId id = finished_download();
    fail_on("BEFORE DELETE ON download_plans");
    const Finalization done = finalize_completed(store(), request(id));
    EXPECT_EQ(done.verdict, Verdict::Finalized);
    EXPECT_EQ(get(id).status, DownloadStatus::Completed);
    EXPECT_TRUE(plan(id).has_value());
}

// The link points at a file that would open by itself, so its refusal shows that links are not
// followed.
TEST_F(FinalizeTest, SyncOpensOnlyAnExistingRegularFile) {
    write_file(files() / "plain", 4);
    fs::create_directory(files() / "folder");
    fs::create_symlink(files() / "plain", files() / "link");
    make_fifo(files() / "pipe");
    EXPECT_TRUE(sync_partial_file(files() / "plain"));
    // Still four bytes: opening and flushing did not truncate the file.
    EXPECT_EQ(size_of(files() / "plain"), 4);
    for (const char* name : {"absent", "folder", "link", "pipe"})
        EXPECT_FALSE(sync_partial_file(files() / name)) << name;
    // The failed open must not have created the file.
    EXPECT_FALSE(fs::exists(files() / "absent"));
}

}  // namespace
}  // namespace segment_finalize
