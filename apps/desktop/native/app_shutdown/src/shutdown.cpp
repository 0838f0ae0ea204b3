/*
 * Ends the running downloads in two stages: a signal-and-wait step raced against a timer, then a
 * pass over the database rows. Two id sets link the stages: visited keeps a download from being
 * handled twice, and signalled is what the second stage works from. Both belong to
 * graceful_shutdown, so what was signalled is still known when the timer wins and the first step
 * is cancelled. Store calls run through spawn_blocking, which keeps them off the coroutine's
 * executor.
 */
#include "app_shutdown/shutdown.hpp"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "download_core/record.hpp"
#include "persistence/listing.hpp"
#include "persistence/queue.hpp"
#include "runtime/log.hpp"

namespace app_shutdown {

namespace {

using namespace asio::experimental::awaitable_operators;
using download_core::DownloadRecord;
using download_core::DownloadStatus;
using runtime::log::Level;

constexpr std::string_view kTarget = "qel_desktop_lib::shutdown";

void log(Level level, std::string_view message) {
    runtime::log::Event(kTarget, level, message).emit();
}

// The statuses that get a pause. A registered download in another one, such as verifying, is
// waited for but not signalled.
bool transferring(DownloadStatus status) {
    return status == DownloadStatus::Probing || status == DownloadStatus::Preparing ||
           status == DownloadStatus::Downloading;
}

// The queue's own order: priority first, then sequence (a row without one
// after those with one), then identifier.
bool queued_before(const DownloadRecord& a, const DownloadRecord& b) {
    if (a.queue_priority != b.queue_priority) return a.queue_priority > b.queue_priority;
    if (a.queue_seq.has_value() != b.queue_seq.has_value()) return a.queue_seq.has_value();
    if (a.queue_seq && *a.queue_seq != *b.queue_seq) return *a.queue_seq < *b.queue_seq;
    return a.id.text() < b.id.text();
}

// Reads the row of every download the stop step signalled that has left
// the registry, then puts the paused ones back into the queue in the
// order they held in it; answers how many went back.
std::uint64_t requeue_paused(const persistence::Store& store,
                             const registry::ActiveDownloads& active, const IdSet& signalled) {
    std::vector<DownloadRecord> paused;
    for (const auto& id : signalled) {
        // Still registered means its task has not let go, so the row is left as it is.
        if (registry::is_active(active, id)) continue;
        auto row = store.run(persistence::get_download, id);
        if (!row) {
            log(Level::Warn, "a download could not be read after shutdown");
            continue;
        }
        // The row decides, not the signal: a download that completed despite the pause keeps its
        // status.
        if (row->status == DownloadStatus::Paused) paused.push_back(std::move(*row));
    }
    // The signalled set has no order; the queue's order is restored here.
    std::sort(paused.begin(), paused.end(), queued_before);
    std::uint64_t requeued = 0;
    // Each enqueue appends to the end of its class, so the order of these calls becomes the queue
    // order. Rows of one class with sequences 7, none and 3 go back as 3, 7, none.
    for (const auto& row : paused) {
        auto queued = store.run(persistence::enqueue, row.id, DownloadStatus::Queued,
                                download_core::QueueIntent::Resume);
        if (queued) {
            ++requeued;
        } else {
            log(Level::Warn, "a download could not be queued for the next run");
        }
    }
    return requeued;
}

}  // namespace

asio::awaitable<void> stop_active_downloads(registry::SharedActiveDownloads active,
                                            persistence::Store store,
                                            runtime::BlockingExecutor pool, IdSet& visited,
                                            IdSet& signalled) {
    for (;;) {
        for (const auto& id : registry::snapshot_active(*active)) {
            // A download is examined once, even when its row could not be read; later rounds only
            // wait for it.
            if (!visited.insert(id).second) continue;
            // Holds its own copies, so the job does not refer to this coroutine's frame while it
            // runs on the pool.
            auto read = [store, id] { return store.run(persistence::get_download, id); };
            auto row = co_await runtime::spawn_blocking(pool, std::move(read));
            if (!row) {
                log(Level::Warn, "a download could not be read during shutdown");
                continue;
            }
            if (!transferring(row->status)) continue;
            if (registry::signal_active(*active, id, registry::ControlSignal::Pause) ==
                registry::SignalOutcome::Sent)
                signalled.insert(id);
        }
        auto count = registry::watch_active_count(*active);
        // The present count is looked at before the first wait, so a registry that is already
        // empty does not wait for a change.
        for (std::size_t now = count.borrow_and_update(); now != 0;) {
            auto next = co_await count.changed();
            if (!next) co_return;  // the publisher is gone: nothing will change
            now = *next;
        }
        // A download may have registered since the count reached 0; another round then signals it.
        if (registry::snapshot_active(*active).empty()) co_return;
    }
}

asio::awaitable<ShutdownSummary> graceful_shutdown(persistence::Store store,
                                                   registry::SharedActiveDownloads active,
                                                   std::chrono::milliseconds timeout,
                                                   runtime::BlockingExecutor pool) {
    log(Level::Info, "shutdown initiated");
    IdSet visited;
    IdSet signalled;
    asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
    // Whichever side ends first cancels the other, and the result comes once both have ended.
    // Index 0 is the stop step, so the registry emptied in time.
    auto raced = co_await (stop_active_downloads(active, store, pool, visited, signalled) ||
                           deadline.async_wait(asio::use_awaitable));
    ShutdownSummary summary;
    summary.drained = raced.index() == 0;
    summary.signalled = signalled.size();
    // Taking signalled by reference works because this coroutine keeps the set in its frame while
    // it awaits the job.
    auto requeue = [store, active, &signalled] {
        return requeue_paused(store, *active, signalled);
    };
    summary.requeued = co_await runtime::spawn_blocking(pool, std::move(requeue));
    runtime::log::Event(kTarget, Level::Info, "shutdown completed")
        .field("signalled", summary.signalled)
        .field("requeued", summary.requeued)
        .field("drained", summary.drained ? "true" : "false")
        .emit();
    co_return summary;
}

}  // namespace app_shutdown
