#include "capture_commit.hpp"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "browser_native_host/rules.hpp"
#include "commands/command_error.hpp"
#include "contract/events.hpp"
#include "download_core/record.hpp"
#include "download_core/source_url.hpp"
#include "download_core/status.hpp"
#include "persistence/captures.hpp"
#include "persistence/clock.hpp"
#include "persistence/creation.hpp"
#include "persistence/events.hpp"
#include "persistence/listing.hpp"
#include "persistence/queue.hpp"
#include "persistence/records.hpp"
#include "platform/files.hpp"
#include "runner/destination.hpp"
#include "runtime/log.hpp"
#include "service/destination.hpp"

namespace browser_integration {

namespace {

using commands::CommandError;
using download_core::DownloadId;
using download_core::DownloadRecord;
using ipc::CaptureStatus;
using ipc::ResponseCode;

enum class Outcome { AlreadyCommitted, Aborted, Missing, Conflict, NoFreeName };

// Why the commit's transaction wrote nothing: an outcome other than a new
// download, or the store's failure. Either rolls the transaction back.
struct NotCommitted {
    NotCommitted(persistence::StoreError error) : value(std::move(error)) {}
    NotCommitted(Outcome outcome) : value(outcome) {}
    std::variant<persistence::StoreError, Outcome> value;
};

// What the capture's request hands to the download's runs.
struct Held {
    std::optional<download_core::CaptureCredentials> credentials;
    std::optional<download_core::CapturedName> name;
};

struct Committed {
    DownloadRecord record;
};

using Locked = std::expected<std::variant<Committed, Outcome>, CommandError>;

CaptureStepResult result(ResponseCode code, CaptureStatus status) {
    return CaptureStepResult{std::nullopt, code, status};
}

CaptureStepResult failed(const CommandError& error) {
    runtime::log::Event(kLogTarget, runtime::log::Level::Info, "capture commit failed")
        .field("error", error.code + ": " + error.message)
        .emit();
    return result(ResponseCode::AppRejected, CaptureStatus::Unknown);
}

// The caches first, then the row that makes the download visible to the
// scheduler: its first run never starts without the browser's cookies and
// name. A transaction that does not commit takes them back out.
void hold(const IntegrationContext& context, const DownloadId& id, const Held& held) {
    if (held.credentials && context.contexts) context.contexts->remember(id, *held.credentials);
    if (held.name && context.names) context.names->insert(id, *held.name);
}

void release(const IntegrationContext& context, const DownloadId& id) {
    if (context.contexts) context.contexts->forget(id);
    if (context.names) context.names->remove(id);
}

// Everything from the folder to the committed transaction, under the
// destination lock, on the blocking pool.
Locked commit_locked(const IntegrationContext& context, const std::string& capture_id,
                     const std::string& address, const std::string& folder,
                     const download_core::NewDownload& request, const Held& held) {
    if (!runner::is_usable_folder(folder) || !platform::make_private_dirs(folder))
        return std::unexpected(commands::destination_unavailable());
    // The store's destinations, each candidate looked up in its index.
    service::RecordedDestinations recorded(
        [&](std::span<const std::string> paths) -> std::optional<bool> {
            auto taken = context.store.run(persistence::any_destination_recorded, paths);
            if (!taken) return std::nullopt;
            return *taken;
        });
    // Named after the address, never after the browser's proposal (which
    // goes to the runner through the name cache).
    const auto candidates = service::allocate_destination(
        folder, download_core::initial_display_name(request), recorded);
    if (candidates.empty()) return std::unexpected(commands::destination_unavailable());
    const auto& candidate = candidates.front();

    const DownloadId id = DownloadId::generate();
    const std::int64_t at = persistence::now_ms();
    // Stamped like every other new download: the list orders by it, and a
    // batch's block of creation times reaches back before the clock.
    const std::int64_t created_at = persistence::reserve_creation_stamps(1);
    auto written = context.store.write(
        [&](persistence::Connection& c) -> std::expected<DownloadRecord, NotCommitted> {
            auto stored = persistence::reread_capture(c, capture_id);
            if (!stored) return std::unexpected(stored.error());
            if (!*stored) return std::unexpected(Outcome::Missing);
            const auto& row = **stored;
            if (row.url != address) return std::unexpected(Outcome::Conflict);
            if (row.state.kind == persistence::CaptureState::Kind::Aborted)
                return std::unexpected(Outcome::Aborted);
            if (row.state.is_committed()) return std::unexpected(Outcome::AlreadyCommitted);
            auto taken = persistence::destination_in_use(c, candidate.destination);
            if (!taken) return std::unexpected(taken.error());
            if (*taken) return std::unexpected(Outcome::NoFreeName);

            DownloadRecord record = download_core::new_download_record(id, request, created_at);
            record.display_name = candidate.file_name;
            record.destination = candidate.destination;
            if (auto inserted = persistence::insert_download(c, record); !inserted)
                return std::unexpected(inserted.error());
            if (auto event =
                    persistence::insert_download_event(c, id, created_at, "created", std::nullopt);
                !event)
                return std::unexpected(event.error());
            auto marked = persistence::commit_capture(c, capture_id, id, at);
            if (!marked) return std::unexpected(marked.error());
            if (*marked != 1) return std::unexpected(Outcome::Missing);
            // Queued in the same transaction: no row is ever left without
            // a queue intent, which nothing would start, while a repeated
            // commit answers success.
            if (auto queued = persistence::enqueue(c, id, download_core::DownloadStatus::Queued,
                                                   download_core::QueueIntent::Fresh);
                !queued)
                return std::unexpected(queued.error());
            hold(context, id, held);
            return record;
        });
    if (written) return Committed{std::move(*written)};
    release(context, id);
    if (auto* outcome = std::get_if<Outcome>(&written.error().value)) return *outcome;
    return std::unexpected(
        commands::from_store_error(std::get<persistence::StoreError>(written.error().value)));
}

}  // namespace

asio::awaitable<CaptureStepResult> commit_capture(const IntegrationContext& context,
                                                  const ipc::IpcCaptureRequest& request) {
    if (!request.url) co_return result(ResponseCode::InvalidMessage, CaptureStatus::Unknown);
    auto address = ipc::normalize_capture_url(*request.url);
    if (!address) co_return result(ResponseCode::InvalidUrl, CaptureStatus::Unknown);

    // One spelling per folder, as creation records it.
    const std::string folder = [&] {
        std::string chosen = context.download_folder();
        return runner::is_usable_folder(chosen) ? service::canonical_folder(chosen) : chosen;
    }();
    auto url = download_core::parse_source_url(*address);
    if (!url) co_return failed(commands::from_core_error(url.error()));
    download_core::NewDownload description{.url = std::move(*url),
                                           .display_name = std::nullopt,
                                           .rename = std::nullopt,
                                           .expected_sha256 = std::nullopt,
                                           .destination_directory = folder};
    Held held;
    if (request.cookies)
        held.credentials = download_core::CaptureCredentials::create(*address, *request.cookies);
    if (request.download_name && request.initiator_origin)
        held.name =
            download_core::CapturedName::create(*request.download_name, *request.initiator_origin);

    std::optional<Locked> outcome_of_lock;
    {
        auto guard = co_await runner::destination_lock().lock();
        auto job = [&] {
            return commit_locked(context, request.capture_id, *address, folder, description, held);
        };
        outcome_of_lock.emplace(co_await runtime::spawn_blocking(context.pool, std::move(job)));
    }
    Locked& locked = *outcome_of_lock;
    if (!locked) co_return failed(locked.error());
    if (auto* outcome = std::get_if<Outcome>(&*locked)) {
        switch (*outcome) {
            case Outcome::AlreadyCommitted:
                co_return result(ResponseCode::Accepted, CaptureStatus::Committed);
            case Outcome::Aborted:
                co_return result(ResponseCode::CaptureAborted, CaptureStatus::Aborted);
            case Outcome::Conflict:
                co_return result(ResponseCode::CaptureConflict, CaptureStatus::Unknown);
            case Outcome::NoFreeName:
                co_return result(ResponseCode::AppRejected, CaptureStatus::Prepared);
            case Outcome::Missing:
                break;
        }
        co_return result(ResponseCode::CaptureUnknown, CaptureStatus::Unknown);
    }

    // The window shows the new queued download at once; then the scheduler
    // looks at the queue.
    const auto& created = std::get<Committed>(*locked).record;
    auto read = [store = context.store, id = created.id] {
        return store.run(persistence::get_download, id);
    };
    auto stored = co_await runtime::spawn_blocking(context.pool, std::move(read));
    if (stored && context.events)
        command_bus::send(
            *context.events, contract::kDownloadUpdateEvent,
            contract::status_update(stored->id, stored->status, stored->downloaded_bytes,
                                    stored->expected_size, std::nullopt));
    context.limits->wake.notify();
    co_return result(ResponseCode::Accepted, CaptureStatus::Committed);
}

}  // namespace browser_integration
