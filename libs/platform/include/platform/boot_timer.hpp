// A one-shot timer on a clock that goes on counting while the machine is
// suspended. A steady clock stops for the suspend: a wait for a time of day
// set before a laptop slept would end that much too late.
#pragma once

#include <chrono>

namespace platform::boot_timer {

// A new timer, not set, as a descriptor that reads ready once the time set
// has passed (non-blocking, closed on exec); -1 when there is none. The
// caller owns the descriptor.
int create();

// Sets the timer to pass `after` from now, replacing what was set, and
// clears a passing not yet read. False when the system refuses.
bool set(int timer, std::chrono::nanoseconds after);

}  // namespace platform::boot_timer
