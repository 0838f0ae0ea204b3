// A download's status and last error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "persistence/error.hpp"
#include "persistence/records.hpp"
#include "persistence/store.hpp"

namespace persistence {

// No row: NotFound.
std::expected<void, StoreError> set_status(Connection& connection, const DownloadId& id,
                                           DownloadStatus status);
std::expected<void, StoreError> set_last_error(Connection& connection, const DownloadId& id,
                                               const std::optional<std::string>& error);

// Only while the status is `expected`; rows changed.
std::expected<std::int64_t, StoreError> set_status_if(Connection& connection, const DownloadId& id,
                                                      DownloadStatus status,
                                                      DownloadStatus expected);

// Stamped with the caller's `at`; runs inside the caller's transaction
// together with the failure event. Rows changed.
std::expected<std::int64_t, StoreError> set_status_and_error(
    Connection& connection, const DownloadId& id, DownloadStatus status,
    const std::optional<std::string>& error, std::int64_t at);

// Back to "queued" without intent, progress, statistics or size, outside
// the queue; rows changed.
std::expected<std::int64_t, StoreError> reset_for_fresh_start(Connection& connection,
                                                              const DownloadId& id);

}  // namespace persistence
