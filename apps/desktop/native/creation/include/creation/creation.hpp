// create_queued_download, create_queued_downloads (a batch, optionally
// renamed through a mask) and create_queued_download_with_folder_picker.
// Each hands the creation itself to service::create_download and wakes the
// scheduler afterwards; no "download:update" is sent for a new download.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "command_bus/command_bus.hpp"
#include "contract/requests.hpp"
#include "contract/results.hpp"
#include "control/control.hpp"
#include "platform/folder_picker.hpp"
#include "runtime/blocking.hpp"

namespace creation {

inline constexpr std::size_t kMaxBatch = 200;

struct CreationState {
    control::CommandState commands;
    runtime::BlockingExecutor pool;
    // The current download folder, copied out of its setting.
    std::function<std::string()> download_folder;
    std::shared_ptr<platform::FolderPicker> picker;
};

command_bus::Result<contract::DownloadDto> create_queued_download(
    const CreationState& state, const contract::CreateQueuedDownloadRequest& request);

command_bus::Result<std::vector<contract::BatchIntakeOutcome>> create_queued_downloads(
    const CreationState& state, const contract::CreateQueuedDownloadsRequest& request);

// Null when the user chose no folder.
command_bus::Result<std::optional<contract::DownloadDto>> create_queued_download_with_folder_picker(
    const CreationState& state, const contract::CreateQueuedDownloadRequest& request);

// The local path of a "file" URL, when it names one.
std::optional<std::string> file_url_path(std::string_view url);

// The three creation commands.
void register_commands(command_bus::CommandBus& bus, CreationState state);

}  // namespace creation
