/*
 * Turns download state into progress messages and writes them, along with update notices, as JSON
 * objects. status_update fills a DTO from single values, command_update calls it with the values
 * of a stored record, and write sends the members through JsonWriter in a fixed order. Fields the
 * two builders leave alone, such as speed and segment count, keep the DTO's initial values until a
 * caller sets them.
 */
#include "contract/events.hpp"

#include "enum_text/enum_text.hpp"

namespace contract {

namespace {

constexpr enum_text::Table<SegmentationMode, 3> kSegmentationModes = {{
    {SegmentationMode::Fixed, "fixed"},
    {SegmentationMode::Adaptive, "adaptive"},
    {SegmentationMode::None, "none"},
}};
static_assert(enum_text::is_ordered_and_distinct(kSegmentationModes));

}  // namespace

std::string_view as_str(SegmentationMode mode) { return enum_text::name(kSegmentationModes, mode); }

DownloadProgressDto status_update(const download_core::DownloadId& id,
                                  download_core::DownloadStatus status,
                                  std::int64_t downloaded_bytes,
                                  std::optional<std::int64_t> expected_size,
                                  std::optional<std::string> last_error) {
    DownloadProgressDto dto;
    dto.id = id.text();
    dto.status = status;
    dto.downloaded_bytes = downloaded_bytes;
    dto.expected_size = expected_size;
    dto.last_error = std::move(last_error);
    return dto;
}

DownloadProgressDto command_update(const download_core::DownloadRecord& row,
                                   download_core::DownloadStatus status) {
    // A canceled download reports 0 bytes whatever the record holds: a row with 700 bytes gives 0
    // for Canceled and 700 for any other status.
    const bool canceled = status == download_core::DownloadStatus::Canceled;
    return status_update(row.id, status, canceled ? 0 : row.downloaded_bytes, row.expected_size,
                         row.last_error);
}

void write(JsonWriter& out, const DownloadProgressDto& value) {
    out.begin_object();
    out.member("id", value.id);
    out.member("status", download_core::as_str(value.status));
    out.member("downloadedBytes", value.downloaded_bytes);
    out.member("expectedSize", value.expected_size);
    out.member("speedBps", value.speed_bps);
    out.member("etaSeconds", value.eta_seconds);
    out.member("elapsedMs", value.elapsed_ms);
    out.member("lastError", value.last_error);
    out.member("displayName", value.display_name);
    out.member("segmentationMode", as_str(value.segmentation_mode));
    out.member("activeSegmentCount", value.active_segment_count);
    // Only an adaptive transfer has a target.
    out.key("adaptiveTarget");
    // The key is already out, so both branches must write exactly one value. A target left on a
    // Fixed transfer is still written as null.
    if (value.segmentation_mode == SegmentationMode::Adaptive && value.adaptive_target) {
        out.integer(*value.adaptive_target);
    } else {
        out.null();
    }
    out.end_object();
}

void write(JsonWriter& out, const UpdateNoticeDto& value) {
    out.begin_object();
    if (value.available_version) {
        // The version member exists only in the available state; otherwise the object is just
        // {"state":"none"}.
        out.member("state", "available");
        out.member("version", *value.available_version);
    } else {
        out.member("state", "none");
    }
    out.end_object();
}

}  // namespace contract
