// The download queue: admission, its order, the scheduler's selections,
// claims and wake-up times, the user's changes of priority, position and
// start time, and the global pause's marks.
//
// The queue order is queue_priority descending, then queue_seq ascending,
// then id ascending (as text).
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "persistence/clock.hpp"
#include "persistence/error.hpp"
#include "persistence/records.hpp"
#include "persistence/store.hpp"

namespace persistence {

// A place in the queue order to page on from.
struct QueueCursor {
    QueuePriority priority = QueuePriority::Normal;
    std::optional<std::int64_t> queue_seq;
    DownloadId id;

    static QueueCursor after(const DownloadRecord& record) {
        return QueueCursor{record.queue_priority, record.queue_seq, record.id};
    }
};

enum class QueueMove : std::uint8_t { Top, Up, Down, Bottom };

// Puts the download at the end of its class with `status` and `intent`,
// clearing its last error and pause-all mark. No row: NotFound.
std::expected<void, StoreError> enqueue(Connection& connection, const DownloadId& id,
                                        DownloadStatus status, QueueIntent intent);

// The sequence number enqueue would give now.
std::expected<std::int64_t, StoreError> next_queue_seq(Connection& connection);

// The number next_queue_seq gives once `seq` is stored.
constexpr std::int64_t following_queue_seq(std::int64_t seq) {
    return std::min(seq, std::numeric_limits<std::int64_t>::max() - 1) + 1;
}

// As enqueue, with the sequence number and `updated_at` given: for one
// write transaction that admits many downloads and hands out
// next_queue_seq and the numbers following it, reading the table once
// rather than once per download.
std::expected<void, StoreError> enqueue_with_seq(Connection& connection, const DownloadId& id,
                                                 DownloadStatus status, QueueIntent intent,
                                                 std::int64_t seq, std::int64_t now);

// Queued and held downloads that hold a sequence number, in queue order.
std::expected<std::vector<DownloadRecord>, StoreError> list_queue(Connection& connection);

// The identifiers of `list_queue`, in the same order: what a queue rank
// needs, without reading and checking every record.
std::expected<std::vector<DownloadId>, StoreError> queue_ids(Connection& connection);

// The queue ranks (1 for the head) of those of `ids` that are in the queue,
// by identifier text: one walk of the queue that keeps only what it asks.
std::expected<std::unordered_map<std::string, std::int64_t>, StoreError> queue_ranks(
    Connection& connection, const std::unordered_set<std::string>& ids);

// The first download eligible at `now`: queued, with an intent, and its
// scheduled start (if any) come.
std::expected<std::optional<DownloadRecord>, StoreError> next_queued(Connection& connection,
                                                                     std::int64_t now = now_ms());

// Up to `limit` eligible downloads in queue order, strictly after `cursor`.
// A missing sequence number orders as 0, before every allocated one.
std::expected<std::vector<DownloadRecord>, StoreError> queued_page(
    Connection& connection, std::int64_t now, const std::optional<QueueCursor>& cursor,
    std::int64_t limit);

// "probing" when still eligible at `now`; 1 for the one caller that claimed it, else 0.
std::expected<std::int64_t, StoreError> claim_queued(Connection& connection, const DownloadId& id,
                                                     std::int64_t now = now_ms());
// The same claim, answering the row as it wrote it ("probing", its
// `updated_at`), so that the run needs no read of its own; nothing when
// another caller claimed it or it is no longer eligible.
std::expected<std::optional<DownloadRecord>, StoreError> claim_queued_row(
    Connection& connection, const DownloadId& id, std::int64_t now = now_ms());

// The earliest scheduled start after `now` of a download that could run.
std::expected<std::optional<std::int64_t>, StoreError> next_scheduled_start(
    Connection& connection, std::int64_t now = now_ms());

// -- user changes (each: rows changed) ------------------------------------------

// Joins the end of the class `priority`, also when it is the current one.
std::expected<std::int64_t, StoreError> set_queue_priority(Connection& connection,
                                                           const DownloadId& id,
                                                           QueuePriority priority);

// Moves the download within its class, in one write transaction (a
// savepoint of the caller's, if one is open); outside the queue nothing
// changes.
std::expected<void, StoreError> move_in_queue(Connection& connection, const DownloadId& id,
                                              QueueMove move);

// Sets a start time on a queued or held download and makes it "queued".
std::expected<std::int64_t, StoreError> schedule_start(Connection& connection, const DownloadId& id,
                                                       std::int64_t start_at);

// Releases one held download with a start time, stamped `batch_stamp`; run
// for every download of a batch inside the command's transaction.
std::expected<std::int64_t, StoreError> release_held(Connection& connection, const DownloadId& id,
                                                     std::int64_t start_at,
                                                     std::int64_t batch_stamp);

// Makes a scheduled queued download eligible at once.
std::expected<std::int64_t, StoreError> clear_scheduled_start(Connection& connection,
                                                              const DownloadId& id);

// -- the global pause ---------------------------------------------------------

// Paused downloads marked by a global pause, by sequence number then id.
std::expected<std::vector<DownloadRecord>, StoreError> list_pause_all_continuations(
    Connection& connection);

// No row: NotFound.
std::expected<void, StoreError> mark_pause_all_continuation(Connection& connection,
                                                            const DownloadId& id);
std::expected<void, StoreError> clear_pause_all_continuation(Connection& connection,
                                                             const DownloadId& id);

// Back to "queued" with intent resume at its old place; rows changed.
std::expected<std::int64_t, StoreError> requeue_in_place(Connection& connection,
                                                         const DownloadId& id);
// The same with `intent` (a download stopped before its first byte starts
// afresh).
std::expected<std::int64_t, StoreError> requeue_in_place_as(Connection& connection,
                                                            const DownloadId& id,
                                                            QueueIntent intent);

}  // namespace persistence
