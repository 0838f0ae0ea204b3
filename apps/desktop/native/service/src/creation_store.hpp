// Every store statement of download creation, in one place.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "download_core/record.hpp"
#include "persistence/downloads.hpp"
#include "persistence/error.hpp"
#include "persistence/store.hpp"

namespace service::creation_store {

using persistence::StoreError;

// The destinations every download records.
std::expected<std::vector<std::string>, StoreError> recorded_destinations(
    const persistence::Store& store);

// In one write transaction: the row at `candidate` (unless another row
// records exactly its text) and its "created" event.
std::expected<download_core::DownloadRecord, StoreError> insert_created(
    const persistence::Store& store, const persistence::DestinationCandidate& candidate,
    const download_core::NewDownload& request);

// The end of the queue with intent "fresh": "queued", or "held" when held.
std::expected<void, StoreError> admit(const persistence::Store& store,
                                      const download_core::DownloadId& id, bool hold);

std::expected<download_core::DownloadRecord, StoreError> read_back(
    const persistence::Store& store, const download_core::DownloadId& id);

}  // namespace service::creation_store
