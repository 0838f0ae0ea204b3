// The stored settings of the update notice and of the update check's
// schedule, read from app_settings each time they are needed. A key that
// is absent, unreadable or malformed reads as none (or 0).
//
// Every call blocks on the store: run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/store.hpp"

namespace update_runtime {

namespace setting_keys {
inline constexpr std::string_view kSnoozedVersion = "update_snoozed_version";
inline constexpr std::string_view kRemindAfterMs = "update_remind_after_ms";
inline constexpr std::string_view kSkippedVersion = "update_skipped_version";
inline constexpr std::string_view kLastCheckMs = "update_last_check_ms";
inline constexpr std::string_view kBackoffStep = "update_backoff_step";
inline constexpr std::string_view kLastResult = "update_last_result";
}  // namespace setting_keys

struct NoticeSettings {
    std::optional<std::string> snoozed_version;
    std::optional<std::int64_t> remind_after_ms;  // only beside a snoozed version
    std::optional<std::string> skipped_version;
    friend bool operator==(const NoticeSettings&, const NoticeSettings&) = default;
};

// Stored-version rule: Unicode white space trimmed at both ends, then 1 to
// 64 characters.
std::optional<std::string> stored_version(std::string_view text);

// An optional "+" or "-", then decimal digits only, within signed 64 bits.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);
// An optional "+", then decimal digits only, within unsigned 32 bits.
std::optional<std::uint32_t> parse_unsigned_decimal(std::string_view text);

// Reads update_snoozed_version, update_remind_after_ms and
// update_skipped_version, in that order.
NoticeSettings read_notice_settings(const persistence::Store& store);

struct CheckSchedule {
    std::optional<std::int64_t> last_check_ms;
    std::uint32_t backoff_step = 0;
    friend bool operator==(const CheckSchedule&, const CheckSchedule&) = default;
};

// Reads update_last_check_ms, then update_backoff_step.
CheckSchedule read_check_schedule(const persistence::Store& store);

// 24 hours at step 0 and from step 5 on; 1, 2, 4 and 8 hours at steps 1
// to 4.
std::chrono::milliseconds check_interval(std::uint32_t backoff_step);

}  // namespace update_runtime
