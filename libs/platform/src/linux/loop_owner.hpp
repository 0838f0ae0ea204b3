// Whether an application loop (platform::EventLoop) runs GLib's default
// main context: the file choosers then show on it instead of starting a
// loop of their own.
#pragma once

namespace platform::detail {

void set_application_loop_running(bool running);
bool application_loop_running();

}  // namespace platform::detail
