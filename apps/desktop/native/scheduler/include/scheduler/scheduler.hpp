// The scheduler task: promotes due retries, admits queued downloads in
// queue order under the active and per-host limits and the download
// window, and sleeps until the next retry, scheduled start or window
// boundary unless something wakes it first.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "download_core/ids.hpp"
#include "download_core/record.hpp"
#include "download_window/window.hpp"
#include "persistence/store.hpp"
#include "registry/active_downloads.hpp"
#include "runtime/blocking.hpp"
#include "scheduler/dispatch_limits.hpp"

namespace scheduler {

// A row the scheduler registered and claimed ("probing").
struct ClaimedDownload {
    download_core::DownloadId id;
    download_core::QueueIntent intent = download_core::QueueIntent::Fresh;
    // The row as the claim wrote it, handed to the run so that it need not
    // read it again.
    std::optional<download_core::DownloadRecord> row = std::nullopt;
};

// Starts exactly one task for a claimed row; the task owns the guard until
// its last step and wakes the scheduler when it ends. Must not block.
using Dispatch = std::function<void(ClaimedDownload, registry::ActiveGuard)>;

// Carries out a cancel that was answered as sent to a registration the
// scheduler then gave up without starting a run. Called from the pass,
// blocking, while the registration is still held.
using CarryOutCancel = std::function<void(const download_core::DownloadId&)>;

struct SchedulerDeps {
    SharedDispatchLimits limits;
    registry::SharedActiveDownloads registry;
    persistence::Store store;
    Dispatch dispatch;
    CarryOutCancel carry_out_cancel;
    // Seams for tests; empty means the wall clock and the machine's time zone.
    std::function<std::int64_t()> now_ms;
    download_window::OffsetLookup offsets;
    // The local zone's file, watched for a change; empty means the machine's.
    std::filesystem::path zone_file;
};

inline constexpr std::int64_t kQueuePageSize = 16;
inline constexpr std::chrono::milliseconds kRetryWaitCeiling{60'000};
// The sleep while a due retry could not be promoted.
inline constexpr std::chrono::milliseconds kFailedPromotionPause{1'000};
// The longest sleep after a failed admission read or write (a claim, say).
inline constexpr std::chrono::milliseconds kFailedAdmissionPause{1'000};

struct PassReport {
    std::size_t promoted = 0;
    std::size_t admitted = 0;
    // How long to sleep before the next pass unless woken; nothing: until woken.
    std::optional<std::chrono::milliseconds> sleep;
};

// One pass, blocking on the store; every store failure is absorbed.
PassReport run_pass(const SchedulerDeps& deps);

// The long-lived task: passes forever, each one on the blocking pool. The
// first pass starts at once.
asio::awaitable<void> run_scheduler(SchedulerDeps deps, runtime::BlockingExecutor pool);

}  // namespace scheduler
