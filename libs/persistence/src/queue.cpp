/*
 * Keeps the download queue in the downloads table: each function runs SQL on the connection it is
 * given, and no state is held between calls. Queue order is priority from high to low, then
 * sequence number, then identifier, so changing a row's place means writing its priority or
 * number. Enqueueing gives a row a number, the eligible rows are then read singly or in pages, and
 * a claim rechecks eligibility as it changes the status. Many updates return the number of rows
 * changed, where 0 means the row was missing or not in the required state.
 */
#include "persistence/queue.hpp"

#include <algorithm>
#include <limits>

#include "download_statements.hpp"
#include "persistence/clock.hpp"
#include "try.hpp"

namespace persistence {

using detail::kEligibleQueued;
using detail::kNextSeq;
using detail::kQueueOrder;
using detail::select_downloads;

namespace {

const std::string kNextQueued = select_downloads(" WHERE " + std::string(kEligibleQueued) +
                                                 std::string(kQueueOrder) + " LIMIT 1");
const std::string kQueuedFirstPage = select_downloads(" WHERE " + std::string(kEligibleQueued) +
                                                      std::string(kQueueOrder) + " LIMIT ?");
// The cursor row's stored priority: a value other than 1, 0 and -1 reads
// as normal in the record, yet sorts by itself, so comparing with the
// record's priority would page back over rows or past them. The record's
// priority stands when the row is gone or has changed class since.
const std::string kCursorPriority =
    "SELECT queue_priority FROM downloads WHERE id = ?1 AND (CASE WHEN queue_priority IN (1, "
    "-1) THEN queue_priority ELSE 0 END) = ?2";
// The rows after the cursor (?2 priority, ?3 sequence, ?4 id) come from
// three ranges of idx_downloads_queue_order, read in order until the page
// is full: the cursor's own sequence number, the later numbers of its class,
// then the classes below. Each is one index range that starts at its first
// row, where one statement with the three joined by OR walks the queue
// from its head on every page. A cursor row without a sequence number is
// followed by the numbered rows of its class too.
const std::string kLaterSameSeq =
    select_downloads(" WHERE " + std::string(kEligibleQueued) +
                     " AND queue_priority = ?2 AND queue_seq IS ?3 AND id > ?4" +
                     std::string(kQueueOrder) + " LIMIT ?5");
// The eligibility clause stands first so that its own parameter, the current time, is number 1;
// the numbered ones follow the argument list in queued_page.
const std::string kLaterSeqs = select_downloads(" WHERE " + std::string(kEligibleQueued) +
                                                " AND queue_priority = ?2 AND queue_seq > ?3" +
                                                std::string(kQueueOrder) + " LIMIT ?5");
// Needed for a cursor without a number: `queue_seq > ?3` against NULL would match nothing. SQLite
// sorts NULL first in ascending order, so the numbered rows come after it.
const std::string kNumberedAfterNull = select_downloads(
    " WHERE " + std::string(kEligibleQueued) +
    " AND queue_priority = ?2 AND queue_seq IS NOT NULL" + std::string(kQueueOrder) + " LIMIT ?5");
// Parameters 3 and 4 do not appear, but LIMIT ?5 keeps the parameter count at five, so the same
// argument list binds to each range statement.
const std::string kLowerClasses =
    select_downloads(" WHERE " + std::string(kEligibleQueued) + " AND queue_priority < ?2" +
                     std::string(kQueueOrder) + " LIMIT ?5");
// The queue and its order, for the records and for their identifiers alike.
const std::string kQueueClause =
    " WHERE status IN ('queued', 'held') AND queue_seq IS NOT NULL ORDER BY queue_priority DESC, "
    "queue_seq ASC, id ASC";
const std::string kListQueue = select_downloads(kQueueClause);
const std::string kQueueIds = "SELECT id FROM downloads" + kQueueClause;
const std::string kPauseAllContinuations = select_downloads(
    " WHERE pause_all_continuation = 1 AND status = 'paused' ORDER BY queue_seq ASC, id ASC");
// The sequence number is worked out inside the UPDATE, so no other writer can come between reading
// it and storing it.
const std::string kEnqueue =
    "UPDATE downloads SET status = ?, queue_intent = ?, queue_seq = " + std::string(kNextSeq) +
    ", last_error = NULL, pause_all_continuation = 0, updated_at = ? WHERE id = ?";
const std::string kSelectNextSeq = "SELECT " + std::string(kNextSeq) + " AS next";
const std::string kEnqueueAt =
    "UPDATE downloads SET status = ?, queue_intent = ?, queue_seq = ?, last_error = NULL, "
    "pause_all_continuation = 0, updated_at = ? WHERE id = ?";
// Eligibility is tested again in the UPDATE itself, so a row that changed after it was read is
// left alone. That clause brings the last parameter, which is why callers bind the time twice.
const std::string kClaimQueued =
    "UPDATE downloads SET status = ?, updated_at = ? WHERE id = ? AND " +
    std::string(kEligibleQueued);
// The row as the claim wrote it, in the claim's own statement.
const std::string kClaimQueuedRow = kClaimQueued + " RETURNING " + std::string(kDownloadColumns);
// A fresh sequence number goes with the priority, even when the priority is the one the row
// already has, so the row does not keep its old number in the class it joins.
const std::string kSetQueuePriority =
    "UPDATE downloads SET queue_priority = ?, queue_seq = " + std::string(kNextSeq) +
    ", updated_at = ? WHERE id = ? AND status IN ('queued', 'held') AND queue_seq IS "
    "NOT NULL";

auto map_record = [](const Row& row) { return map_download_row(row); };

}  // namespace

std::expected<void, StoreError> enqueue(Connection& connection, const DownloadId& id,
                                        DownloadStatus status, QueueIntent intent) {
    TRY_ASSIGN(rows,
               connection.execute(kEnqueue, {download_core::as_str(status),
                                             download_core::as_str(intent), now_ms(), id.text()}));
    // The UPDATE matches on the identifier alone, whatever the row's status, so zero rows means
    // that no such download exists.
    if (rows == 0) return std::unexpected(StoreError::not_found());
    return {};
}

std::expected<std::int64_t, StoreError> next_queue_seq(Connection& connection) {
    TRY_ASSIGN(next, detail::single_optional_int(connection, kSelectNextSeq, {}));
    if (!next) return std::unexpected(StoreError::backend("no next queue sequence number"));
    return *next;
}

// The caller supplies number and time, so several rows can be numbered in one run with one
// timestamp. Nothing here checks that the number is free; rows of one priority that share a number
// fall back to identifier order.
std::expected<void, StoreError> enqueue_with_seq(Connection& connection, const DownloadId& id,
                                                 DownloadStatus status, QueueIntent intent,
                                                 std::int64_t seq, std::int64_t now) {
    TRY_ASSIGN(
        rows, connection.execute(kEnqueueAt, {download_core::as_str(status),
                                              download_core::as_str(intent), seq, now, id.text()}));
    if (rows == 0) return std::unexpected(StoreError::not_found());
    return {};
}

std::expected<std::vector<DownloadRecord>, StoreError> list_queue(Connection& connection) {
    return detail::list_records(connection, kListQueue, {});
}

std::expected<std::vector<DownloadId>, StoreError> queue_ids(Connection& connection) {
    return connection.query_all<DownloadId>(kQueueIds, {}, detail::map_download_id);
}

std::expected<std::unordered_map<std::string, std::int64_t>, StoreError> queue_ranks(
    Connection& connection, const std::unordered_set<std::string>& ids) {
    std::unordered_map<std::string, std::int64_t> ranks;
    std::int64_t rank = 0;
    TRY(connection.query(kQueueIds, {}, [&](const Row& row) -> std::expected<void, StoreError> {
        // Every row counts, wanted or not, so ranks start at 1 and span the whole queue, held rows
        // included. For a queue of a, b, c and a request for c alone, the result is c with rank 3;
        // requested identifiers outside the queue are simply absent.
        ++rank;
        // Read as queue_ids reads it: a damaged row fails the walk.
        TRY_ASSIGN(id, detail::map_download_id(row));
        if (auto text = id.text(); ids.contains(text)) ranks.emplace(std::move(text), rank);
        return {};
    }));
    return ranks;
}

std::expected<std::optional<DownloadRecord>, StoreError> next_queued(Connection& connection,
                                                                     std::int64_t now) {
    return connection.query_optional<DownloadRecord>(kNextQueued, {now}, map_record);
}

std::expected<std::vector<DownloadRecord>, StoreError> queued_page(
    Connection& connection, std::int64_t now, const std::optional<QueueCursor>& cursor,
    std::int64_t limit) {
    // The first page is a single statement, so it needs no surrounding read transaction.
    if (!cursor) return detail::list_records(connection, kQueuedFirstPage, {now, limit});
    const std::string id = cursor->id.text();
    // One snapshot for the ranges, so no row is read twice or missed
    // between them.
    return connection.read(
        [&](Connection& c) -> std::expected<std::vector<DownloadRecord>, StoreError> {
            const std::int64_t recorded = queue_priority_value(cursor->priority);
            // Say the cursor's record has priority 0 but its row stores 5. The CASE turns 5 into
            // 0, the row matches, and paging goes on from 5; going on from 0 would skip the rest
            // of the 5s and all the 1s. If the row has since moved to 1, nothing matches and the
            // recorded 0 is used.
            TRY_ASSIGN(stored,
                       c.query_optional<std::int64_t>(kCursorPriority, {id, recorded},
                                                      [](const Row& row) { return row.int64(0); }));
            const std::int64_t priority = stored.value_or(recorded);
            std::vector<DownloadRecord> page;
            auto read = [&](const std::string& sql) -> std::expected<void, StoreError> {
                const std::int64_t left = limit - static_cast<std::int64_t>(page.size());
                // Besides saving a query once the page is full, this keeps a negative value away
                // from LIMIT, which SQLite takes as no limit. With a limit of 10, ranges that
                // yield 2 and then 5 rows leave 3 for the last.
                if (left <= 0) return {};
                return c.query(sql, {now, priority, cursor->queue_seq, id, left},
                               [&](const Row& row) -> std::expected<void, StoreError> {
                                   TRY_ASSIGN(record, map_download_row(row));
                                   page.push_back(std::move(record));
                                   return {};
                               });
            };
            // The order of these three reads is the order of the page. For a cursor at priority 0,
            // number 7, identifier b, they fetch number 7 with identifiers after b, then numbers
            // above 7, then priorities below 0. The first compares with IS, so a missing number
            // matches rows that lack one too.
            TRY(read(kLaterSameSeq));
            TRY(read(cursor->queue_seq ? kLaterSeqs : kNumberedAfterNull));
            TRY(read(kLowerClasses));
            return page;
        });
}

std::expected<std::int64_t, StoreError> claim_queued(Connection& connection, const DownloadId& id,
                                                     std::int64_t now) {
    return connection.execute(
        kClaimQueued, {download_core::as_str(DownloadStatus::Probing), now, id.text(), now});
}

// Claims and reads in one step: the record returned already carries the Probing status, and an
// empty result means the row was not eligible and nothing was changed.
std::expected<std::optional<DownloadRecord>, StoreError> claim_queued_row(Connection& connection,
                                                                          const DownloadId& id,
                                                                          std::int64_t now) {
    return connection.query_optional<DownloadRecord>(
        kClaimQueuedRow, {download_core::as_str(DownloadStatus::Probing), now, id.text(), now},
        map_record);
}

std::expected<std::optional<std::int64_t>, StoreError> next_scheduled_start(Connection& connection,
                                                                            std::int64_t now) {
    // MIN over no rows gives one row holding NULL, which comes back as an empty optional. The
    // comparison is strict, so a start time equal to `now` is not counted as still to come, and
    // held rows are left out.
    return detail::single_optional_int(
        connection,
        "SELECT MIN(scheduled_start_at) AS next FROM downloads WHERE status = 'queued' AND "
        "queue_intent IS NOT NULL AND scheduled_start_at > ?",
        {now});
}

// -- user changes ---------------------------------------------------------------

std::expected<std::int64_t, StoreError> set_queue_priority(Connection& connection,
                                                           const DownloadId& id,
                                                           QueuePriority priority) {
    return connection.execute(kSetQueuePriority,
                              {queue_priority_value(priority), now_ms(), id.text()});
}

std::expected<void, StoreError> move_in_queue(Connection& connection, const DownloadId& id,
                                              QueueMove move) {
    const std::string id_text = id.text();
    // The class is read and renumbered under the write lock, so no admission
    // or other move changes it in between.
    return connection.write([&](Connection& c) -> std::expected<void, StoreError> {
        TRY_ASSIGN(priority, c.query_optional<std::int64_t>(
                                 "SELECT queue_priority FROM downloads WHERE id = ? AND status IN "
                                 "('queued', 'held') AND "
                                 "queue_seq IS NOT NULL",
                                 {id_text}, [](const Row& row) { return row.int64(0); }));
        if (!priority) return {};  // outside the queue: nothing to move

        std::vector<std::string> ids;
        std::vector<std::int64_t> seqs;
        // The whole class is loaded, held rows and later scheduled starts included, because they
        // occupy places too. ids and seqs run in parallel: position k holds the k-th download and
        // its number.
        TRY(
            c.query("SELECT id, queue_seq FROM downloads WHERE status IN ('queued', 'held') AND "
                    "queue_seq IS NOT NULL AND "
                    "queue_priority = ? ORDER BY queue_seq ASC, id ASC",
                    {*priority}, [&](const Row& row) -> std::expected<void, StoreError> {
                        TRY_ASSIGN(row_id, row.text(0));
                        TRY_ASSIGN(seq, row.int64(1));
                        ids.push_back(std::move(row_id));
                        seqs.push_back(seq);
                        return {};
                    }));

        const auto found = std::find(ids.begin(), ids.end(), id_text);
        if (found == ids.end()) return {};
        const std::size_t i = static_cast<std::size_t>(found - ids.begin());
        const std::size_t last = ids.size() - 1;
        std::size_t j = i;
        switch (move) {
            case QueueMove::Top:
                j = 0;
                break;
            case QueueMove::Up:
                // The index is unsigned, so subtracting from 0 would wrap round to a huge
                // position.
                j = i == 0 ? 0 : i - 1;
                break;
            case QueueMove::Down:
                if (i == last) return {};
                j = i + 1;
                break;
            case QueueMove::Bottom:
                j = last;
                break;
        }
        // A move that changes nothing writes nothing, so updated_at stays as it was.
        if (j == i) return {};

        // Only the identifiers move; the numbers stay at their positions and are dealt out again.
        // With a, b, c, d at 3, 5, 8, 9, moving d to the top gives d, a, b, c at 3, 5, 8, 9, so
        // the class uses no new numbers.
        std::string moving = std::move(ids[i]);
        ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(i));
        // j is the final position in either direction, since the row has already been taken out:
        // moving a down in a, b, c leaves b, c, and inserting at 1 gives b, a, c.
        ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(j), std::move(moving));
        // Rows outside this span keep both place and number, so a step up or down rewrites two
        // rows.
        std::size_t from = std::min(i, j);
        std::size_t to = std::max(i, j);
        // Equal numbers (an edited database) would leave the order to the
        // identifiers and the move undone: the class gets rising numbers.
        if (std::adjacent_find(seqs.begin(), seqs.end()) != seqs.end()) {
            // Numbers 4, 4, 4, 9 become 4, 5, 6, 9: each is raised only if it does not exceed the
            // one before. At the largest 64-bit value the raise is skipped, as adding 1 would
            // overflow. Raised numbers can lie outside the moved span, so the whole class is
            // written.
            for (std::size_t k = 1; k < seqs.size(); ++k) {
                if (seqs[k] <= seqs[k - 1] &&
                    seqs[k - 1] < std::numeric_limits<std::int64_t>::max())
                    seqs[k] = seqs[k - 1] + 1;
            }
            from = 0;
            to = last;
        }
        const std::int64_t now = now_ms();
        for (std::size_t k = from; k <= to; ++k) {
            TRY(c.execute("UPDATE downloads SET queue_seq = ?, updated_at = ? WHERE id = ?",
                          {seqs[k], now, ids[k]}));
        }
        return {};
    });
}

