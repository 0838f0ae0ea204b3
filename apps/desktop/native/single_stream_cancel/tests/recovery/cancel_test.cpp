// Cancelling on the freshly read row: every result, what each writes and
// removes, and what the cancel command answers.
#include <gtest/gtest.h>

#include "seeded_store.hpp"
#include "segment_finalize/segment_finalize.hpp"
#include "single_stream_cancel/single_stream_cancel.hpp"

namespace single_stream_cancel {
namespace {

using namespace recovery_testing;
using download_core::DownloadStatus;

// Seeds a row and files in a temporary store, runs the cancel, then checks the result together
// with the row and what is left on disk. Most tests work on the fixture's own store, while those
// that loop over statuses with files create a separate Seeded environment per round, so files of
// the same name do not carry over. continuing() and expect_canceled_without_continuation() belong
// together: the second checks the values the first puts in. The last test needs no store and
// covers only the mapping from result to command answer.
class CancelTest : public SeededStore {
  protected:
    // With no expected path the comparison against the transfer's file is skipped.
    CancelResult cancel(const DownloadId& id,
                        const std::optional<fs::path>& expected = std::nullopt) {
        return cancel_single_stream(CancelContext{store()}, id, expected);
    }
    // Must match the name the code under test derives: the destination with ".part" added.
    fs::path partial() const { return files() / "f.bin.part"; }
    fs::path destination() const { return files() / "f.bin"; }

