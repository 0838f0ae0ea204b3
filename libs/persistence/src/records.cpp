/*
 * Turns one database row into a DownloadRecord, and converts queue priorities to and from their
 * stored integers. map_download_row reads the columns by name and returns at the first error, so a
 * caller gets a whole record or none. A bad id, URL, status, byte count or validators text fails
 * the row. A rename number out of range, a relative destination, an unreadable digest or an odd
 * retry count is replaced by a default or by nothing instead.
 */
#include "persistence/records.hpp"

#include <filesystem>
#include <limits>

#include "download_core/source_url.hpp"
#include "download_statements.hpp"
#include "try.hpp"

namespace persistence {

using download_core::DownloadRecord;
using download_core::QueueIntent;
using download_core::QueuePriority;

// High is stored as 1, Normal as 0 and Low as -1. parse_queue_priority must stay the inverse:
// changing a number on one side alone would change what rows already written mean.
std::int64_t queue_priority_value(QueuePriority priority) {
    switch (priority) {
        case QueuePriority::High:
            return 1;
        case QueuePriority::Low:
            return -1;
        case QueuePriority::Normal:
            break;
    }
    // Reached for Normal, and for a value outside the enumerators, so every path returns a number.
    return 0;
}

// Anything but 1 and -1 reads as Normal, without an error: a stored 5 gives Normal, not High.
QueuePriority parse_queue_priority(std::int64_t stored) {
    if (stored == 1) return QueuePriority::High;
    if (stored == -1) return QueuePriority::Low;
    return QueuePriority::Normal;
}

namespace {

// Held as a signed 64-bit value so that it compares with stored integers without a signed/unsigned
// conversion.
constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// A missing digest and one that does not parse both come back as nullopt. The caller cannot tell
// them apart, and a malformed digest does not fail the row.
std::optional<download_core::Sha256Hex> read_digest(const std::optional<std::string>& stored) {
    if (!stored) return std::nullopt;
    auto parsed = download_core::Sha256Hex::parse(*stored);
    if (!parsed) return std::nullopt;
    return *parsed;
}

}  // namespace

namespace detail {

// Looks the id up by column name, so a query whose rows come here must return a column called
// "id".
std::expected<download_core::DownloadId, StoreError> map_download_id(const Row& row) {
    TRY_ASSIGN(id_text, row.text("id"));
    auto id = download_core::DownloadId::parse(id_text);
    if (!id) return std::unexpected(StoreError::backend("stored download id is not a valid UUID"));
    return *id;
}

}  // namespace detail

std::expected<DownloadRecord, StoreError> map_download_row(const Row& row) {
    // TRY_ASSIGN expands to several statements and declares both id and id_result in this scope.
    // Each use therefore needs a name of its own, and it cannot be the unbraced body of an if.
    TRY_ASSIGN(id, detail::map_download_id(row));

    TRY_ASSIGN(url_text, row.text("original_url"));
    auto url = download_core::parse_stored_source_url(url_text);
    if (!url) return std::unexpected(StoreError::from_domain(url.error()));

    // The record is constructed from its id and URL, which is why these two are parsed before any
    // other column.
    DownloadRecord record(id, std::move(*url));

    TRY_ASSIGN(display_name, row.text("display_name"));
    record.display_name = std::move(display_name);

    TRY_ASSIGN(status_text, row.text("status"));
    auto status = download_core::parse_status(status_text);
    if (!status) return std::unexpected(StoreError::from_domain(status.error()));
    record.status = *status;

    TRY_ASSIGN(rename_mask, row.optional_text("rename_mask"));
    TRY_ASSIGN(rename_num, row.optional_int64("rename_num"));
    TRY_ASSIGN(rename_stamp, row.optional_int64("rename_stamp_ms"));
    TRY_ASSIGN(rename_text, row.optional_text("rename_text"));
    // The mask, number and stamp count only together: if one is NULL the record has no rename,
    // even when rename_text is set. The text alone may be absent.
    if (rename_mask && rename_num && rename_stamp) {
        // A number outside 0 to 4294967295 becomes 1. A bare cast would wrap instead, turning
        // 4294967296 into 0.
        const std::int64_t num = *rename_num;
        record.rename = download_core::RenameInputs{
            .mask = std::move(*rename_mask),
            .num = (num >= 0 && num <= kU32Max) ? static_cast<std::uint32_t>(num) : 1u,
            .stamp_ms = *rename_stamp,
            .text = std::move(rename_text),
        };
    }

    TRY_ASSIGN(created_at, row.int64("created_at"));
    record.created_at = created_at;
    TRY_ASSIGN(updated_at, row.int64("updated_at"));
    record.updated_at = updated_at;
    TRY_ASSIGN(destination_directory, row.optional_text("destination_directory"));
    record.destination_directory = std::move(destination_directory);
    TRY_ASSIGN(destination, row.optional_text("destination"));
    // Only absolute paths are ever written here. A relative one (edited by
    // hand) would name a file beside wherever the program runs, which a
    // cancel would then delete: it reads as no destination.
    if (destination && !destination->empty() && !std::filesystem::path(*destination).is_absolute())
        destination.reset();
    record.destination = std::move(destination);

    TRY_ASSIGN(expected_size, row.optional_int64("expected_size"));
    // NULL means the size is not known and passes through; only a negative number is refused.
    if (expected_size && *expected_size < 0) {
        return std::unexpected(
            StoreError::from_domain(download_core::DomainError::negative_byte_count()));
    }
    record.expected_size = expected_size;
    TRY_ASSIGN(downloaded_bytes, row.int64("downloaded_bytes"));
    if (downloaded_bytes < 0) {
        return std::unexpected(
            StoreError::from_domain(download_core::DomainError::negative_byte_count()));
    }
    record.downloaded_bytes = downloaded_bytes;

    TRY_ASSIGN(validators_text, row.text("source_validators"));
    auto validators = download_core::SourceValidators::from_json(validators_text);
    if (!validators) return std::unexpected(StoreError::backend(validators.error().message));
    record.source_validators = std::move(*validators);
    // NULL (a row from before the column, or identity) reads as identity.
    TRY_ASSIGN(coding, row.optional_text("content_coding"));
    // Has to follow the assignment of the parsed validators, which replaces the whole object and
    // would wipe a coding set earlier.
    if (coding) record.source_validators.content_coding = download_core::content_coding(*coding);

    TRY_ASSIGN(last_error, row.optional_text("last_error"));
    record.last_error = std::move(last_error);
    TRY_ASSIGN(peak, row.optional_int64("peak_speed_bps"));
    record.peak_speed_bps = peak;
    TRY_ASSIGN(duration, row.optional_int64("transfer_duration_ms"));
    record.transfer_duration_ms = duration;

    TRY_ASSIGN(intent, row.optional_text("queue_intent"));
    // Unlike the status, the intent has no error path: whatever parse_queue_intent returns is
    // taken as it is.
    record.queue_intent = intent ? download_core::parse_queue_intent(*intent) : std::nullopt;
    TRY_ASSIGN(queue_seq, row.optional_int64("queue_seq"));
    record.queue_seq = queue_seq;
    TRY_ASSIGN(priority, row.int64("queue_priority"));
    record.queue_priority = parse_queue_priority(priority);
    TRY_ASSIGN(scheduled, row.optional_int64("scheduled_start_at"));
    record.scheduled_start_at = scheduled;

    TRY_ASSIGN(attempt, row.optional_int64("retry_attempt"));
    // NULL, zero and negative counts read as 0, and large ones are capped: 4294967300 gives
    // 4294967295, where a bare cast would wrap to 4.
    record.retry_attempt =
        (!attempt || *attempt <= 0)
            ? 0u
            : static_cast<std::uint32_t>(std::min<std::int64_t>(*attempt, kU32Max));
    TRY_ASSIGN(retry_next_at, row.optional_int64("retry_next_at"));
    record.retry_next_at = retry_next_at;
    TRY_ASSIGN(retry_category, row.optional_text("retry_category"));
    record.retry_category = std::move(retry_category);
    TRY_ASSIGN(retry_auto, row.optional_int64("retry_auto"));
    // NULL counts as allowed. The retry queries say the same with COALESCE(retry_auto, 1) != 0, so
    // the two must change together.
    record.retry_auto = !retry_auto || *retry_auto != 0;

    TRY_ASSIGN(expected_sha, row.optional_text("expected_sha256"));
    record.expected_sha256 = read_digest(expected_sha);
    TRY_ASSIGN(actual_sha, row.optional_text("actual_sha256"));
    record.actual_sha256 = read_digest(actual_sha);
    return record;
}

}  // namespace persistence
