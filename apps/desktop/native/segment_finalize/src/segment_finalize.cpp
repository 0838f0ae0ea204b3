/*
 * Turns a fully written partial file into the finished download, or records why it could not.
 * finalize_completed marks the row "verifying", has prove compare record, plan and disk, flushes
 * and renames the file, then records completion and discards the plan. Until the rename a problem
 * leaves file and plan alone; after it the file stays in place even if the row cannot be updated.
 * Failures go through fail, which rereads the row in its own transaction so that a cancel arriving
 * at any step is kept.
 */
#include "segment_finalize/segment_finalize.hpp"

#include <algorithm>

#include "download_core/validators.hpp"
#include "download_http/rename_without_replace.hpp"
#include "persistence/creation.hpp"
#include "persistence/details.hpp"
#include "persistence/listing.hpp"
#include "persistence/plans.hpp"
#include "persistence/status.hpp"
#include "platform/files.hpp"
#include "segmented/plan.hpp"

namespace segment_finalize {

namespace {

using download_core::DownloadRecord;
using persistence::Connection;
using persistence::StoreError;

// The statuses finalization may write over. "verifying" has to be among them, because the later
// steps check the row again after mark_verifying has set it.
bool is_active(DownloadStatus status) {
    return status == DownloadStatus::Downloading || status == DownloadStatus::Pausing ||
           status == DownloadStatus::Verifying;
}

// Status, bytes and error come from the row, so a canceled download is announced with its own last
// error; only the expected size is the request's.
StatusAnnouncement stored_status(const DownloadRecord& record,
                                 std::optional<std::int64_t> expected_size) {
    return StatusAnnouncement{record.id, record.status, record.downloaded_bytes, expected_size,
                              record.last_error};
}

// Step 1: "verifying", but only over an active status, read and written in
// one transaction. The record when it was not active (nothing written).
std::expected<std::optional<DownloadRecord>, StoreError> mark_verifying(
    const persistence::Store& store, const DownloadId& id) {
    // Three outcomes: an error when the store failed, a record when the row had already ended, and
    // nullopt when the row is now "verifying". Reading and writing in one transaction keeps a
    // cancel from slipping in between.
    return store.write(
        [&](Connection& c) -> std::expected<std::optional<DownloadRecord>, StoreError> {
            auto record = persistence::get_download(c, id);
            if (!record) return std::unexpected(record.error());
            if (!is_active(record->status)) return std::move(*record);
            if (auto set = persistence::set_status(c, id, DownloadStatus::Verifying); !set)
                return std::unexpected(set.error());
            return std::nullopt;
        });
}

// The failure writes (last error, then "interrupted") in one transaction,
// only while the row is still active; the row as it was before.
std::expected<DownloadRecord, StoreError> interrupt_if_active(const persistence::Store& store,
                                                              const DownloadId& id,
                                                              std::string_view message) {
    return store.write([&](Connection& c) -> std::expected<DownloadRecord, StoreError> {
        auto record = persistence::get_download(c, id);
        if (!record) return std::unexpected(record.error());
        // An ended row is returned as a success without a write; fail tells the two cases apart by
        // looking at the status.
        if (!is_active(record->status)) return record;
        if (auto set = persistence::set_last_error(c, id, std::string(message)); !set)
            return std::unexpected(set.error());
        if (auto set = persistence::set_status(c, id, DownloadStatus::Interrupted); !set)
            return std::unexpected(set.error());
        return record;
    });
}

// Writes the failure and builds the announcement; `bytes` is the count to
// show when the row was (or could not be read as anything but) active.
Finalization fail(const persistence::Store& store, const FinalizeRequest& request, Verdict verdict,
                  std::optional<Refusal> refusal, std::string_view message,
                  std::optional<std::int64_t> shown_bytes) {
    // `before` holds the row as it was ahead of the failure writes, so its status shows whether
    // those writes took place.
    auto before = interrupt_if_active(store, request.id, message);
    // The row ended since the last check, so the caller's verdict gives way to NoLongerActive. The
    // refusal is still passed on for the log.
    if (before && !is_active(before->status))
        return {Verdict::NoLongerActive, refusal, stored_status(*before, request.expected_size)};
    // The count comes from the first source available: the caller's figure, the row before the
    // write, a fresh read, and finally 0.
    std::int64_t bytes = 0;
    if (shown_bytes) {
        bytes = *shown_bytes;
    } else if (before) {
        bytes = before->downloaded_bytes;
    } else if (auto reread = store.run(persistence::get_download, request.id)) {
        // The transaction may have failed on a write, in which case a plain read can still
        // succeed.
        bytes = reread->downloaded_bytes;
    }
    // Announced as "interrupted" even when the row could not be written, so the announcement may
    // differ from what is stored.
    return {verdict, refusal,
            StatusAnnouncement{request.id, DownloadStatus::Interrupted, bytes,
                               request.expected_size, std::string(message)}};
}

// Keeps a known value over an unknown one: 5000 and 7000 give 7000, nullopt and 7000 give 7000,
// and two unknowns stay nullopt.
std::optional<std::int64_t> larger_known(std::optional<std::int64_t> a,
                                         std::optional<std::int64_t> b) {
    if (a && b) return std::max(*a, *b);
    return a ? a : b;
}

// Steps 3 and 4: the proof that the partial file is the whole file. A
// record that is no longer active comes back as such, not as a refusal.
struct Proof {
    // At most one of inactive and refusal is set. When both are empty the proof held, and only
    // then is destination filled in.
    std::optional<DownloadRecord> inactive;
    std::optional<Refusal> refusal;
    std::string destination;
};

// Writes nothing. The record is read again because a cancel may have arrived after mark_verifying.
// Plan checks come before disk checks, and the first mismatch decides the refusal, so reordering
// them changes which reason is reported.
Proof prove(const persistence::Store& store, const FinalizeRequest& request) {
    const CompletedAttempt& attempt = request.attempt;
    auto record = store.run(persistence::get_download, request.id);
    if (!record) return {std::nullopt, Refusal::RecordUnreadable, {}};
    if (!is_active(record->status)) return {std::move(*record), std::nullopt, {}};
    if (!record->destination || record->destination->empty())
        return {std::nullopt, Refusal::NoDestination, {}};
    const std::string destination = *record->destination;

    // The result has two layers: the outer one fails when the store could not load the plan, the
    // inner one is empty when there is none.
    auto loaded = store.run(persistence::load_plan, request.id);
    if (!loaded) return {std::nullopt, Refusal::PlanUnreadable, {}};
    if (!*loaded) return {std::nullopt, Refusal::NoPlan, {}};
    const download_core::DownloadPlan& plan = **loaded;

    auto refuse = [](Refusal r) { return Proof{std::nullopt, r, {}}; };
    // Another generation means the plan was replaced since this attempt, so its units do not
    // describe the bytes this attempt wrote.
    if (plan.generation != attempt.plan_generation) return refuse(Refusal::GenerationChanged);
    auto stored_etag = download_core::StrongEtag::parse(plan.etag);
    // The stored tag must parse as a strong one and come out as the same text before it is
    // compared with the server's. A weak tag such as W/"v1" does not match a stored "v1".
    if (!stored_etag || stored_etag->as_str() != plan.etag || !stored_etag->matches(attempt.etag))
        return refuse(Refusal::EtagMismatch);
    if (plan.expected_total != attempt.total_bytes) return refuse(Refusal::TotalMismatch);
    // The units have to cover the whole range and be finished; one unit that is a byte behind is
    // enough to refuse.
    if (!segmented::validate_complete_partition(segmented::from_stored(plan).units,
                                                plan.expected_total))
        return refuse(Refusal::PlanIncomplete);
    // Plan, total and row must all agree: a plan with 1000 durable bytes is refused when the row
    // says 999.
    const std::int64_t durable = plan.durable_bytes();
    if (durable != plan.expected_total || record->downloaded_bytes != durable)
        return refuse(Refusal::DurableMismatch);
    auto partial = platform::metadata(attempt.partial_path);
    if (!partial) return refuse(Refusal::PartialUnreadable);
    // An exact comparison, so with a total of 1000 both 999 and 1001 bytes are refused.
    if (partial->size != plan.expected_total) return refuse(Refusal::LengthMismatch);
    // Looks at the entry itself without following a link, so even a dangling link counts as
    // something already there.
    if (platform::symlink_metadata(destination)) return refuse(Refusal::DestinationExists);
    // The id is passed along so that the download's own row does not count as a rival claim.
    auto taken = store.run(persistence::destination_taken, destination, request.id);
    if (!taken) return refuse(Refusal::DestinationUnconfirmed);
    if (*taken) return refuse(Refusal::DestinationClaimed);
    return {std::nullopt, std::nullopt, destination};
}

// Step 7 in one transaction: progress, metrics, no error, "completed".
std::expected<void, StoreError> record_completion(const persistence::Store& store,
                                                  const DownloadId& id, std::int64_t total,
                                                  std::optional<std::int64_t> peak,
                                                  std::optional<std::int64_t> duration) {
    return store.write([&](Connection& c) -> std::expected<void, StoreError> {
        // Only this write and the final status write can fail the completion; the results of those
        // between them are dropped.
        if (auto set = persistence::set_downloaded_bytes(c, id, total); !set)
            return std::unexpected(set.error());
        // The metrics and the cleared error are not worth failing the completion for.
        if (peak) (void)persistence::set_peak_speed(c, id, *peak);
        if (duration) (void)persistence::set_transfer_duration(c, id, *duration);
        (void)persistence::set_last_error(c, id, std::nullopt);
        return persistence::set_status(c, id, DownloadStatus::Completed);
    });
}

}  // namespace

// The switch has no default, which lets the compiler warn when a new Refusal has no text here.
std::string_view as_str(Refusal refusal) {
    switch (refusal) {
        case Refusal::RecordUnreadable:
            return "record_unreadable";
        case Refusal::NoDestination:
            return "no_destination";
        case Refusal::PlanUnreadable:
            return "plan_unreadable";
        case Refusal::NoPlan:
            return "no_plan";
        case Refusal::GenerationChanged:
            return "generation_changed";
        case Refusal::EtagMismatch:
            return "etag_mismatch";
        case Refusal::TotalMismatch:
            return "total_mismatch";
        case Refusal::PlanIncomplete:
            return "plan_incomplete";
        case Refusal::DurableMismatch:
            return "durable_mismatch";
        case Refusal::PartialUnreadable:
            return "partial_unreadable";
        case Refusal::LengthMismatch:
            return "length_mismatch";
        case Refusal::DestinationExists:
            return "destination_exists";
        case Refusal::DestinationUnconfirmed:
            return "destination_unconfirmed";
        case Refusal::DestinationClaimed:
            return "destination_claimed";
        case Refusal::SyncFailed:
            return "sync_failed";
        case Refusal::MoveFailed:
            return "move_failed";
    }
    // Reached only by a value that matches no enumerator.
    return "unknown";
}

// When the open fails the flush is not attempted and the answer is false, so the caller refuses
// before renaming.
bool sync_partial_file(const std::filesystem::path& path) {
    auto file = platform::open_partial_file(path, platform::OpenMode::OpenExisting);
    return file && file->sync().has_value();
}

Finalization finalize_completed(const persistence::Store& store, const FinalizeRequest& request) {
    const CompletedAttempt& attempt = request.attempt;
    // Used for announcements only, with negative totals shown as 0; the checks and the stored
    // count use the attempt's own value.
    const std::int64_t shown_bytes = std::max<std::int64_t>(attempt.total_bytes, 0);

    // 1. "verifying".
    auto marked = mark_verifying(store, request.id);
    // fail still tries to write "interrupted" here, as the store may accept that even though it
    // refused "verifying".
    if (!marked)
        return fail(store, request, Verdict::NotRecordedBeforeFinalizing, std::nullopt,
                    kNotRecordedBeforeFinalizing, shown_bytes);
    if (*marked)
        return {Verdict::NoLongerActive, std::nullopt,
                stored_status(**marked, request.expected_size)};

    // 2. Metrics to keep; reading the accumulator closes it.
    const auto peak = larger_known(request.attempt_peak_bps, request.stored_peak_bps);
    // An empty std::function throws when called, hence the test. Reading before the proof means
    // the accumulator is closed even if finalization is then refused.
    const auto duration =
        request.read_transfer_duration ? request.read_transfer_duration() : std::nullopt;

    // 3 and 4. The proof.
    Proof proof = prove(store, request);
    // Returns directly instead of through fail, since a row that has ended needs no failure
    // written.
    if (proof.inactive)
        return {Verdict::NoLongerActive, std::nullopt,
                stored_status(*proof.inactive, request.expected_size)};
    // No byte count is passed, so the announcement shows the row's progress rather than the
    // attempt's claim, which the proof has just rejected.
    if (proof.refusal)
        return fail(store, request, Verdict::Refused, proof.refusal, kCouldNotFinalize,
                    std::nullopt);

    // 5. What the lanes wrote reaches the disk before the name changes.
    if (!sync_partial_file(attempt.partial_path))
        return fail(store, request, Verdict::Refused, Refusal::SyncFailed, kCouldNotFinalize,
                    std::nullopt);

    // 6. Never over an existing file.
    const auto moved =
        download_http::rename_without_replace(attempt.partial_path, proof.destination);
    // A file can appear at the destination after prove looked, so the rename has the last word and
    // may report DestinationExists as well.
    if (moved != download_http::RenameOutcome::Moved)
        return fail(store, request, Verdict::Refused,
                    moved == download_http::RenameOutcome::DestinationExists
                        ? Refusal::DestinationExists
                        : Refusal::MoveFailed,
                    kCouldNotFinalize, std::nullopt);

    // 7. The file is in place.
    if (!record_completion(store, request.id, attempt.total_bytes, peak, duration))
        return fail(store, request, Verdict::MovedNotRecorded, std::nullopt, kFinishedNotRecorded,
                    shown_bytes);

    // 8. A plan left behind is removed by the next start-up.
    (void)store.run(persistence::discard_plan, request.id, attempt.plan_generation);

    // 9.
    return {Verdict::Finalized, std::nullopt,
            StatusAnnouncement{request.id, DownloadStatus::Completed, shown_bytes,
                               request.expected_size, std::nullopt}};
}

}  // namespace segment_finalize
