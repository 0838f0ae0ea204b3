/*
 * Brings the application up and takes it down again on the event loop's thread. The setup builds
 * the headless state, derives the managed state and the dispatcher from it, fills the command bus,
 * and only then starts the tasks that use them; the first failure returns at once. The managed
 * values are also the link to the end of the run: the exit handler looks up the state and the
 * browser integration there, halts dispatch, stops the integration and shuts the downloads down.
 */
#include "lib/app.hpp"

#include <spdlog/spdlog.h>

#include <optional>

#include "app_shutdown/shutdown.hpp"
#include "lib/commands.hpp"
#include "lib/desktop_seams.hpp"
#include "runtime/log.hpp"
#include "scheduler/dispatch_limits.hpp"

namespace lib {

namespace {

// block_on needs a value it can default-construct.
asio::awaitable<std::optional<std::expected<HeadlessState, SetupError>>> boxed_setup(
    std::filesystem::path data_dir, std::string default_folder, asio::any_io_executor executor,
    runtime::BlockingExecutor pool) {
    co_return co_await setup_headless(std::move(data_dir), std::move(default_folder),
                                      std::move(executor), std::move(pool));
}

}  // namespace

std::expected<void, SetupFailure> setup(frame::App& app, const std::filesystem::path& data_dir,
                                        const app_paths::AppPaths& paths,
                                        const SetupOptions& options) {
    // Reports a step after it has succeeded, so the last name a test receives is the step before a
    // failure.
    auto step = [&](std::string_view name) {
        if (options.on_step) options.on_step(name);
    };
    // Taken before the store is opened, so a second copy on the same data directory leaves before
    // it touches the database.
    auto lock = acquire_instance_lock(data_dir);
    if (!lock) return std::unexpected(SetupFailure{std::move(lock.error())});
    // Handed to the frame because a local lock would end with this function while the application
    // runs on.
    app.manage(std::make_shared<platform::InstanceLock>(std::move(*lock)));
    step("instance lock");

    auto& rt = app.runtime();
    auto boxed = rt.block_on(boxed_setup(data_dir, paths.default_download_dir.string(),
                                         rt.executor(), rt.blocking_executor()));
    // Two layers: the optional exists only for block_on and is filled by the coroutine's
    // co_return, so it is dereferenced unchecked; the expected inside it carries the real outcome.
    if (!*boxed) return std::unexpected(SetupFailure{std::move(boxed->error())});
    // Refers into `boxed`, which therefore has to stay in place until the scheduler has been
    // started from it.
    HeadlessState& headless = **boxed;
    step("headless steps");

    auto state = state::new_app_state(app_state_parts(headless, data_dir));
    std::vector<asio::any_io_executor> shards;
    // Counts from 1 because the runtime's own executor is passed separately: a shard count of 3
    // adds executors 1 and 2, a count of 1 adds none.
    for (std::size_t i = 1; i < rt.shard_count(); ++i) shards.push_back(rt.shard_executor(i));
    // Run tasks and commands announce through the emitter, which hands every
    // event on to the frame's.
    auto events = desktop_events(app.events());
    auto dispatcher =
        state::new_dispatcher(*state, events, rt.executor(), rt.blocking_executor(), shards);
    if (!dispatcher) return std::unexpected(SetupFailure{SetupError{dispatcher.error().text}});
    step("dispatcher");

    // Every managed value first: a task that starts below may look any of
    // them up at once.
    app.manage(state);
    attach_desktop_services(*events, *state, rt);
    step("app state");
    app.manage(std::make_shared<WindowShown>());
    step("window shown");
    register_icon_service(app);
    step("icon service");
    register_pending_update(app);
    step("pending update");
    auto bus = std::make_shared<command_bus::CommandBus>(events);
    register_state_commands(*bus, state, rt);
    // Looks up the managed IconService, so register_icon_service has to come earlier.
    register_desktop_service_commands(*bus, state, app.state<icon_service::IconService>(), rt);
    register_frame_commands(*bus, app);
    register_window_commands(*bus, app);
    register_update_commands(*bus, app, state);
    // Moves the bus away, so every registration has to stand above this line.
    app.set_commands(std::move(bus), inline_commands());
    step("commands");

    // Then the tasks.
    auto scheduler =
        start_scheduler(headless, dispatch_through(*dispatcher), cancel_through(*dispatcher),
                        rt.executor(), rt.blocking_executor());
    app.manage(std::make_shared<RunningScheduler>(RunningScheduler{std::move(scheduler)}));
    step("scheduler task");
    start_update_check(app, state);
    step("update check");
    // Managed so that exit_sequence can find it and stop it.
    app.manage(start_browser_integration(app, state));
    step("browser integration");
    if (auto tray = build_tray(app); !tray) return std::unexpected(SetupFailure{tray.error()});
    step("tray");
    state->dispatch->wake.notify();
    step("woken");
    return {};
}

// All tasks share one deadline, fixed before the notification: with a limit of 3 seconds, a first
// task that takes 2 leaves 1 for the rest. The first late task ends the wait with false, and those
// after it are not looked at; an empty list gives true.
bool stop_browser_integration(BrowserIntegration& integration, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    integration.notify_stop();
    for (auto& task : integration.take_tasks()) {
        // Waiting on a future without shared state is undefined behaviour, so such a handle is
        // passed over.
        if (!task.valid()) continue;
        if (task.wait_until(deadline) != std::future_status::ready) {
            runtime::log::Event("qel_desktop_lib::shutdown", runtime::log::Level::Warn,
                                "the browser integration did not stop in time")
                .emit();
            return false;
        }
    }
    return true;
}

void exit_sequence(frame::App& app) {
    auto state = app.state<const state::AppState>();
    // Looked up with try_state, since an exit can come when no integration is registered. The
    // result is not used: a late integration is logged and the downloads are still shut down.
    if (auto browser = app.try_state<BrowserIntegration>())
        stop_browser_integration(*browser, kBrowserStopTimeout);
    auto& rt = app.runtime();
    rt.block_on(app_shutdown::graceful_shutdown(state->store, state->active_downloads,
                                                app_shutdown::kShutdownTimeout,
                                                rt.blocking_executor()));
    // The shutdown's own events (the paused downloads) go out before the end.
    app.events()->flush();
}

void on_run_event(frame::App& app, frame::RunEvent& event) {
    switch (event.kind) {
        case frame::RunEvent::Kind::Exit: {
            auto state = app.state<const state::AppState>();
            // Comes before the exit sequence, which can block for seconds; otherwise the scheduler
            // could go on starting queued downloads while the active ones are being ended.
            scheduler::pause_dispatch(*state->dispatch);
            exit_sequence(app);
            break;
        }
        case frame::RunEvent::Kind::CloseRequested:
            on_close_requested(app, event);
            break;
    }
}

}  // namespace lib
