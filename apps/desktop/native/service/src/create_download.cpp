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
// while destination_lock is held.
std::expected<DownloadRecord, CommandError> create_locked(const persistence::Store& store,
                                                          const download_core::NewDownload& request,
                                                          const std::string& folder, bool hold) {
    if (!runner::is_usable_folder(folder) || !platform::make_private_dirs(folder))
        return std::unexpected(commands::destination_unavailable());
    auto destinations = creation_store::recorded_destinations(store);
    if (!destinations) return std::unexpected(commands::destination_unavailable());
    const RecordedDestinations recorded(*destinations);

    const auto candidates =
        allocate_destination(folder, download_core::initial_display_name(request), recorded);
    if (candidates.empty()) return std::unexpected(commands::destination_unavailable());

    auto created = creation_store::insert_admitted(store, candidates.front(), request, hold);
    if (!created) {
        if (created.error().step == creation_store::CreateStep::Insert)
            return std::unexpected(commands::destination_unavailable());
        return std::unexpected(commands::from_store_error(created.error().error));
    }
    auto stored = creation_store::read_back(store, created->id);
    if (!stored) return std::unexpected(commands::from_store_error(stored.error()));
    return std::move(*stored);
}

}  // namespace

asio::awaitable<std::expected<DownloadRecord, CommandError>> create_download(
    runtime::BlockingExecutor pool, DownloadCreation creation) {
    auto url = download_core::parse_source_url(creation.source);
    if (!url) co_return std::unexpected(commands::from_core_error(url.error()));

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

    auto guard = co_await runner::destination_lock().lock();
    auto job = [&] {
        return create_locked(creation.store, request, creation.folder, creation.hold);
    };
    co_return co_await runtime::spawn_blocking(pool, std::move(job));
}

}  // namespace service
