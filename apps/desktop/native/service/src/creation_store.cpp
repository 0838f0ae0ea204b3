#include "creation_store.hpp"

#include <span>

namespace service::creation_store {

std::expected<std::vector<std::string>, StoreError> recorded_destinations(
    const persistence::Store& store) {
    return persistence::list_destinations(store);
}

std::expected<download_core::DownloadRecord, StoreError> insert_created(
    const persistence::Store& store, const persistence::DestinationCandidate& candidate,
    const download_core::NewDownload& request) {
    return persistence::insert_at_free_destination(store, std::span(&candidate, 1), request);
}

std::expected<void, StoreError> admit(const persistence::Store& store,
                                      const download_core::DownloadId& id, bool hold) {
    using download_core::DownloadStatus;
    return persistence::enqueue(store, id, hold ? DownloadStatus::Held : DownloadStatus::Queued,
                                download_core::QueueIntent::Fresh);
}

std::expected<download_core::DownloadRecord, StoreError> read_back(
    const persistence::Store& store, const download_core::DownloadId& id) {
    return persistence::get_download(store, id);
}

}  // namespace service::creation_store
