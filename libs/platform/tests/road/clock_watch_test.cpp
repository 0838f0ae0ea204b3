// What wakes the scheduler when times of day move under its wait.
#include "platform/clock_watch.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

bool ready_within(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

std::string fdinfo(int fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::stringstream text;
    text << info.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

TEST(ClockWatch, ReportsAReplacedZoneFileAndNothingForItsNeighbours) {
    test_support::TempDir temp("clock_watch_zone");
    const auto zone = temp.path() / "localtime";
    write_file(zone, "Europe/Berlin");
    platform::ClockWatch watch(zone);
    ASSERT_GE(watch.fd(), 0);
    EXPECT_FALSE(ready_within(watch.fd(), 50ms));

    // A neighbour written wakes the descriptor but is no change.
    write_file(temp.path() / "hostname", "box");
    ASSERT_TRUE(ready_within(watch.fd(), 5s));
    EXPECT_FALSE(watch.take());
    EXPECT_FALSE(ready_within(watch.fd(), 50ms)) << "taken";

    // As a zone is switched: a new link renamed over the old file.
    write_file(temp.path() / "Tokyo", "JST-9");
    ASSERT_EQ(::symlink((temp.path() / "Tokyo").c_str(), (temp.path() / "lt.new").c_str()), 0);
    ASSERT_EQ(std::rename((temp.path() / "lt.new").c_str(), zone.c_str()), 0);
    ASSERT_TRUE(ready_within(watch.fd(), 5s));
    EXPECT_TRUE(watch.take());
    EXPECT_FALSE(ready_within(watch.fd(), 50ms));

    // Removed, then copied in as a file and written again in place, as
    // other tools do it.
    std::filesystem::remove(zone);
    ASSERT_TRUE(ready_within(watch.fd(), 5s));
    EXPECT_TRUE(watch.take());
    write_file(zone, "UTC0");
    ASSERT_TRUE(ready_within(watch.fd(), 5s));
    EXPECT_TRUE(watch.take());
    write_file(zone, "CET-1");
    ASSERT_TRUE(ready_within(watch.fd(), 5s));
    EXPECT_TRUE(watch.take());
}

// Setting the system clock here would move it for the whole machine; the
// kernel shows instead that a real-time timer is armed to be cancelled by
// any setting of the clock.
TEST(ClockWatch, WatchesTheSystemClockForBeingSet) {
    test_support::TempDir temp("clock_watch_clock");
    platform::ClockWatch watch(temp.path() / "localtime");
    ASSERT_GE(watch.fd(), 0);
    const std::regex member("tfd:\\s+(\\d+)");
    const auto text = fdinfo(watch.fd());
    std::vector<std::string> timers;
    for (std::sregex_iterator it(text.begin(), text.end(), member), end; it != end; ++it) {
        const auto info = fdinfo(std::stoi((*it)[1]));
        if (info.find("clockid:") != std::string::npos) timers.push_back(info);
    }
    ASSERT_EQ(timers.size(), 1u) << text;
    EXPECT_NE(timers[0].find("clockid: 0\n"), std::string::npos) << timers[0];  // CLOCK_REALTIME
    // TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET
    EXPECT_NE(timers[0].find("settime flags: 03\n"), std::string::npos) << timers[0];
    EXPECT_EQ(timers[0].find("it_value: (0, 0)"), std::string::npos) << "armed: " << timers[0];
    EXPECT_FALSE(watch.take()) << "nothing happened";
}

}  // namespace
