#include "service/create_download.hpp"

#include "creation_store.hpp"
#include "download_core/source_url.hpp"
#include "platform/files.hpp"
#include "runner/destination.hpp"
#include "service/destination.hpp"

namespace service {

namespace {

using commands::CommandError;
using download_core::DownloadRecord;

// Folder, name, insert, admission and read-back; run on the blocking pool
// while destination_lock is held. The recorded destinations are read on
// first use and kept for the rest of a batch. `Db`: the store (each
// download its own transaction) or a batch's connection.
template <class Db>
std::expected<DownloadRecord, CommandError> create_locked(
    Db& store, const download_core::NewDownload& request, const std::string& folder, bool hold,
    std::optional<RecordedDestinations>& recorded_once) {
    if (!runner::is_usable_folder(folder) || !platform::make_private_dirs(folder))
        return std::unexpected(commands::destination_unavailable());
    if (!recorded_once) {
        auto destinations = creation_store::recorded_destinations(store);
        if (!destinations) return std::unexpected(commands::destination_unavailable());
        recorded_once.emplace(*destinations);
    }
    RecordedDestinations& recorded = *recorded_once;

    const auto candidates =
        allocate_destination(folder, download_core::initial_display_name(request), recorded);
    if (candidates.empty()) return std::unexpected(commands::destination_unavailable());

    auto created = creation_store::insert_admitted(store, candidates.front(), request, hold);
    // A row now records the name (this one, or another that took it since
    // the read): the rest of the batch must not choose it again.
    if (created || created.error().step == creation_store::CreateStep::Insert)
        recorded.insert(candidates.front().destination);
    if (!created) {
        if (created.error().step == creation_store::CreateStep::Insert)
            return std::unexpected(commands::destination_unavailable());
        return std::unexpected(commands::from_store_error(created.error().error));
    }
    auto stored = creation_store::read_back(store, created->id);
    if (!stored) return std::unexpected(commands::from_store_error(stored.error()));
    return std::move(*stored);
}

std::expected<download_core::NewDownload, CommandError> new_download(
    const DownloadCreation& creation) {
    auto url = download_core::parse_source_url(creation.source);
    if (!url) return std::unexpected(commands::from_core_error(url.error()));

    download_core::NewDownload request{.url = std::move(*url),
                                       .display_name = std::nullopt,
                                       .rename = std::nullopt,
                                       .expected_sha256 = std::nullopt,
                                       .destination_directory = creation.folder};
    if (creation.naming) {
        request.display_name = creation.naming->display_name;
        request.rename = download_core::RenameInputs{.mask = creation.naming->mask,
                                                     .num = creation.naming->num,
                                                     .stamp_ms = creation.naming->stamp_ms,
                                                     .text = creation.naming->text};
    }
    return request;
}

}  // namespace

asio::awaitable<std::expected<DownloadRecord, CommandError>> create_download(
    runtime::BlockingExecutor pool, DownloadCreation creation) {
    auto request = new_download(creation);
    if (!request) co_return std::unexpected(std::move(request.error()));

    auto guard = co_await runner::destination_lock().lock();
    auto job = [&] {
        std::optional<RecordedDestinations> recorded;
        return create_locked(creation.store, *request, creation.folder, creation.hold, recorded);
    };
    co_return co_await runtime::spawn_blocking(pool, std::move(job));
}

asio::awaitable<std::vector<std::expected<DownloadRecord, CommandError>>> create_downloads(
    runtime::BlockingExecutor pool, std::vector<DownloadCreation> creations) {
    std::vector<std::expected<download_core::NewDownload, CommandError>> requests;
    requests.reserve(creations.size());
    for (const auto& creation : creations) requests.push_back(new_download(creation));

    auto guard = co_await runner::destination_lock().lock();
    auto job = [&] {
        std::vector<std::expected<DownloadRecord, CommandError>> results;
        results.reserve(creations.size());
        std::optional<RecordedDestinations> recorded;
        auto create_each = [&](auto& db) {
            for (std::size_t i = 0; i < creations.size(); ++i) {
                if (!requests[i]) {
                    results.emplace_back(std::unexpected(requests[i].error()));
                    continue;
                }
                const auto& creation = creations[i];
                results.push_back(
                    create_locked(db, *requests[i], creation.folder, creation.hold, recorded));
            }
        };
        if (creations.empty()) return results;
        // One transaction for the batch, each download a savepoint of it
        // (a refused one undoes only its own rows): one commit per batch.
        auto connection = creations.front().store.acquire();
        if (!connection) {
            create_each(creations.front().store);
            return results;
        }
        auto committed = (*connection)
                             ->write([&](persistence::Connection& c)
                                         -> std::expected<void, persistence::StoreError> {
                                 create_each(c);
                                 return {};
                             });
        if (!committed) {
            // Nothing of the batch was kept.
            results.clear();
            for (auto& request : requests)
                results.emplace_back(std::unexpected(
                    request ? commands::from_store_error(committed.error()) : request.error()));
        }
        return results;
    };
    co_return co_await runtime::spawn_blocking(pool, std::move(job));
}

}  // namespace service
