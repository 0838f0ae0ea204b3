/*
 * Updates single download rows by id, each function with one UPDATE statement, so the columns it
 * sets change together. Some go through detail::update_one and return only success or an error;
 * the others return the row count from execute, where zero means that no row has the id. Most also
 * stamp updated_at, but the setters for peak speed, transfer duration and the two hashes leave it
 * alone, because on a completed download it is the completion time. None of them looks at the
 * present status of the row.
 */
#include "persistence/details.hpp"

#include "download_statements.hpp"
#include "persistence/clock.hpp"
#include "try.hpp"

namespace persistence {

// Overwrites the stored count, so it can also go down, as when a transfer starts over from zero.
std::expected<void, StoreError> set_downloaded_bytes(Connection& connection, const DownloadId& id,
                                                     std::int64_t bytes) {
    return detail::update_one(
        connection, "UPDATE downloads SET downloaded_bytes = ?, updated_at = ? WHERE id = ?",
        {bytes, now_ms(), id.text()});
}

// A missing duration or peak keeps the stored value. The peak can only rise: with 500 stored, 300
// leaves 500 and 800 makes it 800.
std::expected<void, StoreError> set_running_progress(Connection& connection, const DownloadId& id,
                                                     std::int64_t bytes,
                                                     std::optional<std::int64_t> duration_ms,
                                                     std::optional<std::int64_t> peak_bps) {
    // peak_bps is bound twice, once for the NULL test and once for the comparison. The inner
    // COALESCE is needed because MAX with a NULL argument gives NULL in SQLite, and a first peak
    // would never be stored.
    return detail::update_one(connection,
                              "UPDATE downloads SET downloaded_bytes = ?, updated_at = ?, "
                              "transfer_duration_ms = COALESCE(?, transfer_duration_ms), "
                              "peak_speed_bps = CASE WHEN ? IS NULL THEN peak_speed_bps "
                              "ELSE MAX(COALESCE(peak_speed_bps, 0), ?) END WHERE id = ?",
                              {bytes, now_ms(), duration_ms, peak_bps, peak_bps, id.text()});
}

// Replaces the stored peak even with a lower one, unlike set_running_progress.
std::expected<void, StoreError> set_peak_speed(Connection& connection, const DownloadId& id,
                                               std::int64_t bps) {
    return detail::update_one(connection, "UPDATE downloads SET peak_speed_bps = ? WHERE id = ?",
                              {bps, id.text()});
}

std::expected<void, StoreError> set_transfer_duration(Connection& connection, const DownloadId& id,
                                                      std::int64_t ms) {
    return detail::update_one(
        connection, "UPDATE downloads SET transfer_duration_ms = ? WHERE id = ?", {ms, id.text()});
}

// Without a digest the column is cleared to NULL.
std::expected<void, StoreError> set_actual_sha256(
    Connection& connection, const DownloadId& id,
    const std::optional<download_core::Sha256Hex>& digest) {
    std::optional<std::string_view> text;
    if (digest) text = digest->as_str();
    // updated_at is a completed download's completion time: a check is no change of the download.
    return detail::update_one(connection, "UPDATE downloads SET actual_sha256 = ? WHERE id = ?",
                              {text, id.text()});
}

// A missing peak or duration keeps what is stored, but a given peak replaces it without a
// comparison, even if lower. actual_sha256 has no such fallback: a missing one clears the hash of
// an earlier run. The updated_at written here is the completion time that the hash setters
// preserve.
std::expected<void, StoreError> complete_download(Connection& connection, const DownloadId& id,
                                                  std::optional<std::int64_t> peak_speed_bps,
                                                  std::optional<std::int64_t> transfer_duration_ms,
                                                  std::int64_t bytes,
                                                  const std::optional<std::string>& actual_sha256) {
    // One rewrite of the row instead of one per column.
    return detail::update_one(
        connection,
        "UPDATE downloads SET peak_speed_bps = COALESCE(?, peak_speed_bps), "
        "transfer_duration_ms = COALESCE(?, transfer_duration_ms), downloaded_bytes = ?, "
        "status = ?, actual_sha256 = ?, updated_at = ? WHERE id = ?",
        {peak_speed_bps, transfer_duration_ms, bytes,
         download_core::as_str(download_core::DownloadStatus::Completed), actual_sha256, now_ms(),
         id.text()});
}

// The actual hash is cleared in the same statement, so a result found earlier never stands beside
// a new expectation. This also happens when the expectation itself is removed.
std::expected<std::int64_t, StoreError> set_expected_sha256(
    Connection& connection, const DownloadId& id,
    const std::optional<download_core::Sha256Hex>& digest) {
    std::optional<std::string_view> text;
    if (digest) text = digest->as_str();
    // As set_actual_sha256: the completion time stays.
    return connection.execute(
        "UPDATE downloads SET expected_sha256 = ?, actual_sha256 = NULL WHERE id = ?",
        {text, id.text()});
}

// A missing expected_size clears the stored one. Whether another row holds the destination is not
// checked here; destination_taken answers that with this id set aside.
std::expected<std::int64_t, StoreError> set_destination(Connection& connection,
                                                        const DownloadId& id,
                                                        std::string_view destination,
                                                        std::optional<std::int64_t> expected_size) {
    return connection.execute(
        "UPDATE downloads SET destination = ?, expected_size = ?, updated_at = ? WHERE id = ?",
        {destination, expected_size, now_ms(), id.text()});
}

// Changes the shown name only; the destination column stays as it is.
std::expected<std::int64_t, StoreError> set_display_name(Connection& connection,
                                                         const DownloadId& id,
                                                         std::string_view display_name) {
    return connection.execute("UPDATE downloads SET display_name = ?, updated_at = ? WHERE id = ?",
                              {display_name, now_ms(), id.text()});
}

// The coding is stored in its own column beside the JSON, as insert_row does, and both are written
// together so they come from the same validators. A missing expected_size clears the old one.
std::expected<std::int64_t, StoreError> set_source_validators(
    Connection& connection, const DownloadId& id, const download_core::SourceValidators& validators,
    std::optional<std::int64_t> expected_size) {
    const std::string json = validators.to_json();
    return connection.execute(
        "UPDATE downloads SET source_validators = ?, content_coding = ?, expected_size = ?, "
        "updated_at = ? WHERE id = ?",
        {json, validators.content_coding, expected_size, now_ms(), id.text()});
}

// Leaves the JSON in source_validators and the expected size untouched; a missing coding sets the
// column to NULL.
std::expected<std::int64_t, StoreError> set_content_coding(
    Connection& connection, const DownloadId& id, const std::optional<std::string>& coding) {
    return connection.execute(
        "UPDATE downloads SET content_coding = ?, updated_at = ? WHERE id = ?",
        {coding, now_ms(), id.text()});
}

}  // namespace persistence
