// The download window handed to the scheduler, and the limits as setup
// builds them from the stored settings.
#pragma once

#include "download_window/window.hpp"
#include "persistence/store.hpp"
#include "scheduler/dispatch_limits.hpp"

namespace service {

// Stores the window under the write lock, then wakes the scheduler.
void set_download_window(scheduler::DispatchLimits& limits,
                         const download_window::DownloadWindow& window);

struct LoadedDispatchLimits {
    scheduler::SharedDispatchLimits limits;
    // The stored mode is "window" but its times could not be used; setup
    // warns that no window is being enforced.
    bool stored_window_unusable = false;
};

// The limits from the stored settings (each unreadable value at its
// default: 3 active, no per-host limit, running, no window), woken once.
// Blocks on the database.
LoadedDispatchLimits load_dispatch_limits(const persistence::Store& store);

}  // namespace service