    // A row with an automatic retry pending and a pause-all mark, both of
    // which a cancel must stop.
    DownloadId continuing(const std::string& status) {
        // The 10 bytes also keep a queued row from counting as one that never wrote a partial
        // file. They and "before" must survive the cancel.
        return add({.status = status,
                    .destination = "f.bin",
                    .downloaded = 10,
                    .retry_next_at = 99,
                    .retry_auto = 1,
                    .pause_all = 1,
                    .last_error = "before"});
    }
    void expect_canceled_without_continuation(const DownloadId& id) {
        const auto record = get(id);
        // A cancel changes the status and ends both continuations; progress and the last error
        // stay as seeded.
        EXPECT_EQ(record.status, DownloadStatus::Canceled);
        EXPECT_FALSE(record.retry_auto);
        EXPECT_EQ(record.retry_next_at, std::nullopt);
        EXPECT_EQ(int_column(id, "pause_all_continuation"), 0);
        EXPECT_EQ(record.downloaded_bytes, 10);  // left alone
        EXPECT_EQ(record.last_error, "before");
    }
};

TEST_F(CancelTest, QueuedDownloadWithoutPartialFile) {
    const DownloadId id = continuing("queued");
    // Nothing stands at the partial path, and a missing file counts as removed, so this is not a
    // PartialKept result.
    EXPECT_EQ(cancel(id), CancelResult::Canceled);
    expect_canceled_without_continuation(id);
}

// "Verifying" can be canceled here only because no file stands at the destination.
TEST_F(CancelTest, PartialFileIsRemovedForEveryActiveStatus) {
    for (const char* status : {"queued", "held", "probing", "downloading", "paused", "retry_wait",
                               "interrupted", "verifying"}) {
        SCOPED_TRACE(status);
        Seeded env;
        const DownloadId id = env.add({.status = status, .destination = "f.bin"});
        write_file(env.files() / "f.bin.part", 10);
        EXPECT_EQ(cancel_single_stream(CancelContext{env.store()}, id, std::nullopt),
                  CancelResult::Canceled);
        EXPECT_FALSE(fs::exists(env.files() / "f.bin.part"));
        EXPECT_EQ(env.get(id).status, DownloadStatus::Canceled);
    }
}

// The row is written before the removal is tried, so the folder changes the result but does not
// undo the cancel.
TEST_F(CancelTest, FolderAtThePartialPathIsKept) {
    const DownloadId id = continuing("paused");
    fs::create_directory(partial());
    EXPECT_EQ(cancel(id), CancelResult::CanceledPartialKept);
    EXPECT_TRUE(fs::is_directory(partial()));
    expect_canceled_without_continuation(id);
}

// The link itself is the entry at the path, so it goes and its 4-byte target stays.
TEST_F(CancelTest, LinkAtThePartialPathIsRemovedNotItsTarget) {
    const DownloadId id = continuing("paused");
    write_file(files() / "target", 4);
    fs::create_symlink(files() / "target", partial());
    EXPECT_EQ(cancel(id), CancelResult::Canceled);
    EXPECT_FALSE(fs::is_symlink(partial()));
    EXPECT_EQ(size_of(files() / "target"), 4);
}

// An edited destination with a NUL byte: its partial name, cut at that
// byte, would be another file, which the cancel must leave alone.
TEST_F(CancelTest, ADestinationWithANulByteRemovesNoOtherFile) {
    write_file(files() / "other.iso", 4);
    // The NUL is added as a one-character string, because a literal would end at it and lose the
    // "x". Cut at the NUL, the partial name would be exactly other.iso.
    const DownloadId id =
        add({.status = "paused",
             .destination = (files() / "other.iso").string() + std::string(1, '\0') + "x"});
    EXPECT_EQ(cancel(id), CancelResult::Canceled);
    EXPECT_EQ(size_of(files() / "other.iso"), 4);
}

// An edited relative destination names a file beside wherever the program
// runs: the cancel leaves that file alone.
TEST_F(CancelTest, ARelativeDestinationRemovesNoFileBesideTheProgram) {
    const fs::path here = fs::current_path();
    // From here "rel.bin.part" taken relative to the working folder would be the file written
    // below, so a removal by relative path would hit it.
    fs::current_path(files());
    write_file(files() / "rel.bin.part", 4);
    const DownloadId id = add({.status = "paused", .destination = "f.bin"});
    // The relative path is put into the row directly, after add() has created it with another
    // destination.
    exec("UPDATE downloads SET destination = 'rel.bin' WHERE id = ?", {id.text()});
    const CancelResult result = cancel(id);
    // The working folder belongs to the whole process, so it is put back before the checks.
    fs::current_path(here);
    EXPECT_EQ(result, CancelResult::Canceled);
    EXPECT_EQ(size_of(files() / "rel.bin.part"), 4);
}

TEST_F(CancelTest, RepeatedCancelOnlyRemovesWhatWasLeft) {
    const DownloadId id = add({.status = "canceled", .destination = "f.bin"});
    // 5 serves as a marker: if it is still there afterwards, the repeated cancel did not write the
    // row.
    exec("UPDATE downloads SET updated_at = 5 WHERE id = ?", {id.text()});
    write_file(partial(), 3);
    EXPECT_EQ(cancel(id), CancelResult::AlreadyCanceled);
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_EQ(get(id).updated_at, 5);  // no write

    // Same row, now with a folder in the way: the result changes, the row still does not.
    fs::create_directory(partial());
    EXPECT_EQ(cancel(id), CancelResult::AlreadyCanceledPartialKept);
    EXPECT_EQ(get(id).updated_at, 5);

    // With no destination the answer comes straight from the status, before any path is looked at.
    const DownloadId bare = add({.status = "canceled"});
    EXPECT_EQ(cancel(bare), CancelResult::AlreadyCanceled);
}

// The status is checked before the paths, so even a leftover partial file stays in place.
TEST_F(CancelTest, FinishedDownloadsAreNeverWrittenOver) {
    for (const char* status : {"completed", "failed"}) {
        const DownloadId id = add({.status = status, .destination = "f.bin"});
        write_file(partial(), 3);
        EXPECT_EQ(cancel(id), CancelResult::Finished) << status;
        EXPECT_EQ(download_core::as_str(get(id).status), status);
        EXPECT_TRUE(fs::exists(partial()));
    }
}

TEST_F(CancelTest, PartialPathOtherThanTheTransfersIsUnsafe) {
    const DownloadId id = continuing("downloading");
    write_file(partial(), 3);
    // The refusal comes before the write: the row is still downloading and the file is still
    // there.
    EXPECT_EQ(cancel(id, files() / "other.bin.part"), CancelResult::UnsafePath);
    EXPECT_EQ(get(id).status, DownloadStatus::Downloading);
    EXPECT_TRUE(fs::exists(partial()));
    // The same path written differently is the same file.
    EXPECT_EQ(cancel(id, files() / "." / ".." / "files" / "f.bin.part"), CancelResult::UnsafePath);
    // Only the doubled slash is accepted as the same path, since components are compared. The
    // spelling with dots above is refused because dots are not resolved. This call comes last, as
    // it really cancels the row.
    EXPECT_EQ(cancel(id, fs::path(files().string() + "//f.bin.part")), CancelResult::Canceled);
}

TEST_F(CancelTest, DownloadThatMayHavePlacedItsFileIsNotCanceled) {
    // The two states in which a file at the destination may be the download's own: "verifying",
    // and "interrupted" with the error that marks an unrecorded finish.
    const std::vector<Seed> seeds = {
        {.status = "verifying", .destination = "f.bin"},
        {.status = "interrupted",
         .destination = "f.bin",
         .last_error = std::string(segment_finalize::kFinishedNotRecorded)},
    };
    for (const Seed& seed : seeds) {
        SCOPED_TRACE(seed.status);
        Seeded env;
        const DownloadId id = env.add(seed);
        write_file(env.files() / "f.bin", 8);
        write_file(env.files() / "f.bin.part", 3);
        EXPECT_EQ(cancel_single_stream(CancelContext{env.store()}, id, std::nullopt),
                  CancelResult::FileAtDestination);
        // Nothing is touched: the status, the 8-byte file and the partial file all stay.
        EXPECT_EQ(download_core::as_str(env.get(id).status), seed.status);
        EXPECT_EQ(size_of(env.files() / "f.bin"), 8);
        EXPECT_TRUE(fs::exists(env.files() / "f.bin.part"));
    }
}

// Another program's file at the destination does not make a download that
// never reached "verifying" finished: the cancel goes ahead and leaves that
// file alone.
TEST_F(CancelTest, ForeignFileAtDestinationDoesNotStopTheCancel) {
    // "Interrupted" appears here without the special last error, which is what separates it from
    // the refused case in the previous test.
    for (const char* status : {"queued", "downloading", "paused", "interrupted"}) {
        SCOPED_TRACE(status);
        Seeded env;
        const DownloadId id = env.add({.status = status, .destination = "f.bin"});
        write_file(env.files() / "f.bin", 8, 'o');
        write_file(env.files() / "f.bin.part", 3);
        EXPECT_EQ(cancel_single_stream(CancelContext{env.store()}, id, std::nullopt),
                  CancelResult::Canceled);
        EXPECT_EQ(env.get(id).status, DownloadStatus::Canceled);
        EXPECT_EQ(size_of(env.files() / "f.bin"), 8);
        EXPECT_FALSE(fs::exists(env.files() / "f.bin.part"));
    }
}

TEST_F(CancelTest, StoreFailuresRemoveNothing) {
    // An id that was never added: a missing row is reported as a store failure.
    EXPECT_EQ(cancel(DownloadId::generate()), CancelResult::StoreFailed);

    const DownloadId id = continuing("downloading");
    write_file(partial(), 3);
    // Makes the status write itself fail. The partial file must survive, because the download is
    // still active.
    fail_updates_of(id, "NEW.status = 'canceled'");
    EXPECT_EQ(cancel(id), CancelResult::StoreFailed);
    EXPECT_TRUE(fs::exists(partial()));
    const auto record = get(id);
    EXPECT_EQ(record.status, DownloadStatus::Downloading);

    // Without a destination the cancel takes a separate branch with its own call to mark_canceled,
    // so the failure is checked there too.
    const DownloadId bare = add({.status = "queued"});
    fail_updates_of(bare, "NEW.status = 'canceled'");
    EXPECT_EQ(cancel(bare), CancelResult::StoreFailed);
}

// An empty destination is treated like a missing one: no path is derived from "", and the
// automatic retry and pause-all mark are still cleared.
TEST_F(CancelTest, EmptyDestinationOnlyWritesTheRow) {
    const DownloadId id =
        add({.status = "queued", .destination = "", .retry_next_at = 7, .pause_all = 1});
    EXPECT_EQ(cancel(id), CancelResult::Canceled);
    EXPECT_EQ(get(id).status, DownloadStatus::Canceled);
    EXPECT_EQ(get(id).retry_next_at, std::nullopt);
    EXPECT_EQ(int_column(id, "pause_all_continuation"), 0);
}

TEST(CancelAnswer, EveryResult) {
    // No error means the command must report success.
    struct Case {
        CancelResult result;
        std::optional<commands::CommandError> error;
    };
    const auto not_cancelable = [](const char* message) {
        return commands::CommandError::make("not_cancelable", message);
    };
    const auto failed =
        commands::CommandError::make("cancel_failed", "could not cancel this download");
    const std::vector<Case> cases = {
        {CancelResult::Canceled, std::nullopt},
        {CancelResult::CanceledPartialKept, std::nullopt},
        {CancelResult::AlreadyCanceled, std::nullopt},
        {CancelResult::AlreadyCanceledPartialKept, std::nullopt},
        {CancelResult::Finished, not_cancelable("this download cannot be canceled")},
        {CancelResult::FileAtDestination, not_cancelable("this download has already finished")},
        {CancelResult::UnsafePath, failed},
        {CancelResult::StoreFailed, failed},
    };
    for (const auto& c : cases) {
        const auto answer = cancel_answer(c.result);
        if (c.error) {
            ASSERT_FALSE(answer.has_value());
            // Compares the whole error, so results that share the code not_cancelable are still
            // told apart by their message.
            EXPECT_EQ(answer.error(), *c.error);
        } else {
            EXPECT_TRUE(answer.has_value());
        }
    }
}

}  // namespace
}  // namespace single_stream_cancel
