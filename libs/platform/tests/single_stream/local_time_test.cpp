// Local offsets from the time zone database, following TZ changes.
#include "platform/local_time.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <limits>
#include <optional>
#include <string>

namespace platform {
namespace {

// TZ belongs to the whole process, so the fixture saves it before each test and puts it back
// afterwards.
class LocalTimeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Left empty when TZ is unset, which is not the same as set to an empty string; TearDown
        // restores either state.
        if (const char* tz = ::getenv("TZ")) saved_ = tz;
    }
    void TearDown() override {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        // The restored value takes effect for later tests only after a reload.
        reload_time_zone();
    }
    static void use_zone(const char* zone) {
        ::setenv("TZ", zone, 1);
        reload_time_zone();
    }

    std::optional<std::string> saved_;
};

TEST_F(LocalTimeTest, FollowsTheZoneLoadedLast) {
    // 2026-07-01T12:00:00Z
    constexpr std::int64_t summer = 1'782'907'200;
    use_zone("UTC");
    EXPECT_EQ(local_utc_offset(summer), 0);
    use_zone("America/New_York");
    EXPECT_EQ(local_utc_offset(summer), -4 * 3600);
    use_zone("Europe/Berlin");
    EXPECT_EQ(local_utc_offset(summer), 2 * 3600);
    // 2026-01-01T12:00:00Z
    EXPECT_EQ(local_utc_offset(1'767'268'800), 3600);
}

TEST_F(LocalTimeTest, AnInstantBeyondTheCalendarHasNoOffset) {
    use_zone("UTC");
    // About 9.2e18 seconds is some 292 billion years, more than the int year of a struct tm can
    // hold.
    EXPECT_EQ(local_utc_offset(std::numeric_limits<std::int64_t>::max()), std::nullopt);
}

}  // namespace
}  // namespace platform
