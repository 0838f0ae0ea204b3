// The daily download window: when it is open, and when it next opens or
// closes, in the machine's local time, including the days on which the
// local clock jumps. Start and end are local wall-clock times, turned into
// instants at every evaluation with the time zone in force then.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "download_window/time_of_day.hpp"

namespace download_window {

struct DownloadWindow {
    bool enabled = false;  // false: downloads may start at any hour
    TimeOfDay start;       // meaningless while disabled
    TimeOfDay end;         // differs from start while enabled

    friend bool operator==(const DownloadWindow&, const DownloadWindow&) = default;
};

enum class WindowTimeError : std::uint8_t {
    InvalidTime,     // either text is not "HH:MM"
    StartEqualsEnd,  // both name the same minute
};

// An enabled window from two "HH:MM" texts.
std::expected<DownloadWindow, WindowTimeError> parse_window(std::string_view start,
                                                            std::string_view end);

struct WindowState {
    bool open = false;
    std::int64_t next_boundary = 0;  // ms since 1970 UTC: when `open` next changes

    friend bool operator==(const WindowState&, const WindowState&) = default;
};

// The local time offset, in seconds east of UTC, at an instant given in
// seconds since 1970 UTC; nothing when it cannot be told.
using OffsetLookup = std::function<std::optional<std::int64_t>(std::int64_t unix_seconds)>;

// The machine's time zone, re-read at the moment this is called (so a
// change of time zone takes effect at the next evaluation).
OffsetLookup system_offsets();

// The first instant strictly after `now_ms` at which the local wall clock
// shows hour:minute, in ms since 1970 UTC. A time the clock skips falls on
// the first minute after the jump; a time shown twice means its first
// showing. Nothing when the offsets cannot place it.
std::optional<std::int64_t> boundary_at(std::int64_t now_ms, std::uint8_t hour, std::uint8_t minute,
                                        const OffsetLookup& offsets);
std::optional<std::int64_t> boundary_at(std::int64_t now_ms, std::uint8_t hour,
                                        std::uint8_t minute);

// Whether a window from `start` to `end` is open at `now_ms` and when that
// next changes. Nothing when either boundary cannot be placed or `now_ms`
// lies outside the years -9999 to 9999.
std::optional<WindowState> evaluate(TimeOfDay start, TimeOfDay end, std::int64_t now_ms,
                                    const OffsetLookup& offsets);
std::optional<WindowState> evaluate(TimeOfDay start, TimeOfDay end, std::int64_t now_ms);

}  // namespace download_window
