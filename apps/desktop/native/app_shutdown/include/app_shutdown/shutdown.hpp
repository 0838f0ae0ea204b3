// The graceful shutdown: every download that is probing, preparing or
// downloading is asked to pause, the registry of active downloads is given
// a deadline to empty, and each download the pause left "paused" goes back
// into the queue ("queued", intent "resume", at the end of its class, last
// error cleared), keeping the relative queue order the downloads had, so
// the user's queue comes back as it was. Nothing here fails: every
// problem is logged under qel_desktop_lib::shutdown and the next download
// is taken.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <unordered_set>

#include "download_core/ids.hpp"
#include "persistence/store.hpp"
#include "registry/active_downloads.hpp"
#include "runtime/blocking.hpp"

namespace app_shutdown {

using download_core::DownloadId;

struct ShutdownSummary {
    std::uint64_t signalled = 0;  // downloads the pause reached
    std::uint64_t requeued = 0;   // of those, put back into the queue
    bool drained = false;         // the registry emptied before the deadline
    friend bool operator==(const ShutdownSummary&, const ShutdownSummary&) = default;
};

inline constexpr std::chrono::seconds kShutdownTimeout{10};

using IdSet = std::unordered_set<DownloadId>;

// Logs "shutdown initiated", runs stop_active_downloads under the deadline,
// re-queues and logs "shutdown completed" with the summary's three fields.
asio::awaitable<ShutdownSummary> graceful_shutdown(persistence::Store store,
                                                   registry::SharedActiveDownloads active,
                                                   std::chrono::milliseconds timeout,
                                                   runtime::BlockingExecutor pool);

// Pauses every registered download whose row is probing, preparing or
// downloading (once per download: `visited`), adding those the signal
// reached to `signalled`, then waits for the registry's count to reach 0;
// repeats while new registrations appear. Ends when the registry is empty.
asio::awaitable<void> stop_active_downloads(registry::SharedActiveDownloads active,
                                            persistence::Store store,
                                            runtime::BlockingExecutor pool, IdSet& visited,
                                            IdSet& signalled);

}  // namespace app_shutdown
