// retry_download: a stopped download gets a new attempt at the user's
// request, continuing its stored segment plan or starting over.
#pragma once

#include "command_bus/command_bus.hpp"
#include "control/control.hpp"

namespace manual_retry {

using download_core::DownloadId;

// Statuses a manual retry accepts.
bool retryable(download_core::DownloadStatus status);

// A row a run left in a running status is first reconciled
// (control::settle_orphan).
command_bus::Result<contract::DownloadDto> retry_download(command_bus::EventSink& events,
                                                          const control::CommandState& state,
                                                          const DownloadId& id);

// retry_download.
void register_commands(command_bus::CommandBus& bus, control::CommandState state);

}  // namespace manual_retry
