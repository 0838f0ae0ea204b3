// tavrine_headless --db <downloads.db> [--folder <download folder>]
// [--clock-ms <ms>]: the command surface over JSON lines on standard input
// and output, without a window. New downloads go to --folder (the working
// folder by default); --clock-ms fixes the instant schedules are checked
// against.
//
// tavrine_headless --data-dir <dir> [--folder <default download folder>]
// [--picker-answers <file>]: the whole application without a window: the
// start-up steps on <dir> (lock, store, reconciliation, network parts,
// settings), the scheduler, the run path and the browser integration, with
// the same commands and the desktop services (notifications and the chime
// at a download's end, file-type icons); events from running downloads are
// written as they come. With --picker-answers the folder and file pickers
// are answered from that file instead of a desktop dialog (see
// AnsweredPickers). The end of standard input ends the process at once, as
// a crash would.
#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "browser_integration/service.hpp"
#include "command_bus/command_bus.hpp"
#include "control/control.hpp"
#include "creation/creation.hpp"
#include "download_http/proxy.hpp"
#include "download_probe/probe_client.hpp"
#include "download_request_arbiter/arbiter.hpp"
#include "harness/json_lines.hpp"
#include "intake_commands/intake_commands.hpp"
#include "lib/browser.hpp"
#include "lib/commands.hpp"
#include "lib/desktop_seams.hpp"
#include "lib/setup.hpp"
#include "listing/listing.hpp"
#include "manual_retry/manual_retry.hpp"
#include "persistence/store.hpp"
#include "platform/desktop.hpp"
#include "platform/files.hpp"
#include "platform/folder_picker.hpp"
#include "platform/process_memory.hpp"
#include "queue_commands/queue_commands.hpp"
#include "queue_pause/queue_pause.hpp"
#include "registry/active_downloads.hpp"
#include "removal/removal.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/runtime.hpp"
#include "service/dispatch_setup.hpp"
#include "state/app_state.hpp"

namespace {

// Pickers a test answers, for a run without a desktop to show dialogs on:
// before the page asks, the test writes into `answers` the path to choose.
// Each pick takes that answer and removes the file, so one answer serves
// one pick. No file reads as a cancelled picker, the text "closed" as a
// picker that ended without answering. The command that asked then does
// what it does with a real choice: its checks and its reading are the
// application's own.
class AnsweredPickers final : public platform::Pickers {
  public:
    explicit AnsweredPickers(std::filesystem::path answers) : answers_(std::move(answers)) {}

    platform::PickResult pick_folder() override { return take(); }
    platform::PickResult pick_file(std::span<const platform::FileFilter>) override {
        return take();
    }

  private:
    platform::PickResult take() {
        const std::lock_guard lock(mutex_);
        const auto none = std::optional<std::filesystem::path>();
        auto file = platform::open_for_reading(answers_);
        if (!file) return none;
        auto bytes = file->read_to_end(64 * 1024);
        (void)file->close();
        (void)platform::remove_file(answers_);
        if (!bytes) return none;
        std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text == "closed") return std::unexpected(platform::PickerClosed{});
        if (text.empty()) return none;
        return std::optional<std::filesystem::path>(std::filesystem::path(text));
    }

    std::filesystem::path answers_;
    std::mutex mutex_;
};

void register_download_commands(command_bus::CommandBus& bus, const control::CommandState& state,
                                runtime::BlockingExecutor executor,
                                std::function<std::string()> folder,
                                queue_commands::Clock clock = queue_commands::system_now_ms) {
    listing::register_commands(bus, state.store);
    control::register_commands(bus, state);
    manual_retry::register_commands(bus, state);
    queue_pause::register_commands(bus, state);
    removal::register_commands(bus, state.store);
    queue_commands::register_commands(bus, state, std::move(clock));
    creation::register_commands(
        bus, creation::CreationState{state, std::move(executor), std::move(folder),
                                     platform::system_folder_picker()});
}

int run_commands_only(std::string_view db, std::string folder, queue_commands::Clock clock) {
    auto store = persistence::open_database(std::string(db));
    if (!store) {
        std::cerr << fmt::format("Tavrine Download: the database could not be opened: {}\n",
                                 store.error().message());
        return 1;
    }
    // Declared before the bus: the probe client's connections are dropped
    // while their runtime still runs.
    runtime::Runtime runtime;
    auto probe_client = download_probe::http_probe::build_probe_client(
        runtime.executor(), download_request_arbiter::new_state(), proxy::ProxySetup::direct());
    if (!probe_client) {
        std::cerr << "Tavrine Download: " << probe_client.error().message() << '\n';
        return 1;
    }
    auto events = std::make_shared<harness::QueuedSink>();
    command_bus::CommandBus bus(events);
    runtime::BlockingPool pool(2);
    control::CommandState state{*store, registry::new_active_downloads(),
                                service::load_dispatch_limits(*store).limits};
    register_download_commands(
        bus, state, pool.get_executor(), [folder] { return folder; }, std::move(clock));
    intake_commands::register_commands(
        bus, std::make_shared<const intake_commands::IntakeState>(
                 intake_commands::IntakeState{.probe_client = std::move(*probe_client),
                                              .download_folder = [folder] { return folder; },
                                              .executor = runtime.executor(),
                                              .pool = runtime.blocking_executor()}));
    harness::run(bus, *events, std::cin, std::cout);
    pool.join();
    platform::close_pickers();
    return 0;
}

