// Removing downloads, all or nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "persistence/error.hpp"
#include "persistence/records.hpp"
#include "persistence/store.hpp"

namespace persistence {

// Deletes every listed download (duplicates once) or none, in one write
// transaction (a savepoint of the caller's, if one is open): NotFound for
// the first missing id, NotRemovable when any is not completed, failed or
// canceled. The number of rows deleted.
std::expected<std::uint64_t, StoreError> remove_downloads(Connection& connection,
                                                          std::span<const DownloadId> ids);

}  // namespace persistence
