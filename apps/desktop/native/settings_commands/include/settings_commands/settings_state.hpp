// What the settings commands read and change in the running system: the
// store, the dispatch limits with the window and the wake signal, the
// bandwidth limiter, the network policy in force with the system-proxy
// snapshot taken at start, the secret store and the download folder.
#pragma once

#include <asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "download_http/bandwidth.hpp"
#include "download_http/proxy_system.hpp"
#include "persistence/store.hpp"
#include "runtime/blocking.hpp"
#include "scheduler/dispatch_limits.hpp"
#include "secret_store/secret_store.hpp"

namespace settings_commands {

// The folder new downloads are saved in, replaced as a whole under its
// write lock.
class DownloadFolder {
  public:
    explicit DownloadFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path get() const {
        std::shared_lock lock(mutex_);
        return folder_;
    }
    void set(std::filesystem::path folder) {
        std::unique_lock lock(mutex_);
        folder_ = std::move(folder);
    }

  private:
    mutable std::shared_mutex mutex_;
    std::filesystem::path folder_;
};

struct SettingsState {
    persistence::Store store;
    scheduler::SharedDispatchLimits limits;
    std::shared_ptr<download_http::bandwidth::BandwidthLimiter> limiter;
    proxy::SharedNetworkPolicy policy;  // in force for this run
    proxy::SystemProxy system_proxy = proxy::SystemProxy::direct();
    secret_store::SharedSecretStore secrets;
    std::shared_ptr<DownloadFolder> download_folder;
    std::optional<std::filesystem::path> user_downloads;  // none: not determined
    // Where the asynchronous loads run: command bodies run on the blocking
    // pool and wait for them there, never on the event loop.
    asio::any_io_executor executor;
    runtime::BlockingExecutor pool;
};

}  // namespace settings_commands
