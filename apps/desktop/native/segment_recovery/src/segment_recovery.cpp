/*
 * Gathers a download's stored state and files into a snapshot and turns that into one verdict.
 * load_plan_checked does the reading; decide then picks a rule set by status. The waiting, paused
 * and active rules first put the plan through check_plan, then look at the destination and last at
 * the partial file. decide reads no rows or files itself, so a verdict is only as current as its
 * snapshot.
 */
#include "segment_recovery/segment_recovery.hpp"

#include <algorithm>

#include "download_core/validators.hpp"
#include "persistence/listing.hpp"
#include "persistence/plans.hpp"
#include "runner/file_name.hpp"

namespace segment_recovery {

namespace {

bool occupied_destination(const RecoverySnapshot& s) { return occupied(s.destination_state.kind); }

bool partial_is_file(const RecoverySnapshot& s) { return s.partial_state.kind == PathKind::File; }

// The queued-with-intent and pending-retry rules.
RecoveryVerdict decide_waiting(const RecoverySnapshot& s, VerdictKind keep) {
    if (!s.plan) return {VerdictKind::PlanMissing};
    auto summary = check_plan(*s.plan, s.downloaded_bytes, s.expected_size);
    if (!summary) return summary.error();
    if (occupied_destination(s)) return {VerdictKind::DestinationOccupied};
    // Unavailability replaces only the favourable verdict; a short or missing partial file is
    // still reported as such.
    const RecoveryVerdict kept{s.segmentation_available ? keep
                                                        : VerdictKind::SegmentationUnavailable};
    // With a furthest offset of 500, a partial file of 400 bytes is PartialShort, while one of 500
    // or more passes.
    if (partial_is_file(s))
        return s.partial_state.size < summary->furthest_offset
                   ? RecoveryVerdict{VerdictKind::PartialShort}
                   : kept;
    return summary->durable_bytes > 0 ? RecoveryVerdict{VerdictKind::PartialMissing} : kept;
}

// Stricter than the waiting rules: a regular partial file is required even with no durable bytes.
// The availability flag is not consulted, so it cannot change the verdict here.
RecoveryVerdict decide_paused(const RecoverySnapshot& s) {
    if (!s.plan) return {VerdictKind::PlanMissing};
    auto summary = check_plan(*s.plan, s.downloaded_bytes, s.expected_size);
    if (!summary) return summary.error();
    if (occupied_destination(s)) return {VerdictKind::DestinationOccupied};
    if (!partial_is_file(s)) return {VerdictKind::PartialMissing};
    if (s.partial_state.size < summary->furthest_offset) return {VerdictKind::PartialShort};
    return {VerdictKind::ResumePaused};
}

// A download that was active when the system stopped.
RecoveryVerdict decide_active(const RecoverySnapshot& s) {
    if (!s.plan) return {VerdictKind::PlanMissing};
    auto summary = check_plan(*s.plan, s.downloaded_bytes, s.expected_size);
    if (!summary) return summary.error();
    if (occupied_destination(s)) {
        // An occupied destination is accepted only as this download's own finished file: the
        // partial is gone, the status is Verifying, the plan is complete and the size matches.
        // With a total of 1000, a destination of 999 bytes gives DestinationOccupied.
        const bool finished_in_place = s.partial_state.kind == PathKind::Missing &&
                                       s.destination_state.kind == PathKind::File &&
                                       s.status == DownloadStatus::Verifying && summary->complete &&
                                       s.destination_state.size == summary->expected_total;
        return {finished_in_place ? VerdictKind::CompleteAfterVerify
                                  : VerdictKind::DestinationOccupied};
    }
    if (!partial_is_file(s)) return {VerdictKind::PartialMissing};
    if (s.partial_state.size < summary->furthest_offset) return {VerdictKind::PartialShort};
    return {s.segmentation_available ? VerdictKind::InterruptResumable
                                     : VerdictKind::SegmentationUnavailable};
}

bool same_plan(const std::optional<DownloadPlan>& a, const std::optional<DownloadPlan>& b) {
    if (a.has_value() != b.has_value()) return false;
    // Both are present or both absent by now, so testing one is enough before the dereferences
    // below.
    if (!a) return true;
    return a->generation == b->generation && a->expected_total == b->expected_total &&
           a->etag == b->etag && a->units == b->units;
}

}  // namespace

// The cast relies on the engine's codes matching the first VerdictKind numbers; renumbering either
// side would silently change the verdicts.
RecoveryVerdict from_partition(const segmented::PartitionVerdict& verdict) {
    return {static_cast<VerdictKind>(verdict.code), verdict.a, verdict.b, verdict.c};
}

std::expected<PlanSummary, RecoveryVerdict> check_plan(const DownloadPlan& plan,
                                                       std::int64_t downloaded_bytes,
                                                       std::optional<std::int64_t> expected_size) {
    if (!download_core::etag::parse_strong_etag(plan.etag))
        return std::unexpected(RecoveryVerdict{VerdictKind::EtagNotStrong});
    if (plan.expected_total < 1)
        return std::unexpected(RecoveryVerdict{VerdictKind::TotalNotPositive, plan.expected_total});
    // An unknown expected_size skips this step instead of failing it.
    if (expected_size && *expected_size != plan.expected_total)
        return std::unexpected(
            RecoveryVerdict{VerdictKind::SizeMismatch, plan.expected_total, *expected_size});
    const auto units = segmented::from_stored(plan).units;
    if (auto partition = segmented::validate_partition(units, plan.expected_total); !partition)
        return std::unexpected(from_partition(partition.error()));
    const std::int64_t durable = plan.durable_bytes();
    // If the units add up to 500 durable bytes and the row says 400, the verdict carries 500 and
    // 400.
    if (durable != downloaded_bytes)
        return std::unexpected(
            RecoveryVerdict{VerdictKind::DurableMismatch, durable, downloaded_bytes});
    // Units can progress side by side, so the file must reach further than the byte count
    // suggests. With [0, 500) at 200 and [500, 1000) at 700, 400 bytes are durable but the
    // furthest offset is 700. A unit still at its start is skipped, as it would demand length for
    // data not yet written.
    std::int64_t furthest = 0;
    for (const auto& unit : plan.units)
        if (unit.next_offset > unit.start_offset) furthest = std::max(furthest, unit.next_offset);
    // An unfinished unit only clears the complete flag here; it does not reject the plan.
    return PlanSummary{
        plan.expected_total, durable, furthest,
        segmented::validate_complete_partition(units, plan.expected_total).has_value()};
}

RecoveryVerdict reject_plan(const DownloadPlan& plan, std::int64_t downloaded_bytes,
                            std::optional<std::int64_t> expected_size) {
    auto summary = check_plan(plan, downloaded_bytes, expected_size);
    if (!summary) return summary.error();
    // This kind is numbered 31, so is_rejection is false for it and callers can tell it from a
    // real rejection.
    return {VerdictKind::RejectedValidPlan};
}

RecoveryVerdict decide(const RecoverySnapshot& s) {
    // Tested before the status, so a download with neither plan nor mark is never judged by the
    // rules below. One that is marked but has no plan goes on, and can end as PlanMissing.
    if (!s.plan && !s.segmented) return {VerdictKind::NotSegmented};
    switch (s.status) {
        case DownloadStatus::Held:
        case DownloadStatus::Failed:
        case DownloadStatus::Interrupted:
        case DownloadStatus::NeedsAuthentication:
        case DownloadStatus::SourceChanged:
        case DownloadStatus::DiskFull:
            return {VerdictKind::LeaveAsIs};
        case DownloadStatus::Completed:
            return {s.plan && s.destination_state.kind == PathKind::File
                        ? VerdictKind::CleanUpCompleted
                        : VerdictKind::LeaveAsIs};
        case DownloadStatus::Canceled:
            // Anything at the partial path counts, even an unreadable entry, so leftovers are
            // noticed when the plan is already gone.
            return {s.plan || s.partial_state.kind != PathKind::Missing
                        ? VerdictKind::CleanUpCanceled
                        : VerdictKind::LeaveAsIs};
        case DownloadStatus::Queued:
            // Without an intent no resume verdict is possible: an unsound plan yields its own
            // rejection, a sound one RejectedValidPlan.
            if (!s.has_intent) {
                if (!s.plan) return {VerdictKind::NotSegmented};
                return reject_plan(*s.plan, s.downloaded_bytes, s.expected_size);
            }
            return decide_waiting(s, VerdictKind::ResumeQueued);
        case DownloadStatus::RetryWait:
            if (s.retry_pending()) return decide_waiting(s, VerdictKind::ResumeRetry);
            // With no retry time, or with automatic retry off, the download is judged like one
            // that was active.
            return decide_active(s);
        case DownloadStatus::Paused:
            return decide_paused(s);
        case DownloadStatus::Probing:
        case DownloadStatus::Preparing:
        case DownloadStatus::Downloading:
        case DownloadStatus::Pausing:
        case DownloadStatus::Verifying:
            return decide_active(s);
    }
    // The switch has no default, so a compiler that checks enum switches can flag a status without
    // a case; a value outside the cases lands here.
    return {VerdictKind::LeaveAsIs};
}

// The ids are not compared, so the caller must pass two snapshots of the same download.
bool same_snapshot(const RecoverySnapshot& a, const RecoverySnapshot& b) {
    return a.status == b.status && a.destination == b.destination && a.segmented == b.segmented &&
           a.retry_attempt == b.retry_attempt && a.retry_auto == b.retry_auto &&
           a.retry_next_at == b.retry_next_at && a.retry_category == b.retry_category &&
           same_plan(a.plan, b.plan);
}

std::optional<RecoverySnapshot> load_plan_checked(const persistence::Store& store,
                                                  const DownloadId& id,
                                                  bool segmentation_available) {
    struct Stored {
        std::optional<download_core::DownloadRecord> record;
        std::optional<DownloadPlan> plan;
        bool segmented = false;
    };
    // A failed step returns at once, so a snapshot is never built from a partly read download.
    auto stored = store.read(
        [&](persistence::Connection& c) -> std::expected<Stored, persistence::StoreError> {
            Stored out;
            auto record = persistence::get_download(c, id);
            if (!record) return std::unexpected(record.error());
            out.record.emplace(std::move(*record));
            auto plan = persistence::load_plan(c, id);
            if (!plan) return std::unexpected(plan.error());
            out.plan = std::move(*plan);
            auto segmented = persistence::is_segmented(c, id);
            if (!segmented) return std::unexpected(segmented.error());
            out.segmented = *segmented;
            return out;
        });
    if (!stored) return std::nullopt;
    // The dereference holds because the reader fills record on its only successful path.
    const download_core::DownloadRecord& record = *stored->record;

    RecoverySnapshot s{.id = id};
    s.status = record.status;
    s.downloaded_bytes = record.downloaded_bytes;
    s.expected_size = record.expected_size;
    s.has_intent = record.queue_intent.has_value();
    s.retry_next_at = record.retry_next_at;
    s.retry_auto = record.retry_auto;
    s.retry_attempt = record.retry_attempt;
    s.retry_category = record.retry_category;
    s.segmented = stored->segmented;
    s.plan = std::move(stored->plan);
    s.segmentation_available = segmentation_available;
    // Without a usable destination both file states keep their defaults, Missing and size 0, so a
    // plan with durable bytes can later be judged PartialMissing.
    if (record.destination && !record.destination->empty()) {
        s.destination = std::filesystem::path(*record.destination);
        s.partial = std::filesystem::path(runner::part_path(*record.destination));
        s.partial_state = partial_kind(*s.partial);
        s.destination_state = partial_kind(*s.destination);
    }
    return s;
}

std::expected<bool, persistence::StoreError> discard_plan(const persistence::Store& store,
                                                          const DownloadId& id,
                                                          std::int64_t generation) {
    auto discarded = store.run(persistence::discard_plan, id, generation);
    if (!discarded) return std::unexpected(discarded.error());
    // Superseded alone becomes false: a plan of another generation is still stored and must not be
    // taken as gone. A store failure travels as the error, not as false.
    return *discarded != persistence::PlanDiscard::Superseded;
}

}  // namespace segment_recovery