// Also turns a held row into a queued one. Priority and sequence number are untouched, so the row
// keeps its place while it waits for its start time.
std::expected<std::int64_t, StoreError> schedule_start(Connection& connection, const DownloadId& id,
                                                       std::int64_t start_at) {
    return connection.execute(
        "UPDATE downloads SET scheduled_start_at = ?, status = 'queued', updated_at = ? WHERE id = "
        "? AND "
        "status IN ('queued', 'held') AND queue_intent IS NOT NULL AND queue_seq IS NOT NULL",
        {start_at, now_ms(), id.text()});
}

// Unlike schedule_start, this acts only on rows still held, so one already released or taken out
// of the queue gives 0 and keeps its own start time. The caller's stamp lets rows released
// together share one updated_at.
std::expected<std::int64_t, StoreError> release_held(Connection& connection, const DownloadId& id,
                                                     std::int64_t start_at,
                                                     std::int64_t batch_stamp) {
    return connection.execute(
        "UPDATE downloads SET scheduled_start_at = ?, status = 'queued', updated_at = ? WHERE id = "
        "? AND status = "
        "'held' AND queue_intent IS NOT NULL AND queue_seq IS NOT NULL",
        {start_at, batch_stamp, id.text()});
}

std::expected<std::int64_t, StoreError> clear_scheduled_start(Connection& connection,
                                                              const DownloadId& id) {
    // Requiring a start time to be present keeps updated_at unchanged on rows that have none.
    return connection.execute(
        "UPDATE downloads SET scheduled_start_at = NULL, updated_at = ? WHERE id = ? "
        "AND status = 'queued' "
        "AND scheduled_start_at IS NOT NULL",
        {now_ms(), id.text()});
}

