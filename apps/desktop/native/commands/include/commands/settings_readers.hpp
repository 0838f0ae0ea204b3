// Typed readers of the stored settings: each reads its key once through the
// store and turns the stored text into a value, with the key's default for
// a missing or unreadable text. Every call blocks on the database: run it
// on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/store.hpp"

namespace commands {

namespace setting_keys {
inline constexpr std::string_view kDownloadDir = "download_dir";
inline constexpr std::string_view kMaxActiveDownloads = "max_active_downloads";
inline constexpr std::string_view kPerHostDownloadLimit = "per_host_download_limit";
inline constexpr std::string_view kGlobalDownloadLimitBps = "global_download_limit_bps";
inline constexpr std::string_view kSchedulerDispatch = "scheduler_dispatch";
inline constexpr std::string_view kDownloadWindowMode = "download_window_mode";
inline constexpr std::string_view kDownloadWindowStart = "download_window_start";
inline constexpr std::string_view kDownloadWindowEnd = "download_window_end";
inline constexpr std::string_view kNotifyCompleted = "notify_completed";
inline constexpr std::string_view kNotifyFailed = "notify_failed";
inline constexpr std::string_view kSoundCompleted = "sound_completed";
inline constexpr std::string_view kSoundVolume = "sound_volume";
}  // namespace setting_keys

// Why a boolean setting could not be used.
enum class SettingFault : std::uint8_t {
    Invalid = 0,     // stored, but neither "true" nor "false"
    Unreadable = 1,  // the store could not be read
};

// "invalid" or "unreadable".
std::string_view as_str(SettingFault fault);

// A missing key is true; exactly "true" or "false" give that value.
std::expected<bool, SettingFault> read_bool_setting(const persistence::Store& store,
                                                    std::string_view key);
// The same on the caller's connection (inside its transaction).
std::expected<bool, SettingFault> read_bool_setting(persistence::Connection& connection,
                                                    std::string_view key);

// True only when `sound_completed` holds exactly "true".
bool read_completion_sound_enabled(const persistence::Store& store);
bool read_completion_sound_enabled(persistence::Connection& connection);

inline constexpr std::uint8_t kDefaultSoundVolume = 60;

// `sound_volume` trimmed, a signed 64-bit decimal clamped to 0..100; 60
// for anything else.
std::uint8_t read_sound_volume(const persistence::Store& store);
std::uint8_t read_sound_volume(persistence::Connection& connection);

// `download_window_start` or `download_window_end` when it is a valid
// time of day, written again as "HH:MM"; nothing otherwise.
std::optional<std::string> read_window_time(const persistence::Store& store, std::string_view key);

// The stored text unchanged unless it is empty or only white space.
std::optional<std::string> read_text_setting(const persistence::Store& store, std::string_view key);

// -- read once at start-up; a store error counts as no row ------------------

inline constexpr std::uint32_t kDefaultMaxActiveDownloads = 3;
inline constexpr std::uint64_t kMinGlobalLimitBps = 65'536;
inline constexpr std::uint64_t kMaxGlobalLimitBps = 10'737'418'240;

// The default download folder when it is stored as an absolute path
// without NUL bytes.
std::optional<std::string> read_download_dir(const persistence::Store& store);

// 1 to 8; anything else reads as 3.
std::uint32_t read_max_active_downloads(const persistence::Store& store);

// 1 to 8, or 0 for no per-host limit ("off" and anything else).
std::uint32_t read_per_host_download_limit(const persistence::Store& store);

// Bytes per second within the limiter's range, or nothing for unlimited.
std::optional<std::uint64_t> read_global_download_limit_bps(const persistence::Store& store);

// False only when `scheduler_dispatch` holds exactly "paused".
bool read_dispatch_running(const persistence::Store& store);

}  // namespace commands
