// The setup step's browser-integration part: the service's view of the
// managed state.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

#include "browser_integration/service.hpp"
#include "command_bus/command_bus.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"

namespace lib {

// What the integration reaches of the application: the store, the
// download folder as its setting gives it at each hand-off, the events to
// the interface, the scheduler's wake-up, the probe client, the network
// policy and the capture caches the run tasks read.
browser_integration::IntegrationContext browser_context(
    std::shared_ptr<const state::AppState> state, std::shared_ptr<command_bus::EventSink> events,
    asio::any_io_executor executor, runtime::BlockingExecutor pool);

}  // namespace lib