// -- the global pause -----------------------------------------------------------

std::expected<std::vector<DownloadRecord>, StoreError> list_pause_all_continuations(
    Connection& connection) {
    // These come in sequence number order across priorities, so a high priority does not bring a
    // row forward here.
    return detail::list_records(connection, kPauseAllContinuations, {});
}

// The status is not checked when the mark is set, but the listing asks for paused rows, so a
// marked row appears there only while it is paused.
std::expected<void, StoreError> mark_pause_all_continuation(Connection& connection,
                                                            const DownloadId& id) {
    return detail::update_one(
        connection, "UPDATE downloads SET pause_all_continuation = 1, updated_at = ? WHERE id = ?",
        {now_ms(), id.text()});
}

std::expected<void, StoreError> clear_pause_all_continuation(Connection& connection,
                                                             const DownloadId& id) {
    return detail::update_one(
        connection, "UPDATE downloads SET pause_all_continuation = 0, updated_at = ? WHERE id = ?",
        {now_ms(), id.text()});
}

std::expected<std::int64_t, StoreError> requeue_in_place(Connection& connection,
                                                         const DownloadId& id) {
    return requeue_in_place_as(connection, id, QueueIntent::Resume);
}

// The sequence number and priority are left alone, which is what keeps the row's old place;
// enqueue would give it a new number. A row without a number gets none here and stays out of
// list_queue. The old error and the continuation mark are cleared, and an unknown identifier gives
// 0, not the not-found error of enqueue.
std::expected<std::int64_t, StoreError> requeue_in_place_as(Connection& connection,
                                                            const DownloadId& id,
                                                            QueueIntent intent) {
    return connection.execute(
        "UPDATE downloads SET status = ?, queue_intent = ?, last_error = NULL, "
        "pause_all_continuation = 0, "
        "updated_at = ? WHERE id = ?",
        {download_core::as_str(DownloadStatus::Queued), download_core::as_str(intent), now_ms(),
         id.text()});
}

}  // namespace persistence
