#include "service/create_download.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "creation_store.hpp"
#include "download_core/source_url.hpp"
#include "persistence/creation.hpp"
#include "persistence/queue.hpp"
#include "platform/files.hpp"
#include "platform/process_memory.hpp"
#include "runner/destination.hpp"
#include "service/destination.hpp"

namespace service {

namespace {

using commands::CommandError;

// The free memory the heaps may keep after a batch: a trim after every
// batch would cost about a fifth more processor time, but a batch frees
// only a few MiB now, spread over the heaps of whichever pool threads ran
// it, so more than this stayed resident after 20,000 creations.
constexpr std::size_t kFreeMemoryKept = 12u << 20;

// The longest a batch's transaction goes on taking downloads.
constexpr std::chrono::milliseconds kBatchHold{50};
using download_core::DownloadRecord;

// What a batch has learnt so far: the destinations chosen, and the
// folders already found usable (a batch's downloads share one folder,
// checked once). Inside a batch's transaction also the next queue number.
struct BatchMemory {
    RecordedDestinations recorded;
    // Each with the folder open, when it could be opened.
    std::vector<std::pair<std::string, std::optional<platform::OpenFolder>>> usable_folders;
    std::optional<std::int64_t> next_seq;
    // The creation time of the batch's download being created.
    std::optional<std::int64_t> created_at;
    // A download's rows could not be taken back: the transaction must fail.
    std::optional<persistence::StoreError> left_behind;
};

// The store's recorded destinations as `db` sees them.
template <class Db>
RecordedDestinations::Lookup lookup_on(Db& db) {
    return [&db](std::span<const std::string> paths) -> std::optional<bool> {
        auto taken = creation_store::any_recorded(db, paths);
        if (!taken) return std::nullopt;
        return *taken;
    };
}

// Every destination one folder's downloads record, read once in a batch's
// transaction: the same exact texts the store's lookup compares.
struct FolderClaims {
    std::string prefix;  // the folder and "/"
    std::unordered_set<std::string> texts;

