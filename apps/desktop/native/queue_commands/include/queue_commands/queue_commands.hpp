// schedule_download, schedule_downloads and start_scheduled_now (a start
// time on a queued or held download, and dropping it); list_queue,
// set_queue_priority and reorder_queue (the queue in its order, a class,
// a move within a class). None of them sends "download:update": the caller
// gets the changed downloads in the answer.
//
// Every body blocks on the store: the bus runs them off the event loop.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "command_bus/command_bus.hpp"
#include "contract/requests.hpp"
#include "contract/results.hpp"
#include "control/control.hpp"
#include "download_core/record.hpp"
#include "persistence/error.hpp"
#include "persistence/queue.hpp"

namespace queue_commands {

// Milliseconds since 1970, 0 before it: the instant a schedule must be
// later than. A seam for tests and tools.
using Clock = std::function<std::int64_t()>;
std::int64_t system_now_ms();

command_bus::Result<contract::DownloadDto> schedule_download(
    const control::CommandState& state, const contract::ScheduleDownloadRequest& request,
    const Clock& clock = system_now_ms);

// All held downloads of `ids` or none.
command_bus::Result<contract::DownloadList> schedule_downloads(
    const control::CommandState& state, const contract::ScheduleDownloadsRequest& request,
    const Clock& clock = system_now_ms);

command_bus::Result<contract::DownloadDto> start_scheduled_now(
    const control::CommandState& state, const contract::DownloadIdRequest& request);

// The queue in its order, ranked 1, 2, 3 ...
std::expected<contract::DownloadList, persistence::StoreError> queue_listing(
    const persistence::Store& store);

command_bus::Result<contract::DownloadList> set_queue_priority(
    const control::CommandState& state, const contract::SetPriorityRequest& request);

command_bus::Result<contract::DownloadList> reorder_queue(const control::CommandState& state,
                                                          const contract::ReorderRequest& request);

// The texts the commands accept, compared exactly.
std::optional<download_core::QueuePriority> priority_of(std::string_view text);
std::optional<persistence::QueueMove> move_of(std::string_view text);

// The six commands.
void register_commands(command_bus::CommandBus& bus, const control::CommandState& state,
                       Clock clock = system_now_ms);

}  // namespace queue_commands
