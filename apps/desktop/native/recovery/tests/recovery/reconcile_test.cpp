// Start-up reconciliation over a seeded database and files folder: each row
// and file ends as its rule says, a second pass changes nothing, and a store
// failure keeps what was done before it.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <map>

#include "persistence/clock.hpp"
#include "recovery/recovery.hpp"
#include "runtime/blocking_pool.hpp"
#include "seeded_store.hpp"
#include "test_support/run_async.hpp"

namespace recovery {
namespace {

using namespace recovery_testing;
using download_core::DownloadStatus;

// Everything a pass could change: every row with its hidden columns, every
// plan, every file with its size.
struct World {
    std::vector<DownloadRecord> rows;
    // Keyed by id text, with pause_all_continuation first and transfer_mode second. Both are read
    // straight from their columns, so a pass that changed nothing but one of them would still make
    // two worlds differ.
    std::map<std::string, std::pair<std::int64_t, std::optional<std::string>>> hidden;
    std::map<std::string, std::optional<DownloadPlan>> plans;
    // File name to size in bytes, or -1 for a folder, a FIFO or a link. Contents are not recorded,
    // so a file rewritten at the same length looks unchanged here.
    std::map<std::string, std::int64_t> files;

    friend bool operator==(const World&, const World&) = default;
};

// Fixture for the tests that work on one store and one files folder. Rows default to the
// downloading status when a seed names none. The two table-driven tests build their own Seeded for
// each case instead, because their cases reuse one file name.
class ReconcileTest : public SeededStore {
  protected:
    // Lists the rows through the store, then reads the hidden columns and the plan of each by its
    // id, and last the files folder. Call it only between passes: the reads are separate, so a
    // pass running meanwhile could give a mixed picture.
    World world() {
        World w;
        w.rows = *store().run(persistence::list_downloads);
        for (const auto& row : w.rows) {
            w.hidden[row.id.text()] = {int_column(row.id, "pause_all_continuation"),
                                       text_column(row.id, "transfer_mode")};
            w.plans[row.id.text()] = plan(row.id);
        }
        // The iterator does not descend, so what lies inside a folder such as folder.part is not
        // seen. is_regular_file follows links, hence the extra is_symlink test: without it a link
        // to a file would be recorded with its target's size instead of -1.
        for (const auto& entry : fs::directory_iterator(files()))
            w.files[entry.path().filename().string()] =
                entry.is_regular_file() && !entry.is_symlink() ? size_of(entry.path()) : -1;
        return w;
    }

    fs::path at(const std::string& name) const { return files() / name; }

