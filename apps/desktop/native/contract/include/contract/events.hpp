// The payloads of the two events the native side pushes: "download:update"
// (one download's new state) and "update:notice".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "contract/json_writer.hpp"
#include "download_core/record.hpp"
#include "download_core/status.hpp"

namespace contract {

inline constexpr std::string_view kDownloadUpdateEvent = "download:update";
inline constexpr std::string_view kUpdateNoticeEvent = "update:notice";

enum class SegmentationMode : std::uint8_t { Fixed, Adaptive, None };

// "fixed", "adaptive", "none".
std::string_view as_str(SegmentationMode mode);

struct DownloadProgressDto {
    std::string id;
    download_core::DownloadStatus status = download_core::DownloadStatus::Queued;
    std::int64_t downloaded_bytes = 0;
    std::optional<std::int64_t> expected_size;
    std::optional<std::int64_t> speed_bps;    // transfer progress only
    std::optional<std::int64_t> eta_seconds;  // transfer progress only
    std::optional<std::int64_t> elapsed_ms;   // transfer progress only
    std::optional<std::string> last_error;
    std::optional<std::string> display_name;  // only when this change renamed it
    SegmentationMode segmentation_mode = SegmentationMode::None;
    std::int64_t active_segment_count = 0;
    std::optional<std::int64_t> adaptive_target;  // only in adaptive mode
    friend bool operator==(const DownloadProgressDto&, const DownloadProgressDto&) = default;
};

// A status change: no transfer members, no new name, not segmented.
DownloadProgressDto status_update(const download_core::DownloadId& id,
                                  download_core::DownloadStatus status,
                                  std::int64_t downloaded_bytes,
                                  std::optional<std::int64_t> expected_size,
                                  std::optional<std::string> last_error);

// What a command that changed a stored download sends: the status it set,
// the row's sizes (nothing downloaded once canceled), no message.
DownloadProgressDto command_update(const download_core::DownloadRecord& row,
                                   download_core::DownloadStatus status);

// "none", or "available" with the offered version.
struct UpdateNoticeDto {
    std::optional<std::string> available_version;
    friend bool operator==(const UpdateNoticeDto&, const UpdateNoticeDto&) = default;
};

void write(JsonWriter& out, const DownloadProgressDto& value);
void write(JsonWriter& out, const UpdateNoticeDto& value);

}  // namespace contract
