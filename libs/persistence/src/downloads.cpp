/*
 * Reads and writes the rows of `downloads`: creating them, picking and claiming queued ones,
 * retrying, reordering the queue, updating fields and deleting. Single-statement operations borrow
 * a connection from the Store through with_connection, while creation, queue moves and removal
 * keep their checks and writes inside one transaction. Functions that take a Connection run on the
 * caller's, so they can join a transaction already open there. State changes that may race put the
 * expected state in the WHERE clause and report the row count. A read such as next_queued is
 * therefore only a proposal until claim_queued has changed the row.
 */
#include "persistence/downloads.hpp"

#include <algorithm>

#include "download_core/source_url.hpp"
#include "persistence/clock.hpp"
#include "persistence/events.hpp"
#include "persistence/records.hpp"
#include "try.hpp"

namespace persistence {

namespace {

// Must stay above the statement constants below. Dynamic initialisation within a source file
// follows the order of definition, and those constants call select_downloads, which reads this
// string while they are being built.
const std::string kSelectDownloads = "SELECT " + std::string(kDownloadColumns) + " FROM downloads";

std::string select_downloads(std::string_view clause) {
    return kSelectDownloads + std::string(clause);
}

// Eligibility of a queued row for dispatch at the bound instant.
constexpr std::string_view kEligibleQueued =
    "status = 'queued' AND queue_intent IS NOT NULL AND (scheduled_start_at IS NULL OR "
    "scheduled_start_at <= ?)";

// The order of idx_downloads_queue_order, so that the selections walk the
// index without a sort. SQLite puts a NULL sequence first, as if it were 0
// (real sequence numbers start at 1).
constexpr std::string_view kQueueOrder = " ORDER BY queue_priority DESC, queue_seq ASC, id ASC";

// MAX skips NULLs and runs over the whole table, whatever the status or priority of a row. With
// stored numbers 4, 7 and NULL the result is 8; with no numbers at all COALESCE turns NULL into 0
// and the result is 1.
constexpr std::string_view kNextSeq = "(SELECT COALESCE(MAX(queue_seq), 0) + 1 FROM downloads)";

const std::string kNextQueued = select_downloads(" WHERE " + std::string(kEligibleQueued) +
                                                 std::string(kQueueOrder) + " LIMIT 1");
const std::string kQueuedFirstPage = select_downloads(" WHERE " + std::string(kEligibleQueued) +
                                                      std::string(kQueueOrder) + " LIMIT ?");
// The bare `?` inside kEligibleQueued has to come first: SQLite numbers it 1, and the explicit ?2
// to ?5 continue from there. `IS` is used for the tie on ?3 because `=` is never true for two
// NULLs. After a cursor of priority 1, sequence 5, id "b", the rows (1, 5, "c"), (1, 6, "a") and
// (0, 2, "a") follow, but (1, 5, "a") does not.
const std::string kQueuedLaterPage =
    // The rows after the cursor (?2 priority, ?3 sequence, ?4 id). A cursor
    // row without a sequence number is followed by the numbered rows of its
    // class too: comparing with NULL alone would skip them.
    select_downloads(" WHERE " + std::string(kEligibleQueued) +
                     " AND (queue_priority < ?2 OR (queue_priority = ?2 AND (queue_seq > ?3"
                     " OR (?3 IS NULL AND queue_seq IS NOT NULL)"
                     " OR (queue_seq IS ?3 AND id > ?4))))" +
                     std::string(kQueueOrder) + " LIMIT ?5");
const std::string kListDownloads = select_downloads(" ORDER BY created_at DESC, id DESC");
// Shows held rows as well as queued ones and ignores scheduled_start_at, so it lists entries that
// the dispatch selections would still pass over. A row without a sequence number is left out here,
// although kEligibleQueued does not demand one.
const std::string kListQueue = select_downloads(
    " WHERE status IN ('queued', 'held') AND queue_seq IS NOT NULL ORDER BY queue_priority DESC, "
    "queue_seq ASC, id "
    "ASC");
const std::string kGetDownload = select_downloads(" WHERE id = ?");
const std::string kPauseAllContinuations = select_downloads(
    " WHERE pause_all_continuation = 1 AND status = 'paused' ORDER BY queue_seq ASC, id ASC");
// A NULL retry_auto counts as 1, so a row retries automatically unless the column was explicitly
// set to something else. The same COALESCE appears in kPromoteRetry, next_retry_at and
// enter_retry_wait; the four have to agree, or a wake-up could be reported for a row that is never
// selected.
const std::string kDueRetries = select_downloads(
    " WHERE status = ? AND COALESCE(retry_auto, 1) = 1 AND retry_next_at IS NOT NULL AND "
    "retry_next_at <= ? ORDER "
    "BY retry_next_at ASC, id ASC");
// There is no condition on the current status, so this works from any state and sends a row that
// is already queued to the end of its priority class. The sequence subquery binds nothing; the
// parameters are status, intent, time and id.
const std::string kEnqueue =
    "UPDATE downloads SET status = ?, queue_intent = ?, queue_seq = " + std::string(kNextSeq) +
    ", last_error = NULL, pause_all_continuation = 0, updated_at = ? WHERE id = ?";
// The eligibility test is repeated inside the UPDATE, which makes check and change one step.
// SQLite evaluates the WHERE clause against the old row, so once a claim has moved the status away
// from 'queued', a second claim matches nothing and reports 0.
const std::string kClaimQueued =
    "UPDATE downloads SET status = ?, updated_at = ? WHERE id = ? AND " +
    std::string(kEligibleQueued);
// Clearing retry_next_at together with the status change keeps the row out of later due
// selections. The last parameter is the status the row must still have, so a row paused in the
// meantime is not pulled back into the queue.
const std::string kPromoteRetry =
    "UPDATE downloads SET status = ?, queue_intent = ?, queue_seq = " + std::string(kNextSeq) +
    ", retry_next_at = NULL, last_error = NULL, updated_at = ? WHERE id = ? AND status = "
    "? AND COALESCE(retry_auto, 1) = 1";
// The new sequence number puts the row behind the existing members of its new class. This happens
// even when the priority does not change: setting the same value again still sends the row to the
// end.
const std::string kSetQueuePriority =
    "UPDATE downloads SET queue_priority = ?, queue_seq = " + std::string(kNextSeq) +
    ", updated_at = ? WHERE id = ? AND status IN ('queued', 'held') AND queue_seq IS "
    "NOT NULL";

auto map_record = [](const Row& row) { return map_download_row(row); };

// Runs `f` on an acquired connection and returns its result unchanged. `f` must return a
// std::expected that can be built from a StoreError, because a failed acquire is reported through
// the same type without calling `f`. The acquired handle lives until `f` has returned, so nothing
// that refers to the connection may leave `f`.
template <class F>
auto with_connection(const Store& store, F&& f) -> decltype(f(std::declval<Connection&>())) {
    auto connection = store.acquire();
    if (!connection) return std::unexpected(std::move(connection.error()));
    return f(**connection);
}

std::expected<std::vector<DownloadRecord>, StoreError> list(const Store& store,
                                                            const std::string& sql,
                                                            std::initializer_list<Param> params) {
    return with_connection(
        store, [&](Connection& c) { return c.query_all<DownloadRecord>(sql, params, map_record); });
}

// Returns the number of rows the statement changed. SQLite counts a matched row even when the new
// values equal the old ones, so 0 means that the WHERE clause matched nothing, not that the data
// was already right.
std::expected<std::int64_t, StoreError> changes(const Store& store, std::string_view sql,
                                                std::initializer_list<Param> params) {
    return with_connection(store, [&](Connection& c) { return c.execute(sql, params); });
}

// A single-row update whose absence of a row is NotFound.
std::expected<void, StoreError> update_one(const Store& store, std::string_view sql,
                                           std::initializer_list<Param> params) {
    TRY_ASSIGN(rows, changes(store, sql, params));
    if (rows == 0) return std::unexpected(StoreError::not_found());
    return {};
}

// Drops the row count but still passes on a failed statement, so a missing id looks like success
// to the caller.
std::expected<void, StoreError> update_any(const Store& store, std::string_view sql,
                                           std::initializer_list<Param> params) {
    TRY(changes(store, sql, params));
    return {};
}

std::expected<std::optional<std::int64_t>, StoreError> single_optional_int(
    const Store& store, std::string_view sql, std::initializer_list<Param> params) {
    return with_connection(
        store, [&](Connection& c) -> std::expected<std::optional<std::int64_t>, StoreError> {
            TRY_ASSIGN(value,
                       c.query_optional<std::optional<std::int64_t>>(
                           sql, params, [](const Row& row) { return row.optional_int64(0); }));
            // An aggregate such as MIN yields one row holding NULL when nothing matches, while a
            // plain SELECT yields no row. The first case arrives as an empty inner optional, the
            // second as an empty outer one, and both are returned as no value.
            if (!value) return std::optional<std::int64_t>{};
            return *value;
        });
}

std::expected<bool, StoreError> exists(Connection& c, std::string_view sql,
                                       std::initializer_list<Param> params) {
    TRY_ASSIGN(value, c.query_optional<std::int64_t>(sql, params,
                                                     [](const Row& row) { return row.int64(0); }));
    return value.value_or(0) != 0;
}

// Holds views only, so the strings behind a Candidate must outlive it. Both callers build their
// list from spans that belong to their own caller and use it before returning.
struct Candidate {
    std::string_view destination;
    std::optional<std::string_view> file_name;
};

// Takes the candidates in order of preference and creates the record at the first destination no
// row holds. The check, the row and its "created" event belong to one transaction, so a failure on
// the way returns before the commit. If "a.zip" is taken and "a (1).zip" is free, the record gets
// the second path and later candidates are not looked at.
std::expected<DownloadRecord, StoreError> create_at_first_free(
    const Store& store, std::span<const Candidate> candidates,
    const download_core::NewDownload& request) {
    // One reading of the clock serves both the record and its event, so their times agree exactly.
    const std::int64_t now = now_ms();
    TRY_ASSIGN(tx, begin_write(store));
    const Candidate* chosen = nullptr;
    for (const Candidate& candidate : candidates) {
        TRY_ASSIGN(taken, destination_in_use(tx.connection(), candidate.destination));
        if (!taken) {
            chosen = &candidate;
            break;
        }
    }
    // Reached when every candidate is taken and also when the list is empty, since the loop then
    // never runs.
    if (!chosen) return std::unexpected(StoreError::backend(std::string(kNoFreeDestination)));

    DownloadRecord record =
        download_core::new_download_record(DownloadId::generate(), request, now);
    // These assignments must come before the insert, as insert_download writes the record's fields
    // as it finds them. The display name is replaced only when the candidate brings a file name;
    // otherwise the one from new_download_record stays.
    record.destination = std::string(chosen->destination);
    if (chosen->file_name) record.display_name = std::string(*chosen->file_name);
    TRY(insert_download(tx.connection(), record));
    TRY(insert_event(tx.connection(), record.id, now, "created", std::nullopt));
    TRY(tx.commit());
    return record;
}

}  // namespace

// -- creation and admission ---------------------------------------------------

std::expected<DownloadRecord, StoreError> create_download(const Store& store,
                                                          const download_core::NewDownload& request,
                                                          std::span<const std::string> candidates) {
    std::vector<Candidate> list;
    list.reserve(candidates.size());
    // No file name is passed, so the display name does not follow the chosen path.
    for (const auto& path : candidates) list.push_back(Candidate{path, std::nullopt});
    return create_at_first_free(store, list, request);
}

std::expected<DownloadRecord, StoreError> insert_at_free_destination(
    const Store& store, std::span<const DestinationCandidate> candidates,
    const download_core::NewDownload& request) {
    std::vector<Candidate> list;
    list.reserve(candidates.size());
    // The file name travels with its destination, so the stored display name belongs to the
    // candidate that was actually chosen, for instance one with a numbered suffix.
    for (const auto& c : candidates) list.push_back(Candidate{c.destination, c.file_name});
    return create_at_first_free(store, list, request);
}

// Does not check the destination or write an event; create_at_first_free does both around this
// call in the same transaction. Columns not named in the INSERT, such as those of the queue and
// the retries, start with the table's defaults.
std::expected<void, StoreError> insert_download(Connection& connection,
                                                const DownloadRecord& record) {
    const std::string id = record.id.text();
    const std::string original_url = record.original_url.href();
    const std::string display = download_core::display_url(record.original_url);
    const std::string validators = record.source_validators.to_json();
    // The four rename columns are filled as a group. A record without a rename leaves all four
    // empty.
    std::optional<std::string> mask, rename_text;
    std::optional<std::int64_t> num, stamp;
    if (record.rename) {
        mask = record.rename->mask;
        num = record.rename->num;
        stamp = record.rename->stamp_ms;
        rename_text = record.rename->text;
    }
    std::optional<std::string_view> expected_sha;
    if (record.expected_sha256) expected_sha = record.expected_sha256->as_str();
    // Columns and values are matched by position only: 18 names, 18 placeholders and 18
    // parameters. A new column has to be added at the same place in all three.
    TRY(connection.execute(
        "INSERT INTO downloads (id, original_url, display_url, display_name, status, created_at, "
        "updated_at, "
        "destination_directory, destination, expected_size, downloaded_bytes, source_validators, "
        "last_error, "
        "rename_mask, rename_num, rename_stamp_ms, rename_text, expected_sha256) VALUES (?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?)",
        {id, original_url, display, record.display_name, status_as_str(record.status),
         record.created_at, record.updated_at, record.destination_directory, record.destination,
         record.expected_size, record.downloaded_bytes, validators, record.last_error, mask, num,
         stamp, rename_text, expected_sha}));
    return {};
}

// Compares the stored text exactly as given, so two spellings of one path count as different
// destinations. Rows of any status hold their destination, finished ones included.
std::expected<bool, StoreError> destination_in_use(Connection& connection,
                                                   std::string_view destination) {
    return exists(connection,
                  "SELECT EXISTS(SELECT 1 FROM downloads WHERE destination = ?) AS taken",
                  {destination});
}

// Gives the row a new sequence number, clears its last error and its pause-all mark, and reports
// NotFound for an unknown id. This overload lets the caller combine the change with other writes
// in one transaction.
std::expected<void, StoreError> enqueue(Connection& connection, const DownloadId& id,
                                        DownloadStatus status, QueueIntent intent) {
    TRY_ASSIGN(rows, connection.execute(kEnqueue, {status_as_str(status), queue_intent_text(intent),
                                                   now_ms(), id.text()}));
    if (rows == 0) return std::unexpected(StoreError::not_found());
    return {};
}

// The same change as a single statement on a connection of its own, for callers with no
// transaction to join.
std::expected<void, StoreError> enqueue(const Store& store, const DownloadId& id,
                                        DownloadStatus status, QueueIntent intent) {
    return with_connection(store, [&](Connection& c) { return enqueue(c, id, status, intent); });
}

// -- whole-record reads -------------------------------------------------------

std::expected<std::vector<DownloadRecord>, StoreError> list_downloads(const Store& store) {
    return list(store, kListDownloads, {});
}

std::expected<std::vector<DownloadRecord>, StoreError> list_queue(const Store& store) {
    return list(store, kListQueue, {});
}

// An absent row becomes NotFound here, whereas next_queued treats having no row as a normal, empty
// result.
std::expected<DownloadRecord, StoreError> get_download(const Store& store, const DownloadId& id) {
    const std::string text = id.text();
    TRY_ASSIGN(record, with_connection(store, [&](Connection& c) {
                   return c.query_optional<DownloadRecord>(kGetDownload, {text}, map_record);
               }));
    if (!record) return std::unexpected(StoreError::not_found());
    return std::move(*record);
}

// Only looks: the row stays queued, and two callers can be given the same record. Follow it with
// claim_queued and go on only if that reports 1.
std::expected<std::optional<DownloadRecord>, StoreError> next_queued(const Store& store,
                                                                     std::int64_t now) {
    return with_connection(store, [&](Connection& c) {
        return c.query_optional<DownloadRecord>(kNextQueued, {now}, map_record);
    });
}

std::expected<std::optional<DownloadRecord>, StoreError> next_queued(const Store& store) {
    return next_queued(store, now_ms());
}

// Pages by position in the queue order rather than by offset, so rows that leave the queue between
// two calls do not shift the next page. Each call applies its own `now`: a row that becomes
// eligible ahead of the cursor is not seen until a walk starts again from the first page.
std::expected<std::vector<DownloadRecord>, StoreError> queued_page(
    const Store& store, std::int64_t now, const std::optional<QueueCursor>& cursor,
    std::int64_t limit) {
    if (!cursor) return list(store, kQueuedFirstPage, {now, limit});
    const std::int64_t priority = queue_priority_value(cursor->priority);
    const std::string id = cursor->id.text();
    // The values bind to ?1 to ?5 in this order. A cursor without a sequence number passes NULL as
    // ?3, which the statement handles explicitly.
    return list(store, kQueuedLaterPage, {now, priority, cursor->queue_seq, id, limit});
}

std::expected<std::vector<DownloadRecord>, StoreError> list_pause_all_continuations(
    const Store& store) {
    return list(store, kPauseAllContinuations, {});
}

// Selects without changing anything; promote_retry checks status and retry_auto again when a row
// is actually taken.
std::expected<std::vector<DownloadRecord>, StoreError> due_retries(const Store& store,
                                                                   std::int64_t now) {
    return list(store, kDueRetries, {status_as_str(DownloadStatus::RetryWait), now});
}

std::expected<std::vector<DownloadRecord>, StoreError> due_retries(const Store& store) {
    return due_retries(store, now_ms());
}

// -- scheduler writes and wake-up times ---------------------------------------

std::expected<std::int64_t, StoreError> claim_queued(const Store& store, const DownloadId& id,
                                                     std::int64_t now) {
    // `now` is bound twice: first as updated_at, then as the instant for the eligibility test at
    // the end of the statement.
    return changes(store, kClaimQueued,
                   {status_as_str(DownloadStatus::Probing), now, id.text(), now});
}

std::expected<std::int64_t, StoreError> claim_queued(const Store& store, const DownloadId& id) {
    return claim_queued(store, id, now_ms());
}

// The row joins the end of the queue, because enter_retry_wait removed its earlier number. The due
// time is not tested here, so the caller decides when the retry happens.
std::expected<std::int64_t, StoreError> promote_retry(const Store& store, const DownloadId& id,
                                                      QueueIntent intent) {
    return changes(store, kPromoteRetry,
                   {status_as_str(DownloadStatus::Queued), queue_intent_text(intent), now_ms(),
                    id.text(), status_as_str(DownloadStatus::RetryWait)});
}

// No lower bound is applied, so the result may lie in the past; that means a retry is already due.
// It is empty when no row waits for an automatic retry.
std::expected<std::optional<std::int64_t>, StoreError> next_retry_at(const Store& store) {
    return single_optional_int(
        store,
        "SELECT MIN(retry_next_at) AS next FROM downloads WHERE retry_next_at IS NOT NULL AND "
        "COALESCE(retry_auto, 1) = 1 AND status = ?",
        {status_as_str(DownloadStatus::RetryWait)});
}

// The strict `>` complements the `<=` in kEligibleQueued. At now = 1000, a start at 1000 is
// already eligible and not reported, while one at 1001 is the next wake-up. Held rows do not
// count.
std::expected<std::optional<std::int64_t>, StoreError> next_scheduled_start(const Store& store,
                                                                            std::int64_t now) {
    return single_optional_int(
        store,
        "SELECT MIN(scheduled_start_at) AS next FROM downloads WHERE status = 'queued' AND "
        "queue_intent IS NOT NULL AND scheduled_start_at > ?",
        {now});
}

std::expected<std::optional<std::int64_t>, StoreError> next_scheduled_start(const Store& store) {
    return next_scheduled_start(store, now_ms());
}

// -- user changes of the queue ------------------------------------------------

std::expected<std::int64_t, StoreError> set_queue_priority(const Store& store, const DownloadId& id,
                                                           QueuePriority priority) {
    return changes(store, kSetQueuePriority, {queue_priority_value(priority), now_ms(), id.text()});
}

// Moves a row within its own priority class. It loads the class in queue order, changes the order
// in memory, then deals the existing sequence numbers out again to the rows between the old and
// new position. No new numbers are needed, and rows outside that stretch are not written. A move
// that would change nothing, or an id outside the queue, is a success.
std::expected<void, StoreError> move_in_queue(const Store& store, const DownloadId& id,
                                              QueueMove move) {
    const std::string id_text = id.text();
    TRY_ASSIGN(tx, begin_transaction(store));
    Connection& c = tx.connection();
    TRY_ASSIGN(priority, c.query_optional<std::int64_t>(
                             "SELECT queue_priority FROM downloads WHERE id = ? AND status IN "
                             "('queued', 'held') AND "
                             "queue_seq IS NOT NULL",
                             {id_text}, [](const Row& row) { return row.int64(0); }));
    if (!priority) return {};  // outside the queue: nothing to move

    // Parallel lists: seqs[k] is the number that belongs to position k. Only `ids` is reordered
    // below, so `seqs` keeps its ascending order.
    std::vector<std::string> ids;
    std::vector<std::int64_t> seqs;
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
    // Cannot wrap around, because the search above has shown that the list is not empty.
    const std::size_t last = ids.size() - 1;
    std::size_t j = i;
    switch (move) {
        case QueueMove::Top:
            j = 0;
            break;
        case QueueMove::Up:
            // The indexes are unsigned, so the first row needs its own case: 0 - 1 would become a
            // huge position.
            j = i == 0 ? 0 : i - 1;
            break;
        case QueueMove::Down:
            // Without this return j would point one past the last row, and the loop below would
            // read beyond both lists.
            if (i == last) return {};
            j = i + 1;
            break;
        case QueueMove::Bottom:
            j = last;
            break;
    }
    if (j == i) return {};

    std::string moving = std::move(ids[i]);
    // Erasing first makes j the final position in both directions. For Bottom, the shortened list
    // has exactly `last` entries, so the insertion takes place at its end.
    ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(i));
    ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(j), std::move(moving));
    const std::int64_t now = now_ms();
    // Take ids A, B, C, D with numbers 3, 5, 8, 9. Moving D to the top gives i = 3 and j = 0, the
    // order becomes D, A, B, C, and all four rows are written with 3, 5, 8, 9. Moving C up touches
    // only positions 1 and 2: C gets 5 and B gets 8. Two rows briefly share a number while the
    // loop runs, which is why the writes belong to one transaction.
    for (std::size_t k = std::min(i, j); k <= std::max(i, j); ++k) {
        TRY(c.execute("UPDATE downloads SET queue_seq = ?, updated_at = ? WHERE id = ?",
                      {seqs[k], now, ids[k]}));
    }
    return tx.commit();
}