    // `downloaded` is the count the row should have after the pass, which need not be the seeded
    // one: the first row below is seeded with 600 and must end at 1000. The message doubles as a
    // label, since a failed status or count check would not otherwise tell which row it was about.
    void expect_interrupted(const DownloadId& id, std::string_view message,
                            std::int64_t downloaded) {
        const auto record = get(id);
        EXPECT_EQ(record.status, DownloadStatus::Interrupted) << message;
        EXPECT_EQ(record.last_error, message);
        EXPECT_EQ(record.downloaded_bytes, downloaded) << message;
    }
};

// Having no rows is a success, not an error, so a first start is not reported as a failed
// recovery.
TEST_F(ReconcileTest, EmptyDatabase) {
    EXPECT_TRUE(reconcile_interrupted(store(), true).has_value());
}

// All rows share one store and one folder and are judged in a single pass, so a rule that reaches
// past its own row shows up in another row's checks. A new case needs a destination name of its
// own, unless sharing it is the point, as with "claimed".
TEST_F(ReconcileTest, EveryStatusAndFileCase) {
    std::int64_t created = 1'000;
    // Gives the rows distinct, rising creation times (1001, 1002 and so on), so their order in the
    // listing never hangs on a tie.
    auto seed = [&](Seed s) {
        s.created_at = ++created;
        return add(s);
    };

    // -- single stream ---------------------------------------------------------
    const auto running = seed({.destination = "running", .downloaded = 600});
    // Longer than the 600 bytes the row counts. For an interrupted single stream the file's length
    // is taken over, so the row must end at 1000.
    write_file(at("running.part"), 1000);
    // No partial file is written for this one: the count has nothing behind it any more and must
    // fall from 600 to 0.
    const auto running_gone = seed({.status = "probing", .destination = "gone", .downloaded = 600});
    const auto running_folder =
        seed({.status = "preparing", .destination = "folder", .downloaded = 600});
    // A folder at the partial name has no usable length, so the row is interrupted with its 600
    // left as it was, unlike a missing file, which resets the count.
    fs::create_directory(at("folder.part"));
    const auto running_fifo = seed({.status = "pausing", .destination = "fifo", .downloaded = 60});
    // Opening a FIFO for reading normally blocks until something opens it for writing, so this
    // case would also hang a pass that opened the path before checking its type.
    make_fifo(at("fifo.part"));
    const auto running_taken = seed({.destination = "taken", .downloaded = 600});
    // The partial file matches the row's 600 bytes exactly, yet the occupied destination decides
    // the outcome. The 5-byte file must survive with its size unchanged.
    write_file(at("taken"), 5);
    write_file(at("taken.part"), 600);
    // No destination was chosen yet, so there is no partial name to look for; it ends like the
    // missing file, at 0.
    const auto running_nowhere = seed({.downloaded = 600});
    // This row and the next two test the match from both sides: 500 bytes counted against files of
    // 500, 501 and 499. Only the exact length may stay paused; one byte more or less interrupts
    // the row.
    const auto paused_sound =
        seed({.status = "paused", .destination = "paused", .downloaded = 500, .pause_all = 1});
    write_file(at("paused.part"), 500);
    const auto paused_long =
        seed({.status = "paused", .destination = "long", .downloaded = 500, .pause_all = 1});
    write_file(at("long.part"), 501);
    const auto paused_short =
        seed({.status = "paused", .destination = "short", .downloaded = 500, .pause_all = 1});
    write_file(at("short.part"), 499);
    // Paused before its first byte, named or not yet: nothing to match.
    const auto paused_early = seed({.status = "paused", .pause_all = 1});
    const auto paused_named_early =
        seed({.status = "paused", .destination = "early", .downloaded = 0, .pause_all = 1});
    const auto paused_early_stray =
        seed({.status = "paused", .destination = "stray", .downloaded = 0, .pause_all = 1});
    // The row counts 0 bytes, so 30 bytes at its partial name are a mismatch. The row is
    // interrupted and its count stays 0; the stray length is not taken over.
    write_file(at("stray.part"), 30);
    const auto retry_pending = seed(
        {.status = "retry_wait", .destination = "pending", .downloaded = 200, .retry_next_at = 9});
    write_file(at("pending.part"), 200);
    // Has the same retry time as the pending row but with retry_auto at 0, and that turns it from
    // a row left alone into an interrupted one. Its count then rises from 100 to the file's 200.
    const auto retry_manual = seed({.status = "retry_wait",
                                    .destination = "manual",
                                    .downloaded = 100,
                                    .retry_next_at = 9,
                                    .retry_auto = 0});
    write_file(at("manual.part"), 200);
    // Queued with 40 bytes counted, an intent other than "fresh" and no destination: nothing backs
    // the count, so it is interrupted at 0. The queued row below has the "fresh" intent and stays
    // queued.
    const auto queued_no_intent = seed({.status = "queued", .downloaded = 40, .intent = "later"});
    const auto queued_fresh = seed({.status = "queued", .destination = "fresh", .intent = "fresh"});
    const auto held_idle = seed({.status = "held", .destination = "held"});
    const auto held_partial = seed({.status = "held", .destination = "heldpart"});
    // This file is the one difference in kind from the idle held row, which stays held. The row is
    // interrupted, but its count stays 0 rather than becoming 7.
    write_file(at("heldpart.part"), 7);
    const auto verifying_moved = seed(
        {.status = "verifying", .destination = "moved", .downloaded = 400, .last_error = "old"});
    // The move had already happened: no partial file, and a destination file of exactly the 400
    // bytes counted. The pass has only the status left to write.
    write_file(at("moved"), 400);
    const auto verifying_ready = seed(
        {.status = "verifying", .destination = "ready", .downloaded = 400, .expected_size = 400});
    // Here the move is still to be done. The 400 bytes agree with both the count and the expected
    // size, so the pass must move the file into place and then complete the row.
    write_file(at("ready.part"), 400);
    const auto verifying_wrong = seed(
        {.status = "verifying", .destination = "wrong", .downloaded = 400, .expected_size = 400});
    // 100 bytes short of the expected 400: the file must not be moved, and the count drops to the
    // 300 bytes that are there.
    write_file(at("wrong.part"), 300);
    // Canceled after its file's last write, as a cancel always is.
    write_file(at("canceled.part"), 9);
    const auto canceled_left = seed(
        {.status = "canceled", .destination = "canceled", .updated_at = persistence::now_ms()});
    const auto completed_plain = seed({.status = "completed", .destination = "done"});
    write_file(at("done"), 3);
    write_file(at("done.part"), 3);  // not ours to judge: a completed single stream is left alone

    // -- segmented -------------------------------------------------------------
    const std::vector<DownloadUnit> progress = {{0, 0, 500, 500}, {1, 500, 1000, 700}};
    const auto seg_running =
        seed({.destination = "seg", .downloaded = 700, .expected_size = 1000, .mode = "segmented"});
    // The units have reached 500 and 700, which makes 500 + 200 = 700 bytes. The file below is
    // already 1000 long, so for a segmented download its length says nothing about progress, and
    // the count must stay 700 where a single stream would take 1000.
    add_plan(seg_running, 1, 1000, progress);
    write_file(at("seg.part"), 1000);
    const auto seg_paused = seed({.status = "paused",
                                  .destination = "segpaused",
                                  .downloaded = 700,
                                  .pause_all = 1,
                                  .mode = "segmented"});
    add_plan(seg_paused, 1, 1000, progress);
    // 700 bytes reach exactly as far as the second unit has got, which is enough to stay paused
    // although the whole download is 1000.
    write_file(at("segpaused.part"), 700);
    const auto seg_gap = seed({.destination = "gap", .downloaded = 400, .mode = "segmented"});
    // The first unit ends at 400 and the second starts at 500, so bytes 400 to 499 belong to no
    // unit. Such a plan cannot be continued, but it must be kept rather than deleted.
    add_plan(seg_gap, 1, 1000, {{0, 0, 400, 400}, {1, 500, 1000, 500}});
    write_file(at("gap.part"), 1000);
    // No transfer mode is seeded here. The row is still judged by its plan: as a single stream it
    // would have ended at the file's 699 bytes with another message.
    const auto seg_short = seed({.destination = "segshort", .downloaded = 700});
    add_plan(seg_short, 1, 1000, progress);
    // One byte short of 700, the position the second unit claims to have reached.
    write_file(at("segshort.part"), 699);
    const auto seg_claimed = seed(
        {.status = "verifying", .destination = "claimed", .downloaded = 1000, .mode = "segmented"});
    add_plan(seg_claimed, 1, 1000, units_over(1000, 500));
    write_file(at("claimed"), 1000);
    // Names the same destination as the verifying row above, so the file there cannot be credited
    // to either. That row must stay verifying with its plan, although the file has the right
    // length.
    const auto claimer = seed({.status = "failed", .destination = "claimed"});
    // Finishing a segmented download clears the stale error and drops the plan, whereas the single
    // stream seeded with "old" keeps its error text.
    const auto seg_finished = seed({.status = "verifying",
                                    .destination = "finished",
                                    .downloaded = 1000,
                                    .mode = "segmented",
                                    .last_error = "stale"});
    add_plan(seg_finished, 1, 1000, units_over(1000, 500));
    write_file(at("finished"), 1000);
    // Both files are written before the row takes the present time as its updated_at, so the
    // leftover is no newer than the download's end and may be removed. Seeding the row first would
    // blur that.
    write_file(at("segdone"), 1000);
    write_file(at("segdone.part"), 1000);
    const auto seg_completed = seed({.status = "completed",
                                     .destination = "segdone",
                                     .downloaded = 1000,
                                     .updated_at = persistence::now_ms()});
    add_plan(seg_completed, 1, 1000, units_over(1000, 500));
    const auto seg_completed_folder =
        seed({.status = "completed", .destination = "segfolder", .downloaded = 1000});
    add_plan(seg_completed_folder, 1, 1000, units_over(1000, 500));
    write_file(at("segfolder"), 1000);
    // A folder is not a leftover that may be deleted. It stays, and the plan stays with it, so
    // this completed row keeps its plan while the one above loses it.
    fs::create_directory(at("segfolder.part"));
    write_file(at("segcanceled.part"), 700);
    const auto seg_canceled = seed(
        {.status = "canceled", .destination = "segcanceled", .updated_at = persistence::now_ms()});
    add_plan(seg_canceled, 1, 1000, progress);

    // Taken after the last seed and before the pass; its rows serve below as the reference for
    // those that must come through untouched.
    const World before = world();
    ASSERT_TRUE(reconcile_interrupted(store(), true).has_value());

    // Single stream.
    expect_interrupted(running, kClosedBeforeFinished, 1000);
    expect_interrupted(running_gone, kNoRecoverablePartial, 0);
    expect_interrupted(running_folder, kPartialNotNormal, 600);
    expect_interrupted(running_fifo, kPartialNotNormal, 60);
    expect_interrupted(running_taken, kDestinationExists, 600);
    EXPECT_EQ(size_of(at("taken")), 5);
    expect_interrupted(running_nowhere, kNoRecoverablePartial, 0);
    EXPECT_EQ(get(paused_sound).status, DownloadStatus::Paused);
    EXPECT_EQ(int_column(paused_sound, "pause_all_continuation"), 1);
    // Losing the paused state must also clear the pause-all mark, or an interrupted row would
    // still be flagged for continuation.
    for (const auto& id : {paused_long, paused_short}) {
        expect_interrupted(id, kPausedNoLongerMatches, 500);
        EXPECT_EQ(int_column(id, "pause_all_continuation"), 0);
    }
    for (const auto& id : {paused_early, paused_named_early}) {
        EXPECT_EQ(get(id).status, DownloadStatus::Paused);
        EXPECT_EQ(int_column(id, "pause_all_continuation"), 1);
    }
    expect_interrupted(paused_early_stray, kPausedNoLongerMatches, 0);
    for (const auto& row : before.rows) {
        // Rows whose rule writes nothing keep even their updated_at.
        if (row.id == retry_pending || row.id == canceled_left) {
            EXPECT_EQ(get(row.id), row);
        }
    }
    expect_interrupted(retry_manual, kClosedBeforeFinished, 200);
    expect_interrupted(queued_no_intent, kNoRecoverablePartial, 0);
    EXPECT_EQ(get(queued_fresh).status, DownloadStatus::Queued);
    EXPECT_EQ(get(held_idle).status, DownloadStatus::Held);
    expect_interrupted(held_partial, kClosedBeforeFinished, 0);
    {
        const auto record = get(verifying_moved);
        EXPECT_EQ(record.status, DownloadStatus::Completed);
        EXPECT_EQ(record.last_error, "old");  // nothing else changes
        EXPECT_EQ(record.downloaded_bytes, 400);
    }
    EXPECT_EQ(get(verifying_ready).status, DownloadStatus::Completed);
    // The length at the destination together with the vanished partial name shows a move rather
    // than a copy.
    EXPECT_EQ(size_of(at("ready")), 400);
    EXPECT_FALSE(fs::exists(at("ready.part")));
    expect_interrupted(verifying_wrong, kCouldNotFinalize, 300);
    EXPECT_EQ(size_of(at("wrong.part")), 300);
    EXPECT_FALSE(fs::exists(at("wrong")));
    EXPECT_FALSE(fs::exists(at("canceled.part")));
    EXPECT_EQ(get(completed_plain).status, DownloadStatus::Completed);
    EXPECT_TRUE(fs::exists(at("done.part")));

    // Segmented.
    expect_interrupted(seg_running, kClosedBeforeFinished, 700);
    EXPECT_TRUE(plan(seg_running).has_value());
    EXPECT_EQ(get(seg_paused).status, DownloadStatus::Paused);
    EXPECT_EQ(int_column(seg_paused, "pause_all_continuation"), 1);
    EXPECT_TRUE(plan(seg_paused).has_value());
    expect_interrupted(seg_gap, kPlanNoLongerValid, 400);
    EXPECT_TRUE(plan(seg_gap).has_value());
    expect_interrupted(seg_short, kPartialShort, 700);
    EXPECT_EQ(get(seg_claimed).status, DownloadStatus::Verifying);
    EXPECT_TRUE(plan(seg_claimed).has_value());
    EXPECT_EQ(get(claimer).status, DownloadStatus::Failed);
    {
        const auto record = get(seg_finished);
        EXPECT_EQ(record.status, DownloadStatus::Completed);
        EXPECT_EQ(record.last_error, std::nullopt);
        EXPECT_EQ(record.downloaded_bytes, 1000);
        EXPECT_FALSE(plan(seg_finished).has_value());
        EXPECT_EQ(size_of(at("finished")), 1000);
    }
    EXPECT_FALSE(fs::exists(at("segdone.part")));
    EXPECT_FALSE(plan(seg_completed).has_value());
    EXPECT_EQ(get(seg_completed).status, DownloadStatus::Completed);
    EXPECT_TRUE(fs::is_directory(at("segfolder.part")));
    EXPECT_TRUE(plan(seg_completed_folder).has_value());
    EXPECT_FALSE(fs::exists(at("segcanceled.part")));
    EXPECT_FALSE(plan(seg_canceled).has_value());
    EXPECT_EQ(get(seg_canceled).status, DownloadStatus::Canceled);

    // A second pass finds nothing to do.
    const World after = world();
    // Compared with the world after the first pass, not the seeded one. Rows that were left as
    // they were, such as the contested "claimed" one, are judged again and must again come out the
    // same, updated_at included.
    ASSERT_TRUE(reconcile_interrupted(store(), true).has_value());
    EXPECT_EQ(world(), after);
}

// Same units and file as the running segmented row of the large test; the false flag alone changes
// the message. The plan and the 700 bytes stay, so a later start with segmentation available still
// has them.
TEST_F(ReconcileTest, SegmentationUnavailableKeepsThePlan) {
    const auto id = add({.destination = "seg", .downloaded = 700, .mode = "segmented"});
    add_plan(id, 1, 1000, {{0, 0, 500, 500}, {1, 500, 1000, 700}});
    write_file(at("seg.part"), 1000);
    ASSERT_TRUE(reconcile_interrupted(store(), false).has_value());
    expect_interrupted(id, kSegmentationUnavailable, 700);
    EXPECT_TRUE(plan(id).has_value());
}

// The rename happened, the status write did not: the next start-up
// finishes the job.
// Cancelled before its fresh start wrote anything, a download keeps no
// partial file of its own: the file at its partial name is another
// program's, and start-up leaves it as the cancel did. One that wrote
// bytes still has its leftover removed.
TEST_F(ReconcileTest, ACanceledDownloadThatNeverRanLeavesTheFileAtItsPartialName) {
    const auto never_ran = add({.status = "canceled", .destination = "never", .intent = "fresh"});
    write_file(at("never.part"), 9);
    write_file(at("ran.part"), 4);
    // Both rows carry the "fresh" intent, so the intent alone cannot spare a file. This one counts
    // 4 bytes, which make the partial file its own, and its updated_at is read after the file was
    // written.
    const auto ran = add({.status = "canceled",
                          .destination = "ran",
                          .downloaded = 4,
                          .intent = "fresh",
                          .updated_at = persistence::now_ms()});
    ASSERT_TRUE(reconcile_interrupted(store(), true).has_value());
    EXPECT_EQ(size_of(at("never.part")), 9);
    EXPECT_FALSE(fs::exists(at("ran.part")));
    EXPECT_EQ(get(never_ran).status, DownloadStatus::Canceled);
    EXPECT_EQ(get(ran).status, DownloadStatus::Canceled);
}

// A canceled download's leftover is its file at the partial name only when
// that file has not changed since the cancel was stored (within the file
// system's time step). One written later belongs to another program, a
// browser's download in progress under the same name, and stays, byte for
// byte, at every start-up for as long as the row does; the row stays as it
// was. A segmented download's plan goes either way. A completed segmented
// download whose plan outlived it is judged the same way.
TEST_F(ReconcileTest, ACanceledOrCompletedDownloadRemovesOnlyAPartialFileFromBeforeItsEnd) {
    enum class Entry { File, Link };
    struct Case {
        const char* name;
        bool segmented;
        Entry entry;
        // Added to the cancel time to give the partial file's modification time; negative means
        // last written before the cancel.
        std::int64_t modified_after_cancel_ms;
        // Whether something must still be at the partial name after each pass.
        bool kept;
        const char* status = "canceled";
    };
    // A stamp 1,000 ms late still counts as the download's own file and one 60,000 ms late does
    // not. The cases leave open where between the two the limit lies.
    const Case cases[] = {
        {"own file", false, Entry::File, -60'000, false},
        {"own file, stamped a second late", false, Entry::File, 1'000, false},
        {"file written after the cancel", false, Entry::File, 60'000, true},
        {"link made after the cancel", false, Entry::Link, 60'000, true},
        {"segmented, own file", true, Entry::File, -60'000, false},
        {"segmented, file written after the cancel", true, Entry::File, 60'000, true},
        // A completed segmented download whose plan outlived it: the same holds.
        {"completed, own leftover", true, Entry::File, -60'000, false, "completed"},
        {"completed, file written after it", true, Entry::File, 60'000, true, "completed"},
    };
    // Ten minutes back, so that even a file stamped 60 seconds after the cancel lies in the past
    // and no case depends on a modification time in the future.
    const std::int64_t canceled_at = persistence::now_ms() - 600'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recovery_testing::Seeded seeded;
        const bool completed = std::string_view(c.status) == "completed";
        const auto id = seeded.add({.status = c.status,
                                    .destination = "f.bin",
                                    .downloaded = completed ? 1000 : 700,
                                    .updated_at = canceled_at});
        // Gives the completed row the finished file it claims, 1000 bytes long, so that the
        // partial name is the only thing in question.
        if (completed)
            std::ofstream(seeded.files() / "f.bin", std::ios::binary) << std::string(1000, 'x');
        if (c.segmented) seeded.add_plan(id, 1, 1000, {{0, 0, 500, 500}, {1, 500, 1000, 700}});
        const fs::path partial = seeded.files() / "f.bin.part";
        const fs::path target = seeded.files() / "elsewhere";
        const std::string content = "another program's bytes";
        if (c.entry == Entry::File) {
            std::ofstream(partial, std::ios::binary) << content;
        } else {
            std::ofstream(target, std::ios::binary) << content;
            fs::create_symlink(target, partial);
        }
        // Must come after the writes above, since writing a file sets its modification time to the
        // present.
        set_modified(partial, canceled_at + c.modified_after_cancel_ms);
        const DownloadRecord before = seeded.get(id);

        // The second pass checks that a file spared once is not removed at the next start-up, when
        // the row's plan may already be gone.
        for (int pass = 0; pass < 2; ++pass) {
            ASSERT_TRUE(reconcile_interrupted(seeded.store(), true).has_value());
            // symlink_status looks at the link itself. fs::exists would follow it and report a
            // link whose target had been deleted as absent.
            EXPECT_EQ(fs::symlink_status(partial).type() != fs::file_type::not_found, c.kept)
                << "pass " << pass;
        }
        if (c.kept && c.entry == Entry::File) {
            EXPECT_EQ(read_file(partial), content);
        }
        // Checked whether or not the link stays: removing through the link must never cost the
        // file it points to.
        if (c.entry == Entry::Link) {
            EXPECT_EQ(read_file(target), content);
        }
        // The whole record must be equal, updated_at too. Moving that time to the present would
        // make a file written 60 seconds after the cancel look older than it, and the next
        // start-up would delete it.
        EXPECT_EQ(seeded.get(id), before);
        EXPECT_FALSE(seeded.plan(id).has_value());
    }
}

// A verifying single stream is completed only with the bytes its row counts:
// a partial file that lost some, or a file at the destination of another
// size, is never reported as the finished download, and neither file is
// touched.
TEST_F(ReconcileTest, VerifyingNeverCompletesWithTheWrongLength) {
    struct Case {
        const char* name;
        // With nullopt the row's own count of 400 is the only length to compare with, and it has
        // to be enough to refuse completion.
        std::optional<std::int64_t> expected_size;
        std::optional<std::int64_t> partial;      // bytes at the partial path
        std::optional<std::int64_t> destination;  // bytes at the destination
        std::string_view message;
        // A short partial file pulls the count down to its own length, 300. With no partial file
        // there is no length to take, so the count stays 400.
        std::int64_t downloaded_after;
    };
    const Case cases[] = {
        {"partial short, size unknown", std::nullopt, 300, std::nullopt, kCouldNotFinalize, 300},
        {"other file in place, size known", 400, std::nullopt, 10, kDestinationExists, 400},
        {"other file in place, size unknown", std::nullopt, std::nullopt, 10, kDestinationExists,
         400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recovery_testing::Seeded seeded;
        const auto id = seeded.add({.status = "verifying",
                                    .destination = "f",
                                    .downloaded = 400,
                                    .expected_size = c.expected_size});
        const fs::path partial = seeded.files() / "f.part";
        const fs::path destination = seeded.files() / "f";
        if (c.partial) write_file(partial, *c.partial);
        if (c.destination) write_file(destination, *c.destination);
        ASSERT_TRUE(reconcile_interrupted(seeded.store(), true).has_value());
        const auto record = seeded.get(id);
        EXPECT_EQ(record.status, DownloadStatus::Interrupted);
        EXPECT_EQ(record.last_error, c.message);
        EXPECT_EQ(record.downloaded_bytes, c.downloaded_after);
        // Gives nullopt for a missing file, so the comparisons below also catch a file that
        // appeared: in the first case a wrong move would turn the destination from nullopt into
        // 300.
        auto length = [](const fs::path& path) -> std::optional<std::int64_t> {
            if (!fs::exists(path)) return std::nullopt;
            return size_of(path);
        };
        EXPECT_EQ(length(partial), c.partial);
        EXPECT_EQ(length(destination), c.destination);
    }
}

// Stands in for a crash by making the final status write fail after the file has been moved, then
// runs a second pass as the next start-up would.
TEST_F(ReconcileTest, CrashBetweenMoveAndStatusIsFinishedNextTime) {
    const auto id =
        add({.status = "verifying", .destination = "f", .downloaded = 10, .expected_size = 10});
    write_file(at("f.part"), 10);
    // The condition confines the failure to the write that sets completed; failing every update
    // could stop the pass before the move this test is about.
    fail_updates_of(id, "NEW.status = 'completed'");
    auto first = reconcile_interrupted(store(), true);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), StoreError::backend("disk I/O error"));
    // The move is not undone when the status write fails, so the file is in place while the row
    // still says verifying.
    EXPECT_EQ(size_of(at("f")), 10);
    EXPECT_EQ(get(id).status, DownloadStatus::Verifying);

    // The name must match the trigger that fail_updates_of created above; while it exists the
    // second pass would fail in the same way.
    exec("DROP TRIGGER fail_1");
    // Now there is no f.part, and f holds the 10 bytes the row counts, so this pass takes the path
    // for a file already moved and writes just the status.
    ASSERT_TRUE(reconcile_interrupted(store(), true).has_value());
    EXPECT_EQ(get(id).status, DownloadStatus::Completed);
}

// Rows are handled from the newest creation time to the oldest, here 3, 2, 1, 0, whatever order
// they were added in. The failure at 1 therefore leaves two rows done and one not reached.
TEST_F(ReconcileTest, StoreFailurePartWayKeepsEarlierRows) {
    const auto third = add({.destination = "c", .downloaded = 1, .created_at = 1});
    const auto second = add({.destination = "b", .downloaded = 1, .created_at = 2});
    const auto first = add({.destination = "a", .downloaded = 1, .created_at = 3});
    const auto untouched = add({.destination = "z", .downloaded = 1, .created_at = 0});
    fail_updates_of(third);

    auto result = reconcile_interrupted(store(), true);
    ASSERT_FALSE(result.has_value());
    // A single-stream write's error comes back as the store gave it.
    EXPECT_EQ(result.error(), StoreError::backend("disk I/O error"));
    // Rows handled before the failure keep their result, which would be lost if the whole pass
    // were a single transaction.
    expect_interrupted(first, kNoRecoverablePartial, 0);
    expect_interrupted(second, kNoRecoverablePartial, 0);
    EXPECT_EQ(get(third).status, DownloadStatus::Downloading);
    EXPECT_EQ(get(third).last_error, std::nullopt);  // one transaction: nothing half-written
    // The pass stops at the first failed write instead of skipping that row, so this one keeps its
    // seeded status.
    EXPECT_EQ(get(untouched).status, DownloadStatus::Downloading);
}

TEST_F(ReconcileTest, UnreadableSnapshotStopsWithTheReadText) {
    const auto newer = add({.destination = "a", .created_at = 2});
    const auto broken = add({.status = "paused", .destination = "b", .created_at = 1});
    add_plan(broken, 1, 100, {});
    // 4294967296 is 2^32, one more than a 32-bit unsigned integer can hold: the database stores
    // it, but the plan cannot be read back. It goes in by SQL, past add_plan, which is given no
    // units.
    exec("INSERT INTO download_units VALUES (?, 1, 4294967296, 0, 100, 0)", {broken.text()});

    auto result = reconcile_interrupted(store(), true);
    ASSERT_FALSE(result.has_value());
    // A read failure is reported with a fixed text of recovery's own, and the next check shows how
    // the start-up message wraps it.
    EXPECT_EQ(result.error(), StoreError::backend(std::string(kCouldNotRead)));
    EXPECT_EQ(startup_failure_text(result.error()),
              "startup recovery failed: storage backend error: startup reconciliation could not "
              "read durable state");
    // The newer row was already finished when the broken one was read, so bad data in one row does
    // not undo the rows before it.
    expect_interrupted(newer, kNoRecoverablePartial, 0);
    EXPECT_EQ(get(broken).status, DownloadStatus::Paused);
}

// Counterpart of the single-stream failure above: there the store's own error comes back, while
// for a segmented row it is replaced by the fixed persist text. The status and the plan must both
// stay as seeded.
TEST_F(ReconcileTest, SegmentedWriteFailureStopsWithThePersistText) {
    const auto id = add({.destination = "seg", .downloaded = 700, .mode = "segmented"});
    add_plan(id, 1, 1000, {{0, 0, 500, 500}, {1, 500, 1000, 700}});
    write_file(at("seg.part"), 1000);
    fail_updates_of(id, "NEW.status = 'interrupted'");
    auto result = reconcile_interrupted(store(), true);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), StoreError::backend(std::string(kCouldNotPersist)));
    EXPECT_EQ(get(id).status, DownloadStatus::Downloading);
    EXPECT_TRUE(plan(id).has_value());
}

// Runs the same work through the asynchronous entry point: the reconciliation goes to the
// one-thread pool while io drives the waiting side.
TEST_F(ReconcileTest, RunsOnTheBlockingPool) {
    const auto id = add({.status = "probing", .created_at = 1});
    asio::io_context io;
    runtime::BlockingPool pool(1);
    auto result =
        test_support::run_async(io, run_startup_recovery(store(), pool.get_executor(), true));
    // Ends the pool's thread before the test reads the store again from its own.
    pool.join();
    // There are two layers: the outer one is what run_async returned and the inner one is the
    // reconciliation's own result. The outer needs ASSERT because the next line dereferences it.
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    expect_interrupted(id, kNoRecoverablePartial, 0);
}

}  // namespace
}  // namespace recovery
