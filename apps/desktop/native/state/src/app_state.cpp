/*
 * Builds the shared AppState and, from it, the dispatchers that run downloads. new_app_state comes
 * first: it moves the given parts in and adds the capture caches, the free-space provider and the
 * folder holder. new_dispatcher then makes a main dispatcher with the state's own clients and one
 * more for each shard, with clients built on that shard's executor. They all share the state's
 * limiter, arbiter, lane pool and capture caches, so these span every thread.
 */
#include "state/app_state.hpp"

#include "download_http/clients.hpp"
#include "download_probe/probe_client.hpp"

namespace state {

std::shared_ptr<const AppState> new_app_state(AppStateParts parts) {
    // Designated initializers must follow the order in which AppState declares its members, or
    // this does not compile. A member left out can silently take its default, so a new one needs a
    // line here.
    return std::make_shared<const AppState>(AppState{
        .data_dir = std::move(parts.data_dir),
        .default_download_dir = std::move(parts.default_download_dir),
        .download_client = std::move(parts.download_client),
        .limiter = std::move(parts.limiter),
        .arbiter = std::move(parts.arbiter),
        .store = std::move(parts.store),
        .probe_client = std::move(parts.probe_client),
        .active_downloads = std::move(parts.active_downloads),
        .capture_contexts = std::make_shared<browser_integration::CaptureContextCache>(),
        .captured_names = std::make_shared<browser_integration::CapturedNameCache>(),
        .free_space = run_status::free_space_of,
        .dispatch = std::move(parts.dispatch),
        .network_policy = std::move(parts.network_policy),
        .secrets = std::move(parts.secrets),
        .system_proxy = std::move(parts.system_proxy),
        .download_folder =
            std::make_shared<settings_commands::DownloadFolder>(std::move(parts.download_folder)),
        .lane_pool = std::move(parts.lane_pool)});
}

std::filesystem::path download_directory(const AppState& state) {
    return state.download_folder->get();
}

// Works on a const state because only the object behind the pointer changes. Dispatchers already
// built keep the folder text they were given.
void set_download_directory(const AppState& state, std::filesystem::path folder) {
    state.download_folder->set(std::move(folder));
}

namespace {

// Builds one dispatcher whose network clients belong to `executor`. The caller supplies the probe
// client and downloader; the segment clients are made here on each call, and failing to build them
// is the only error returned.
std::expected<dispatch::Dispatcher, DispatcherError> dispatcher_on(
    const AppState& state, const std::string& folder,
    std::shared_ptr<command_bus::EventSink> events, asio::any_io_executor executor,
    runtime::BlockingExecutor pool, download_probe::http_probe::ProbeClient probe,
    std::shared_ptr<const download_http::http_downloader::HttpDownloader> downloader) {
    const auto& setup = state.network_policy->setup();
    auto segment_clients = download_http::build_segment_clients(executor, state.arbiter, setup);
    if (!segment_clients)
        return std::unexpected(DispatcherError{segment_clients.error().message()});
    // engine_limits and clock are not named, so they keep the defaults of Services; the empty
    // clock means the system clock. usable() is asked once, while the dispatcher is built.
    return dispatch::Dispatcher{
        .services = transfer::Services{.store = state.store,
                                       .events = std::move(events),
                                       .blocking = pool,
                                       .probe = std::move(probe),
                                       .downloader = std::move(downloader),
                                       .segmented_engine = true,
                                       .limiter = state.limiter,
                                       .segment_clients = std::move(*segment_clients),
                                       .lane_pool = state.lane_pool,
                                       .free_space = state.free_space},
        .executor = executor,
        .default_folder = folder,
        .network_usable = state.network_policy->usable(),
        .contexts = state.capture_contexts,
        .names = state.captured_names,
        .limits = state.dispatch};
}

}  // namespace

std::expected<std::shared_ptr<dispatch::Dispatcher>, DispatcherError> new_dispatcher(
    const AppState& state, std::shared_ptr<command_bus::EventSink> events,
    asio::any_io_executor executor, runtime::BlockingExecutor pool,
    const std::vector<asio::any_io_executor>& shards) {
    // Later changes of the folder reach new downloads through the commands,
    // not the run path's copy.
    const std::string folder = download_directory(state).string();
    // `events` is copied here and in the loop, not moved, because each further shard needs it
    // again.
    auto main = dispatcher_on(state, folder, events, executor, pool, state.probe_client,
                              state.download_client);
    if (!main) return std::unexpected(std::move(main.error()));
    const auto& setup = state.network_policy->setup();
    // Three shards give a main dispatcher with three entries in its `shards`, in the order of the
    // executors; an empty list gives the main one alone. The entries' own `shards` stay empty.
    for (const auto& shard : shards) {
        auto probe = download_probe::http_probe::build_probe_client(shard, state.arbiter, setup);
        // A failure on any shard ends the whole build: the dispatchers made so far are dropped and
        // the caller gets only the error.
        if (!probe) return std::unexpected(DispatcherError{probe.error().message()});
        auto downloader = download_http::http_downloader::build_downloader(
            shard, pool, state.limiter, state.arbiter, setup);
        if (!downloader) return std::unexpected(DispatcherError{downloader.error().message()});
        auto on_shard =
            dispatcher_on(state, folder, events, shard, pool, std::move(*probe),
                          std::make_shared<download_http::http_downloader::HttpDownloader>(
                              std::move(*downloader)));
        if (!on_shard) return std::unexpected(std::move(on_shard.error()));
        main->shards.push_back(std::make_shared<dispatch::Dispatcher>(std::move(*on_shard)));
    }
    // Moved into shared ownership last, once every shard has been added, so callers never hold a
    // partly filled dispatcher.
    return std::make_shared<dispatch::Dispatcher>(std::move(*main));
}

}  // namespace state