    // Whether `path` names an entry of the folder itself.
    bool covers(std::string_view path) const {
        return path.starts_with(prefix) && path.find('/', prefix.size()) == std::string_view::npos;
    }
};

// At most this many claims are read per download still to create: past
// that, looking each name up costs less than reading the folder's.
constexpr std::size_t kClaimsPerDownload = 4;
constexpr std::size_t kClaimsAtLeast = 64;

// The claims of `folder` when it has few enough, else nothing.
std::optional<FolderClaims> folder_claims(persistence::Connection& c, const std::string& folder,
                                          std::size_t downloads_left) {
    if (!runner::is_usable_folder(folder)) return std::nullopt;
    auto read = persistence::destinations_in_folder(
        c, folder, std::max(kClaimsAtLeast, kClaimsPerDownload * downloads_left));
    if (!read || !*read) return std::nullopt;
    FolderClaims claims{folder.back() == '/' ? folder : folder + "/", {}};
    for (auto& text : **read) claims.texts.insert(std::move(text));
    return claims;
}

// The store's recorded destinations as a batch's transaction sees them:
// from the folder's claims where they answer, else looked up on `c`.
RecordedDestinations::Lookup batch_lookup_on(persistence::Connection& c,
                                             std::optional<FolderClaims> claims) {
    return [&c,
            claims = std::move(claims)](std::span<const std::string> paths) -> std::optional<bool> {
        if (claims &&
            std::ranges::all_of(paths, [&](const std::string& p) { return claims->covers(p); }))
            return std::ranges::any_of(
                paths, [&](const std::string& p) { return claims->texts.contains(p); });
        auto taken = creation_store::any_recorded(c, paths);
        if (!taken) return std::nullopt;
        return *taken;
    };
}

// The folder every destination of the creation is joined to: one spelling
// per folder, so that the store's exact lookups find every download in it.
std::string creation_folder(const std::string& folder) {
    return runner::is_usable_folder(folder) ? canonical_folder(folder) : folder;
}

// The folder made ready once per batch: nothing when it cannot be used,
// else the folder open (or not, when that failed: its entries are then
// asked about by path).
std::optional<const platform::OpenFolder*> folder_ready(const std::string& folder,
                                                        BatchMemory& memory) {
    for (const auto& [known, opened] : memory.usable_folders)
        if (known == folder) return opened ? &*opened : nullptr;
    if (!runner::is_usable_folder(folder) || !platform::make_private_dirs(folder))
        return std::nullopt;
    auto opened = platform::OpenFolder::open(folder);
    memory.usable_folders.emplace_back(folder,
                                       opened ? std::optional(std::move(*opened)) : std::nullopt);
    const auto& kept = memory.usable_folders.back().second;
    return kept ? &*kept : nullptr;
}

// Folder, name, insert, admission and read-back; run on the blocking pool
// while destination_lock is held. `Db`: the store (each download its own
// transaction) or a batch's connection.
template <class Db>
std::expected<DownloadRecord, CommandError> create_locked(Db& store,
                                                          const download_core::NewDownload& request,
                                                          const std::string& folder, bool hold,
                                                          BatchMemory& memory) {
    const auto ready = folder_ready(folder, memory);
    if (!ready) return std::unexpected(commands::destination_unavailable());
    RecordedDestinations& recorded = memory.recorded;

    const auto candidates = allocate_destination(
        folder, download_core::initial_display_name(request), recorded, *ready);
    if (candidates.empty()) return std::unexpected(commands::destination_unavailable());

    // Inside a batch's transaction the admitted record is the row as stored:
    // no read-back.
    constexpr bool on_connection = std::is_same_v<Db, persistence::Connection>;
    const bool in_batch = on_connection && memory.next_seq.has_value();
    auto created = [&] {
        if constexpr (on_connection) {
            if (in_batch)
                return creation_store::insert_admitted_in_batch(
                    store, candidates.front(), request, hold, *memory.next_seq, memory.created_at);
        }
        return creation_store::insert_admitted(store, candidates.front(), request, hold);
    }();
    // A row now records the name (this one, or another that took it since
    // the read): the rest of the batch must not choose it again.
    if (created || created.error().step == creation_store::CreateStep::Insert)
        recorded.insert(candidates.front().destination);
    if (!created) {
        if (created.error().left_behind) memory.left_behind = created.error().error;
        if (created.error().step == creation_store::CreateStep::Insert)
            return std::unexpected(commands::destination_unavailable());
        return std::unexpected(commands::from_store_error(created.error().error));
    }
    if (in_batch) return std::move(*created);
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
                                       .destination_directory = creation_folder(creation.folder)};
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
        BatchMemory memory;
        memory.recorded.set_lookup(lookup_on(creation.store));
        return create_locked(creation.store, *request, *request->destination_directory,
                             creation.hold, memory);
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
        const std::size_t count = creations.size();
        std::vector<std::expected<DownloadRecord, CommandError>> results;
        results.reserve(count);
        BatchMemory memory;
        std::int64_t newest = 0;
        auto create_one = [&](auto& db, std::size_t i) {
            if (!requests[i]) {
                results.emplace_back(std::unexpected(requests[i].error()));
                return;
            }
            const auto& creation = creations[i];
            memory.created_at = newest - static_cast<std::int64_t>(i);
            results.push_back(create_locked(db, *requests[i], *requests[i]->destination_directory,
                                            creation.hold, memory));
        };
        if (count == 0) return results;
        // Newest first in the list, so the first link given is the newest.
        newest = persistence::reserve_creation_stamps(count);
        auto connection = creations.front().store.acquire();
        if (!connection) {
            memory.recorded.set_lookup(lookup_on(creations.front().store));
            for (std::size_t i = 0; i < count; ++i) create_one(creations.front().store, i);
            return results;
        }
        // A few transactions for the batch (a refused download undoes only
        // its own rows). A transaction takes downloads for at most
        // kBatchHold, so that folder checks on a slow disk never keep the
        // other writers out for long.
        std::size_t next = 0;
        while (next < count) {
            const std::size_t first = next;
            const auto began = std::chrono::steady_clock::now();
            auto committed =
                (*connection)
                    ->write([&](persistence::Connection& c)
                                -> std::expected<void, persistence::StoreError> {
                        // The store as this transaction sees it, and the
                        // queue's end now: one read per transaction rather
                        // than per download.
                        std::optional<FolderClaims> claims;
                        if (requests[next])
                            claims = folder_claims(c, *requests[next]->destination_directory,
                                                   count - next);
                        memory.recorded.set_lookup(batch_lookup_on(c, std::move(claims)));
                        memory.next_seq.reset();
                        if (auto seq = persistence::next_queue_seq(c)) memory.next_seq = *seq;
                        memory.left_behind.reset();
                        while (next < count) {
                            create_one(c, next++);
                            if (memory.left_behind) return std::unexpected(*memory.left_behind);
                            if (std::chrono::steady_clock::now() - began >= kBatchHold) break;
                        }
                        return {};
                    });
            if (committed) continue;
            // Nothing of this transaction was kept; a transaction that could
            // not begin takes the rest of the batch with it.
            if (next == first) next = count;
            results.erase(results.begin() + static_cast<std::ptrdiff_t>(first), results.end());
            for (std::size_t i = first; i < next; ++i)
                results.emplace_back(
                    std::unexpected(requests[i] ? commands::from_store_error(committed.error())
                                                : requests[i].error()));
        }
        // A batch's pages and statements come from this thread's heap; any
        // thread of the pool may run the next batch, so each would keep
        // what its batches freed.
        platform::release_free_memory(kFreeMemoryKept);
        return results;
    };
    co_return co_await runtime::spawn_blocking(pool, std::move(job));
}

}  // namespace service
