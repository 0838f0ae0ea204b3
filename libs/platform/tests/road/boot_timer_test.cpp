// The timer the scheduler waits on between passes.
#include "platform/boot_timer.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace std::chrono_literals;

// Whether the descriptor reads ready within `limit`.
bool ready_within(int timer, std::chrono::milliseconds limit) {
    pollfd p{timer, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

TEST(BootTimer, PassesOnceItsTimeHasGoneOnAClockThatCountsASuspend) {
    Descriptor timer{platform::boot_timer::create()};
    ASSERT_GE(timer.fd, 0);
    // A suspend cannot be made here; the kernel names the timer's clock.
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(timer.fd));
    std::stringstream text;
    text << info.rdbuf();
    EXPECT_NE(text.str().find("clockid: 7\n"), std::string::npos) << text.str();  // CLOCK_BOOTTIME

    EXPECT_FALSE(ready_within(timer.fd, 50ms)) << "not set: never passes";
    const auto from = std::chrono::steady_clock::now();
    ASSERT_TRUE(platform::boot_timer::set(timer.fd, 200ms));
    EXPECT_FALSE(ready_within(timer.fd, 100ms));
    EXPECT_TRUE(ready_within(timer.fd, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - from, 200ms);

    // Setting it again clears the passing not read and replaces the time.
    ASSERT_TRUE(platform::boot_timer::set(timer.fd, 1h));
    EXPECT_FALSE(ready_within(timer.fd, 50ms));
    ASSERT_TRUE(platform::boot_timer::set(timer.fd, 20ms));
    EXPECT_TRUE(ready_within(timer.fd, 5s));
    // No time at all still passes, rather than leaving the timer unset.
    ASSERT_TRUE(platform::boot_timer::set(timer.fd, 0ms));
    EXPECT_TRUE(ready_within(timer.fd, 5s));
}

}  // namespace
