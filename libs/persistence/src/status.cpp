/*
 * Writes a download's status and last error, stamping updated_at with each change. set_status and
 * set_last_error report only success or an error, while the others return the number of rows
 * changed, which the caller must check to notice that nothing matched.
 */
#include "persistence/status.hpp"

#include "download_statements.hpp"
#include "persistence/clock.hpp"
#include "try.hpp"

namespace persistence {

std::expected<void, StoreError> set_status(Connection& connection, const DownloadId& id,
                                           DownloadStatus status) {
    return detail::update_one(connection,
                              "UPDATE downloads SET status = ?, updated_at = ? WHERE id = ?",
                              {download_core::as_str(status), now_ms(), id.text()});
}

std::expected<void, StoreError> set_last_error(Connection& connection, const DownloadId& id,
                                               const std::optional<std::string>& error) {
    return detail::update_one(connection,
                              "UPDATE downloads SET last_error = ?, updated_at = ? WHERE id = ?",
                              {error, now_ms(), id.text()});
}

// Checks and changes the status in one statement, so no other writer can get in between. A count
// of 0 means the id is unknown or the status was no longer expected.
std::expected<std::int64_t, StoreError> set_status_if(Connection& connection, const DownloadId& id,
                                                      DownloadStatus status,
                                                      DownloadStatus expected) {
    return connection.execute(
        "UPDATE downloads SET status = ?, updated_at = ? WHERE id = ? AND status = ?",
        {download_core::as_str(status), now_ms(), id.text(), download_core::as_str(expected)});
}

// Writes both columns together, so no reader sees the new status beside the old error. The time
// comes from the caller, not from now_ms().
std::expected<std::int64_t, StoreError> set_status_and_error(
    Connection& connection, const DownloadId& id, DownloadStatus status,
    const std::optional<std::string>& error, std::int64_t at) {
    return connection.execute(
        "UPDATE downloads SET status = ?, last_error = ?, updated_at = ? WHERE id = ?",
        {download_core::as_str(status), error, at, id.text()});
}

// Clears progress, size, speed, error and queue place whatever the current status. The
// destination, source validators and retry columns keep their values, so a caller wanting a new
// retry count must also call reset_retry_cycle.
std::expected<std::int64_t, StoreError> reset_for_fresh_start(Connection& connection,
                                                              const DownloadId& id) {
    return connection.execute(
        "UPDATE downloads SET status = ?, downloaded_bytes = 0, last_error = NULL, "
        "transfer_duration_ms = "
        "NULL, peak_speed_bps = NULL, expected_size = NULL, queue_intent = NULL, queue_seq = NULL, "
        "updated_at = ? WHERE id = ?",
        {download_core::as_str(DownloadStatus::Queued), now_ms(), id.text()});
}

}  // namespace persistence