// Also releases a held row, since the status is set to 'queued' in the same statement. Intent and
// sequence number stay, so the row keeps its place in the order and is merely passed over until
// `start_at`.
std::expected<std::int64_t, StoreError> schedule_start(const Store& store, const DownloadId& id,
                                                       std::int64_t start_at) {
    return changes(
        store,
        "UPDATE downloads SET scheduled_start_at = ?, status = 'queued', updated_at = ? WHERE id = "
        "? AND "
        "status IN ('queued', 'held') AND queue_intent IS NOT NULL AND queue_seq IS NOT NULL",
        {start_at, now_ms(), id.text()});
}

// Narrower than schedule_start: a row that is already queued keeps its own start time and the call
// reports 0. The caller supplies the connection and the stamp, so many rows can be released in one
// transaction with the same updated_at.
std::expected<std::int64_t, StoreError> release_held(Connection& connection, const DownloadId& id,
                                                     std::int64_t start_at,
                                                     std::int64_t batch_stamp) {
    return connection.execute(
        "UPDATE downloads SET scheduled_start_at = ?, status = 'queued', updated_at = ? WHERE id = "
        "? AND status = "
        "'held' AND queue_intent IS NOT NULL AND queue_seq IS NOT NULL",
        {start_at, batch_stamp, id.text()});
}

