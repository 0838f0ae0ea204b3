// The process itself: its environment and a thread with a stack of a
// chosen size.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace platform {

// The value of an environment variable of this process; none when unset.
std::optional<std::string> environment_variable(const char* name);

// Runs `job` on a new thread whose stack holds `stack_bytes`, and waits for
// it to end. False, with `job` never run, when no such thread can be made.
bool run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> job);

}  // namespace platform
