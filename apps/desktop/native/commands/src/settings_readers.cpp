/*
 * Reads single settings and turns missing, failed or ill-formed text into a value that callers can
 * use. Most readers fall back quietly to a default or to nullopt, while read_bool_setting reports
 * a SettingFault. Some come in two forms, for a store or for a connection the caller already
 * holds, with the same rules in both.
 */
#include "commands/settings_readers.hpp"

#include <algorithm>
#include <enum_text/enum_text.hpp>
#include <filesystem>

#include "download_core/text.hpp"
#include "download_window/time_of_day.hpp"
#include "persistence/settings.hpp"

namespace commands {

namespace {

using download_core::text::ascii_iequals;
using download_core::text::parse_i64;
using download_core::text::trim;

// The stored text; a store error reads as no row.
std::optional<std::string> stored(const persistence::Store& store, std::string_view key) {
    auto value = store.run(persistence::get_setting, key);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// The range is checked on the signed value before the cast; otherwise "-1" would wrap to a huge
// count. "0" and "9" are refused, not clamped.
std::optional<std::uint32_t> one_to_eight(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto number = parse_i64(*text);
    if (!number || *number < 1 || *number > 8) return std::nullopt;
    return static_cast<std::uint32_t>(*number);
}

constexpr enum_text::Table<SettingFault, 2> kFaults = {{
    {SettingFault::Invalid, "invalid"},
    {SettingFault::Unreadable, "unreadable"},
}};
static_assert(enum_text::is_ordered_and_distinct(kFaults));

}  // namespace

std::string_view as_str(SettingFault fault) {
    return enum_text::name(kFaults, fault, "unreadable");
}

namespace {

// Keeps three outcomes apart: a failed read is Unreadable, a missing row means true, and text
// other than exactly "true" or "false" is Invalid. So "True" is a fault, not a yes.
std::expected<bool, SettingFault> bool_setting(
    const std::expected<std::optional<std::string>, persistence::StoreError>& value) {
    if (!value) return std::unexpected(SettingFault::Unreadable);
    if (!*value) return true;
    if (**value == "true") return true;
    if (**value == "false") return false;
    return std::unexpected(SettingFault::Invalid);
}

// Numbers out of range are clamped, unlike in one_to_eight: "250" gives 100 and "-5" gives 0.
// Missing or non-numeric text gives the default. Clamping must come before the cast, as 256 would
// become 0 in eight bits.
std::uint8_t sound_volume(const std::optional<std::string>& text) {
    if (!text) return kDefaultSoundVolume;
    auto number = parse_i64(trim(*text));
    if (!number) return kDefaultSoundVolume;
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(*number, 0, 100));
}

// The stored text on the caller's connection; a store error reads as no row.
std::optional<std::string> stored(persistence::Connection& connection, std::string_view key) {
    auto value = persistence::get_setting(connection, key);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace

std::expected<bool, SettingFault> read_bool_setting(const persistence::Store& store,
                                                    std::string_view key) {
    return bool_setting(store.run(persistence::get_setting, key));
}

std::expected<bool, SettingFault> read_bool_setting(persistence::Connection& connection,
                                                    std::string_view key) {
    return bool_setting(persistence::get_setting(connection, key));
}

// Off unless the row is exactly "true". A missing row reads as false here, the opposite of
// read_bool_setting.
bool read_completion_sound_enabled(const persistence::Store& store) {
    return stored(store, setting_keys::kSoundCompleted) == std::optional<std::string>("true");
}

bool read_completion_sound_enabled(persistence::Connection& connection) {
    return stored(connection, setting_keys::kSoundCompleted) == std::optional<std::string>("true");
}

std::uint8_t read_sound_volume(const persistence::Store& store) {
    return sound_volume(stored(store, setting_keys::kSoundVolume));
}

std::uint8_t read_sound_volume(persistence::Connection& connection) {
    return sound_volume(stored(connection, setting_keys::kSoundVolume));
}

// Parses the text and formats it again, so callers get one standard form of the time. Text that is
// no time gives nullopt.
std::optional<std::string> read_window_time(const persistence::Store& store, std::string_view key) {
    auto text = stored(store, key);
    if (!text) return std::nullopt;
    auto time = download_window::parse_time_of_day(*text);
    if (!time) return std::nullopt;
    return download_window::format_time_of_day(*time);
}

std::optional<std::string> read_text_setting(const persistence::Store& store,
                                             std::string_view key) {
    auto text = stored(store, key);
    // Blank text counts as unset, but a text that is kept comes back as stored, outer blanks
    // included.
    if (!text || trim(*text).empty()) return std::nullopt;
    return text;
}

std::optional<std::string> read_download_dir(const persistence::Store& store) {
    auto text = stored(store, setting_keys::kDownloadDir);
    if (!text || text->empty()) return std::nullopt;
    // Only a chosen folder is written here, always absolute: anything else
    // was edited by hand and would refuse every new download.
    if (!std::filesystem::path(*text).is_absolute() || text->find('\0') != std::string::npos)
        return std::nullopt;
    return text;
}

// A bad count is not moved to the nearest limit: "12" gives the default, not 8.
std::uint32_t read_max_active_downloads(const persistence::Store& store) {
    return one_to_eight(stored(store, setting_keys::kMaxActiveDownloads))
        .value_or(kDefaultMaxActiveDownloads);
}

// 0 lies outside the accepted 1 to 8, so it can only mean that no valid limit was read.
std::uint32_t read_per_host_download_limit(const persistence::Store& store) {
    return one_to_eight(stored(store, setting_keys::kPerHostDownloadLimit)).value_or(0);
}

// Bad text gives the same nullopt as "unlimited" in any ASCII case. For "+500" the sign is
// dropped, and `limit` grows through 5, 50 and 500 before the range check.
std::optional<std::uint64_t> read_global_download_limit_bps(const persistence::Store& store) {
    auto text = stored(store, setting_keys::kGlobalDownloadLimitBps);
    if (!text) return std::nullopt;
    std::string_view value = trim(*text);
    if (value.empty() || ascii_iequals(value, "unlimited")) return std::nullopt;
    // One leading plus is allowed. A second one fails as a non-digit, and a lone "+" leaves
    // nothing to read.
    if (value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t limit = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        if (limit > kMaxGlobalLimitBps)
            return std::nullopt;  // far out of range; stop before overflow
        limit = limit * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The check in the loop sees the value before each new digit, so the last digit can still
    // carry it past the maximum. Both bounds are inclusive.
    if (limit < kMinGlobalLimitBps || limit > kMaxGlobalLimitBps) return std::nullopt;
    return limit;
}

// Running is the default: only the exact text "paused" stops it, so a failed read leaves it on.
bool read_dispatch_running(const persistence::Store& store) {
    return stored(store, setting_keys::kSchedulerDispatch) != std::optional<std::string>("paused");
}

}  // namespace commands
