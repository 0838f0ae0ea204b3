/*
 * Connects the command bus to the modules that carry the commands out. The state-backed commands
 * share one application state: its store, dispatch limits and active downloads are handed to each
 * module that needs them, so they act on the same objects. The frame commands need only the
 * running app and its version, and can be registered apart from that state. Registration only
 * stores handlers; the work happens when a command is called.
 */
#include "lib/commands.hpp"

#include <utility>

#include "control/control.hpp"
#include "creation/creation.hpp"
#include "desktop_commands/desktop_commands.hpp"
#include "digest_commands/digest_commands.hpp"
#include "intake_commands/intake_commands.hpp"
#include "listing/listing.hpp"
#include "manual_retry/manual_retry.hpp"
#include "platform/desktop.hpp"
#include "platform/folder_picker.hpp"
#include "proxy_test/proxy_test.hpp"
#include "queue_commands/queue_commands.hpp"
#include "queue_pause/queue_pause.hpp"
#include "removal/removal.hpp"
#include "settings_commands/settings_commands.hpp"

namespace lib {

const std::set<std::string, std::less<>>& inline_commands() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid. `std::less<>` allows a lookup by string view without building a string.
    static const std::set<std::string, std::less<>> names{"quit_application", "installed_version",
                                                          "frontend_ready", "macos_install_state",
                                                          "preview_rename"};
    return names;
}

// The result is const and shared, so several command modules can hold the same one. Its limits,
// limiter and policy are those of `state`, not fresh ones.
std::shared_ptr<const settings_commands::SettingsState> settings_state(
    const std::shared_ptr<const state::AppState>& state, runtime::Runtime& runtime) {
    return std::make_shared<const settings_commands::SettingsState>(
        settings_commands::SettingsState{.store = state->store,
                                         .limits = state->dispatch,
                                         .limiter = state->limiter,
                                         .policy = state->network_policy,
                                         .system_proxy = state->system_proxy,
                                         .secrets = state->secrets,
                                         .download_folder = state->download_folder,
                                         .user_downloads = state->default_download_dir,
                                         .executor = runtime.executor(),
                                         .pool = runtime.blocking_executor()});
}

void register_state_commands(command_bus::CommandBus& bus,
                             const std::shared_ptr<const state::AppState>& state,
                             runtime::Runtime& runtime,
                             std::shared_ptr<platform::Pickers> pickers) {
    // A null `pickers` selects the system ones; a caller that passes its own replaces them for the
    // desktop commands only, as creation takes its folder picker separately.
    if (!pickers) pickers = platform::system_pickers();
    // Holds the state and works out the folder at each call; creation and intake each get a copy
    // of this closure.
    auto folder = [state] { return state::download_directory(*state).string(); };
    const control::CommandState commands{state->store, state->active_downloads, state->dispatch};
    listing::register_commands(bus, state->store);
    control::register_commands(bus, commands);
    manual_retry::register_commands(bus, commands);
    queue_pause::register_commands(bus, commands);
    removal::register_commands(bus, state->store);
    queue_commands::register_commands(bus, commands, queue_commands::system_now_ms);
    creation::register_commands(
        bus, creation::CreationState{commands, runtime.blocking_executor(), folder,
                                     platform::system_folder_picker()});
    intake_commands::register_commands(
        bus, std::make_shared<const intake_commands::IntakeState>(
                 intake_commands::IntakeState{.probe_client = state->probe_client,
                                              .download_folder = folder,
                                              .executor = runtime.executor(),
                                              .pool = runtime.blocking_executor()}));
    // One settings object serves the settings, proxy test and desktop commands.
    auto settings = settings_state(state, runtime);
    settings_commands::register_commands(bus, settings);
    proxy_test::register_commands(bus, settings);
    digest_commands::register_commands(bus, state->store);
    desktop_commands::register_commands(
        bus, std::make_shared<const desktop_commands::DesktopState>(desktop_commands::DesktopState{
                 settings, std::move(pickers), platform::desktop_opener()}));
}

void register_program_commands(command_bus::CommandBus& bus, std::string version) {
    bus.add_plain(
        "installed_version",
        [version = std::move(version)]() -> command_bus::Result<std::string> { return version; });
    bus.add_plain("macos_install_state",
                  []() -> command_bus::Result<std::nullptr_t> { return nullptr; });
}

// The quit handler keeps a reference to `app`, so the app must outlive every use of the bus.
void register_frame_commands(command_bus::CommandBus& bus, frame::App& app) {
    bus.add_plain("quit_application", [&app]() -> command_bus::Result<std::nullptr_t> {
        app.request_exit(0);
        return nullptr;
    });
    register_program_commands(bus, app.version());
}

}  // namespace lib
