// The desktop toolkit's thread: the thread that initialises the toolkit
// runs GLib's default main context, where every window, tray and
// single-instance callback runs. Other threads reach it only through
// `post`, which never waits.
#pragma once

#include <functional>

namespace platform::gui {

// Initialises GTK on the calling thread (the process locale is left
// alone). false: no display to open; nothing of the window can be used.
bool init();
bool initialized();
// Whether the caller is the thread that initialised the toolkit.
bool on_loop_thread();

// Runs the default main context on the calling thread until `quit`; gives
// back the code `quit` was given.
int run();
// Ends `run` (from any thread), after the work already posted.
void quit(int code = 0);

// Runs `work` on the toolkit's thread, later, from any thread. Urgent
// work (a command's answer) goes before idle work (events, drawing).
enum class Priority { Urgent, Idle };
void post(std::function<void()> work, Priority priority = Priority::Urgent);

}  // namespace platform::gui
