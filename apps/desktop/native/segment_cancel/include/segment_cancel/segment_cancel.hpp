// The clean-up outcome handling runs when the segmented engine stopped for a
// cancel: the row becomes "canceled", the partial file goes and so does the
// stored plan. Decided on the freshly read row, like the single-stream
// cancel; "completed" and "failed" are never written over.
//
// Synchronous store and file-system calls: run it on the blocking pool.
#pragma once

#include <cstdint>

#include "download_core/ids.hpp"
#include "persistence/store.hpp"

namespace segment_cancel {

using download_core::DownloadId;

enum class SegmentCancel : std::uint8_t {
    Canceled,       // the row is "canceled" (now or already)
    NotApplied,     // nothing written: row gone, finished, unsafe path or status not written
    FinishedFirst,  // the download's own file may already be at its destination
};

// Loads the stored plan and discards its generation, in one transaction.
// True when no plan remains (also when none was stored or it could not be
// loaded); false when the discard failed or a plan remains.
bool discard_segment_plan(const persistence::Store& store, const DownloadId& id);

SegmentCancel cancel_segmented(const persistence::Store& store, const DownloadId& id);

}  // namespace segment_cancel
