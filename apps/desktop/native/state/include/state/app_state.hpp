// AppState: the one record of shared services and registries that the
// setup step builds once and every command and task reaches. Its members
// never change after it is built (the registries and caches change inside,
// under their own locks), except the download folder, replaced as a whole
// under its write lock.
//
// The Dispatcher (dispatch::Dispatcher) is built from it once: the bundle
// the scheduler hands every run task, so a run task never needs AppState.
#pragma once

#include <asio/any_io_executor.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser_integration/capture_caches.hpp"
#include "command_bus/command_bus.hpp"
#include "dispatch/dispatch.hpp"
#include "download_http/bandwidth.hpp"
#include "download_http/http_downloader.hpp"
#include "download_http/proxy.hpp"
#include "download_http/proxy_system.hpp"
#include "download_probe/http_probe.hpp"
#include "download_request_arbiter/arbiter.hpp"
#include "persistence/store.hpp"
#include "registry/active_downloads.hpp"
#include "run_status/run_status.hpp"
#include "runtime/blocking.hpp"
#include "scheduler/dispatch_limits.hpp"
#include "secret_store/secret_store.hpp"
#include "segmented/adaptive_capacity.hpp"
#include "settings_commands/settings_state.hpp"

namespace state {

struct AppState {
    std::filesystem::path data_dir;
    std::optional<std::filesystem::path> default_download_dir;  // the user's Downloads folder
    // The download client: the single-stream downloader, with its shares of
    // the bandwidth limiter and the request arbiter.
    std::shared_ptr<const download_http::http_downloader::HttpDownloader> download_client;
    std::shared_ptr<download_http::bandwidth::BandwidthLimiter> limiter;
    std::shared_ptr<download_request_arbiter::RequestArbiter> arbiter;
    persistence::Store store;
    download_probe::http_probe::ProbeClient probe_client;
    registry::SharedActiveDownloads active_downloads;
    std::shared_ptr<browser_integration::CaptureContextCache> capture_contexts;
    std::shared_ptr<browser_integration::CapturedNameCache> captured_names;
    run_status::FreeSpaceProvider free_space;
    // The dispatch record: limits, dispatch flag, window and wake-up.
    scheduler::SharedDispatchLimits dispatch;
    proxy::SharedNetworkPolicy network_policy;
    secret_store::SharedSecretStore secrets;
    proxy::SystemProxy system_proxy = proxy::SystemProxy::direct();
    // The download folder in effect (member 15): read and replaced through
    // download_directory / set_download_directory.
    std::shared_ptr<settings_commands::DownloadFolder> download_folder;
    // The extra lanes of segmented transfers, shared by every download; the
    // dispatcher's transfer context holds it.
    std::shared_ptr<segmented::adaptive_capacity::AdaptiveCapacityPool> lane_pool;
};

// What new_app_state is built from; it makes the rest (empty capture
// caches, the free-space provider) itself.
struct AppStateParts {
    std::filesystem::path data_dir;
    std::optional<std::filesystem::path> default_download_dir;
    std::shared_ptr<const download_http::http_downloader::HttpDownloader> download_client;
    std::shared_ptr<download_http::bandwidth::BandwidthLimiter> limiter;
    std::shared_ptr<download_request_arbiter::RequestArbiter> arbiter;
    persistence::Store store;
    download_probe::http_probe::ProbeClient probe_client;
    registry::SharedActiveDownloads active_downloads;
    scheduler::SharedDispatchLimits dispatch;
    proxy::SharedNetworkPolicy network_policy;
    secret_store::SharedSecretStore secrets;
    proxy::SystemProxy system_proxy = proxy::SystemProxy::direct();
    std::filesystem::path download_folder;  // in effect
    std::shared_ptr<segmented::adaptive_capacity::AdaptiveCapacityPool> lane_pool;
};

std::shared_ptr<const AppState> new_app_state(AppStateParts parts);

// The download folder in effect, copied under its read lock.
std::filesystem::path download_directory(const AppState& state);
// Replaces it under its write lock (after the setting was stored).
void set_download_directory(const AppState& state, std::filesystem::path folder);

struct DispatcherError {
    std::string text;
};

// The run path: the segmented engine's clients are built here (failing to
// build them is the error), with a copy of the download folder in effect,
// the state's capture caches and `events` for what run tasks announce.
// `shards`: further network threads, each with clients of its own.
std::expected<std::shared_ptr<dispatch::Dispatcher>, DispatcherError> new_dispatcher(
    const AppState& state, std::shared_ptr<command_bus::EventSink> events,
    asio::any_io_executor executor, runtime::BlockingExecutor pool,
    const std::vector<asio::any_io_executor>& shards = {});

}  // namespace state
