// Finalization of a finished segmented transfer: the partial file must be
// exactly the whole file the stored plan describes before it is flushed and
// moved to its final name, never over anything already there. Any doubt
// before the move leaves the partial file and the plan as they are.
//
// Synchronous store and file-system calls: run it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "download_core/ids.hpp"
#include "download_core/status.hpp"
#include "persistence/store.hpp"

namespace segment_finalize {

using download_core::DownloadId;
using download_core::DownloadStatus;

inline constexpr std::string_view kNotRecordedBeforeFinalizing =
    "the download could not be recorded before finalizing";
inline constexpr std::string_view kCouldNotFinalize = "the download could not be finalized";
inline constexpr std::string_view kFinishedNotRecorded =
    "the download finished but could not be recorded";

// What the engine reports of an attempt that wrote every byte.
struct CompletedAttempt {
    std::string etag;                    // as the server sent it
    std::filesystem::path partial_path;  // the destination + ".part"
    std::int64_t plan_generation = 0;
    std::int64_t total_bytes = 0;
};

struct FinalizeRequest {
    DownloadId id;
    CompletedAttempt attempt;
    std::optional<std::int64_t> expected_size;  // passed to the announcement unchanged
    std::optional<std::int64_t> attempt_peak_bps;
    std::optional<std::int64_t> stored_peak_bps;
    // Reads (and closes) the run's transfer duration accumulator.
    std::function<std::optional<std::int64_t>()> read_transfer_duration;
};

enum class Verdict : std::uint8_t {
    Finalized,
    Refused,                      // before the move; "interrupted"
    MovedNotRecorded,             // the file is in place, the row could not say so
    NotRecordedBeforeFinalizing,  // the "verifying" write failed; nothing touched
    NoLongerActive,               // canceled (or otherwise ended) meanwhile: nothing written
};

// Why a finalization was refused; for the log, never shown or stored.
enum class Refusal : std::uint8_t {
    RecordUnreadable,
    NoDestination,
    PlanUnreadable,
    NoPlan,
    GenerationChanged,
    EtagMismatch,
    TotalMismatch,
    PlanIncomplete,
    DurableMismatch,
    PartialUnreadable,
    LengthMismatch,
    DestinationExists,
    DestinationUnconfirmed,  // the store could not say who claims the destination
    DestinationClaimed,      // another download records the same destination
    SyncFailed,
    MoveFailed,
};

std::string_view as_str(Refusal refusal);

// The one "download:update" finalization sends.
struct StatusAnnouncement {
    DownloadId id;
    DownloadStatus status = DownloadStatus::Interrupted;
    std::int64_t downloaded_bytes = 0;
    std::optional<std::int64_t> expected_size;
    std::optional<std::string> last_error;

    friend bool operator==(const StatusAnnouncement&, const StatusAnnouncement&) = default;
};

struct Finalization {
    Verdict verdict = Verdict::Refused;
    std::optional<Refusal> refusal;
    StatusAnnouncement announcement;  // the caller emits it
};

// Opens the existing regular file (no link followed, nothing created or
// truncated) and flushes it to the disk. True when both succeed.
bool sync_partial_file(const std::filesystem::path& path);

// Marks the download "verifying", proves the partial file against the
// record and the stored plan, flushes and moves it, records "completed"
// with its metrics and discards the plan. A row that is no longer
// downloading, pausing or verifying (a cancel got there first) is never
// written over: finalization then writes nothing and announces what is
// stored.
Finalization finalize_completed(const persistence::Store& store, const FinalizeRequest& request);

}  // namespace segment_finalize