// A queued row that has an intent becomes eligible at once. Requiring a start time to be present
// means a repeated call reports 0 and leaves updated_at alone.
std::expected<std::int64_t, StoreError> clear_scheduled_start(const Store& store,
                                                              const DownloadId& id) {
    return changes(store,
                   "UPDATE downloads SET scheduled_start_at = NULL, updated_at = ? WHERE id = ? "
                   "AND status = 'queued' "
                   "AND scheduled_start_at IS NOT NULL",
                   {now_ms(), id.text()});
}

// -- destination checks -------------------------------------------------------

std::expected<bool, StoreError> destination_taken(const Store& store, std::string_view destination,
                                                  const DownloadId& id) {
    const std::string id_text = id.text();
    return with_connection(store, [&](Connection& c) {
        return exists(
            c, "SELECT EXISTS(SELECT 1 FROM downloads WHERE destination = ? AND id != ?) AS taken",
            {destination, id_text});
    });
}

std::expected<std::vector<std::string>, StoreError> list_destinations(const Store& store) {
    return with_connection(store, [&](Connection& c) {
        // Rows without a destination are filtered out in SQL, because the mapper reads the column
        // as plain text.
        return c.query_all<std::string>(
            "SELECT destination FROM downloads WHERE destination IS NOT NULL", {},
            [](const Row& row) { return row.text(0); });
    });
}

