#include "creation_store.hpp"

#include <span>

#include "persistence/listing.hpp"
#include "persistence/queue.hpp"

namespace service::creation_store {

std::expected<std::vector<std::string>, StoreError> recorded_destinations(
    const persistence::Store& store) {
    return store.run(persistence::list_destinations);
}

std::expected<std::vector<std::string>, StoreError> recorded_destinations(
    persistence::Connection& connection) {
    return persistence::list_destinations(connection);
}

namespace {

// `Db`: a Store (a pooled connection) or a Connection.
template <class Db>
std::expected<download_core::DownloadRecord, CreateFailure> insert_admitted_on(
    Db& db, const persistence::DestinationCandidate& candidate,
    const download_core::NewDownload& request, bool hold) {
    using download_core::DownloadStatus;
    CreateStep step = CreateStep::Insert;
    auto created = db.write([&](persistence::Connection& c)
                                -> std::expected<download_core::DownloadRecord, StoreError> {
        auto row = persistence::insert_at_free_destination(c, std::span(&candidate, 1), request);
        if (!row) return row;
        step = CreateStep::Admit;
        auto admitted =
            persistence::enqueue(c, row->id, hold ? DownloadStatus::Held : DownloadStatus::Queued,
                                 download_core::QueueIntent::Fresh);
        if (!admitted) return std::unexpected(admitted.error());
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

std::expected<download_core::DownloadRecord, CreateFailure> insert_admitted(
    persistence::Connection& connection, const persistence::DestinationCandidate& candidate,
    const download_core::NewDownload& request, bool hold) {
    return insert_admitted_on(connection, candidate, request, hold);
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
