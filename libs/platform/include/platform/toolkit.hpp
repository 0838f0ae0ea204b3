// The desktop toolkit (GTK) for the window, the tray and the dialogs. It
// is initialised on the thread that runs GLib's default main context (the
// main thread, platform::EventLoop); every window and tray call, and every
// callback they make, happens there.
#pragma once

#include <string>
#include <string_view>

namespace platform::toolkit {

// Initialises GTK on the calling thread (the process keeps the "C"
// locale). `application_id` names the program to the desktop (its windows'
// class, the Wayland application id), so that they match its desktop
// entry. false: there is no display to open, and no window can be made.
bool init(std::string_view application_id);
bool initialized();

}  // namespace platform::toolkit
