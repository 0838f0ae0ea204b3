// Every store statement of download creation, in one place.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "download_core/record.hpp"
#include "persistence/creation.hpp"
#include "persistence/error.hpp"
#include "persistence/store.hpp"

namespace service::creation_store {

using persistence::StoreError;

// Whether any download records exactly one of `paths` (at most three).
std::expected<bool, StoreError> any_recorded(const persistence::Store& store,
                                             std::span<const std::string> paths);
std::expected<bool, StoreError> any_recorded(persistence::Connection& connection,
                                             std::span<const std::string> paths);

// Why an insertion with its admission failed.
enum class CreateStep { Insert, Admit };
struct CreateFailure {
    CreateStep step = CreateStep::Insert;
    StoreError error;
    // A row of it may remain in the open transaction: that must not commit.
    bool left_behind = false;
};

// In one write transaction: the row at `candidate` (unless another row
// records exactly its text), its "created" event, and its admission at the
// end of the queue with intent "fresh" ("queued", or "held" when held). A
// failed admission leaves no row behind that nothing would ever dispatch.
// On a connection inside a batch's transaction it is a savepoint of it.
std::expected<download_core::DownloadRecord, CreateFailure> insert_admitted(
    const persistence::Store& store, const persistence::DestinationCandidate& candidate,
    const download_core::NewDownload& request, bool hold);
std::expected<download_core::DownloadRecord, CreateFailure> insert_admitted(
    persistence::Connection& connection, const persistence::DestinationCandidate& candidate,
    const download_core::NewDownload& request, bool hold);

// The same inside a batch's write transaction whose claimed destinations
// were all read in it (no other claim of `candidate` is looked for), taking
// its sequence number from `next_seq` and advancing it; the row is written
// admitted, without a savepoint. The record is the row as admitted: nothing
// else can have changed it inside the transaction.
std::expected<download_core::DownloadRecord, CreateFailure> insert_admitted_in_batch(
    persistence::Connection& connection, const persistence::DestinationCandidate& candidate,
    const download_core::NewDownload& request, bool hold, std::int64_t& next_seq,
    std::optional<std::int64_t> created_at);

std::expected<download_core::DownloadRecord, StoreError> read_back(
    const persistence::Store& store, const download_core::DownloadId& id);
std::expected<download_core::DownloadRecord, StoreError> read_back(
    persistence::Connection& connection, const download_core::DownloadId& id);

}  // namespace service::creation_store
