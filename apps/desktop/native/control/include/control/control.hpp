// The commands that change one existing download through its row or its
// control channel: start_download, pause_download, resume_download and
// cancel_download, with the update event a command sends after changing a
// stored download and the pause of a download waiting to retry.
//
// Every body blocks on the store and the disk: the bus runs them off the
// event loop.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <utility>

#include "command_bus/command_bus.hpp"
#include "commands/command_error.hpp"
#include "download_core/ids.hpp"
#include "download_core/record.hpp"
#include "download_core/status.hpp"
#include "persistence/store.hpp"
#include "registry/active_downloads.hpp"
#include "scheduler/dispatch_limits.hpp"

namespace control {

using download_core::DownloadId;
using download_core::DownloadRecord;
using download_core::DownloadStatus;

// What the download commands share: the store, the running downloads and
// the scheduler's limits with its wake-up signal.
struct CommandState {
    persistence::Store store;
    registry::SharedActiveDownloads active;
    scheduler::SharedDispatchLimits limits;
};

// Sends "download:update" for a row a command changed: `status` as given,
// the row's sizes (nothing downloaded once canceled), no message: the
// list shows the row's own error. Never fails.
void emit_download_update(command_bus::EventSink& events, const DownloadRecord& row,
                          DownloadStatus status);

// The error of a write that re-checks the row inside its transaction: the
// row moved on since the command read it (`moved_to`, nothing stored) or
// the store failed.
struct GuardedWriteError {
    GuardedWriteError(persistence::StoreError error) : failure(std::move(error)) {}
    explicit GuardedWriteError(DownloadStatus now) : moved_to(now) {}
    std::optional<persistence::StoreError> failure;
    std::optional<DownloadStatus> moved_to;
};

// Inside a command's write: the row still holds the status the command
// read; otherwise the status it moved to, or the store's failure.
std::expected<void, GuardedWriteError> still_in(persistence::Connection& c,
                                                const download_core::DownloadId& id,
                                                DownloadStatus status);

// The statuses a stopped download may be resumed from.
bool resumable(DownloadStatus status);

// Whether a run still holds the download. A run stores and announces how
// it ended before its end steps let go of it: when the stored status is
// one `ended` accepts, this waits a moment for them, so that a command sent
// as soon as that end shows is not refused for it.
bool still_running(const CommandState& state, const DownloadId& id, bool (*ended)(DownloadStatus));

// Whether a stored segment plan exists; segmented_plan_missing when the
// row says "segmented" without one, or the mapped store error.
std::expected<bool, commands::CommandError> check_resume_plan(const persistence::Store& store,
                                                              const DownloadId& id);

// A "paused" download with nothing downloaded and no partial file (not
// even a link): nothing to resume from, so it is queued to start afresh.
bool nothing_to_resume(const DownloadRecord& row);

// "retry_wait" to "paused" with automatic retry off, then the update event.
command_bus::Result<std::nullptr_t> pause_retry_wait(command_bus::EventSink& events,
                                                     const persistence::Store& store,
                                                     const DownloadId& id);

// The partial file of `destination`, unless it would be the destination
// itself: a derived name that collapses onto the final file is never
// deleted or trusted.
std::optional<std::filesystem::path> safe_partial_path(const std::string& destination);

command_bus::Result<contract::DownloadDto> start_download(const CommandState& state,
                                                          const DownloadId& id);
command_bus::Result<std::nullptr_t> pause_download(command_bus::EventSink& events,
                                                   const CommandState& state, const DownloadId& id);
// A row in a running status that no run owns (its run could not store how
// it ended: the store failed, or the disk under the data folder was full)
// is reconciled as start-up would and announced; `row` is read again.
// Nothing happens to any other row.
std::expected<void, commands::CommandError> settle_orphan(command_bus::EventSink& events,
                                                          const CommandState& state,
                                                          DownloadRecord& row);

// A paused download whose partial file is gone or changed, and any download
// whose destination another file took, is refused and stored "interrupted",
// where retry takes it.
command_bus::Result<contract::DownloadDto> resume_download(command_bus::EventSink& events,
                                                           const CommandState& state,
                                                           const DownloadId& id);
command_bus::Result<std::nullptr_t> cancel_download(command_bus::EventSink& events,
                                                    const CommandState& state,
                                                    const DownloadId& id);

// start_download, pause_download, resume_download and cancel_download.
void register_commands(command_bus::CommandBus& bus, CommandState state);

}  // namespace control
