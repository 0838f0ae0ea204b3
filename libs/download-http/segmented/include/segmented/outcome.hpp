// How a segmented attempt ends: the failure classes with their severity,
// the attempt's outcome, and the planning that turns it (with the latched
// stop reason) into what the download service acts on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "download_http/stop_signal.hpp"
#include "download_http/transfer_error.hpp"
#include "segmented/failure.hpp"

namespace segmented {

// A failure of the local side. The codes are fixed: outcome planning maps
// them one to one.
enum class LocalFailureCode : std::uint8_t {
    PartialMissing = 0,
    PartialShort = 1,
    PartialLength = 2,
    Inconsistent = 3,
    PartialWrite = 4,
    ProgressNotSaved = 5,
    PlanStoreFailed = 6,
    MetadataNotSaved = 7,
    PlaceTaken = 8,
};

std::string_view as_str(LocalFailureCode code);

struct LocalFailure {
    LocalFailureCode code = LocalFailureCode::Inconsistent;
    std::string detail;  // for logs; never shown as it stands
    // PartialWrite only: the volume is full (told apart as the single
    // stream's DiskFull is).
    bool volume_full = false;
    friend bool operator==(const LocalFailure&, const LocalFailure&) = default;
};

// What a completed attempt proved: finalization checks it against the
// stored plan before it renames the file.
struct Completion {
    std::string etag;
    std::filesystem::path partial_path;
    std::int64_t generation = 0;
    std::int64_t total = 0;
    friend bool operator==(const Completion&, const Completion&) = default;
};

struct TransientTransferFailure {
    download_http::DownloadError error;
    friend bool operator==(const TransientTransferFailure&,
                           const TransientTransferFailure&) = default;
};
struct TransferFailure {
    download_http::DownloadError error;
    friend bool operator==(const TransferFailure&, const TransferFailure&) = default;
};
struct Stopped {
    friend bool operator==(const Stopped&, const Stopped&) = default;
};

// The outcome of one attempt. Every alternative but Completion is also a
// failure that lanes record in the attempt's first-error slot.
struct SegmentedAttemptOutcome {
    using Value = std::variant<Ineligibility, Completion, TransientTransferFailure, TransferFailure,
                               ProtocolViolation, LocalFailure, Stopped>;
    Value value = Stopped{};

    enum class Kind : std::uint8_t {
        NotEligible = 0,
        Completed = 1,
        TransientTransferFailure = 2,
        TransferFailure = 3,
        ProtocolFailure = 4,
        LocalFailure = 5,
        Stopped = 6,
    };
    Kind kind() const { return static_cast<Kind>(value.index()); }

    static SegmentedAttemptOutcome not_eligible(Ineligibility v) { return {std::move(v)}; }
    static SegmentedAttemptOutcome completed(Completion c) { return {std::move(c)}; }
    static SegmentedAttemptOutcome transient(download_http::DownloadError e) {
        return {TransientTransferFailure{std::move(e)}};
    }
    static SegmentedAttemptOutcome transfer(download_http::DownloadError e) {
        return {TransferFailure{std::move(e)}};
    }
    static SegmentedAttemptOutcome protocol(ProtocolViolation v) { return {std::move(v)}; }
    static SegmentedAttemptOutcome local(LocalFailureCode code, std::string detail = {}) {
        return {LocalFailure{code, std::move(detail)}};
    }
    static SegmentedAttemptOutcome volume_full(std::string detail = {}) {
        return {LocalFailure{LocalFailureCode::PartialWrite, std::move(detail), true}};
    }
    static SegmentedAttemptOutcome stopped() { return {Stopped{}}; }

    // Higher is more severe: NotEligible 0, Stopped 1, transient 2,
    // transfer 3, protocol 4, local 5 (Completed, never a failure, 0).
    std::uint8_t severity() const;

    std::string debug() const;
    friend bool operator==(const SegmentedAttemptOutcome&,
                           const SegmentedAttemptOutcome&) = default;
};

using AttemptFailure = SegmentedAttemptOutcome;

// A lane's failure as the attempt records it: HttpStatus, Network, Timeout
// and UnexpectedEof are transient; DiskFull (a full volume) and DiskWrite
// are PartialWrite;
// BadRangeRequest is Inconsistent; an ineligible answer means the
// representation changed under a stored plan.
AttemptFailure attempt_failure(const SegmentFailure& failure);

// What the download service does with a finished segmented attempt.
struct SegmentedTransferOutcome {
    enum Code : std::uint64_t {
        // 0..8: the local failure with that code
        StoppedForPause = 9,
        StoppedForCancel = 10,
        StoppedChannelClosed = 11,
        TransientRetry = 13,
        TransientWhileStopping = 14,
        Completed = 15,
        SourceChanged = 16,
        Failed = 17,
        // A lane's range was answered with the whole file: the server
        // withdrew ranges for this download, which goes on over one stream.
        RangesWithdrawn = 18,
        Internal = 19,
    };
    static constexpr std::uint8_t kTransferClass = 10;
    static constexpr std::uint8_t kProtocolClass = 12;

    std::uint64_t code = Internal;
    std::string_view text;                               // 0..8, 16, 17, 18, 19
    std::string detail;                                  // 0..8
    bool volume_full = false;                            // 4: the volume is full
    std::optional<download_http::DownloadError> error;   // 13, 14
    std::uint8_t failure_class = 0;                      // 17
    std::unique_ptr<SegmentedAttemptOutcome> completed;  // 15
};

// Never fails; outcomes the executor must not produce plan to Internal.
SegmentedTransferOutcome plan_outcome(SegmentedAttemptOutcome outcome,
                                      std::optional<download_http::StopReason> intent);

}  // namespace segmented
