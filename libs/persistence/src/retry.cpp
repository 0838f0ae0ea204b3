/*
 * Keeps the retry state of downloads in their rows. enter_retry_wait parks a download with a due
 * time, next_retry_at tells when the earliest is due, due_retries lists those that are, and
 * promote_retry puts one back in the queue. Moves into and out of the wait name the status they
 * expect in their WHERE clause, so a row that has changed meanwhile is left alone and the returned
 * count is 0. The remaining functions reset or switch off automatic retry whatever the status.
 */
#include "persistence/retry.hpp"

#include <limits>

#include "download_statements.hpp"
#include "persistence/clock.hpp"
#include "try.hpp"

namespace persistence {

namespace {
// Every stored allowance but 0 reads as allowed, as the record reads it.
const std::string kDueRetries = detail::select_downloads(
    " WHERE status = ? AND COALESCE(retry_auto, 1) != 0 AND retry_next_at IS NOT NULL AND "
    "(retry_next_at <= ? OR retry_next_at > ?) ORDER BY retry_next_at ASC, id ASC");
// retry_attempt and retry_category are not cleared, so the count of attempts carries on if the
// download fails again.
const std::string kPromoteRetry =
    "UPDATE downloads SET status = ?, queue_intent = ?, queue_seq = " +
    std::string(detail::kNextSeq) +
    ", retry_next_at = NULL, last_error = NULL, updated_at = ? WHERE id = ? AND status = "
    "? AND COALESCE(retry_auto, 1) != 0";
}  // namespace

// A retry is due when its time has come, or when it lies further ahead than longest_wait_ms, as
// can happen after the clock is set back. With now 1000 and a longest wait of 500, times up to
// 1000 and above 1500 are due, while 1200 still waits.
std::expected<std::vector<DownloadRecord>, StoreError> due_retries(Connection& connection,
                                                                   std::int64_t now,
                                                                   std::int64_t longest_wait_ms) {
    // Compares by subtraction because now + longest_wait_ms could overflow. At the cap no stored
    // time can be greater, so only the first condition applies. longest_wait_ms must not be
    // negative, or the subtraction itself would overflow.
    const std::int64_t latest = now > std::numeric_limits<std::int64_t>::max() - longest_wait_ms
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : now + longest_wait_ms;
    return detail::list_records(connection, kDueRetries,
                                {download_core::as_str(DownloadStatus::RetryWait), now, latest});
}

std::expected<std::int64_t, StoreError> promote_retry(Connection& connection, const DownloadId& id,
                                                      QueueIntent intent) {
    return connection.execute(kPromoteRetry, {download_core::as_str(DownloadStatus::Queued),
                                              download_core::as_str(intent), now_ms(), id.text(),
                                              download_core::as_str(DownloadStatus::RetryWait)});
}

// MIN over no matching rows still gives one row, holding NULL. A time too far ahead is returned
// unchanged here, although due_retries already treats it as due.
std::expected<std::optional<std::int64_t>, StoreError> next_retry_at(Connection& connection) {
    return detail::single_optional_int(
        connection,
        "SELECT MIN(retry_next_at) AS next FROM downloads WHERE retry_next_at IS NOT NULL AND "
        "COALESCE(retry_auto, 1) != 0 AND status = ?",
        {download_core::as_str(DownloadStatus::RetryWait)});
}

// Gives up the place in the queue by clearing its intent and sequence number. Nothing is written
// if the status is no longer expected or if automatic retry is off.
std::expected<std::int64_t, StoreError> enter_retry_wait(
    Connection& connection, const DownloadId& id, std::uint32_t attempt, std::int64_t next_at,
    std::string_view category, DownloadStatus expected) {
    return connection.execute(
        "UPDATE downloads SET status = ?, retry_attempt = ?, retry_next_at = ?, "
        "retry_category = ?, "
        "queue_intent = NULL, queue_seq = NULL, updated_at = ? WHERE id = ? AND "
        "COALESCE(retry_auto, 1) != 0 "
        "AND status = ?",
        {download_core::as_str(DownloadStatus::RetryWait), attempt, next_at, category, now_ms(),
         id.text(), download_core::as_str(expected)});
}

// Also turns retry_auto off, so a later enter_retry_wait matches nothing until reset_retry_cycle
// turns it on again.
std::expected<std::int64_t, StoreError> pause_from_retry_wait(Connection& connection,
                                                              const DownloadId& id) {
    return connection.execute(
        "UPDATE downloads SET status = ?, retry_next_at = NULL, retry_auto = 0, "
        "updated_at = ? WHERE id = "
        "? AND status = ?",
        {download_core::as_str(DownloadStatus::Paused), now_ms(), id.text(),
         download_core::as_str(DownloadStatus::RetryWait)});
}

// Starts the count again from 0 and allows automatic retry. The status stays as it is.
std::expected<void, StoreError> reset_retry_cycle(Connection& connection, const DownloadId& id) {
    return detail::update_any(
        connection,
        "UPDATE downloads SET retry_attempt = 0, retry_next_at = NULL, retry_category = NULL, "
        "retry_auto = 1, updated_at = ? WHERE id = ?",
        {now_ms(), id.text()});
}

// Keeps the attempt count and category. The status is not touched, so a row still in RetryWait
// stays there, but due_retries no longer lists it.
std::expected<void, StoreError> disable_auto_retry(Connection& connection, const DownloadId& id) {
    return detail::update_any(
        connection,
        "UPDATE downloads SET retry_next_at = NULL, retry_auto = 0, updated_at = ? WHERE id = ?",
        {now_ms(), id.text()});
}

// Does what disable_auto_retry does, and also records the number of attempts made.
std::expected<void, StoreError> end_auto_retry(Connection& connection, const DownloadId& id,
                                               std::uint32_t attempts) {
    return detail::update_any(connection,
                              "UPDATE downloads SET retry_attempt = ?, retry_next_at = NULL, "
                              "retry_auto = 0, updated_at = ? WHERE id = ?",
                              {static_cast<std::int64_t>(attempts), now_ms(), id.text()});
}

}  // namespace persistence
