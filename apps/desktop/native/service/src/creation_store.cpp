/*
 * Runs the database side of creating a download: asking whether a path is already recorded,
 * writing the row together with its queue admission, and reading the row back. Calls taking a
 * Store go through its pooled connections, while those taking a Connection work inside the
 * transaction a batch already has open, so they also see its uncommitted rows. The overloads share
 * names and results, which lets create_locked be one template over both.
 */
#include "creation_store.hpp"

#include <span>

#include "persistence/listing.hpp"
#include "persistence/queue.hpp"

namespace service::creation_store {

std::expected<bool, StoreError> any_recorded(const persistence::Store& store,
                                             std::span<const std::string> paths) {
    return store.run(persistence::any_destination_recorded, paths);
}

std::expected<bool, StoreError> any_recorded(persistence::Connection& connection,
                                             std::span<const std::string> paths) {
    return persistence::any_destination_recorded(connection, paths);
}

namespace {

// `Db`: a Store (a pooled connection) or a Connection.
template <class Db>
std::expected<download_core::DownloadRecord, CreateFailure> insert_admitted_on(
    Db& db, const persistence::DestinationCandidate& candidate,
    const download_core::NewDownload& request, bool hold) {
    using download_core::DownloadStatus;
    // Captured by reference below, so after a failure it tells how far the write got. It stays
    // Insert if the transaction never began, and create_locked then reports the destination as
    // unavailable instead of passing on the store's error.
    CreateStep step = CreateStep::Insert;
    auto created = db.write([&](persistence::Connection& c)
                                -> std::expected<download_core::DownloadRecord, StoreError> {
        auto row = persistence::insert_at_free_destination(c, std::span(&candidate, 1), request);
        if (!row) return row;
        // From here the row exists, so a failing enqueue, or a failing commit after it, is
        // reported as Admit.
        step = CreateStep::Admit;
        const auto status = hold ? DownloadStatus::Held : DownloadStatus::Queued;
        if (auto admitted =
                persistence::enqueue(c, row->id, status, download_core::QueueIntent::Fresh);
            !admitted)
            return std::unexpected(admitted.error());
        // This record was taken before enqueue ran, so it may not show the admission;
        // create_locked uses its id to read the stored row back.
        return row;
    });
    if (!created) return std::unexpected(CreateFailure{step, std::move(created.error())});
    return std::move(*created);
}

}  // namespace

std::expected<download_core::DownloadRecord, CreateFailure> insert_admitted(
    const persistence::Store& store, const persistence::DestinationCandidate& candidate,
    const download_core::NewDownload& request, bool hold) {
    return insert_admitted_on(store, candidate, request, hold);
}

// A batch comes here only when the next queue number could not be read for its transaction.
std::expected<download_core::DownloadRecord, CreateFailure> insert_admitted(
    persistence::Connection& connection, const persistence::DestinationCandidate& candidate,
    const download_core::NewDownload& request, bool hold) {
    return insert_admitted_on(connection, candidate, request, hold);
}

std::expected<download_core::DownloadRecord, CreateFailure> insert_admitted_in_batch(
    persistence::Connection& connection, const persistence::DestinationCandidate& candidate,
    const download_core::NewDownload& request, bool hold, std::int64_t& next_seq,
    std::optional<std::int64_t> created_at) {
    const persistence::Admission admission{.status = hold ? download_core::DownloadStatus::Held
                                                          : download_core::DownloadStatus::Queued,
                                           .intent = download_core::QueueIntent::Fresh,
                                           .seq = next_seq,
                                           .created_at = created_at};
    // Row and admission are written together, so there is no separate Admit step and each failure
    // counts as Insert. When the rows could not be undone, left_behind makes create_downloads fail
    // the whole transaction.
    auto created =
        persistence::insert_admitted_at_destination(connection, candidate, request, admission);
    if (!created)
        return std::unexpected(CreateFailure{CreateStep::Insert, std::move(created.error().error),
                                             !created.error().undone});
    // Only a kept row used its number.
    next_seq = persistence::following_queue_seq(next_seq);
    return std::move(*created);
}

std::expected<download_core::DownloadRecord, StoreError> read_back(
    const persistence::Store& store, const download_core::DownloadId& id) {
    return store.run(persistence::get_download, id);
}

std::expected<download_core::DownloadRecord, StoreError> read_back(
    persistence::Connection& connection, const download_core::DownloadId& id) {
    return persistence::get_download(connection, id);
}

}  // namespace service::creation_store
