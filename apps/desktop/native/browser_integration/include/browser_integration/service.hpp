// The browser-integration service: a listener on the per-user endpoint
// that hands every client of the browser's native-messaging host to a
// connection task of its own. Optional for the rest of the application:
// when the endpoint cannot be set up, the listener logs why and ends, and
// everything else runs on.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_integration/capture_caches.hpp"
#include "command_bus/command_bus.hpp"
#include "download_http/proxy_system.hpp"
#include "download_probe/http_probe.hpp"
#include "persistence/store.hpp"
#include "runtime/blocking.hpp"
#include "scheduler/dispatch_limits.hpp"

namespace browser_integration {

inline constexpr std::string_view kLogTarget = "qel_desktop_lib::browser_integration";
inline constexpr std::string_view kLabel = "browser integration";

// How long a client has to send its request, and to take the reply, before
// its connection is closed without one: one process cannot hold every
// connection of the endpoint by sending nothing.
inline constexpr std::chrono::milliseconds kConnectionDeadline{5000};

// What the integration reaches of the application.
struct IntegrationContext {
    persistence::Store store;
    asio::any_io_executor executor;  // the runtime: listener and connection tasks
    runtime::BlockingExecutor pool;  // the store's and the disk's work
    // The current download folder, copied out of its setting.
    std::function<std::string()> download_folder;
    std::shared_ptr<command_bus::EventSink> events;
    scheduler::SharedDispatchLimits limits;  // its wake-up signal
    // The capture steps': the shared probe client (a revalidating prepare),
    // the network policy in force (the preflight builds its own client from
    // it), and the caches the captured downloads' runs read.
    std::optional<download_probe::http_probe::ProbeClient> probe_client = std::nullopt;
    proxy::SharedNetworkPolicy network = nullptr;
    std::shared_ptr<CaptureContextCache> contexts = nullptr;
    std::shared_ptr<CapturedNameCache> names = nullptr;
    std::chrono::milliseconds connection_deadline = kConnectionDeadline;
};

class BrowserIntegration {
  public:
    struct Shared;
    explicit BrowserIntegration(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  private:
    friend void raise_stop(BrowserIntegration& integration);
    friend std::vector<std::future<void>> take_tasks(BrowserIntegration& integration);
    std::shared_ptr<Shared> shared_;
};

// Works out the endpoint once, spawns the listener and returns at once;
// never fails.
BrowserIntegration start(IntegrationContext context);

// The stop in its two halves: raises the stop signal (a waiting accept
// ends; raising it again changes nothing), and moves the handles of the
// service's tasks out (the listener's; none after the first call).
void raise_stop(BrowserIntegration& integration);
std::vector<std::future<void>> take_tasks(BrowserIntegration& integration);

// Both, then waits, at most `limit` in all, for the listener to end (it
// closes its socket and removes it). Connections being served are neither
// cut short nor waited for. Blocks: never call it on a runtime thread.
// Whether the listener ended in time; a second call returns at once.
bool stop(BrowserIntegration& integration,
          std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace browser_integration
