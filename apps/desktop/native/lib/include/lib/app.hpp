// The application's setup step, its exit sequence and its run-event
// handler, over the frame (frame::App).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <variant>

#include "app_paths/app_paths.hpp"
#include "frame/app.hpp"
#include "lib/setup.hpp"

namespace lib {

// Why the setup did not finish: a start that ends here with an exit code
// and a line for standard error (the instance lock), or a failed step
// (a fatal stop with the error's text).
using SetupFailure = std::variant<StartupExit, SetupError>;

// Managed: the scheduler task, kept for as long as the application runs
// (a test that ends its runtime stops it first).
struct RunningScheduler {
    SchedulerTask task;
};

struct SetupOptions {
    // Told the name of each step as it is done, in order (for tests).
    std::function<void(std::string_view step)> on_step;
};

// The setup step, on the loop's thread: the instance lock, the headless
// steps (store, reconciliation, network parts, settings), the managed state
// and the commands, and only then the tasks (scheduler, update check,
// browser integration) and the tray; the scheduler is woken last. Every
// managed value is registered before any task starts.
std::expected<void, SetupFailure> setup(frame::App& app, const std::filesystem::path& data_dir,
                                        const app_paths::AppPaths& paths,
                                        const SetupOptions& options = {});

// On the exit event: stops the browser integration (its tasks get
// kBrowserStopTimeout), then the graceful shutdown with its 10 seconds.
// Blocks the loop's thread until both have ended.
void exit_sequence(frame::App& app);

// The run-event handler: on exit, turns dispatch off and runs the exit
// sequence; a close request goes to the window's handling.
void on_run_event(frame::App& app, frame::RunEvent& event);

}  // namespace lib
