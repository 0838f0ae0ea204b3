// Work handed to the thread that runs GLib's default main context, from
// any thread, always later (never run inside the caller).
#pragma once

#include <functional>

namespace platform::detail {

enum class MainPriority {
    Answer,  // a command's answer: before drawing and other idle work
    Idle,    // events to the page: after input and drawing
};

void post_to_main(std::function<void()> work, MainPriority priority);

}  // namespace platform::detail