// -- single-field updates -----------------------------------------------------

std::expected<void, StoreError> set_status(const Store& store, const DownloadId& id,
                                           DownloadStatus status) {
    return update_one(store, "UPDATE downloads SET status = ?, updated_at = ? WHERE id = ?",
                      {status_as_str(status), now_ms(), id.text()});
}

std::expected<void, StoreError> set_last_error(const Store& store, const DownloadId& id,
                                               const std::optional<std::string>& error) {
    return update_one(store, "UPDATE downloads SET last_error = ?, updated_at = ? WHERE id = ?",
                      {error, now_ms(), id.text()});
}

std::expected<void, StoreError> set_downloaded_bytes(const Store& store, const DownloadId& id,
                                                     std::int64_t bytes) {
    return update_one(store,
                      "UPDATE downloads SET downloaded_bytes = ?, updated_at = ? WHERE id = ?",
                      {bytes, now_ms(), id.text()});
}

// Leaves updated_at as it is, as set_transfer_duration does too; recording these figures does not
// count as a change of the record.
std::expected<void, StoreError> set_peak_speed(const Store& store, const DownloadId& id,
                                               std::int64_t bps) {
    return update_one(store, "UPDATE downloads SET peak_speed_bps = ? WHERE id = ?",
                      {bps, id.text()});
}

