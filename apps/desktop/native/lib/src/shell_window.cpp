// The desktop shell's window, tray and single instance. Without them the
// application runs without a display: no window, no tray, and the instance
// lock alone keeps a second copy out.
#include "lib/app.hpp"
#include "lib/desktop_seams.hpp"

#ifndef TAVRINE_VERSION
#error "TAVRINE_VERSION must name the application's version"
#endif

namespace lib {

GeneratedContext generated_context() { return GeneratedContext{TAVRINE_VERSION}; }

Instance register_frame_facilities(frame::App&, const GeneratedContext&) {
    return Instance::Primary;
}

void create_windows(frame::App&, const GeneratedContext&) {}

void register_window_commands(command_bus::CommandBus&, frame::App&) {}

std::expected<void, SetupError> build_tray(frame::App&) { return {}; }

void on_close_requested(frame::App&, frame::RunEvent&) {}

}  // namespace lib
