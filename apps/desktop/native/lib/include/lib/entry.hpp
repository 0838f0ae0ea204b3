// The executable's entry: resolves the user's folders, creates the data
// directory, starts diagnostics, builds the frame and runs its loop with
// the setup step; SIGTERM and SIGINT end the application as its quit does.
#pragma once

#include <functional>

#include "frame/app.hpp"

namespace lib {

struct EntryHooks {
    // Runs on the loop's thread before the setup step (for tests that put
    // managed values of their own in place first).
    std::function<void(frame::App&)> before_setup;
    // Runs on the loop's thread once the setup has finished (for tests
    // that need a task of their own in the running application).
    std::function<void(frame::App&)> after_setup;
};

// The whole run of the process; never returns while the application runs,
// and ends the process itself. Exit codes: 0 for a quit (tray, command,
// SIGTERM or SIGINT) and for a copy that finds the instance lock held; 1
// when the folders cannot be resolved, the data directory cannot be
// created, the instance lock cannot be taken or a setup step fails; 101
// when the generated context cannot be built.
[[noreturn]] void main(const EntryHooks& hooks = {});

}  // namespace lib
