/*
 * Ends a stopped segmented download by checking its row, marking it canceled, removing the partial
 * file and then discarding the plan. A row that could not be marked keeps both file and plan,
 * because the marking comes before either is touched. These are separate store calls, not one
 * transaction.
 */
#include "segment_cancel/segment_cancel.hpp"

#include <filesystem>

#include "persistence/listing.hpp"
#include "persistence/plans.hpp"
#include "runner/file_name.hpp"
#include "single_stream_cancel/single_stream_cancel.hpp"

namespace segment_cancel {

using download_core::DownloadStatus;
namespace ssc = single_stream_cancel;

bool discard_segment_plan(const persistence::Store& store, const DownloadId& id) {
    auto discarded = store.write(
        [&](persistence::Connection& c) -> std::expected<bool, persistence::StoreError> {
            auto plan = persistence::load_plan(c, id);
            // An unreadable plan is left for start-up, like a missing one.
            if (!plan || !*plan) return true;
            // The generation comes from the load in this same transaction, so the discard names
            // exactly the plan just read.
            auto done = persistence::discard_plan(c, id, (*plan)->generation);
            if (!done) return std::unexpected(done.error());
            return *done != persistence::PlanDiscard::Superseded;
        });
    // A failed transaction holds an error instead of a bool and counts as false.
    return discarded.value_or(false);
}

SegmentCancel cancel_segmented(const persistence::Store& store, const DownloadId& id) {
    auto record = store.run(persistence::get_download, id);
    if (!record) return SegmentCancel::NotApplied;
    if (record->status == DownloadStatus::Completed || record->status == DownloadStatus::Failed)
        return SegmentCancel::NotApplied;
    const bool already = record->status == DownloadStatus::Canceled;

    auto mark = [&]() -> bool {
        if (already) return true;
        // Finished meanwhile, or not written: nothing applied.
        const auto marked = ssc::mark_canceled(store, id);
        return marked == ssc::MarkCanceled::Written || marked == ssc::MarkCanceled::AlreadyCanceled;
    };

    // Without a destination no partial path can be derived, so only the row and the plan are dealt
    // with.
    if (!record->destination || record->destination->empty()) {
        if (!mark()) return SegmentCancel::NotApplied;
        (void)discard_segment_plan(store, id);
        return SegmentCancel::Canceled;
    }

    const std::filesystem::path destination(*record->destination);
    const std::filesystem::path partial(runner::part_path(*record->destination));
    // Checked before any write: removing the partial file would otherwise remove the destination
    // itself.
    if (ssc::same_path(partial, destination)) return SegmentCancel::NotApplied;
    // Both conditions are needed, since a file at the destination may belong to something else. A
    // row already canceled skips this and goes on to the leftovers.
    if (!already && ssc::may_have_placed_file(*record) && ssc::entry_present(destination))
        return SegmentCancel::FinishedFirst;
    if (!mark()) return SegmentCancel::NotApplied;
    // A partial file that stays keeps its plan, so start-up can remove both.
    if (ssc::remove_partial(partial) != ssc::PartialRemoval::Removed)
        return SegmentCancel::Canceled;
    (void)discard_segment_plan(store, id);
    return SegmentCancel::Canceled;
}

}  // namespace segment_cancel
