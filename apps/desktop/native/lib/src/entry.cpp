/*
 * Takes the process from its first instruction in the application to its exit code. The order
 * matters: folders are resolved and created before the logs open in them, the context is generated
 * before the app that takes its version, and the single-instance answer is known before a window
 * is created. The setup then runs inside the app's loop through a callback. Every way out ends the
 * process directly, so destructors of the objects in `main` don't run.
 */
#include "lib/entry.hpp"

#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app_paths/app_paths.hpp"
#include "diagnostics/diagnostics.hpp"
#include "lib/app.hpp"
#include "lib/desktop_seams.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/process_memory.hpp"
#include "runtime/log.hpp"
#include "runtime/panic.hpp"

namespace lib {

namespace {

constexpr std::string_view kTarget = "qel_desktop_lib";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// Ends the process now: what was started keeps no one waiting (running
// downloads are left to the next start's reconciliation, as after a
// crash), and nothing closes the database, whose log is durable.
[[noreturn]] void end_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

// Reports on standard error only, which works before the logs exist. It is also used for a setup
// that ends with its own message and exit code.
[[noreturn]] void fail_before_start(const std::string& line, int code) {
    std::fprintf(stderr, "%s\n", line.c_str());
    end_process(code);
}

// A fatal stop: reported as a panic (the log's line, then the message on
// standard error), and the process ends at once without the shutdown.
[[noreturn]] void fatal_stop(const std::string& text,
                             std::source_location where = std::source_location::current()) {
    runtime::report_panic(std::make_exception_ptr(text), where);
    end_process(1);
}

// Failing to open the logs doesn't stop the start. In that case the default logger is replaced by
// a silent one, and the function returns before the panic hook is installed or any start event is
// written.
void start_diagnostics(const app_paths::AppPaths& paths) {
    const auto& data_dir = paths.data_dir;
    auto logs = diagnostics::init(data_dir);
    if (!logs) {
        std::fprintf(stderr, "Tavrine Download: diagnostics unavailable: %s\n",
                     logs.error().text().c_str());
        // No log at all: not on standard output either.
        auto silent = std::make_shared<spdlog::logger>("qel_desktop_lib");
        silent->set_level(spdlog::level::off);
        spdlog::set_default_logger(std::move(silent));
        return;
    }
    diagnostics::install_panic_hook();
    runtime::log::Event(kTarget, runtime::log::Level::Info, "application starting")
        .field("version", TAVRINE_VERSION)
        .field("os", "linux")
        .field("arch", kArch)
        .field("log_bytes_max", diagnostics::kLogBytesMax)
        .emit();
    runtime::log::Event(kTarget, runtime::log::Level::Debug, "application folders resolved")
        .field("data_dir", data_dir.string())
        .field("default_download_dir", paths.default_download_dir.string())
        .emit();
}

}  // namespace

void main(const EntryHooks& hooks) {
    platform::configure_process_memory();

    const app_paths::ProcessEnvironment environment;
    auto paths = app_paths::resolve("TavrineDownload", environment);
    if (!paths)
        fail_before_start(std::string("Tavrine Download: cannot resolve the application "
                                      "directories: ") +
                              std::string(app_paths::message(paths.error())),
                          1);
    // The folder must exist before `start_diagnostics`, which opens the logs under it.
    if (auto made = platform::make_private_dirs(paths->data_dir); !made)
        fail_before_start(
            "Tavrine Download: cannot create the data directory: " + made.error().system_text(), 1);
    start_diagnostics(*paths);

    std::optional<GeneratedContext> context;
    bool context_failed = false;
    // The stack is 8 * 1024 * 1024 = 8388608 bytes. `context` and `context_failed` are written on
    // that thread and read here, which relies on the call returning only after the work is done.
    const bool threaded = platform::run_on_thread_with_stack(kContextStack, [&] {
        try {
            context = generated_context();
        } catch (...) {
            context_failed = true;
        }
    });
    if (!threaded)
        fatal_stop("a thread with an 8 MiB stack for the application could not be created");
    if (context_failed || !context)
        fail_before_start("Tavrine Download: the generated context failed during creation", 101);

    frame::App app(frame::App::Options{
        .version = context->version,
        .runtime = {.extra_shards = extra_network_shards(), .idle_spin = network_idle_spin()}});
    // A start that was handed over to a running copy ends here with code 0, before any window is
    // created or the setup runs.
    if (register_frame_facilities(app, *context) == Instance::HandedOver) end_process(0);
    create_windows(app, *context, paths->data_dir);
    app.set_run_event_handler(on_run_event);
    // A session that ends, or Ctrl-C in a terminal, quits as the tray does.
    app.loop().on_signal(SIGTERM, [&app] { app.request_exit(0); });
    app.loop().on_signal(SIGINT, [&app] { app.request_exit(0); });

    const std::filesystem::path data_dir = paths->data_dir;
    // Setup errors come in two kinds. A `StartupExit` brings its own code and message, so "already
    // running" prints its line and exits with 0; a `SetupError` is reported as a panic and exits
    // with 1. The second hook runs only after a setup that succeeded.
    const int code = app.run([&](frame::App& running) {
        if (hooks.before_setup) hooks.before_setup(running);
        auto done = setup(running, data_dir, *paths);
        if (!done) {
            if (const auto* exit = std::get_if<StartupExit>(&done.error()))
                fail_before_start(exit->message, exit->exit_code);
            fatal_stop(std::get<SetupError>(done.error()).text);
        }
        if (hooks.after_setup) hooks.after_setup(running);
    });
    end_process(code);
}

}  // namespace lib