std::expected<void, StoreError> set_transfer_duration(const Store& store, const DownloadId& id,
                                                      std::int64_t ms) {
    return update_one(store, "UPDATE downloads SET transfer_duration_ms = ? WHERE id = ?",
                      {ms, id.text()});
}

std::expected<void, StoreError> set_actual_sha256(
    const Store& store, const DownloadId& id,
    const std::optional<download_core::Sha256Hex>& digest) {
    // Stays empty when there is no digest, which clears the column. Otherwise it is a view into
    // the caller's digest, which outlives this call.
    std::optional<std::string_view> text;
    if (digest) text = digest->as_str();
    return update_one(store, "UPDATE downloads SET actual_sha256 = ?, updated_at = ? WHERE id = ?",
                      {text, now_ms(), id.text()});
}

// On its own this does not make the row appear in list_pause_all_continuations, which also
// requires the status 'paused'. The mark goes away through clear_pause_all_continuation, enqueue
// or requeue_in_place.
std::expected<void, StoreError> mark_pause_all_continuation(const Store& store,
                                                            const DownloadId& id) {
    return update_one(
        store, "UPDATE downloads SET pause_all_continuation = 1, updated_at = ? WHERE id = ?",
        {now_ms(), id.text()});
}

std::expected<void, StoreError> clear_pause_all_continuation(const Store& store,
                                                             const DownloadId& id) {
    return update_one(
        store, "UPDATE downloads SET pause_all_continuation = 0, updated_at = ? WHERE id = ?",
        {now_ms(), id.text()});
}

