// The download record as rows of `downloads` hold it: the select list, the
// row mapper and the stored forms of status, queue intent and priority.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "download_core/ids.hpp"
#include "download_core/record.hpp"
#include "download_core/status.hpp"
#include "persistence/error.hpp"
#include "persistence/store.hpp"

namespace persistence {

using download_core::DownloadId;
using download_core::DownloadRecord;
using download_core::DownloadStatus;
using download_core::QueueIntent;
using download_core::QueuePriority;

// The 29 columns every whole-record query selects, in this order.
inline constexpr std::string_view kDownloadColumns =
    "id, original_url, display_name, status, created_at, updated_at, destination_directory, "
    "destination, "
    "expected_size, downloaded_bytes, source_validators, content_coding, last_error, "
    "peak_speed_bps, "
    "transfer_duration_ms, "
    "queue_intent, queue_seq, queue_priority, scheduled_start_at, retry_attempt, retry_next_at, "
    "retry_category, "
    "retry_auto, rename_mask, rename_num, rename_stamp_ms, rename_text, expected_sha256, "
    "actual_sha256";

// 1 High, 0 Normal, -1 Low.
std::int64_t queue_priority_value(download_core::QueuePriority priority);

// 1 High, -1 Low, anything else Normal.
download_core::QueuePriority parse_queue_priority(std::int64_t stored);

// One row carrying the columns of kDownloadColumns (found by name) as a
// record. Checks the columns in a fixed order; the first failure is returned.
std::expected<download_core::DownloadRecord, StoreError> map_download_row(const Row& row);

}  // namespace persistence
