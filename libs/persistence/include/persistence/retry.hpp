// Automatic retries: entering "retry_wait", the due retries and their
// promotion back into the queue, and the switches of the retry cycle.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "persistence/clock.hpp"
#include "persistence/error.hpp"
#include "persistence/records.hpp"
#include "persistence/store.hpp"

namespace persistence {

// Downloads in "retry_wait" whose deadline is at or before `now`, or more
// than `longest_wait_ms` after it (set before the clock went back), and whose
// automatic retry is allowed, earliest first.
std::expected<std::vector<DownloadRecord>, StoreError> due_retries(
    Connection& connection, std::int64_t now = now_ms(),
    std::int64_t longest_wait_ms = std::numeric_limits<std::int64_t>::max());
inline std::expected<std::vector<DownloadRecord>, StoreError> list_due_retries(
    Connection& connection, std::int64_t now) {
    return due_retries(connection, now);
}

// Back from "retry_wait" to the end of its class with `intent`; 0 when it
// left "retry_wait" or lost automatic retry meanwhile.
std::expected<std::int64_t, StoreError> promote_retry(Connection& connection, const DownloadId& id,
                                                      QueueIntent intent);
inline std::expected<std::int64_t, StoreError> promote_due_retry(Connection& connection,
                                                                 const DownloadId& id,
                                                                 QueueIntent intent) {
    return promote_retry(connection, id, intent);
}

// The earliest retry deadline of a download that may still retry itself.
std::expected<std::optional<std::int64_t>, StoreError> next_retry_at(Connection& connection);

// Only while automatic retry is allowed and the status is `expected`; rows changed.
std::expected<std::int64_t, StoreError> enter_retry_wait(
    Connection& connection, const DownloadId& id, std::uint32_t attempt, std::int64_t next_at,
    std::string_view category, DownloadStatus expected);

// "paused" from "retry_wait" with automatic retry off; rows changed.
std::expected<std::int64_t, StoreError> pause_from_retry_wait(Connection& connection,
                                                              const DownloadId& id);

// Succeed whether or not the row exists.
std::expected<void, StoreError> reset_retry_cycle(Connection& connection, const DownloadId& id);
std::expected<void, StoreError> disable_auto_retry(Connection& connection, const DownloadId& id);
// The automatic cycle ran out: switches it off and keeps the number of
// attempts made, so the row can say it gave up after them.
std::expected<void, StoreError> end_auto_retry(Connection& connection, const DownloadId& id,
                                               std::uint32_t attempts);

}  // namespace persistence
