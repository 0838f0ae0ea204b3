// The main window's life: created hidden, shown by the page's
// `frontend_ready` once, brought forward by the tray and by a second start,
// hidden (never closed) by its close button; the tray and its menu; the
// events to the page. Every function here runs on the toolkit's thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "command_bus/command_bus.hpp"
#include "commands/command_error.hpp"
#include "platform/tray.hpp"
#include "platform/window.hpp"

namespace lib {

// What the window's handlers reach of the desktop frame: the window
// "main" (null until it exists, or where none can exist) and the frame's
// exit, which runs the exit sequence before the process ends.
struct Shell {
    std::shared_ptr<platform::window::MainWindow> main;
    std::function<void(int exit_code)> exit;

    // "main" while it can still be used, else null.
    platform::window::MainWindow* window(std::string_view label) const;
};

// Whether `frontend_ready` has shown the window: false until it first
// succeeds, then true for good. `frontend_ready` holds the lock while it
// shows the window, so two calls cannot both show it.
struct WindowShown {
    mutable std::mutex mutex;
    bool shown = false;  // under mutex

    bool get() const {
        std::lock_guard lock(mutex);
        return shown;
    }
};

// The command: shows "main" the first time it succeeds (the show request
// only), then does nothing. window_unavailable / show_failed otherwise.
std::expected<std::nullptr_t, commands::CommandError> frontend_ready(const Shell& shell,
                                                                     WindowShown& visibility);

// Registers `frontend_ready` on `bus` (an inline command: the bus must be
// invoked for it on the toolkit's thread).
void register_window_commands(command_bus::CommandBus& bus, std::shared_ptr<const Shell> shell,
                              std::shared_ptr<WindowShown> visibility);

// Un-minimises, shows and focuses "main"; nothing when there is none.
// `WindowShown` is left as it is.
void show_main_window(const Shell& shell);
void hide_main_window(const Shell& shell);

// A close request for the window `label`: "main" is hidden, never closed.
void on_close_requested(const Shell& shell, std::string_view label);

// The tray: "Open Tavrine Download" and "Quit", tooltip "Tavrine
// Download", the window icon written under `icon_dir`.
std::expected<std::unique_ptr<platform::tray::Tray>, std::string> build_tray(
    std::shared_ptr<const Shell> shell, const std::filesystem::path& icon_dir);
// "open" shows the window; "quit" ends the application with exit code 0.
void on_menu_event(const Shell& shell, std::string_view id);
// The single-instance callback: a later start of the program.
void on_second_instance(const Shell& shell);

// The window "main" as the configuration declares it, with its web view's
// storage under `data_dir` and its cache under `cache_dir`.
platform::window::WindowOptions main_window_options(const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& cache_dir);
// The embedded files, as the window's scheme serves them.
platform::window::SchemeAnswer serve_page(std::string_view path);

// Events to the page of "main". Until a window is attached, and after it is
// gone, events are dropped.
class WindowEventSink final : public command_bus::EventSink {
  public:
    void attach(std::shared_ptr<platform::window::EventPort> port);
    void emit(std::string_view event, std::string payload_json) override;

  private:
    std::mutex mutex_;
    std::shared_ptr<platform::window::EventPort> port_;  // under mutex_
};

}  // namespace lib
