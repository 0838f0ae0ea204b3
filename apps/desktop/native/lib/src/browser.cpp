/*
 * Assembles the browser integration's context from the shared application state, an event sink, an
 * executor and a blocking pool.
 */
#include "lib/browser.hpp"

namespace lib {

browser_integration::IntegrationContext browser_context(
    std::shared_ptr<const state::AppState> state, std::shared_ptr<command_bus::EventSink> events,
    asio::any_io_executor executor, runtime::BlockingExecutor pool) {
    // `download_folder` holds the state and asks for the folder at each call, so the answer isn't
    // fixed here.
    return browser_integration::IntegrationContext{
        .store = state->store,
        .executor = std::move(executor),
        .pool = std::move(pool),
        .download_folder = [state] { return state::download_directory(*state).string(); },
        .events = std::move(events),
        .limits = state->dispatch,
        .probe_client = state->probe_client,
        .network = state->network_policy,
        .contexts = state->capture_contexts,
        .names = state->captured_names,
    };
}

}  // namespace lib