// Starts the count again from zero and turns automatic retries back on, undoing disable_auto_retry
// and pause_from_retry_wait. The status is not touched, and an unknown id is not an error.
std::expected<void, StoreError> reset_retry_cycle(const Store& store, const DownloadId& id) {
    return update_any(
        store,
        "UPDATE downloads SET retry_attempt = 0, retry_next_at = NULL, retry_category = NULL, "
        "retry_auto = 1, updated_at = ? WHERE id = ?",
        {now_ms(), id.text()});
}

// Setting retry_auto to 0 shuts the row out of due_retries, next_retry_at, promote_retry and
// enter_retry_wait alike. The attempt count and the category stay readable.
std::expected<void, StoreError> disable_auto_retry(const Store& store, const DownloadId& id) {
    return update_any(
        store,
        "UPDATE downloads SET retry_next_at = NULL, retry_auto = 0, updated_at = ? WHERE id = ?",
        {now_ms(), id.text()});
}

// -- further updates ----------------------------------------------------------

std::expected<std::int64_t, StoreError> set_status_if(const Store& store, const DownloadId& id,
                                                      DownloadStatus status,
                                                      DownloadStatus expected) {
    return changes(store,
                   "UPDATE downloads SET status = ?, updated_at = ? WHERE id = ? AND status = ?",
                   {status_as_str(status), now_ms(), id.text(), status_as_str(expected)});
}

