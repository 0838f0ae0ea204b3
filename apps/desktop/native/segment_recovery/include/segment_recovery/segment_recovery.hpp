// One download as start-up sees it (row, stored plan, transfer mode and its
// two files), whether its stored plan is sound, and what should become of
// it. Only discard_plan writes; everything else reads or is pure.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "download_core/ids.hpp"
#include "download_core/plan.hpp"
#include "download_core/status.hpp"
#include "persistence/error.hpp"
#include "persistence/store.hpp"
#include "segment_recovery/path_kind.hpp"
#include "segmented/plan.hpp"

namespace segment_recovery {

using download_core::DownloadId;
using download_core::DownloadPlan;
using download_core::DownloadStatus;

struct RecoverySnapshot {
    DownloadId id;
    DownloadStatus status = DownloadStatus::Queued;
    std::int64_t downloaded_bytes = 0;
    std::optional<std::int64_t> expected_size = std::nullopt;
    bool has_intent = false;  // queue_intent is "fresh" or "resume"
    std::optional<std::int64_t> retry_next_at = std::nullopt;
    bool retry_auto = true;  // NULL reads as true
    std::uint32_t retry_attempt = 0;
    std::optional<std::string> retry_category = std::nullopt;
    bool segmented = false;  // transfer_mode is exactly "segmented"
    std::optional<DownloadPlan> plan = std::nullopt;
    std::optional<std::filesystem::path> destination = std::nullopt;  // present and not empty
    std::optional<std::filesystem::path> partial = std::nullopt;      // destination + ".part"
    PathState partial_state{};
    PathState destination_state{};
    bool segmentation_available = true;

    // The automatic retry is still pending (the scheduler will take it up).
    bool retry_pending() const { return retry_next_at.has_value() && retry_auto; }
};

struct PlanSummary {
    std::int64_t expected_total = 0;
    std::int64_t durable_bytes = 0;
    std::int64_t furthest_offset = 0;  // largest next_offset of a unit that made progress
    bool complete = false;             // every unit finished and the units tile the file

    friend bool operator==(const PlanSummary&, const PlanSummary&) = default;
};

// Values below 17 reject the stored plan (0 to 9 are the partition faults
// with their numbers); 17 and above are decisions.
enum class VerdictKind : std::uint8_t {
    NoUnits = 0,
    FirstNotAtZero = 1,
    Gap = 2,
    Overlap = 3,
    OverlapAtZero = 4,
    EmptyUnit = 5,
    NextOutside = 6,
    Unfinished = 7,
    EndNotTotal = 8,
    DuplicateIndex = 9,
    PlanMissing = 11,
    EtagNotStrong = 12,
    TotalNotPositive = 13,  // a: the total
    DurableMismatch = 15,   // a: durable bytes, b: downloaded_bytes
    SizeMismatch = 16,      // a: the total, b: expected_size
    NotSegmented = 17,
    ResumePaused = 18,
    ResumeRetry = 19,
    ResumeQueued = 20,
    InterruptResumable = 21,
    CompleteAfterVerify = 22,
    CleanUpCompleted = 23,
    CleanUpCanceled = 24,
    PartialMissing = 25,
    PartialShort = 26,
    DestinationOccupied = 28,
    SegmentationUnavailable = 29,
    LeaveAsIs = 30,
    RejectedValidPlan = 31,
};

inline constexpr std::string_view kRejectedValidPlanText = "reject_plan called on a valid plan";

struct RecoveryVerdict {
    VerdictKind kind = VerdictKind::LeaveAsIs;
    std::int64_t a = 0;  // the data the kind carries (see VerdictKind)
    std::int64_t b = 0;
    std::int64_t c = 0;

    bool is_rejection() const { return static_cast<std::uint8_t>(kind) < 17; }

    friend bool operator==(const RecoveryVerdict&, const RecoveryVerdict&) = default;
};

// The engine's partition verdict, with its number and data.
RecoveryVerdict from_partition(const segmented::PartitionVerdict& verdict);

// Is the plan sound and in agreement with the row? The first failing step
// decides: strong ETag, positive total, total equal to a known
// expected_size, partition, durable bytes equal to downloaded_bytes.
std::expected<PlanSummary, RecoveryVerdict> check_plan(const DownloadPlan& plan,
                                                       std::int64_t downloaded_bytes,
                                                       std::optional<std::int64_t> expected_size);

// The check's rejection, or RejectedValidPlan when the plan is sound.
RecoveryVerdict reject_plan(const DownloadPlan& plan, std::int64_t downloaded_bytes,
                            std::optional<std::int64_t> expected_size);

RecoveryVerdict decide(const RecoverySnapshot& snapshot);

// Whether two snapshots of one download agree on status, destination (as
// paths), segmented mark, retry columns and plan (units included).
// Progress, sizes, intent, files and the availability flag are not compared.
bool same_snapshot(const RecoverySnapshot& a, const RecoverySnapshot& b);

// The row, its plan and transfer mode (one read transaction), then the two
// files. Nothing when any read fails; the cause is not handed on.
std::optional<RecoverySnapshot> load_plan_checked(const persistence::Store& store,
                                                  const DownloadId& id,
                                                  bool segmentation_available);

// Removes one plan generation and the segmented mark (one transaction).
// True when no plan remains, false when a plan of another generation does.
std::expected<bool, persistence::StoreError> discard_plan(const persistence::Store& store,
                                                          const DownloadId& id,
                                                          std::int64_t generation);

}  // namespace segment_recovery
