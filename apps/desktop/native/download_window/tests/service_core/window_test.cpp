// The download window's open state and next boundary, to the millisecond,
// for same-day and overnight windows, with fixed offsets and under real
// time zones on the 2026 daylight-saving days.
#include "download_window/window.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/local_time.hpp"

namespace download_window {
namespace {

using namespace std::chrono;

constexpr std::int64_t kHour = 3'600'000;

// ms since 1970 of a UTC date-time.
std::int64_t utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0, int ms = 0) {
    const sys_days day = year{y} / mo / d;
    return duration_cast<milliseconds>(day.time_since_epoch()).count() +
           ((h * 60 + mi) * 60 + s) * std::int64_t{1000} + ms;
}

OffsetLookup fixed(std::int64_t seconds) {
    return [seconds](std::int64_t) { return std::optional<std::int64_t>(seconds); };
}

std::optional<WindowState> state(bool open, std::int64_t next) { return WindowState{open, next}; }

TEST(WindowParseTest, NeedsTwoDifferentTimes) {
    EXPECT_EQ(parse_window("09:00", "17:30"), (DownloadWindow{true, {9, 0}, {17, 30}}));
    EXPECT_EQ(parse_window("22:00", "22:00"), std::unexpected(WindowTimeError::StartEqualsEnd));
    EXPECT_EQ(parse_window("22:00", "22:0"), std::unexpected(WindowTimeError::InvalidTime));
    EXPECT_EQ(parse_window("9:00", "17:00"), std::unexpected(WindowTimeError::InvalidTime));
    EXPECT_EQ(parse_window("bad", "bad"), std::unexpected(WindowTimeError::InvalidTime));
}

// Local time is UTC+05:30 here, so a mistake in applying the offset shows.
TEST(WindowEvaluateTest, SameDayWindowOpensAndClosesOnTheMinute) {
    const auto offsets = fixed(5 * 3600 + 1800);
    const std::int64_t shift = 5 * kHour + kHour / 2;
    auto local = [&](unsigned d, int h, int mi, int s = 0, int ms = 0) {
        return utc(2026, 6, d, h, mi, s, ms) - shift;
    };
    const TimeOfDay nine{9, 0}, five_pm{17, 0};
    struct Case {
        std::int64_t now;
        std::optional<WindowState> expected;
    };
    const Case cases[] = {
        {local(10, 8, 59, 59, 999), state(false, local(10, 9, 0))},
        {local(10, 9, 0), state(true, local(10, 17, 0))},
        {local(10, 16, 59, 59, 999), state(true, local(10, 17, 0))},
        {local(10, 17, 0), state(false, local(11, 9, 0))},
        {local(10, 0, 0), state(false, local(10, 9, 0))},
        {local(10, 23, 59, 59, 999), state(false, local(11, 9, 0))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(evaluate(nine, five_pm, c.now, offsets), c.expected) << c.now;
}

TEST(WindowEvaluateTest, OvernightWindowSpansMidnight) {
    const auto offsets = fixed(0);
    const TimeOfDay ten_pm{22, 0}, six_am{6, 0};
    struct Case {
        std::int64_t now;
        std::optional<WindowState> expected;
    };
    const Case cases[] = {
        {utc(2026, 6, 10, 23, 30), state(true, utc(2026, 6, 11, 6, 0))},
        {utc(2026, 6, 11, 5, 59), state(true, utc(2026, 6, 11, 6, 0))},
        {utc(2026, 6, 11, 5, 59, 59, 999), state(true, utc(2026, 6, 11, 6, 0))},
        {utc(2026, 6, 11, 6, 0), state(false, utc(2026, 6, 11, 22, 0))},
        {utc(2026, 6, 11, 12, 0), state(false, utc(2026, 6, 11, 22, 0))},
        {utc(2026, 6, 11, 21, 59, 59, 999), state(false, utc(2026, 6, 11, 22, 0))},
        {utc(2026, 6, 11, 22, 0), state(true, utc(2026, 6, 12, 6, 0))},
        {utc(2026, 12, 31, 23, 0), state(true, utc(2027, 1, 1, 6, 0))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(evaluate(ten_pm, six_am, c.now, offsets), c.expected) << c.now;
}

TEST(WindowEvaluateTest, UnusableOffsetsOrInstantsGiveNothing) {
    const TimeOfDay a{9, 0}, b{17, 0};
    const std::int64_t now = utc(2026, 6, 10, 12, 0);
    EXPECT_EQ(evaluate(a, b, now, [](std::int64_t) { return std::optional<std::int64_t>(); }),
              std::nullopt);
    EXPECT_EQ(evaluate(a, b, now, fixed(26 * 3600)), std::nullopt);
    EXPECT_EQ(evaluate(a, b, now, fixed(-26 * 3600)), std::nullopt);
    EXPECT_TRUE(evaluate(a, b, now, fixed(26 * 3600 - 1)).has_value());
    EXPECT_EQ(evaluate(a, b, utc(10000, 1, 1, 0, 0), fixed(0)), std::nullopt);
    EXPECT_EQ(evaluate(a, b, std::numeric_limits<std::int64_t>::max(), fixed(0)), std::nullopt);
    EXPECT_EQ(evaluate(a, b, std::numeric_limits<std::int64_t>::min(), fixed(0)), std::nullopt);
    EXPECT_EQ(boundary_at(now, 24, 0, fixed(0)), std::nullopt);
    EXPECT_EQ(boundary_at(now, 12, 60, fixed(0)), std::nullopt);
}

// Real time zones through the machine's zone database, as the scheduler
// uses it: TZ is set, and every evaluation re-reads it.
class WindowTimeZoneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* tz = ::getenv("TZ")) saved_ = tz;
    }
    void TearDown() override {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        platform::reload_time_zone();
    }
    static void zone(const char* name) { ::setenv("TZ", name, 1); }

    std::optional<std::string> saved_;
};

TEST_F(WindowTimeZoneTest, NewYorkSpringForwardPlacesSkippedTimesAtThreeOClock) {
    zone("America/New_York");
    // 2026-03-08: 02:00 EST (07:00 UTC) becomes 03:00 EDT.
    const std::int64_t midnight = utc(2026, 3, 8, 5, 0);
    EXPECT_EQ(boundary_at(midnight, 2, 30), utc(2026, 3, 8, 7, 0));
    EXPECT_EQ(boundary_at(midnight, 2, 0), utc(2026, 3, 8, 7, 0));
    EXPECT_EQ(boundary_at(midnight, 3, 0), utc(2026, 3, 8, 7, 0));
    EXPECT_EQ(boundary_at(midnight, 1, 59), utc(2026, 3, 8, 6, 59));
    EXPECT_EQ(boundary_at(midnight, 9, 0), utc(2026, 3, 8, 13, 0));

    const TimeOfDay half_two{2, 30}, four{4, 0};
    EXPECT_EQ(evaluate(half_two, four, utc(2026, 3, 8, 6, 59, 59, 999)),
              state(false, utc(2026, 3, 8, 7, 0)));
    EXPECT_EQ(evaluate(half_two, four, utc(2026, 3, 8, 7, 0)), state(true, utc(2026, 3, 8, 8, 0)));
    EXPECT_EQ(evaluate(half_two, four, utc(2026, 3, 8, 7, 59, 59, 999)),
              state(true, utc(2026, 3, 8, 8, 0)));
    EXPECT_EQ(evaluate(half_two, four, utc(2026, 3, 8, 8, 0)),
              state(false, utc(2026, 3, 9, 6, 30)));
    // A day window across the change: the evening before, 09:00 is at 13:00 UTC.
    EXPECT_EQ(evaluate({9, 0}, {17, 0}, utc(2026, 3, 7, 22, 0)),
              state(false, utc(2026, 3, 8, 13, 0)));
}

TEST_F(WindowTimeZoneTest, NewYorkFallBackUsesTheFirstOfTheRepeatedTimes) {
    zone("America/New_York");
    // 2026-11-01: 02:00 EDT (06:00 UTC) becomes 01:00 EST; 01:30 is shown
    // at 05:30 and again at 06:30 UTC.
    EXPECT_EQ(boundary_at(utc(2026, 11, 1, 4, 0), 1, 30), utc(2026, 11, 1, 5, 30));
    // Between the two showings the next 01:30 is the following day's.
    EXPECT_EQ(boundary_at(utc(2026, 11, 1, 5, 45), 1, 30), utc(2026, 11, 2, 6, 30));

    const TimeOfDay one{1, 0}, half_one{1, 30};
    EXPECT_EQ(evaluate(one, half_one, utc(2026, 11, 1, 4, 59, 59, 999)),
              state(false, utc(2026, 11, 1, 5, 0)));
    EXPECT_EQ(evaluate(one, half_one, utc(2026, 11, 1, 5, 0)),
              state(true, utc(2026, 11, 1, 5, 30)));
    EXPECT_EQ(evaluate(one, half_one, utc(2026, 11, 1, 5, 29, 59, 999)),
              state(true, utc(2026, 11, 1, 5, 30)));
    EXPECT_EQ(evaluate(one, half_one, utc(2026, 11, 1, 5, 30)),
              state(false, utc(2026, 11, 2, 6, 0)));
    // The repeated hour does not open the window a second time.
    EXPECT_EQ(evaluate(one, half_one, utc(2026, 11, 1, 6, 10)),
              state(false, utc(2026, 11, 2, 6, 0)));
    EXPECT_EQ(evaluate({9, 0}, {17, 0}, utc(2026, 11, 1, 21, 59, 59, 999)),
              state(true, utc(2026, 11, 1, 22, 0)));
}

TEST_F(WindowTimeZoneTest, BerlinSpringForwardClosesAnOvernightWindowAtTheJump) {
    zone("Europe/Berlin");
    // 2026-03-29: 02:00 CET (01:00 UTC) becomes 03:00 CEST.
    EXPECT_EQ(boundary_at(utc(2026, 3, 28, 23, 0), 2, 30), utc(2026, 3, 29, 1, 0));
    const TimeOfDay ten_pm{22, 0}, half_two{2, 30};
    EXPECT_EQ(evaluate(ten_pm, half_two, utc(2026, 3, 29, 0, 59, 59, 999)),
              state(true, utc(2026, 3, 29, 1, 0)));
    EXPECT_EQ(evaluate(ten_pm, half_two, utc(2026, 3, 29, 1, 0)),
              state(false, utc(2026, 3, 29, 20, 0)));
    // The evening before the change 22:00 is still CET.
    EXPECT_EQ(evaluate(ten_pm, half_two, utc(2026, 3, 28, 20, 59, 59, 999)),
              state(false, utc(2026, 3, 28, 21, 0)));
}

// Closed only from 02:15 to 02:45 each night: on the day the clock skips
// both, the closing and the opening fall on the same instant and the
// window never closes, rather than staying shut the whole day before.
TEST_F(WindowTimeZoneTest, OvernightWindowWhoseClosedSpanIsSkippedStaysOpen) {
    zone("Europe/Berlin");
    // 2026-03-29: 02:00 CET (01:00 UTC) becomes 03:00 CEST.
    const TimeOfDay quarter_to_three{2, 45}, quarter_past_two{2, 15};
    struct Case {
        std::int64_t now;
        std::optional<WindowState> expected;
    };
    const Case cases[] = {
        // The day before, 02:45 CET opens it as on any other night.
        {utc(2026, 3, 28, 1, 44, 59, 999), state(false, utc(2026, 3, 28, 1, 45))},
        {utc(2026, 3, 28, 1, 45), state(true, utc(2026, 3, 29, 1, 0))},
        {utc(2026, 3, 28, 12, 0), state(true, utc(2026, 3, 29, 1, 0))},
        {utc(2026, 3, 29, 0, 59, 59, 999), state(true, utc(2026, 3, 29, 1, 0))},
        // From the jump on, the next night's span is the next change.
        {utc(2026, 3, 29, 1, 0), state(true, utc(2026, 3, 30, 0, 15))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(evaluate(quarter_to_three, quarter_past_two, c.now), c.expected) << c.now;
    // A same-day window inside the skipped hour still never opens.
    EXPECT_EQ(evaluate(quarter_past_two, quarter_to_three, utc(2026, 3, 28, 12, 0)),
              state(false, utc(2026, 3, 29, 1, 0)));
    EXPECT_EQ(evaluate(quarter_past_two, quarter_to_three, utc(2026, 3, 29, 1, 0)),
              state(false, utc(2026, 3, 30, 0, 15)));
}

TEST_F(WindowTimeZoneTest, BerlinFallBackUsesTheFirstOfTheRepeatedTimes) {
    zone("Europe/Berlin");
    // 2026-10-25: 03:00 CEST (01:00 UTC) becomes 02:00 CET; 02:30 is shown
    // at 00:30 and again at 01:30 UTC; 03:00 only once, at 02:00 UTC.
    EXPECT_EQ(boundary_at(utc(2026, 10, 24, 22, 0), 2, 30), utc(2026, 10, 25, 0, 30));
    EXPECT_EQ(boundary_at(utc(2026, 10, 25, 0, 45), 2, 30), utc(2026, 10, 26, 1, 30));
    EXPECT_EQ(boundary_at(utc(2026, 10, 24, 22, 0), 3, 0), utc(2026, 10, 25, 2, 0));

    const TimeOfDay half_two{2, 30}, three{3, 0};
    EXPECT_EQ(evaluate(half_two, three, utc(2026, 10, 25, 0, 29, 59, 999)),
              state(false, utc(2026, 10, 25, 0, 30)));
    EXPECT_EQ(evaluate(half_two, three, utc(2026, 10, 25, 0, 30)),
              state(true, utc(2026, 10, 25, 2, 0)));
    EXPECT_EQ(evaluate(half_two, three, utc(2026, 10, 25, 1, 59, 59, 999)),
              state(true, utc(2026, 10, 25, 2, 0)));
    EXPECT_EQ(evaluate(half_two, three, utc(2026, 10, 25, 2, 0)),
              state(false, utc(2026, 10, 26, 1, 30)));
}

// Changes that are not a whole hour at 02:00: Lord Howe moves by 30
// minutes, the Chatham Islands at 02:45 and Chile at midnight, so a skipped
// time lands on the first minute after the jump wherever that is, and a
// repeated one on its first showing.
TEST_F(WindowTimeZoneTest, PartHourAndMidnightChangesPlaceTimesAsTheClockShowsThem) {
    // Chile's rule written out, so that no later change of the zone
    // database moves these days: summer time from the end of the first
    // Saturday of September to the end of the first Saturday of April.
    const char* chile = "<-04>4<-03>,M9.1.6/24,M4.1.6/24";
    struct Boundary {
        const char* zone;
        std::int64_t now;
        TimeOfDay time;
        std::int64_t expected;
    };
    const Boundary boundaries[] = {
        // 2026-10-04, Lord Howe: 02:00 (+10:30, 15:30 UTC) becomes 02:30 (+11).
        {"Australia/Lord_Howe", utc(2026, 10, 3, 13, 0), {1, 59}, utc(2026, 10, 3, 15, 29)},
        {"Australia/Lord_Howe", utc(2026, 10, 3, 13, 0), {2, 0}, utc(2026, 10, 3, 15, 30)},
        {"Australia/Lord_Howe", utc(2026, 10, 3, 13, 0), {2, 15}, utc(2026, 10, 3, 15, 30)},
        {"Australia/Lord_Howe", utc(2026, 10, 3, 13, 0), {2, 31}, utc(2026, 10, 3, 15, 31)},
        // 2026-04-05, Lord Howe: 02:00 (+11, 15:00 UTC) becomes 01:30 (+10:30).
        {"Australia/Lord_Howe", utc(2026, 4, 4, 13, 0), {1, 45}, utc(2026, 4, 4, 14, 45)},
        {"Australia/Lord_Howe", utc(2026, 4, 4, 14, 50), {1, 45}, utc(2026, 4, 5, 15, 15)},
        {"Australia/Lord_Howe", utc(2026, 4, 4, 13, 0), {2, 0}, utc(2026, 4, 4, 15, 30)},
        // 2026-09-27, Chatham: 02:45 (+12:45, 14:00 UTC) becomes 03:45 (+13:45).
        {"Pacific/Chatham", utc(2026, 9, 26, 12, 0), {2, 44}, utc(2026, 9, 26, 13, 59)},
        {"Pacific/Chatham", utc(2026, 9, 26, 12, 0), {3, 0}, utc(2026, 9, 26, 14, 0)},
        // 2026-04-05, Chatham: 03:45 (+13:45, 14:00 UTC) becomes 02:45 (+12:45).
        {"Pacific/Chatham", utc(2026, 4, 4, 12, 0), {3, 0}, utc(2026, 4, 4, 13, 15)},
        {"Pacific/Chatham", utc(2026, 4, 4, 13, 30), {3, 0}, utc(2026, 4, 5, 14, 15)},
        // 2026-09-06, Chile: midnight (-4, 04:00 UTC) becomes 01:00 (-3).
        {chile, utc(2026, 9, 5, 12, 0), {0, 30}, utc(2026, 9, 6, 4, 0)},
    };
    for (const auto& b : boundaries) {
        zone(b.zone);
        EXPECT_EQ(boundary_at(b.now, b.time.hour, b.time.minute), b.expected)
            << b.zone << " " << b.now << " " << int(b.time.hour) << ":" << int(b.time.minute);
    }

    struct Evaluation {
        const char* zone;
        std::string_view window;  // "HH:MM-HH:MM"
        std::int64_t now;
        std::optional<WindowState> expected;
    };
    const Evaluation evaluations[] = {
        // A same-day window wholly inside Lord Howe's skipped half hour never opens.
        {"Australia/Lord_Howe", "02:10-02:20", utc(2026, 10, 3, 13, 0),
         state(false, utc(2026, 10, 3, 15, 30))},
        {"Australia/Lord_Howe", "02:10-02:20", utc(2026, 10, 3, 15, 30),
         state(false, utc(2026, 10, 4, 15, 10))},
        // Opened by the first 01:30, it stays open through the repeated half hour.
        {"Australia/Lord_Howe", "01:30-02:00", utc(2026, 4, 4, 14, 30),
         state(true, utc(2026, 4, 4, 15, 30))},
        {"Australia/Lord_Howe", "01:30-02:00", utc(2026, 4, 4, 15, 10),
         state(true, utc(2026, 4, 4, 15, 30))},
        // An overnight window closing in Chatham's skipped hour closes at the jump.
        {"Pacific/Chatham", "22:00-03:00", utc(2026, 9, 26, 13, 59, 59, 999),
         state(true, utc(2026, 9, 26, 14, 0))},
        {"Pacific/Chatham", "22:00-03:00", utc(2026, 9, 26, 14, 0),
         state(false, utc(2026, 9, 27, 8, 15))},
        // Chile: a window closing at the skipped 00:30 closes at 01:00.
        {chile, "23:00-00:30", utc(2026, 9, 6, 3, 59, 59, 999), state(true, utc(2026, 9, 6, 4, 0))},
        {chile, "23:00-00:30", utc(2026, 9, 6, 4, 0), state(false, utc(2026, 9, 7, 2, 0))},
        // 2026-04-05, Chile: midnight (-3, 03:00 UTC) becomes 23:00 (-4) of
        // the 4th; the second 23:40 is inside the window the first 23:30 opened.
        {chile, "23:30-00:15", utc(2026, 4, 5, 2, 29, 59, 999),
         state(false, utc(2026, 4, 5, 2, 30))},
        {chile, "23:30-00:15", utc(2026, 4, 5, 3, 40), state(true, utc(2026, 4, 5, 4, 15))},
    };
    for (const auto& e : evaluations) {
        zone(e.zone);
        auto window = parse_window(e.window.substr(0, 5), e.window.substr(6));
        ASSERT_TRUE(window) << e.window;
        EXPECT_EQ(evaluate(window->start, window->end, e.now), e.expected)
            << e.zone << " " << e.window << " " << e.now;
    }
}

TEST_F(WindowTimeZoneTest, AChangeOfTimeZoneTakesEffectAtTheNextEvaluation) {
    const std::int64_t now = utc(2026, 6, 10, 12, 0);
    zone("UTC");
    EXPECT_EQ(evaluate({9, 0}, {17, 0}, now), state(true, utc(2026, 6, 10, 17, 0)));
    zone("America/New_York");
    EXPECT_EQ(evaluate({9, 0}, {17, 0}, now), state(false, utc(2026, 6, 10, 13, 0)));
    zone("Europe/Berlin");
    EXPECT_EQ(evaluate({9, 0}, {17, 0}, now), state(true, utc(2026, 6, 10, 15, 0)));
}

}  // namespace
}  // namespace download_window
