// Start-up reconciliation: before anything else touches a download, every
// stored download is brought into a state the rest of the system can act
// on. Running ones become "interrupted" with a message, finished ones are
// completed, leftovers of completed and canceled ones are removed, and
// those that can continue keep their status, progress and plan.
//
// A pass of small writes, ordered so that a pass stopped after any of them
// is carried to the same end by the next start-up.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "download_core/ids.hpp"
#include "download_core/record.hpp"
#include "persistence/error.hpp"
#include "persistence/store.hpp"
#include "runtime/blocking.hpp"
#include "segment_recovery/path_kind.hpp"

namespace recovery {

using download_core::DownloadId;
using persistence::StoreError;
using segment_recovery::part_file_is_regular;
using segment_recovery::partial_kind;
using segment_recovery::PathKind;

// The messages written into last_error.
inline constexpr std::string_view kClosedBeforeFinished =
    "The application closed before the download finished.";
inline constexpr std::string_view kNoRecoverablePartial =
    "No recoverable partial file was found; retry to start over.";
inline constexpr std::string_view kPartialNotNormal =
    "The partial file is missing or is not a normal file; retry to start over.";
inline constexpr std::string_view kDestinationExists =
    "A file already exists at the destination; retry to choose a fresh name.";
inline constexpr std::string_view kPausedNoLongerMatches =
    "The paused partial file no longer matches; retry to start over.";
inline constexpr std::string_view kCouldNotFinalize =
    "The download could not be finalized; retry to start over.";
inline constexpr std::string_view kPartialShort =
    "The partial file is shorter than the recorded progress; retry to start over.";
inline constexpr std::string_view kPlanNoLongerValid =
    "The saved download plan is no longer valid; retry to start over.";
inline constexpr std::string_view kSegmentationUnavailable =
    "Segmented downloads are unavailable in this version; the download was preserved.";

// The reconciliation's own failures (Backend store errors with these texts).
inline constexpr std::string_view kCouldNotRead =
    "startup reconciliation could not read durable state";
inline constexpr std::string_view kCouldNotPersist =
    "startup reconciliation could not persist durable state";

// Every download, newest first, one at a time; stops at the first store
// error, keeping what was written before it. File-system errors never stop
// it. Synchronous: run it on the blocking pool.
std::expected<void, StoreError> reconcile_interrupted(const persistence::Store& store,
                                                      bool segmentation_available);

// One download brought into a state the rest of the system can act on, by
// the rules above. For a row that no run owns: start-up's, and a command's
// for a row a run left in a running status when it could not store how it
// ended.
std::expected<void, StoreError> reconcile_download(const persistence::Store& store,
                                                   const download_core::DownloadRecord& record,
                                                   bool segmentation_available);

// Stopped before its first byte: nothing counted, and no destination yet or
// nothing at all (not even a link) at its partial name. A paused download
// like that has nothing to resume from and starts afresh, before a restart
// and after it.
bool before_first_byte(const download_core::DownloadRecord& record);

// The setup step's entry: the reconciliation on the blocking pool, with a
// handle on the store of its own.
asio::awaitable<std::expected<void, StoreError>> run_startup_recovery(
    persistence::Store store, runtime::BlockingExecutor pool, bool segmentation_available);

// What setup fails with: "startup recovery failed: " and the error's display text.
std::string startup_failure_text(const StoreError& error);

// The single-stream partial-file rule for a download that was running.
std::expected<void, StoreError> check_partial_file(const persistence::Store& store,
                                                   const download_core::DownloadRecord& record);

// downloaded_bytes (when given; negative written as 0), last_error, then
// "interrupted": one transaction, the first failure returned.
std::expected<void, StoreError> apply_verdict(const persistence::Store& store, const DownloadId& id,
                                              std::optional<std::int64_t> progress,
                                              std::string_view message);

// As apply_verdict without progress, clearing the pause-all mark first.
std::expected<void, StoreError> clear_pause_all(const persistence::Store& store,
                                                const DownloadId& id, std::string_view message);

}  // namespace recovery
