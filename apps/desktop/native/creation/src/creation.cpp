/*
 * Turns link requests into download records and answers with what was created: for one link, for a
 * batch, or for one link whose folder the user picks. Checks that refuse a whole request come
 * before any creation starts. The service's coroutine is then driven to its end on the calling
 * thread, so a command blocks until its records exist or are refused. In a batch, a refused link
 * becomes its own outcome beside the accepted ones. The commands keep no state of their own
 * between calls.
 */
#include "creation/creation.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "commands/command_error.hpp"
#include "commands/refusals.hpp"
#include "download_core/rename_mask.hpp"
#include "download_core/source_url.hpp"
#include "listing/listing.hpp"
#include "persistence/queue.hpp"
#include "platform/files.hpp"
#include "service/create_download.hpp"
#include "whatwg/url.hpp"

namespace creation {
namespace {

using commands::CommandError;
using contract::BatchIntakeOutcome;
using contract::DownloadDto;
using Created = std::expected<download_core::DownloadRecord, CommandError>;

// The completion handler below receives only an exception, so the value leaves through `out`,
// which must outlive the run of the context.
asio::awaitable<void> keep_result(asio::awaitable<Created> task, std::optional<Created>& out) {
    out.emplace(co_await std::move(task));
}

// Runs one creation to its end on this thread; its blocking steps go to
// the pool.
Created create_now(const CreationState& state, service::DownloadCreation creation) {
    // The context is private to this call. The spawned coroutine counts as its outstanding work,
    // so run() returns only once that coroutine has ended, even while it waits on the pool.
    asio::io_context io;
    std::optional<Created> out;
    std::exception_ptr failure;
    auto task = service::create_download(state.pool, std::move(creation));
    asio::co_spawn(io, keep_result(std::move(task), out),
                   [&failure](std::exception_ptr e) { failure = e; });
    io.run();
    // An exception thrown in the coroutine reappears on the caller's thread. Without one,
    // keep_result has filled `out`, so reading it below is valid.
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

asio::awaitable<void> keep_results(asio::awaitable<std::vector<Created>> task,
                                   std::optional<std::vector<Created>>& out) {
    out.emplace(co_await std::move(task));
}

// The same for a whole batch, in order.
std::vector<Created> create_all_now(const CreationState& state,
                                    std::vector<service::DownloadCreation> creations) {
    // One context and one exception slot serve the whole batch: a thrown exception ends the call
    // with no results, while an ordinary refusal stays inside its own element.
    asio::io_context io;
    std::optional<std::vector<Created>> out;
    std::exception_ptr failure;
    auto task = service::create_downloads(state.pool, std::move(creations));
    asio::co_spawn(io, keep_results(std::move(task), out),
                   [&failure](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

// Milliseconds since the Unix epoch; a clock set before 1970 would give a negative count and
// yields 0 instead.
std::int64_t batch_stamp_ms() {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return since.count() < 0 ? 0 : since.count();
}

CommandError invalid_path(std::string_view message) {
    return CommandError::make("invalid_path", message);
}

}  // namespace

std::optional<std::string> file_url_path(std::string_view url) {
    auto parsed = whatwg::parse(url);
    if (!parsed || parsed->scheme != "file") return std::nullopt;
    if (parsed->host && !parsed->host->empty() && *parsed->host != "localhost") return std::nullopt;
    std::string path = whatwg::percent_decode(parsed->pathname());
    // Checked after decoding, since "%00" becomes a real NUL only then, and a NUL would cut the
    // path short in system calls.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
        return std::nullopt;
    return path;
}

command_bus::Result<DownloadDto> create_queued_download(
    const CreationState& state, const contract::CreateQueuedDownloadRequest& request) {
    // The folder setting is read at each call, so a change applies from the next download on. No
    // rename inputs are given and the hold flag is off.
    auto created =
        create_now(state, service::DownloadCreation{request.url, state.download_folder(),
                                                    std::nullopt, false, state.commands.store});
    if (!created) return std::unexpected(std::move(created.error()));
    state.commands.limits->wake.notify();
    return listing::download_dto(*created);
}

command_bus::Result<std::vector<BatchIntakeOutcome>> create_queued_downloads(
    const CreationState& state, const contract::CreateQueuedDownloadsRequest& request) {
    // Read once, so that the whole batch lands in one folder even if the setting changes
    // meanwhile.
    const std::string folder = state.download_folder();
    if (request.candidates.size() > kMaxBatch)
        return std::unexpected(
            CommandError::make("batch_too_large", "too many links to add at once"));
    // A mask that does not parse refuses the whole batch here, while nothing has been created yet.
    std::optional<download_core::RenameMask> mask;
    if (request.rename_mask) {
        auto parsed = commands::parse_rename_mask(*request.rename_mask);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        mask = std::move(*parsed);
    }
    // One instant for the whole batch: names built from date or time parts agree across its items,
    // however long the creation takes.
    const std::int64_t stamp = batch_stamp_ms();
    const auto parts = download_core::rename_mask::stamp_parts(stamp);
    const bool hold = request.intent == contract::AdmissionIntent::AddOnly;

    std::vector<service::DownloadCreation> creations;
    creations.reserve(request.candidates.size());
    std::uint32_t n = 0;
    for (const auto& candidate : request.candidates) {
        // Counted before the link is parsed, so numbers follow the position in the request: if the
        // second of three links is malformed, the others still get 1 and 3.
        ++n;
        std::optional<service::RenameInputs> naming;
        if (mask) {
            // A link that does not parse gets no name from the mask but is still handed on, which
            // keeps one creation per candidate.
            if (auto url = download_core::parse_source_url(candidate.url)) {
                auto context = download_core::MaskContext::create(
                    *url, download_core::file_name_from_url(*url), candidate.text, n, parts);
                naming = service::RenameInputs{mask->render(context), *request.rename_mask,
                                               candidate.text, stamp, n};
            }
        }
        creations.push_back(service::DownloadCreation{candidate.url, folder, std::move(naming),
                                                      hold, state.commands.store});
    }
    // The loop below pairs results with candidates by index, so this must hold one result per
    // candidate, in request order.
    auto results = create_all_now(state, std::move(creations));

    std::vector<BatchIntakeOutcome> outcomes;
    outcomes.reserve(request.candidates.size());
    bool accepted = false;
    for (std::size_t i = 0; i < request.candidates.size(); ++i) {
        const auto& candidate = request.candidates[i];
        auto& created = results[i];
        if (created) {
            accepted = true;
            outcomes.push_back(BatchIntakeOutcome{
                BatchIntakeOutcome::Accepted{candidate.id, listing::download_dto(*created)}});
        } else {
            outcomes.push_back(BatchIntakeOutcome{
                BatchIntakeOutcome::Rejected{candidate.id, std::move(created.error())}});
        }
    }

    // The downloads exist whatever the queue read gives: a failed read
    // leaves their ranks unknown rather than reporting the batch failed.
    std::unordered_set<std::string> created;
    for (auto& outcome : outcomes) {
        if (auto* ok = std::get_if<BatchIntakeOutcome::Accepted>(&outcome.arm))
            created.insert(ok->download.id);
    }
    // Asked once, after every creation, so the ranks reflect the whole batch rather than the queue
    // as it stood midway.
    auto ranks = state.commands.store.run(persistence::queue_ranks, created);
    if (ranks) {
        for (auto& outcome : outcomes) {
            auto* ok = std::get_if<BatchIntakeOutcome::Accepted>(&outcome.arm);
            if (!ok) continue;
            // A download the queue read does not list keeps the rank its answer already had.
            auto found = ranks->find(ok->download.id);
            if (found != ranks->end()) ok->download.queue_rank = found->second;
        }
    }
    // One wake-up covers the batch. Add-only downloads, or a batch with every link refused, give
    // the scheduler nothing new to start.
    if (!hold && accepted) state.commands.limits->wake.notify();
    return outcomes;
}

command_bus::Result<std::optional<DownloadDto>> create_queued_download_with_folder_picker(
    const CreationState& state, const contract::CreateQueuedDownloadRequest& request) {
    // Checked before the dialog opens, so the user is not asked to choose a folder for a link that
    // cannot be used.
    if (auto url = download_core::parse_source_url(request.url); !url)
        return std::unexpected(commands::from_core_error(url.error()));
    const auto choice = state.picker->pick_folder();
    std::string folder;
    switch (choice.kind) {
        case platform::FolderChoice::Kind::Closed:
            return std::unexpected(
                CommandError::make("dialog_error", "the folder picker closed unexpectedly"));
        case platform::FolderChoice::Kind::Cancelled:
            return std::optional<DownloadDto>();
        // A location that names no local path ends like a cancel: null is returned and nothing is
        // created.
        case platform::FolderChoice::Kind::Url: {
            auto path = file_url_path(choice.location);
            if (!path) return std::optional<DownloadDto>();
            folder = std::move(*path);
            break;
        }
        case platform::FolderChoice::Kind::Path:
            folder = choice.location;
            break;
    }
    // A relative path would depend on the process's working directory, so it is refused before the
    // disk is touched.
    const std::filesystem::path path(folder);
    if (!path.is_absolute())
        return std::unexpected(invalid_path("the selected folder is not an absolute path"));
    // An existing directory is taken as it is and any other existing entry is refused. When the
    // path cannot be read, typically because it does not exist, the directories are created, and
    // only a failure of that refuses the folder.
    if (auto meta = platform::metadata(path)) {
        if (meta->kind != platform::EntryKind::Directory)
            return std::unexpected(invalid_path("the selection is a file, not a folder"));
    } else if (!platform::make_private_dirs(path)) {
        return std::unexpected(invalid_path("could not use that folder"));
    }
    // The picked folder serves this download alone; the download folder setting is neither read
    // nor changed.
    auto created = create_now(state, service::DownloadCreation{request.url, folder, std::nullopt,
                                                               false, state.commands.store});
    if (!created) return std::unexpected(std::move(created.error()));
    state.commands.limits->wake.notify();
    return std::optional<DownloadDto>(listing::download_dto(*created));
}

// Each handler captures its own copy of the state, so it does not depend on this call's argument
// staying alive; the copies still share one picker.
void register_commands(command_bus::CommandBus& bus, CreationState state) {
    bus.add_request<contract::CreateQueuedDownloadRequest>(
        "create_queued_download", [state](contract::CreateQueuedDownloadRequest request) {
            return create_queued_download(state, request);
        });
    bus.add_request<contract::CreateQueuedDownloadsRequest>(
        "create_queued_downloads", [state](contract::CreateQueuedDownloadsRequest request) {
            return create_queued_downloads(state, request);
        });
    bus.add_request<contract::CreateQueuedDownloadRequest>(
        "create_queued_download_with_folder_picker",
        [state](contract::CreateQueuedDownloadRequest request) {
            return create_queued_download_with_folder_picker(state, request);
        });
}

}  // namespace creation
