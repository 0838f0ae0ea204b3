/*
 * Converts between "HH:MM" text and TimeOfDay; whatever parsing accepts, formatting turns back
 * into the same five characters.
 */
#include "download_window/time_of_day.hpp"

#include <fmt/format.h>

namespace download_window {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::optional<TimeOfDay> parse_time_of_day(std::string_view text) {
    // The length test comes first, so the indexing here and below stays in bounds.
    if (text.size() != 5 || text[2] != ':') return std::nullopt;
    if (!is_digit(text[0]) || !is_digit(text[1]) || !is_digit(text[3]) || !is_digit(text[4]))
        return std::nullopt;
    const int hour = (text[0] - '0') * 10 + (text[1] - '0');
    const int minute = (text[3] - '0') * 10 + (text[4] - '0');
    if (hour >= 24 || minute >= 60) return std::nullopt;
    return TimeOfDay{static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute)};
}

std::string format_time_of_day(TimeOfDay time) {
    // No range check here: hour 24 gives "24:00", which parsing refuses.
    return fmt::format("{:02}:{:02}", time.hour, time.minute);
}

}  // namespace download_window