// An empty `error` clears the previous one. The time comes from the caller, so this write can
// carry the same stamp as others in its transaction.
std::expected<std::int64_t, StoreError> set_status_and_error(
    Connection& connection, const DownloadId& id, DownloadStatus status,
    const std::optional<std::string>& error, std::int64_t at) {
    return connection.execute(
        "UPDATE downloads SET status = ?, last_error = ?, updated_at = ? WHERE id = ?",
        {status_as_str(status), error, at, id.text()});
}

// Both columns are overwritten together: an empty `expected_size` erases a size stored earlier
// instead of keeping it.
std::expected<std::int64_t, StoreError> set_destination(const Store& store, const DownloadId& id,
                                                        std::string_view destination,
                                                        std::optional<std::int64_t> expected_size) {
    return changes(
        store,
        "UPDATE downloads SET destination = ?, expected_size = ?, updated_at = ? WHERE id = ?",
        {destination, expected_size, now_ms(), id.text()});
}

std::expected<std::int64_t, StoreError> set_display_name(const Store& store, const DownloadId& id,
                                                         std::string_view display_name) {
    return changes(store, "UPDATE downloads SET display_name = ?, updated_at = ? WHERE id = ?",
                   {display_name, now_ms(), id.text()});
}

// As in set_destination, the size is replaced even when it is empty, so validators and size always
// describe the same answer from the source.
std::expected<std::int64_t, StoreError> set_source_validators(
    const Store& store, const DownloadId& id, const download_core::SourceValidators& validators,
    std::optional<std::int64_t> expected_size) {
    const std::string json = validators.to_json();
    return changes(store,
                   "UPDATE downloads SET source_validators = ?, expected_size = ?, updated_at = ? "
                   "WHERE id = ?",
                   {json, expected_size, now_ms(), id.text()});
}

// Takes the row out of the queue by clearing intent and sequence number, and notes when to try
// again. It returns 0 and changes nothing when automatic retries are off or the status is no
// longer `expected`, so a pause or cancellation that came first wins.
std::expected<std::int64_t, StoreError> enter_retry_wait(const Store& store, const DownloadId& id,
                                                         std::uint32_t attempt,
                                                         std::int64_t next_at,
                                                         std::string_view category,
                                                         DownloadStatus expected) {
    return changes(store,
                   "UPDATE downloads SET status = ?, retry_attempt = ?, retry_next_at = ?, "
                   "retry_category = ?, "
                   "queue_intent = NULL, queue_seq = NULL, updated_at = ? WHERE id = ? AND "
                   "COALESCE(retry_auto, 1) = 1 "
                   "AND status = ?",
                   {status_as_str(DownloadStatus::RetryWait), attempt, next_at, category, now_ms(),
                    id.text(), status_as_str(expected)});
}

// Sets the status to queued but removes the intent, so the row is not eligible for dispatch and
// does not show in list_queue until enqueue gives it an intent and a number. Destination, source
// validators and retry columns are kept.
std::expected<std::int64_t, StoreError> reset_for_fresh_start(const Store& store,
                                                              const DownloadId& id) {
    return changes(
        store,
        "UPDATE downloads SET status = ?, downloaded_bytes = 0, last_error = NULL, "
        "transfer_duration_ms = "
        "NULL, peak_speed_bps = NULL, expected_size = NULL, queue_intent = NULL, queue_seq = NULL, "
        "updated_at = ? WHERE id = ?",
        {status_as_str(DownloadStatus::Queued), now_ms(), id.text()});
}

