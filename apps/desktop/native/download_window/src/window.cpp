#include "download_window/window.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/local_time.hpp"

namespace download_window {

namespace {

using namespace std::chrono;

constexpr std::int64_t kDay = 86'400;
// An offset this far from UTC either way is not a real one.
constexpr std::int64_t kMaxOffset = 26 * 3'600;
// How far either side of a skipped wall time the first minute after the
// jump is looked for.
constexpr std::int64_t kJumpSearch = 3 * 3'600;
constexpr std::int64_t kJumpStep = 60;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Day numbers since 1970-01-01 of the years -9999 to 9999.
bool within_calendar(std::int64_t day_number) {
    constexpr std::int64_t first = sys_days{year{-9999} / January / 1}.time_since_epoch().count();
    constexpr std::int64_t last = sys_days{year{9999} / December / 31}.time_since_epoch().count();
    return day_number >= first && day_number <= last;
}

class Offsets {
  public:
    explicit Offsets(const OffsetLookup& lookup) : lookup_(lookup) {}

    std::optional<std::int64_t> at(std::int64_t unix_seconds) const {
        auto offset = lookup_(unix_seconds);
        if (!offset || *offset >= kMaxOffset || *offset <= -kMaxOffset) return std::nullopt;
        return offset;
    }

  private:
    const OffsetLookup& lookup_;
};

// The instant (unix seconds) of local wall time `wall` (seconds since 1970
// read as if it were UTC) on one day, or nothing.
std::optional<std::int64_t> place_wall_time(std::int64_t wall, const Offsets& offsets) {
    std::vector<std::int64_t> candidates;
    for (std::int64_t probe : {wall - kDay, wall, wall + kDay}) {
        auto offset = offsets.at(probe);
        if (!offset) return std::nullopt;
        if (std::find(candidates.begin(), candidates.end(), *offset) == candidates.end())
            candidates.push_back(*offset);
    }
    std::vector<std::int64_t> valid;
    for (std::int64_t offset : candidates) {
        const std::int64_t instant = wall - offset;
        auto actual = offsets.at(instant);
        if (!actual) return std::nullopt;
        if (*actual == offset && std::find(valid.begin(), valid.end(), instant) == valid.end())
            valid.push_back(instant);
    }
    std::sort(valid.begin(), valid.end());
    if (valid.size() == 1 || valid.size() == 2) return valid.front();
    if (valid.size() > 2) return std::nullopt;

    // The wall time is skipped: the first minute whose wall time is not
    // earlier than the one asked for.
    const std::int64_t first = wall - candidates.front();
    for (std::int64_t step = -kJumpSearch; step <= kJumpSearch; step += kJumpStep) {
        const std::int64_t instant = first + step;
        auto offset = offsets.at(instant);
        if (!offset) return std::nullopt;
        if (instant + *offset >= wall) return instant;
    }
    return std::nullopt;
}

}  // namespace

std::expected<DownloadWindow, WindowTimeError> parse_window(std::string_view start,
                                                            std::string_view end) {
    auto opens = parse_time_of_day(start);
    auto closes = parse_time_of_day(end);
    if (!opens || !closes) return std::unexpected(WindowTimeError::InvalidTime);
    if (*opens == *closes) return std::unexpected(WindowTimeError::StartEqualsEnd);
    return DownloadWindow{true, *opens, *closes};
}

OffsetLookup system_offsets() {
    platform::reload_time_zone();
    return [](std::int64_t unix_seconds) { return platform::local_utc_offset(unix_seconds); };
}

std::optional<std::int64_t> boundary_at(std::int64_t now_ms, std::uint8_t hour, std::uint8_t minute,
                                        const OffsetLookup& lookup) {
    const Offsets offsets(lookup);
    const std::int64_t now_seconds = floor_div(now_ms, 1000);
    auto now_offset = offsets.at(now_seconds);
    if (!now_offset) return std::nullopt;
    const std::int64_t today = floor_div(now_seconds + *now_offset, kDay);
    if (hour > 23 || minute > 59) return std::nullopt;

    for (std::int64_t day = today; day <= today + 3; ++day) {
        if (!within_calendar(day)) return std::nullopt;
        const std::int64_t wall = day * kDay + hour * 3'600 + minute * 60;
        auto instant = place_wall_time(wall, offsets);
        if (!instant) return std::nullopt;
        const std::int64_t instant_ms = *instant * 1000;
        if (instant_ms > now_ms) return instant_ms;
    }
    return std::nullopt;
}

std::optional<std::int64_t> boundary_at(std::int64_t now_ms, std::uint8_t hour,
                                        std::uint8_t minute) {
    return boundary_at(now_ms, hour, minute, system_offsets());
}

std::optional<WindowState> evaluate(TimeOfDay start, TimeOfDay end, std::int64_t now_ms,
                                    const OffsetLookup& offsets) {
    if (!within_calendar(floor_div(floor_div(now_ms, 1000), kDay))) return std::nullopt;
    auto opens = boundary_at(now_ms, start.hour, start.minute, offsets);
    auto closes = boundary_at(now_ms, end.hour, end.minute, offsets);
    if (!opens || !closes) return std::nullopt;
    // Both on one instant: the day's clock skipped the span between them.
    // A window across midnight then never closes that night; one within a
    // day never opens.
    const bool crosses_midnight =
        end.hour < start.hour || (end.hour == start.hour && end.minute < start.minute);
    const bool open = *closes < *opens || (*closes == *opens && crosses_midnight);
    return WindowState{open, open ? *closes : *opens};
}

std::optional<WindowState> evaluate(TimeOfDay start, TimeOfDay end, std::int64_t now_ms) {
    return evaluate(start, end, now_ms, system_offsets());
}

}  // namespace download_window
