// The self-update: its pending update, its commands and its check task.
#include <spdlog/spdlog.h>

#include <cstdio>
#include <iostream>

#include "app_shutdown/shutdown.hpp"
#include "lib/desktop_seams.hpp"
#include "platform/program_image.hpp"
#include "update_runtime/update_loop.hpp"
#include "updates/updates.hpp"

namespace lib {

namespace {

// Runs the program just installed in place of this process. Returns only
// when that fails.
void restart_into(const std::filesystem::path& program) {
    auto arguments = platform::program_arguments();
    if (!arguments || arguments->empty()) return;
    if (auto logger = spdlog::default_logger()) logger->flush();
    std::cout.flush();
    std::fflush(nullptr);
    (void)platform::restart_program(program, *arguments);
}

}  // namespace

void register_pending_update(frame::App& app) {
    app.manage(std::make_shared<updates::PendingUpdate>());
}

void register_update_commands(command_bus::CommandBus& bus, frame::App& app,
                              const std::shared_ptr<const state::AppState>& state) {
    auto& rt = app.runtime();
    // The build's channel and key; only a test build puts others in place.
    auto settings = app.try_state<const updates::UpdateSettings>();
    auto update_app = std::make_shared<const updates::UpdateApp>(
        updates::UpdateApp{.settings = settings ? *settings : updates::UpdateSettings::of_build(),
                           .store = state->store,
                           .policy = state->network_policy,
                           .pending = app.state<updates::PendingUpdate>(),
                           .events = app.events(),
                           .executor = rt.executor(),
                           .pool = rt.blocking_executor()});
    app.manage(update_app);
    auto steps = std::make_shared<const updates::InstallSteps>(updates::InstallSteps{
        .limits = state->dispatch,
        .graceful_shutdown =
            [&rt, state] {
                rt.block_on(app_shutdown::graceful_shutdown(state->store, state->active_downloads,
                                                            app_shutdown::kShutdownTimeout,
                                                            rt.blocking_executor()));
            },
        // The events of the shutdown reach their reader before the process
        // is replaced.
        .restart =
            [events = app.events()](const std::filesystem::path& program) {
                events->flush();
                restart_into(program);
            }});
    updates::register_commands(bus, std::move(update_app), std::move(steps));
}

void start_update_check(frame::App& app, const std::shared_ptr<const state::AppState>& state) {
    auto update_app = app.state<const updates::UpdateApp>();
    runtime::spawn(app.runtime().executor(),
                   update_runtime::run_update_loop(state->store, std::move(update_app)));
}

}  // namespace lib
