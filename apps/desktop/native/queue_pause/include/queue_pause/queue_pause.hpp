// pause_all_downloads and resume_queue: the dispatch flag, its stored
// setting "scheduler_dispatch", and the downloads a pause-all stopped.
#pragma once

#include <vector>

#include "command_bus/command_bus.hpp"
#include "control/control.hpp"
#include "persistence/settings.hpp"

namespace queue_pause {

inline constexpr std::string_view kDispatchSetting = persistence::kDispatchSetting;

// Whether a pause-all signals a download in this status: everything that
// holds a transfer or is about to start one.
bool signalled_by_pause_all(download_core::DownloadStatus status);

command_bus::Result<contract::PauseAllSummaryDto> pause_all_downloads(
    command_bus::EventSink& events, const control::CommandState& state);

command_bus::Result<contract::DownloadList> resume_queue(const control::CommandState& state);

// pause_all_downloads and resume_queue.
void register_commands(command_bus::CommandBus& bus, control::CommandState state);

}  // namespace queue_pause
