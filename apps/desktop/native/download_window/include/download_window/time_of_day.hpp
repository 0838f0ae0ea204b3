// Times of day of the daily download window, in their stored "HH:MM" form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace download_window {

struct TimeOfDay {
    std::uint8_t hour = 0;    // 0 to 23
    std::uint8_t minute = 0;  // 0 to 59

    friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

// Exactly two ASCII digits, ":" and two ASCII digits, hour below 24 and
// minute below 60; no white space, no sign. Anything else is nothing.
std::optional<TimeOfDay> parse_time_of_day(std::string_view text);

// The stored form: two-digit hour, ":", two-digit minute.
std::string format_time_of_day(TimeOfDay time);

}  // namespace download_window