// Unlike enqueue, this leaves queue_seq alone, so the row returns to the place it had instead of
// going to the end. A row without a number sorts before the numbered rows of its priority. An
// existing scheduled_start_at still applies.
std::expected<std::int64_t, StoreError> requeue_in_place(const Store& store, const DownloadId& id) {
    return changes(store,
                   "UPDATE downloads SET status = ?, queue_intent = ?, last_error = NULL, "
                   "pause_all_continuation = 0, "
                   "updated_at = ? WHERE id = ?",
                   {status_as_str(DownloadStatus::Queued), queue_intent_text(QueueIntent::Resume),
                    now_ms(), id.text()});
}

// Works only while the row is waiting for a retry and returns 0 if it has already been promoted.
// Because retry_auto becomes 0, automatic retries stay off until reset_retry_cycle turns them on
// again.
std::expected<std::int64_t, StoreError> pause_from_retry_wait(const Store& store,
                                                              const DownloadId& id) {
    return changes(store,
                   "UPDATE downloads SET status = ?, retry_next_at = NULL, retry_auto = 0, "
                   "updated_at = ? WHERE id = "
                   "? AND status = ?",
                   {status_as_str(DownloadStatus::Paused), now_ms(), id.text(),
                    status_as_str(DownloadStatus::RetryWait)});
}

// Drops the recorded actual digest in the same statement, so a new expectation is not shown beside
// a result obtained before it. An empty `digest` removes the expectation.
std::expected<std::int64_t, StoreError> set_expected_sha256(
    const Store& store, const DownloadId& id,
    const std::optional<download_core::Sha256Hex>& digest) {
    std::optional<std::string_view> text;
    if (digest) text = digest->as_str();
    return changes(store,
                   "UPDATE downloads SET expected_sha256 = ?, actual_sha256 = NULL, updated_at = ? "
                   "WHERE id = ?",
                   {text, now_ms(), id.text()});
}

std::expected<bool, StoreError> download_exists(const Store& store, const DownloadId& id) {
    const std::string text = id.text();
    TRY_ASSIGN(found, with_connection(store, [&](Connection& c) {
                   return c.query_optional<std::string>("SELECT id FROM downloads WHERE id = ?",
                                                        {text},
                                                        [](const Row& row) { return row.text(0); });
               }));
    // Only the presence of a row matters; the id that was read back is thrown away.
    return found.has_value();
}

// -- removal ------------------------------------------------------------------

std::expected<std::uint64_t, StoreError> remove_downloads(const Store& store,
                                                          std::span<const DownloadId> ids) {
    if (ids.empty()) return 0;
    std::vector<std::string> texts;
    texts.reserve(ids.size());
    for (const auto& id : ids) texts.push_back(id.text());
    // Sorting brings equal ids together so that unique can drop the repeats. Otherwise a blocked
    // download named twice would be counted twice in the error.
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());

    TRY_ASSIGN(tx, begin_transaction(store));
    Connection& c = tx.connection();
    std::vector<DownloadStatus> blocked;
    for (const auto& text : texts) {
        TRY_ASSIGN(stored, c.query_optional<std::string>(
                               "SELECT status FROM downloads WHERE id = ?", {text},
                               [](const Row& row) { return row.text(0); }));
        // An unknown id ends the call at once, even if blocked rows were found before it; NotFound
        // therefore takes precedence over not_removable.
        if (!stored) return std::unexpected(StoreError::not_found());
        auto status = download_core::parse_status(*stored);
        if (!status) return std::unexpected(StoreError::from_domain(status.error()));
        // Only downloads that have finished, successfully or not, may go. Anything still queued,
        // paused, waiting or running is collected as blocked, and the loop carries on to get the
        // full count.
        const bool removable = *status == DownloadStatus::Completed ||
                               *status == DownloadStatus::Failed ||
                               *status == DownloadStatus::Canceled;
        if (!removable) blocked.push_back(*status);
    }
    // Reports how many rows stand in the way and the status of the first, in sorted id order
    // rather than the caller's. For ids b, a, b with a paused and b queued, that is 2 and Paused.
    if (!blocked.empty())
        return std::unexpected(StoreError::not_removable(blocked.size(), blocked.front()));

    std::uint64_t deleted = 0;
    for (const auto& text : texts) {
        TRY_ASSIGN(rows, c.execute("DELETE FROM downloads WHERE id = ?", {text}));
        deleted += static_cast<std::uint64_t>(rows);
    }
    TRY(tx.commit());
    return deleted;
}

}  // namespace persistence
