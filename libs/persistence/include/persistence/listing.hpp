// Whole-record reads of downloads outside the queue's order.
#pragma once

#include <expected>
#include <vector>

#include "persistence/error.hpp"
#include "persistence/records.hpp"
#include "persistence/store.hpp"

namespace persistence {

// Every download, newest first (created_at, then id, descending).
std::expected<std::vector<DownloadRecord>, StoreError> list_downloads(Connection& connection);

// No row: NotFound.
std::expected<DownloadRecord, StoreError> get_download(Connection& connection,
                                                       const DownloadId& id);

// The row's display name alone (no row: NotFound), for a caller that
// needs nothing else of it.
std::expected<std::string, StoreError> get_display_name(Connection& connection,
                                                        const DownloadId& id);

std::expected<bool, StoreError> download_exists(Connection& connection, const DownloadId& id);

}  // namespace persistence
