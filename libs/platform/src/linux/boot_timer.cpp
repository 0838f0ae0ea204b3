#include "platform/boot_timer.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace platform::boot_timer {

int create() { return ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC); }

bool set(int timer, std::chrono::nanoseconds after) {
    // A passing not yet read would make the next wait end at once.
    std::uint64_t passed = 0;
    (void)!::read(timer, &passed, sizeof passed);
    // Zero would disarm it: the shortest wait is a nanosecond.
    const auto ns = std::max<std::chrono::nanoseconds::rep>(after.count(), 1);
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return ::timerfd_settime(timer, 0, &spec, nullptr) == 0;
}

}  // namespace platform::boot_timer
