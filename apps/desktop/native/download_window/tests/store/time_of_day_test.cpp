/*
 * Pins the text form of a time of day: parsing takes exactly two digits, a colon and two digits
 * from 00:00 to 23:59, and formatting pads back to it.
 */
#include "download_window/time_of_day.hpp"

#include <gtest/gtest.h>

namespace download_window {
namespace {

TEST(TimeOfDayTest, AcceptsExactlyHoursAndMinutes) {
    EXPECT_EQ(parse_time_of_day("00:00"), (TimeOfDay{0, 0}));
    EXPECT_EQ(parse_time_of_day("07:05"), (TimeOfDay{7, 5}));
    EXPECT_EQ(parse_time_of_day("23:59"), (TimeOfDay{23, 59}));
    // Near misses, each one step away from the accepted form.
    for (const char* refused :
         {"7:05", "07:5", "0705", "07-05", "07:05 ", " 07:05", "24:00", "12:60", "", "09:30:00",
          "+7:05", "0a:00", "07::5", "\xd9\xa0\xd9\xa1:00"}) {
        EXPECT_EQ(parse_time_of_day(refused), std::nullopt) << "[" << refused << "]";
    }
    EXPECT_EQ(format_time_of_day({7, 5}), "07:05");
    EXPECT_EQ(format_time_of_day({23, 0}), "23:00");
}

}  // namespace
}  // namespace download_window
