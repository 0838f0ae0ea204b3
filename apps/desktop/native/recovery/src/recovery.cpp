/*
 * Settles downloads that an earlier run left unfinished by comparing each stored row with what
 * lies at its destination and partial names. reconcile_interrupted walks the rows and hands those
 * that may need work to reconcile_download, which loads a snapshot of row, plan and files and lets
 * the verdict on it choose between the single-stream and the segmented rules. Single-stream
 * interruptions are written through apply_verdict or clear_pause_all; the segmented rules write
 * their own. The store and the file system are the only shared state, so order matters: a finished
 * file is moved before its row says "completed", and a plan is dropped only after the work that
 * depends on it.
 */
#include "recovery/recovery.hpp"

#include <filesystem>
#include <string>
#include <unordered_set>

#include "download_http/rename_without_replace.hpp"
#include "persistence/creation.hpp"
#include "persistence/details.hpp"
#include "persistence/listing.hpp"
#include "persistence/plans.hpp"
#include "persistence/queue.hpp"
#include "persistence/status.hpp"
#include "platform/files.hpp"
#include "runner/file_name.hpp"
#include "runner/partial_owner.hpp"
#include "segment_recovery/segment_recovery.hpp"

namespace recovery {

namespace {

namespace fs = std::filesystem;
using download_core::DownloadRecord;
using download_core::DownloadStatus;
using persistence::Connection;
using segment_recovery::occupied;
using segment_recovery::RecoverySnapshot;
using segment_recovery::RecoveryVerdict;
using segment_recovery::VerdictKind;

using Result = std::expected<void, StoreError>;

// The segmented rules report store failures with this one text; the single-stream rules pass the
// store's own error on.
Result could_not_persist() {
    return std::unexpected(StoreError::backend(std::string(kCouldNotPersist)));
}

// An empty stored destination counts as none, so no partial path is built from an empty name.
std::optional<std::string> destination_of(const DownloadRecord& record) {
    if (!record.destination || record.destination->empty()) return std::nullopt;
    return record.destination;
}

// The length of the partial file, following links; `failed` when unreadable.
std::int64_t followed_length(const fs::path& path, std::int64_t failed) {
    // The caller picks a fallback that suits its use: -1 fails a comparison with a byte count,
    // while 0 can be stored as progress.
    auto metadata = platform::metadata(path);
    return metadata ? metadata->size : failed;
}

Result write_status(const persistence::Store& store, const DownloadId& id, DownloadStatus status) {
    return store.run(persistence::set_status, id, status);
}

// Keeps a paused row only if its final name is free and its partial is a regular file of exactly
// the counted length. Otherwise the row becomes interrupted and loses the pause-all mark, so
// resume_queue's test for a paused, marked row no longer holds for it.
Result paused_check(const persistence::Store& store, const DownloadRecord& record) {
    const auto destination = destination_of(record);
    // Paused while probing or waiting to retry: there is nothing to match.
    if (before_first_byte(record)) return {};
    // A row with no destination and no bytes has already returned above, so here bytes were
    // counted but nothing says where they are.
    if (!destination) return clear_pause_all(store, record.id, kPausedNoLongerMatches);
    // Checked before the partial, so a taken final name interrupts the row even when the partial
    // still matches.
    if (occupied(partial_kind(*destination).kind))
        return clear_pause_all(store, record.id, kDestinationExists);
    const fs::path partial = runner::part_path(*destination);
    // The match is exact in both directions: a row counting 500 bytes fails with a partial of 480
    // or of 520. An unreadable length comes back as -1 and fails as well.
    if (!part_file_is_regular(partial) || followed_length(partial, -1) != record.downloaded_bytes)
        return clear_pause_all(store, record.id, kPausedNoLongerMatches);
    return {};
}

// Whether a finished file of `length` bytes is the one the row counts: the
// known size exactly, else at least the bytes recorded as received.
bool holds_counted_bytes(const DownloadRecord& record, std::int64_t length) {
    // With a known size of 1000, only a file of 1000 bytes passes. With no known size and 700
    // bytes recorded, 700 or more passes.
    if (record.expected_size) return *record.expected_size == length;
    return length >= record.downloaded_bytes;
}

// The row stopped somewhere between its last byte and its stored completion, and the two names
// show where. No partial but a file at the destination means the move was done; a partial and a
// free destination mean it is still due; both names taken is a conflict, and neither file is
// touched.
Result verifying_check(const persistence::Store& store, const DownloadRecord& record) {
    const auto destination = destination_of(record);
    if (!destination) return apply_verdict(store, record.id, 0, kNoRecoverablePartial);
    const fs::path partial = runner::part_path(*destination);
    const auto destination_state = partial_kind(*destination);
    const auto destination_kind = destination_state.kind;
    const auto partial_state = partial_kind(partial).kind;

    if (!occupied(partial_state)) {
        // Moved before the last stop, but not yet recorded. A file there of
        // another length is not this download's.
        if (destination_kind == PathKind::File) {
            if (!holds_counted_bytes(record, destination_state.size))
                return apply_verdict(store, record.id, std::nullopt, kDestinationExists);
            return write_status(store, record.id, DownloadStatus::Completed);
        }
        // Reached when the destination is empty or holds something other than a plain file, such
        // as a link or folder. The recorded progress stays, unlike the case without a destination,
        // which writes 0.
        return apply_verdict(store, record.id, std::nullopt, kNoRecoverablePartial);
    }
    if (occupied(destination_kind))
        return apply_verdict(store, record.id, std::nullopt, kDestinationExists);
    // Refused before the length is read, because followed_length would follow a link and measure
    // some other file.
    if (partial_state != PathKind::File)
        return apply_verdict(store, record.id, std::nullopt, kPartialNotNormal);

    // The length found also becomes the stored progress if the check fails: 900 bytes of an
    // expected 1000 store 900, and an unreadable file's -1 is stored as 0 by apply_verdict.
    const std::int64_t length = followed_length(partial, -1);
    if (!holds_counted_bytes(record, length))
        return apply_verdict(store, record.id, length, kCouldNotFinalize);
    // The bytes reach the disk before the name changes, so a crash right
    // after the move cannot leave a short file under the final name.
    auto file = platform::open_partial_file(partial, platform::OpenMode::OpenExisting);
    const bool synced = file && file->sync().has_value();
    // Lets go of the handle before the rename, since Windows can refuse to rename a file that is
    // still open.
    file = {};
    // A failed sync skips the move, so the file stays at its partial name. If the process stops
    // after the move but before the status write, the next start-up finds no partial and completes
    // the row through the branch for moved files.
    if (synced && download_http::rename_without_replace(partial, *destination) ==
                      download_http::RenameOutcome::Moved)
        return write_status(store, record.id, DownloadStatus::Completed);
    return apply_verdict(store, record.id, length, kCouldNotFinalize);
}

// Returning an empty result without a write means the row keeps its status; the other cases
// compare it with the files first.
Result single_stream_rules(const persistence::Store& store, const DownloadRecord& record) {
    switch (record.status) {
        case DownloadStatus::Probing:
        case DownloadStatus::Preparing:
        case DownloadStatus::Downloading:
        case DownloadStatus::Pausing:
            return check_partial_file(store, record);
        case DownloadStatus::RetryWait:
            // Only a wait with both a stored time and the automatic flag can continue by itself.
            // Any other is treated like a transfer that was running.
            if (record.retry_next_at && record.retry_auto) return {};
            return check_partial_file(store, record);
        case DownloadStatus::Queued:
            // A queued row keeps its place only while it records how to start, fresh or as a
            // resume. Without that it is interrupted with progress 0, and its files are not looked
            // at.
            if (record.queue_intent) return {};
            return apply_verdict(store, record.id, 0, kNoRecoverablePartial);
        case DownloadStatus::Held: {
            const auto destination = destination_of(record);
            // A held row with 0 bytes and no partial file never got going and stays held. Either
            // sign of an earlier transfer interrupts it, with its progress kept.
            if (record.downloaded_bytes != 0 ||
                (destination && part_file_is_regular(runner::part_path(*destination))))
                return apply_verdict(store, record.id, std::nullopt, kClosedBeforeFinished);
            return {};
        }
        case DownloadStatus::Paused:
            return paused_check(store, record);
        case DownloadStatus::Verifying:
            return verifying_check(store, record);
        case DownloadStatus::Canceled: {
            const auto destination = destination_of(record);
            if (!destination) return {};
            // Cancelled before its fresh start wrote anything: the file at
            // the partial name is not its own, and the cancel left it.
            if (record.queue_intent == download_core::QueueIntent::Fresh &&
                record.downloaded_bytes <= 0)
                return {};
            const fs::path partial = runner::part_path(*destination);
            // Written after the cancel: another program's file under the
            // same name, left for as long as the row stays.
            if (runner::someone_elses_partial(partial, record.updated_at)) return {};
            const auto kind = partial_kind(partial).kind;
            // A failed removal is ignored: the row stays canceled, and canceled rows are not
            // skipped by reconcile_interrupted, so the next start-up tries again.
            if (occupied(kind) && kind != PathKind::Directory) (void)platform::remove_file(partial);
            return {};
        }
        // These must match leaves_alone, which lets reconcile_interrupted skip such rows. A status
        // given a rule here but still listed there would not reach that rule unless the row had
        // segment state.
        case DownloadStatus::Completed:
        case DownloadStatus::Failed:
        case DownloadStatus::Interrupted:
        case DownloadStatus::NeedsAuthentication:
        case DownloadStatus::SourceChanged:
        case DownloadStatus::DiskFull:
            return {};
    }
    return {};
}

// No value means the verdict is not an interruption, and segmented_rules goes on to act on its
// kind. Rejections are tested first, so they get the same message whatever their kind.
std::optional<std::string_view> interrupt_message(const RecoveryVerdict& verdict) {
    if (verdict.is_rejection()) return kPlanNoLongerValid;
    switch (verdict.kind) {
        case VerdictKind::InterruptResumable:
            return kClosedBeforeFinished;
        case VerdictKind::PartialMissing:
            return kNoRecoverablePartial;
        case VerdictKind::PartialShort:
            return kPartialShort;
        case VerdictKind::DestinationOccupied:
            return kDestinationExists;
        case VerdictKind::SegmentationUnavailable:
            return kSegmentationUnavailable;
        default:
            return std::nullopt;
    }
}

// Message (a failure of that write is ignored), then "interrupted"; the
// progress, the pause-all mark and the plan stay.
Result segmented_interrupt(const persistence::Store& store, const DownloadId& id,
                           std::string_view message) {
    auto written = store.write([&](Connection& c) -> Result {
        (void)persistence::set_last_error(c, id, std::string(message));
        return persistence::set_status(c, id, DownloadStatus::Interrupted);
    });
    return written ? Result{} : could_not_persist();
}

// Finishes a segmented download whose file was moved before its completion was stored. When a
// condition fails the row is left as it is, still verifying, and that counts as success.
Result complete_after_verify(const persistence::Store& store, const RecoverySnapshot& s) {
    if (!s.plan || !s.destination || s.status != DownloadStatus::Verifying) return {};
    auto summary = segment_recovery::check_plan(*s.plan, s.downloaded_bytes, s.expected_size);
    // All the evidence has to agree. For a total of 1000, the plan must be complete with 1000
    // durable bytes, the partial gone and the destination a file of 1000 bytes; a file of 999
    // changes nothing.
    if (!summary || !summary->complete || summary->durable_bytes != summary->expected_total ||
        s.partial_state.kind != PathKind::Missing || s.destination_state.kind != PathKind::File ||
        s.destination_state.size != summary->durable_bytes)
        return {};
    auto taken = store.run(persistence::destination_taken, s.destination->string(), s.id);
    if (!taken) return could_not_persist();
    // Another download claims this name: the file may be its, so leave both alone.
    if (*taken) return {};
    auto completed = store.write([&](Connection& c) -> Result {
        // Read only for its error: if the row cannot be fetched, the write ends before anything is
        // changed.
        if (auto row = persistence::get_download(c, s.id); !row)
            return std::unexpected(row.error());
        // Brings the count up to the full total, so a completed row does not keep a lower figure
        // from before the stop.
        if (auto set = persistence::set_downloaded_bytes(c, s.id, summary->expected_total); !set)
            return set;
        (void)persistence::set_last_error(c, s.id, std::nullopt);
        return persistence::set_status(c, s.id, DownloadStatus::Completed);
    });
    // The plan may go only once the completion is stored, because the checks above need it if this
    // has to be done again.
    if (!completed) return could_not_persist();
    // A plan left behind is removed by the next pass's clean-up.
    (void)segment_recovery::discard_plan(store, s.id, s.plan->generation);
    return {};
}

// Removes the leftover partial first and the plan last. reconcile_interrupted skips completed rows
// without segment state, so an early return here keeps the plan and with it the next start-up's
// chance to try again.
void clean_up_completed(const persistence::Store& store, const RecoverySnapshot& s,
                        std::int64_t updated_at) {
    if (s.partial) {
        switch (s.partial_state.kind) {
            case PathKind::Missing:
                break;
            case PathKind::File:
                // Written after the completion: not a leftover of its move.
                if (runner::someone_elses_partial(*s.partial, updated_at)) break;
                // A file that vanished in the meantime counts as removed; any other failure
                // returns with the plan still in place.
                if (auto removed = platform::remove_file(*s.partial);
                    !removed && removed.error().kind != platform::FileErrorKind::NotFound)
                    return;
                break;
            default:  // not ours to remove: a link, folder, device or unreadable entry
                return;
        }
    }
    if (!s.plan) return;
    (void)segment_recovery::discard_plan(store, s.id, s.plan->generation);
}

// Goes further than the clean-up after completion: of the entries at the partial name, only a
// folder stops it, while a link or other non-file is also up for removal.
void clean_up_canceled(const persistence::Store& store, const RecoverySnapshot& s,
                       std::int64_t updated_at) {
    if (s.partial && s.partial_state.kind != PathKind::Missing) {
        if (s.partial_state.kind == PathKind::Directory) return;
        // A file written after the cancel is not this download's leftover:
        // it stays, and the plan, which describes none of it, goes.
        if (!runner::someone_elses_partial(*s.partial, updated_at)) {
            if (auto removed = platform::remove_file(*s.partial);
                !removed && removed.error().kind != platform::FileErrorKind::NotFound)
                return;
        }
    }
    if (!s.plan) return;
    (void)segment_recovery::discard_plan(store, s.id, s.plan->generation);
}

// `first` is the snapshot that led here. The state is loaded again, and both the verdict and the
// actions below come from that second reading.
Result segmented_rules(const persistence::Store& store, const DownloadRecord& record,
                       const RecoverySnapshot& first, bool segmentation_available) {
    auto second = segment_recovery::load_plan_checked(store, first.id, segmentation_available);
    if (!second) return could_not_persist();
    // It moved between the decision and now: act only on a state that held still.
    if (!segment_recovery::same_snapshot(first, *second)) return {};
    const RecoveryVerdict verdict = segment_recovery::decide(*second);
    if (auto message = interrupt_message(verdict))
        return segmented_interrupt(store, second->id, *message);
    switch (verdict.kind) {
        case VerdictKind::CompleteAfterVerify:
            return complete_after_verify(store, *second);
        case VerdictKind::CleanUpCompleted:
            clean_up_completed(store, *second, record.updated_at);
            return {};
        case VerdictKind::CleanUpCanceled:
            clean_up_canceled(store, *second, record.updated_at);
            return {};
        // The remaining verdicts ask for no write, so the row keeps its status, progress and plan.
        default:
            return {};
    }
}

}  // namespace

std::expected<void, StoreError> apply_verdict(const persistence::Store& store, const DownloadId& id,
                                              std::optional<std::int64_t> progress,
                                              std::string_view message) {
    return store.write([&](Connection& c) -> Result {
        // Without a value the stored count stays, as when the destination is occupied and the
        // partial was never measured.
        if (progress) {
            if (auto set = persistence::set_downloaded_bytes(c, id, *progress < 0 ? 0 : *progress);
                !set)
                return set;
        }
        if (auto set = persistence::set_last_error(c, id, std::string(message)); !set) return set;
        return persistence::set_status(c, id, DownloadStatus::Interrupted);
    });
}

std::expected<void, StoreError> clear_pause_all(const persistence::Store& store,
                                                const DownloadId& id, std::string_view message) {
    return store.write([&](Connection& c) -> Result {
        // The mark goes in the same transaction as the status, so that the row does not end up
        // interrupted with the mark still set.
        if (auto cleared = persistence::clear_pause_all_continuation(c, id); !cleared)
            return cleared;
        if (auto set = persistence::set_last_error(c, id, std::string(message)); !set) return set;
        return persistence::set_status(c, id, DownloadStatus::Interrupted);
    });
}

std::expected<void, StoreError> check_partial_file(const persistence::Store& store,
                                                   const DownloadRecord& record) {
    const auto destination = destination_of(record);
    if (!destination) return apply_verdict(store, record.id, 0, kNoRecoverablePartial);
    if (occupied(partial_kind(*destination).kind))
        return apply_verdict(store, record.id, std::nullopt, kDestinationExists);
    const fs::path partial = runner::part_path(*destination);
    const auto kind = partial_kind(partial).kind;
    // Something other than a plain file keeps the recorded count, since nothing was measured; a
    // missing partial resets it to 0, because no bytes are left.
    if (kind != PathKind::File) {
        if (occupied(kind)) return apply_verdict(store, record.id, std::nullopt, kPartialNotNormal);
        return apply_verdict(store, record.id, 0, kNoRecoverablePartial);
    }
    // The length on disk replaces the recorded count: a row saying 800 with a partial of 650 bytes
    // is stored as 650. An unreadable length is stored as 0.
    return apply_verdict(store, record.id, followed_length(partial, 0), kClosedBeforeFinished);
}

namespace {

// The statuses whose single-stream rule is "nothing".
bool leaves_alone(DownloadStatus status) {
    switch (status) {
        case DownloadStatus::Completed:
        case DownloadStatus::Failed:
        case DownloadStatus::Interrupted:
        case DownloadStatus::NeedsAuthentication:
        case DownloadStatus::SourceChanged:
        case DownloadStatus::DiskFull:
            return true;
        // A status not listed gets the full check, which costs time but misses nothing.
        default:
            return false;
    }
}

}  // namespace

std::expected<void, StoreError> reconcile_interrupted(const persistence::Store& store,
                                                      bool segmentation_available) {
    auto downloads = store.run(persistence::list_downloads);
    if (!downloads) return std::unexpected(downloads.error());
    // Read once for the whole pass, so the skip test below is a set lookup and not a query for
    // each row.
    auto segment_state = store.run(persistence::ids_with_segment_state);
    if (!segment_state) return std::unexpected(StoreError::backend(std::string(kCouldNotRead)));
    const std::unordered_set<std::string> segmented(segment_state->begin(), segment_state->end());
    for (const DownloadRecord& record : *downloads) {
        // Nothing touches a finished row with nothing segmented about it:
        // reading its plan and looking at its files, one row at a time, made
        // a start-up over a long history take seconds.
        if (leaves_alone(record.status) && !segmented.contains(record.id.text())) continue;
        if (auto handled = reconcile_download(store, record, segmentation_available); !handled)
            return handled;
    }
    return {};
}

bool before_first_byte(const DownloadRecord& record) {
    if (record.downloaded_bytes != 0) return false;
    const auto destination = destination_of(record);
    if (!destination) return true;
    const auto meta = platform::symlink_metadata(runner::part_path(*destination));
    // Looks at the entry itself, so a dangling link counts as present. Only a definite "not found"
    // means empty; any other error, such as denied access, is taken as something being there.
    return !meta && meta.error().kind == platform::FileErrorKind::NotFound;
}

std::expected<void, StoreError> reconcile_download(const persistence::Store& store,
                                                   const DownloadRecord& record,
                                                   bool segmentation_available) {
    auto snapshot = segment_recovery::load_plan_checked(store, record.id, segmentation_available);
    if (!snapshot) return std::unexpected(StoreError::backend(std::string(kCouldNotRead)));
    // This verdict only chooses the rule set; segmented_rules decides again before it acts.
    const RecoveryVerdict verdict = segment_recovery::decide(*snapshot);
    return verdict.kind == VerdictKind::NotSegmented
               ? single_stream_rules(store, record)
               : segmented_rules(store, record, *snapshot, segmentation_available);
}

asio::awaitable<std::expected<void, StoreError>> run_startup_recovery(
    persistence::Store store, runtime::BlockingExecutor pool, bool segmentation_available) {
    // The job owns its store handle, so it does not depend on this coroutine's parameters while it
    // runs on the pool.
    auto job = [store = std::move(store), segmentation_available] {
        return reconcile_interrupted(store, segmentation_available);
    };
    co_return co_await runtime::spawn_blocking(pool, std::move(job));
}

std::string startup_failure_text(const StoreError& error) {
    return "startup recovery failed: " + error.message();
}

}  // namespace recovery