// block_on needs a value it can default-construct.
asio::awaitable<std::optional<std::expected<lib::HeadlessState, lib::SetupError>>> boxed_setup(
    std::filesystem::path data_dir, std::string default_folder, asio::any_io_executor executor,
    runtime::BlockingExecutor pool) {
    co_return co_await lib::setup_headless(std::move(data_dir), std::move(default_folder),
                                           std::move(executor), std::move(pool));
}

int run_application(const std::filesystem::path& data_dir, std::string default_folder,
                    std::shared_ptr<platform::Pickers> pickers) {
    // A failure shows as the lock's own error just below.
    (void)platform::make_private_dirs(data_dir);
    auto lock = lib::acquire_instance_lock(data_dir);
    if (!lock) {
        std::cerr << lock.error().message << '\n';
        return lock.error().exit_code;
    }
    runtime::Runtime runtime(
        {.extra_shards = lib::extra_network_shards(), .idle_spin = lib::network_idle_spin()});
    auto* rt = &runtime;
    auto boxed = rt->block_on(
        boxed_setup(data_dir, default_folder, rt->executor(), rt->blocking_executor()));
    auto& state = *boxed;
    if (!state) {
        std::cerr << "Tavrine Download: " << state.error().text << '\n';
        return 1;
    }
    // Events go out on standard output; the end of a download also reaches
    // the desktop (notification, completion sound).
    auto output = std::make_shared<harness::QueuedSink>();
    auto events = lib::desktop_events(output);
    std::vector<asio::any_io_executor> shards;
    for (std::size_t i = 1; i < rt->shard_count(); ++i) shards.push_back(rt->shard_executor(i));
    auto app_state = state::new_app_state(lib::app_state_parts(*state, data_dir));
    lib::attach_desktop_services(*events, *app_state, *rt);
    auto dispatcher =
        state::new_dispatcher(*app_state, events, rt->executor(), rt->blocking_executor(), shards);
    if (!dispatcher) {
        std::cerr << "Tavrine Download: " << dispatcher.error().text << '\n';
        return 1;
    }
    // The application's own state commands, on the same state.
    command_bus::CommandBus bus(events);
    lib::register_state_commands(bus, app_state, *rt, std::move(pickers));
    lib::register_program_commands(bus, TAVRINE_VERSION);
    lib::register_desktop_service_commands(bus, app_state, lib::new_icon_service(*rt), *rt);
    auto scheduler = lib::start_scheduler(*state, lib::dispatch_through(*dispatcher),
                                          lib::cancel_through(*dispatcher), rt->executor(),
                                          rt->blocking_executor());
    // The browser's native-messaging host is served from here on.
    auto integration = browser_integration::start(
        lib::browser_context(app_state, events, rt->executor(), rt->blocking_executor()));
    harness::run(bus, *output, std::cin, std::cout, true);
    // The endpoint goes first, so no browser hands over an address that
    // would not be answered. Running downloads are left as they are, as
    // when the process is killed: the next start reconciles them.
    browser_integration::stop(integration, std::chrono::seconds(2));
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    platform::configure_process_memory();
    std::string_view db;
    std::string_view data_dir;
    std::string folder;
    std::string_view picker_answers;
    queue_commands::Clock clock = queue_commands::system_now_ms;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--db") db = argv[i + 1];
        if (std::string_view(argv[i]) == "--data-dir") data_dir = argv[i + 1];
        if (std::string_view(argv[i]) == "--folder") folder = argv[i + 1];
        if (std::string_view(argv[i]) == "--picker-answers") picker_answers = argv[i + 1];
        // A clock that stands still, so a test can name "now" exactly.
        if (std::string_view(argv[i]) == "--clock-ms") {
            const std::int64_t fixed = std::strtoll(argv[i + 1], nullptr, 10);
            clock = [fixed] { return fixed; };
        }
    }
    // Downloads only ever go to an absolute folder: a relative one is taken
    // from the working folder, as the default is.
    if (folder.empty())
        folder = std::filesystem::current_path().string();
    else
        folder = std::filesystem::absolute(folder).string();
    std::ios::sync_with_stdio(false);
    // Standard output carries only the JSON lines; the log goes beside them.
    spdlog::set_default_logger(spdlog::stderr_logger_mt("tavrine"));
    if (!data_dir.empty()) {
        std::shared_ptr<platform::Pickers> pickers;
        if (!picker_answers.empty()) {
            pickers = std::make_shared<AnsweredPickers>(
                std::filesystem::absolute(std::filesystem::path(picker_answers)));
        }
        return run_application(data_dir, folder, std::move(pickers));
    }
    if (db.empty()) {
        std::cerr << "usage: tavrine_headless --db <downloads.db> [--folder <download folder>]\n"
                     "       tavrine_headless --data-dir <dir> [--folder <download folder>]"
                     " [--picker-answers <file>]\n";
        return 2;
    }
    return run_commands_only(db, folder, std::move(clock));
}
