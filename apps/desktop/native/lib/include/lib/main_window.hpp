// The window "main", its tray and the single-instance claim, over the
// frame (frame::App): created hidden, shown by the page's frontend_ready
// once, brought forward by the tray and by a later start of the program,
// hidden (never closed) by its close button. Everything here runs on the
// loop's thread. The entry reaches it through the seams of
// desktop_seams.hpp (src/shell_window.cpp); the parts with their own
// inputs are here for the tools and tests that build a window of their own.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "commands/command_error.hpp"
#include "frame/app.hpp"
#include "lib/desktop_seams.hpp"
#include "platform/single_instance.hpp"
#include "platform/tray.hpp"
#include "platform/window.hpp"

namespace lib {

// Managed: the desktop shell's parts, reached on the loop's thread only.
struct Desktop {
    std::unique_ptr<platform::single_instance::Claim> instance;
    std::shared_ptr<platform::window::MainWindow> main;
    std::unique_ptr<platform::tray::Tray> tray;

    // "main" while it can still be used, else null.
    platform::window::MainWindow* window(std::string_view label) const;
};

// The command: shows "main" the first time it succeeds (the show request
// only, no focus), then does nothing: window_unavailable, show_failed.
std::expected<std::nullptr_t, commands::CommandError> frontend_ready(frame::App& app,
                                                                     WindowShown& visibility);

// Un-minimises, shows and focuses "main"; nothing when there is none.
// WindowShown is left as it is.
void show_main_window(frame::App& app);
void hide_main_window(frame::App& app);
// "open" shows the window; "quit" ends the application with exit code 0.
void on_menu_event(frame::App& app, std::string_view id);
// A later start of the program; its arguments and folder are not read.
void on_second_instance(frame::App& app);

// Registers the managed Desktop (once) and gives it back.
std::shared_ptr<Desktop> desktop(frame::App& app);

// Initialises the toolkit and claims `application_id` on the session bus;
// HandedOver when a running copy took this start over. Without a display
// nothing is claimed (the instance lock decides).
Instance claim_single_instance(frame::App& app, const std::string& application_id);

// The window "main" as the configuration declares it, its web view's
// storage under `data_dir`.
platform::window::WindowOptions main_window_options(const std::filesystem::path& data_dir);
// What the window's page and its close button reach: the embedded files,
// the calls (handle_window_call), the close request (a run event) and the
// links that open outside.
platform::window::WindowHandlers window_handlers(frame::App& app, std::string label);
// Creates "main" hidden and makes it the target of the application's
// events. Nothing without a display.
void open_main_window(frame::App& app, platform::window::WindowOptions options,
                      platform::window::WindowHandlers handlers);
// The application's events, to a window's page.
std::shared_ptr<command_bus::EventSink> page_events(
    std::shared_ptr<platform::window::EventPort> port);
// The embedded files, as the window's scheme serves them.
platform::window::SchemeAnswer serve_page(std::string_view path);

// One call from the window's page. Only the embedded page reaches a
// command; of the frame's own commands only the event subscription is
// granted (the permission table); everything else goes to the frame's
// command door.
void handle_window_call(frame::App& app, platform::window::Call call);
// "Command <name> not allowed from this page".
std::string foreign_page_text(std::string_view command);

// The tray, its window icon written under `icon_dir`. Nothing without a
// display.
std::expected<void, SetupError> build_tray_at(frame::App& app,
                                              const std::filesystem::path& icon_dir);

}  // namespace lib
