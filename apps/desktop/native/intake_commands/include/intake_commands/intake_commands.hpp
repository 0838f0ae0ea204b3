// verify_intake and preview_rename (what a batch of addresses would become
// before it is added), probe_url (one link check at a time in the whole
// application) and collect_links (the candidate downloads of a page or of
// pasted HTML). None of them stores anything.
//
// The bodies block until their network work ends: the bus runs them off
// the event loop.
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "command_bus/command_bus.hpp"
#include "contract/requests.hpp"
#include "contract/results.hpp"
#include "contract/settings_results.hpp"
#include "download_probe/http_probe.hpp"
#include "runtime/blocking.hpp"
#include "runtime/semaphore.hpp"

namespace intake_commands {

inline constexpr std::size_t kMaxVerifyCandidates = 200;
// Links of one collection that are probed; the rest are judged by address.
inline constexpr std::size_t kCollectProbeBudget = 60;

struct IntakeState {
    download_probe::http_probe::ProbeClient probe_client;
    // The current download folder, copied out of its setting.
    std::function<std::string()> download_folder;
    // One permit for the whole application: a second link check is refused,
    // never queued.
    runtime::Semaphore direct_probe_gate{1};
    asio::any_io_executor executor;
    runtime::BlockingExecutor pool;
};

command_bus::Result<contract::VerifyReport> verify_intake(
    const IntakeState& state, const contract::VerifyIntakeRequest& request);

// Reads no state: no network, no files.
command_bus::Result<contract::RenamePreview> preview_rename(
    const contract::RenamePreviewRequest& request);

command_bus::Result<contract::ProbeReportDto> probe_url(const IntakeState& state,
                                                        const contract::ProbeUrlRequest& request);

command_bus::Result<contract::CollectionResult> collect_links(
    const IntakeState& state, const contract::CollectLinksRequest& request);

// The four commands.
void register_commands(command_bus::CommandBus& bus, std::shared_ptr<const IntakeState> state);

}  // namespace intake_commands
