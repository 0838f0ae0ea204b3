#include "creation_store.hpp"

#include <span>

#include "persistence/clock.hpp"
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

// `Db`: a Store (a pooled connection) or a Connection. `next_seq`: set
// inside a batch's transaction (see insert_admitted_in_batch).
template <class Db>
std::expected<download_core::DownloadRecord, CreateFailure> insert_admitted_on(
    Db& db, const persistence::DestinationCandidate& candidate,
    const download_core::NewDownload& request, bool hold, std::int64_t* next_seq) {
    using download_core::DownloadStatus;
    CreateStep step = CreateStep::Insert;
    auto created = db.write([&](persistence::Connection& c)
                                -> std::expected<download_core::DownloadRecord, StoreError> {
        auto row = next_seq ? persistence::insert_at_destination(c, candidate, request)
                            : persistence::insert_at_free_destination(c, std::span(&candidate, 1),
                                                                      request);
        if (!row) return row;
        step = CreateStep::Admit;
        const auto status = hold ? DownloadStatus::Held : DownloadStatus::Queued;
        const auto intent = download_core::QueueIntent::Fresh;
        if (!next_seq) {
            if (auto admitted = persistence::enqueue(c, row->id, status, intent); !admitted)
                return std::unexpected(admitted.error());
            return row;
        }
        const std::int64_t now = persistence::now_ms();
        if (auto admitted =
                persistence::enqueue_with_seq(c, row->id, status, intent, *next_seq, now);
            !admitted)
            return std::unexpected(admitted.error());
        // What the admission wrote, so that the batch need not read it back.
        row->status = status;
        row->queue_intent = intent;
        row->queue_seq = *next_seq;
        row->last_error.reset();
        row->updated_at = now;
        return row;
    });
    if (!created) return std::unexpected(CreateFailure{step, std::move(created.error())});
    // Only a kept row used its number.
    if (next_seq) *next_seq = persistence::following_queue_seq(*next_seq);
    return std::move(*created);
}

}  // namespace

std::expected<download_core::DownloadRecord, CreateFailure> insert_admitted(
    const persistence::Store& store, const persistence::DestinationCandidate& candidate,
    const download_core::NewDownload& request, bool hold) {
    return insert_admitted_on(store, candidate, request, hold, nullptr);
}

std::expected<download_core::DownloadRecord, CreateFailure> insert_admitted(
    persistence::Connection& connection, const persistence::DestinationCandidate& candidate,
    const download_core::NewDownload& request, bool hold) {
    return insert_admitted_on(connection, candidate, request, hold, nullptr);
}

std::expected<download_core::DownloadRecord, CreateFailure> insert_admitted_in_batch(
    persistence::Connection& connection, const persistence::DestinationCandidate& candidate,
    const download_core::NewDownload& request, bool hold, std::int64_t& next_seq) {
    return insert_admitted_on(connection, candidate, request, hold, &next_seq);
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
