// The command table of the application: every command body registered on
// one bus over the managed state, and the names that run inline on the
// event loop's thread. The tool tavrine_headless registers the same state
// commands; the application adds those that need the frame.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "command_bus/command_bus.hpp"
#include "frame/app.hpp"
#include "platform/desktop.hpp"
#include "runtime/runtime.hpp"
#include "settings_commands/settings_state.hpp"
#include "state/app_state.hpp"

namespace lib {

// The commands that run inline on the loop's thread; every other command
// runs as a job of its own.
const std::set<std::string, std::less<>>& inline_commands();

// What the settings commands reach, from `state`.
std::shared_ptr<const settings_commands::SettingsState> settings_state(
    const std::shared_ptr<const state::AppState>& state, runtime::Runtime& runtime);

// Every command that reaches the downloads, the settings, the files and the
// store through `state`. Bodies block: the frame runs them off the loop.
// The folder and file pickers are the desktop's own unless a test tool
// hands its own.
void register_state_commands(command_bus::CommandBus& bus,
                             const std::shared_ptr<const state::AppState>& state,
                             runtime::Runtime& runtime,
                             std::shared_ptr<platform::Pickers> pickers = nullptr);

// installed_version (`version`) and macos_install_state (null: there is
// never an installation problem here): what the program says of itself.
void register_program_commands(command_bus::CommandBus& bus, std::string version);

// quit_application (ends the application with exit code 0 through the
// exit sequence) and the program commands with the application's version.
void register_frame_commands(command_bus::CommandBus& bus, frame::App& app);

}  // namespace lib
