/*
 * Cancels in a fixed order: read the row, refuse on its status or paths, write "canceled", and
 * only then remove the partial file. Because the write comes before the removal, a failed write
 * leaves both the row's status and the partial file as they were. The row can change between the
 * first read and the write, so mark_canceled checks the status again inside its transaction, and
 * its result overrides the earlier decision. The helpers are small, separate decisions that report
 * through enums, and cancel_answer turns the final result into what the command returns.
 */
#include "single_stream_cancel/single_stream_cancel.hpp"

#include "persistence/listing.hpp"
#include "persistence/queue.hpp"
#include "persistence/retry.hpp"
#include "persistence/status.hpp"
#include "platform/files.hpp"
#include "runner/file_name.hpp"
#include "segment_finalize/segment_finalize.hpp"

namespace single_stream_cancel {

using download_core::DownloadStatus;

namespace {

// Asked twice per cancel, on the first read and again in the transaction. "Canceled" is not
// counted here, because callers treat it as success.
bool is_finished(DownloadStatus status) {
    return status == DownloadStatus::Completed || status == DownloadStatus::Failed;
}

}  // namespace

// A partial file that was kept still counts as success, since the download itself is canceled. The
// two not_cancelable answers share a code and differ only in their message.
std::expected<void, commands::CommandError> cancel_answer(CancelResult result) {
    using commands::CommandError;
    switch (result) {
        case CancelResult::Canceled:
        case CancelResult::CanceledPartialKept:
        case CancelResult::AlreadyCanceled:
        case CancelResult::AlreadyCanceledPartialKept:
            return {};
        case CancelResult::Finished:
            return std::unexpected(
                CommandError::make("not_cancelable", "this download cannot be canceled"));
        case CancelResult::FileAtDestination:
            return std::unexpected(
                CommandError::make("not_cancelable", "this download has already finished"));
        // Both leave the switch for the general error below, which does not tell the user which of
        // them happened.
        case CancelResult::UnsafePath:
        case CancelResult::StoreFailed:
            break;
    }
    return std::unexpected(CommandError::make("cancel_failed", "could not cancel this download"));
}

// "Interrupted" alone is not enough: with any other last_error the answer is false, and a file at
// the destination does not block the cancel.
bool may_have_placed_file(const download_core::DownloadRecord& record) {
    if (record.status == DownloadStatus::Verifying) return true;
    return record.status == DownloadStatus::Interrupted &&
           record.last_error == segment_finalize::kFinishedNotRecorded;
}

bool never_wrote_partial(const download_core::DownloadRecord& record) {
    // A fresh attempt writes "downloading" before it opens its file.
    const bool waiting =
        record.status == DownloadStatus::Held || record.status == DownloadStatus::Queued ||
        record.status == DownloadStatus::Probing || record.status == DownloadStatus::Preparing;
    // The status alone does not settle it: a queued row with 10 bytes downloaded, or one queued
    // for something other than a fresh start, may have its own partial file.
    return waiting && record.queue_intent == download_core::QueueIntent::Fresh &&
           record.downloaded_bytes <= 0;
}

// A link counts as present even if its target is gone. A failed lookup of any kind gives false.
bool entry_present(const std::filesystem::path& path) {
    return platform::symlink_metadata(path).has_value();
}

// Nothing is looked up on disk: "a//b" equals "a/b", but "a/./b" does not, because dots are not
// resolved.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.native() == b.native() || a == b;
}

MarkCanceled mark_canceled(const persistence::Store& store, const DownloadId& id) {
    auto marked = store.write(
        [&](persistence::Connection& c) -> std::expected<MarkCanceled, persistence::StoreError> {
            // The caller's copy may be out of date by now, so the decision rests on this read.
            auto record = persistence::get_download(c, id);
            if (!record) return std::unexpected(record.error());
            if (is_finished(record->status)) return MarkCanceled::Finished;
            if (record->status == DownloadStatus::Canceled) return MarkCanceled::AlreadyCanceled;
            (void)persistence::disable_auto_retry(c, id);
            (void)persistence::clear_pause_all_continuation(c, id);
            // Unlike the two writes above, a failure here is returned, and the caller sees Failed.
            if (auto set = persistence::set_status(c, id, DownloadStatus::Canceled); !set)
                return std::unexpected(set.error());
            return MarkCanceled::Written;
        });
    return marked ? *marked : MarkCanceled::Failed;
}

PartialRemoval remove_partial(const std::filesystem::path& partial) {
    auto metadata = platform::symlink_metadata(partial);
    // The lookup does not follow links, so a link to a folder is not a Directory here and goes on
    // to be removed as a link.
    if (metadata && metadata->kind == platform::EntryKind::Directory)
        return PartialRemoval::Directory;
    auto removed = platform::remove_file(partial);
    // The goal is that nothing stands there, so a file already missing, or gone since the lookup,
    // counts as removed.
    if (removed || removed.error().kind == platform::FileErrorKind::NotFound)
        return PartialRemoval::Removed;
    return PartialRemoval::Failed;
}

CancelResult cancel_single_stream(const CancelContext& context, const DownloadId& id,
                                  const std::optional<std::filesystem::path>& expected_partial) {
    auto record = context.store.run(persistence::get_download, id);
    if (!record) return CancelResult::StoreFailed;
    if (is_finished(record->status)) return CancelResult::Finished;
    bool already = record->status == DownloadStatus::Canceled;

    // Without a destination there is no partial path to derive, so only the row matters.
    if (!record->destination || record->destination->empty()) {
        if (already) return CancelResult::AlreadyCanceled;
        switch (mark_canceled(context.store, id)) {
            case MarkCanceled::Written:
                return CancelResult::Canceled;
            case MarkCanceled::AlreadyCanceled:
                return CancelResult::AlreadyCanceled;
            case MarkCanceled::Finished:
                return CancelResult::Finished;
            case MarkCanceled::Failed:
                break;
        }
        return CancelResult::StoreFailed;
    }

    const std::filesystem::path destination(*record->destination);
    const std::filesystem::path partial(runner::part_path(*record->destination));
    // These checks come before any write, so a refusal leaves the row unchanged. If both paths
    // were equal, removing the partial file would delete the destination.
    if (same_path(partial, destination) ||
        (expected_partial && !same_path(partial, *expected_partial)))
        return CancelResult::UnsafePath;
    // Skipped for a row already canceled, which only needs its leftover partial file removed.
    if (!already && may_have_placed_file(*record) && entry_present(destination))
        return CancelResult::FileAtDestination;
    const bool keep_partial = !already && never_wrote_partial(*record);
    if (!already) {
        switch (mark_canceled(context.store, id)) {
            case MarkCanceled::Written:
                // The file at the partial name is not this download's, so it stays and the result
                // is still Canceled.
                if (keep_partial) return CancelResult::Canceled;
                break;
            case MarkCanceled::AlreadyCanceled:
                // Another cancel was first. The removal below still runs, and the flag selects the
                // matching AlreadyCanceled result.
                already = true;
                break;
            case MarkCanceled::Finished:
                return CancelResult::Finished;
            case MarkCanceled::Failed:
                return CancelResult::StoreFailed;
        }
    }
    if (remove_partial(partial) == PartialRemoval::Removed)
        return already ? CancelResult::AlreadyCanceled : CancelResult::Canceled;
    // Reached for a folder at the path as well as for a failed removal.
    return already ? CancelResult::AlreadyCanceledPartialKept : CancelResult::CanceledPartialKept;
}

}  // namespace single_stream_cancel
