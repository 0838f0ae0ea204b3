// Turns an admitted download into its one task: the run task (fresh: the
// runner's attempt; resume: the resume checks and the transfer) or, while
// the network policy is unusable, the refusal task. Every task ends by
// forgetting a finished download's capture data, releasing the
// registration and waking the scheduler, in that order.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser_integration/capture_caches.hpp"
#include "download_core/record.hpp"
#include "download_core/validators.hpp"
#include "registry/active_downloads.hpp"
#include "scheduler/dispatch_limits.hpp"
#include "transfer/transfer.hpp"

namespace dispatch {

using download_core::DownloadId;
using download_core::QueueIntent;

struct Dispatcher {
    transfer::Services services;
    asio::any_io_executor executor;
    std::string default_folder;
    // False while a stored proxy setting cannot be used.
    bool network_usable = true;
    std::shared_ptr<browser_integration::CaptureContextCache> contexts =
        std::make_shared<browser_integration::CaptureContextCache>();
    std::shared_ptr<browser_integration::CapturedNameCache> names =
        std::make_shared<browser_integration::CapturedNameCache>();
    std::shared_ptr<scheduler::DispatchLimits> limits;
    // Dispatchers like this one whose run tasks, clients and their network
    // work live on other network threads of the runtime; empty: every
    // download runs on `executor`. Each admitted download goes to the next
    // of this one and those, in turn, and stays there.
    std::vector<std::shared_ptr<const Dispatcher>> shards = {};
    std::shared_ptr<std::atomic<std::size_t>> next_shard =
        std::make_shared<std::atomic<std::size_t>>(0);
};

// Starts the download's task. A fresh attempt's first step
// (transfer::start_attempt) runs here first, blocking: call it off the
// runtime's threads (the scheduler calls it from its pass on the pool).
// `claimed`: the row as the scheduler's claim wrote it, so that the first
// step reads nothing.
void dispatch(std::shared_ptr<const Dispatcher> dispatcher, DownloadId id, QueueIntent intent,
              registry::ActiveGuard guard,
              std::optional<download_core::DownloadRecord> claimed = std::nullopt);

// Carries out a cancel that was answered as sent to a registration no run
// will act on any more (a run ending for another reason, a claim given
// up), unless the download has ended meanwhile. Blocking; call it while
// the registration is still held.
void carry_out_cancel(const Dispatcher& dispatcher, const DownloadId& id);

asio::awaitable<void> refuse_download(std::shared_ptr<const Dispatcher> dispatcher,
                                      registry::ActiveGuard guard);
asio::awaitable<void> run_download(std::shared_ptr<const Dispatcher> dispatcher, QueueIntent intent,
                                   registry::ActiveGuard guard);

using download_core::resume_validator;

}  // namespace dispatch
