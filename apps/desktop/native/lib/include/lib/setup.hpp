// The start-up steps that need no window: open and migrate the store,
// reconcile interrupted downloads, open the secrets, load the network
// policy, build the request arbiter, the probe client and the bandwidth
// limiter, read the download folder and the dispatch settings, and start
// the scheduler. The desktop shell adds its window, tray and browser
// integration around these.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "command_bus/command_bus.hpp"
#include "commands/network_policy.hpp"
#include "dispatch/dispatch.hpp"
#include "download_http/bandwidth.hpp"
#include "download_http/http_downloader.hpp"
#include "download_probe/http_probe.hpp"
#include "download_request_arbiter/arbiter.hpp"
#include "persistence/store.hpp"
#include "platform/instance_lock.hpp"
#include "registry/active_downloads.hpp"
#include "runtime/blocking.hpp"
#include "scheduler/dispatch_limits.hpp"
#include "scheduler/scheduler.hpp"
#include "secret_store/secret_store.hpp"
#include "segmented/adaptive_capacity.hpp"
#include "state/app_state.hpp"

namespace lib {

// The text the frame reports when the setup fails.
struct SetupError {
    std::string text;
};

struct HeadlessState {
    persistence::Store store;
    std::shared_ptr<download_request_arbiter::RequestArbiter> arbiter;
    std::shared_ptr<segmented::adaptive_capacity::AdaptiveCapacityPool> lane_pool;
    secret_store::SharedSecretStore secrets;
    commands::StartupNetworkPolicy network;
    download_probe::http_probe::ProbeClient probe_client;
    std::shared_ptr<download_http::bandwidth::BandwidthLimiter> limiter;
    std::shared_ptr<const download_http::http_downloader::HttpDownloader> downloader;
    std::string download_folder;          // in effect
    std::string default_download_folder;  // kept apart
    registry::SharedActiveDownloads registry;
    scheduler::SharedDispatchLimits limits;
};

// Step 1: the lock on `instance.lock` in the data directory. A copy that
// finds it held prints `message` and exits with `exit_code` 0; any other
// failure exits with 1.
struct StartupExit {
    int exit_code = 1;
    std::string message;  // one line for standard error
};
std::expected<platform::InstanceLock, StartupExit> acquire_instance_lock(
    const std::filesystem::path& data_dir);

// The store file inside the data directory.
std::filesystem::path database_path(const std::filesystem::path& data_dir);

// Steps in the order the desktop setup runs them, up to the dispatch
// limits; every download that was running is reconciled before anything
// else reads a row. A wake-up is left pending for the scheduler.
asio::awaitable<std::expected<HeadlessState, SetupError>> setup_headless(
    std::filesystem::path data_dir, std::string default_download_folder,
    asio::any_io_executor executor, runtime::BlockingExecutor pool);

// The run path every admitted download takes: the single-stream downloader
// and the segmented engine's clients (built here; failing to build them
// fails the setup), the store and the events the tasks announce on.
// Network threads beside the runtime's own for the run path: one more on a
// machine with four processors or more. Downloads take turns between them.
std::size_t extra_network_shards();
// How long the network threads look for more work before they sleep: 25 µs
// on a machine with four processors or more (the short pool jobs of many
// small downloads then find them awake; a longer look mostly burns the
// processor), none on a smaller one, where a looking thread would hold a
// processor the blocking pool needs.
std::chrono::microseconds network_idle_spin();

// What the managed application state is built from, out of the headless
// steps' results.
state::AppStateParts app_state_parts(const HeadlessState& state,
                                     const std::filesystem::path& data_dir);

// `shards`: further network threads' executors; each gets clients of its
// own and takes its turn at running admitted downloads (see Dispatcher).
std::expected<std::shared_ptr<dispatch::Dispatcher>, SetupError> new_dispatcher(
    const HeadlessState& state, std::shared_ptr<command_bus::EventSink> events,
    asio::any_io_executor executor, runtime::BlockingExecutor pool,
    const std::vector<asio::any_io_executor>& shards = {});

// The scheduler's hand-over to the dispatcher's run task.
scheduler::Dispatch dispatch_through(std::shared_ptr<const dispatch::Dispatcher> dispatcher);
// The dispatcher's cancel, for a registration the scheduler gives up.
scheduler::CarryOutCancel cancel_through(std::shared_ptr<const dispatch::Dispatcher> dispatcher);

// The running scheduler task. The application never stops it; `stop` ends
// it at its next wait, for tests and tools that must end their runtime
// cleanly.
class SchedulerTask {
  public:
    SchedulerTask(asio::strand<asio::any_io_executor> strand,
                  std::shared_ptr<asio::cancellation_signal> signal, std::future<void> ended)
        : strand_(std::move(strand)), signal_(std::move(signal)), ended_(std::move(ended)) {}

    // Whether it ended within `limit`.
    bool stop(std::chrono::milliseconds limit = std::chrono::seconds(10));

  private:
    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<asio::cancellation_signal> signal_;
    std::future<void> ended_;
};

// Starts the scheduler task on its own strand (it runs until the process
// ends) and wakes it once more so it looks at the queue at once.
SchedulerTask start_scheduler(const HeadlessState& state, scheduler::Dispatch dispatch,
                              scheduler::CarryOutCancel carry_out_cancel,
                              asio::any_io_executor executor, runtime::BlockingExecutor pool);

}  // namespace lib
