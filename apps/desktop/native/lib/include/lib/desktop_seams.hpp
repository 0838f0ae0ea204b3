// The places where the desktop shell joins the application: the window,
// the tray, the single-instance facility, the desktop services, the
// updater and the browser integration. Each is a named step that the entry
// or the setup calls at its place in the order; until its part exists it
// does nothing, and the application runs without a display.
//
// One source file per owner (src/shell_*.cpp), so each part fills its own.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "completion_sound/emitter.hpp"
#include "frame/app.hpp"
#include "icon_service/icon_service.hpp"
#include "lib/setup.hpp"
#include "state/app_state.hpp"

namespace lib {

// -- the window, the tray and single instance (src/shell_window.cpp) ---------

// Managed: whether frontend_ready has shown the window; false at first and
// true once, never false again.
struct WindowShown {
    std::mutex mutex;
    bool shown = false;  // under mutex
};

// What the build produces for the frame: the version, and (with the
// window) the window's definition, security policy and embedded assets.
struct GeneratedContext {
    std::string version;
};
// Built on a thread of its own with an 8 MiB stack; may throw.
GeneratedContext generated_context();

enum class Instance : std::uint8_t {
    Primary,     // this process goes on
    HandedOver,  // a running copy took the start over: end with code 0
};
// The frame's facilities, in order: single instance (a second start is
// handed to the running copy), message dialogs and folder pickers, the
// opener with its link handling, the updater and system notifications.
Instance register_frame_facilities(frame::App& app, const GeneratedContext& context);

// The window "main", created hidden; its web view keeps its storage in
// the data directory.
void create_windows(frame::App& app, const GeneratedContext& context,
                    const std::filesystem::path& data_dir);

// The window's inline command frontend_ready (argument "visibility").
void register_window_commands(command_bus::CommandBus& bus, frame::App& app);

// The tray with "Open Tavrine Download" and "Quit"; its failure fails the
// setup.
std::expected<void, SetupError> build_tray(frame::App& app);

// A close requested for a window: "main" only hides.
void on_close_requested(frame::App& app, frame::RunEvent& event);

// -- desktop services (src/shell_services.cpp) -------------------------------

// The sink every "download:update" goes through: each event goes on to
// `frame_events`, and once the services are attached the end of a download
// also notifies and chimes.
std::shared_ptr<completion_sound::UpdateEmitter> desktop_events(
    std::shared_ptr<command_bus::EventSink> frame_events);
// Gives the emitter the state's store, the desktop's notification service
// and the sound output.
void attach_desktop_services(completion_sound::UpdateEmitter& emitter, const state::AppState& state,
                             runtime::Runtime& runtime);

// Registers the managed IconService (capacity 256).
void register_icon_service(frame::App& app);
// The icon service the setup step registers, for the frame or a tool.
std::shared_ptr<icon_service::IconService> new_icon_service(runtime::Runtime& runtime);

// play_test_sound, set_completion_sound, set_completion_sound_volume and
// get_file_type_icon (on `icons`, the managed IconService).
void register_desktop_service_commands(command_bus::CommandBus& bus,
                                       const std::shared_ptr<const state::AppState>& state,
                                       std::shared_ptr<icon_service::IconService> icons,
                                       runtime::Runtime& runtime);

// -- updates (src/shell_updates.cpp) -----------------------------------------

// Registers the managed PendingUpdate (no update at first).
void register_pending_update(frame::App& app);
// update_notice, skip_pending_update, remind_about_update_later,
// check_update and install_pending_update, over the build's update
// settings (a test build registers other UpdateSettings before the setup).
void register_update_commands(command_bus::CommandBus& bus, frame::App& app,
                              const std::shared_ptr<const state::AppState>& state);
// Starts the update-check task; nobody waits for it.
void start_update_check(frame::App& app, const std::shared_ptr<const state::AppState>& state);

// -- the browser integration (src/shell_browser.cpp) -------------------------

// The running endpoint as the exit sequence sees it.
class BrowserIntegration {
  public:
    virtual ~BrowserIntegration() = default;
    // Wakes every task that waits on the endpoint's stop notification.
    virtual void notify_stop() = 0;
    // Moves the handles of its tasks out, in the order they started,
    // leaving none behind.
    virtual std::vector<std::future<void>> take_tasks() = 0;
};

// Starts the endpoint in its normal mode; the result is registered as the
// managed BrowserIntegration.
std::shared_ptr<BrowserIntegration> start_browser_integration(
    frame::App& app, const std::shared_ptr<const state::AppState>& state);

// How long the exit sequence waits for the endpoint's tasks after the
// stop notification: one stuck connection must not hold up the quit.
inline constexpr std::chrono::seconds kBrowserStopTimeout{3};

// Gives the stop notification, then waits for the tasks one after the
// other, all together at most `limit`; whether they all ended in time.
bool stop_browser_integration(BrowserIntegration& integration, std::chrono::milliseconds limit);

}  // namespace lib
