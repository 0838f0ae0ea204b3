// The new-download request and the in-memory form of a `downloads` row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <whatwg/url.hpp>

#include "download_core/ids.hpp"
#include "download_core/sha256.hpp"
#include "download_core/status.hpp"
#include "download_core/validators.hpp"

namespace download_core {

// A rename mask with the inputs that cannot be derived again later.
struct RenameInputs {
    std::string mask;                 // as the user wrote it
    std::uint32_t num = 0;            // position in the batch (*num*)
    std::int64_t stamp_ms = 0;        // instant the batch began (*date*, *time*)
    std::optional<std::string> text;  // link text (*text*)

    friend bool operator==(const RenameInputs&, const RenameInputs&) = default;
};

// What a queued download is to do when it runs. Stored as "fresh"/"resume".
enum class QueueIntent : std::uint8_t { Fresh, Resume };

// Dispatch class. Stored as 1 / 0 / -1: an encoding, never a weight.
enum class QueuePriority : std::int8_t { Low = -1, Normal = 0, High = 1 };

// "fresh" / "resume", as stored.
std::string_view as_str(QueueIntent intent);
// Exactly "fresh" or "resume"; any other text is no intent.
std::optional<QueueIntent> parse_queue_intent(std::string_view text);
// "low" / "normal" / "high", as the interface names them.
std::string_view as_str(QueuePriority priority);
// Exactly "low", "normal" or "high".
std::optional<QueuePriority> parse_queue_priority(std::string_view text);

struct NewDownload {
    whatwg::Url url;  // a source address (parse_source_url)
    std::optional<std::string> display_name;
    std::optional<RenameInputs> rename;
    std::optional<Sha256Hex> expected_sha256;
    std::optional<std::string> destination_directory;
};

// One row of `downloads`; times are ms since 1970 UTC, byte counts signed.
struct DownloadRecord {
    // Every other field starts empty, at zero or at its default.
    DownloadRecord(DownloadId id_, whatwg::Url original_url_)
        : id(id_), original_url(std::move(original_url_)) {}

    DownloadId id;
    whatwg::Url original_url;  // may carry a query; never logged
    std::string display_name;
    DownloadStatus status = DownloadStatus::Queued;
    std::optional<RenameInputs> rename;  // rename_mask/num/stamp_ms/text
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::string> destination_directory;
    std::optional<std::string> destination;
    std::optional<std::int64_t> expected_size;
    std::int64_t downloaded_bytes = 0;
    SourceValidators source_validators;
    std::optional<std::string> last_error;
    std::optional<std::int64_t> peak_speed_bps;
    std::optional<std::int64_t> transfer_duration_ms;
    std::optional<QueueIntent> queue_intent;
    std::optional<std::int64_t> queue_seq;
    QueuePriority queue_priority = QueuePriority::Normal;
    std::optional<std::int64_t> scheduled_start_at;
    std::uint32_t retry_attempt = 0;
    std::optional<std::int64_t> retry_next_at;
    std::optional<std::string> retry_category;
    bool retry_auto = true;
    std::optional<Sha256Hex> expected_sha256;
    std::optional<Sha256Hex> actual_sha256;

    friend bool operator==(const DownloadRecord&, const DownloadRecord&) = default;
};

// The requested name unchanged when it is not blank, else the address's
// file name.
std::string initial_display_name(const NewDownload& request);

// The record of a download about to be inserted: queued, normal priority,
// no queue intent, nothing downloaded, created_at = updated_at = now_ms.
DownloadRecord new_download_record(const DownloadId& id, const NewDownload& request,
                                   std::int64_t now_ms);

}  // namespace download_core
