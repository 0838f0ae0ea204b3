/*
 * Inserts new download rows, each with a "created" event, and answers which destinations are
 * already held by a row. When the caller offers several candidate paths, one write transaction
 * picks the first free one and inserts the row and the event under the same lock. A download that
 * is already admitted to the queue takes another path: it runs on the connection as handed over,
 * with one fixed destination and its queue columns filled. Both paths end in the same INSERT.
 * Creation times come from one process-wide atomic counter, unless the admission brings its own.
 */
#include "persistence/creation.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include "download_core/source_url.hpp"
#include "download_statements.hpp"
#include "persistence/clock.hpp"
#include "persistence/events.hpp"
#include "persistence/records.hpp"
#include "try.hpp"

namespace persistence {

namespace {

// The creation time of a new row: the clock, but always after the last one
// this process stamped. The list shows newest first and breaks ties by the
// random identifier, so links added in one batch (many in one millisecond)
// would otherwise show in no order at all.
std::atomic<std::int64_t> last_stamp{0};

std::int64_t creation_stamp() { return reserve_creation_stamps(1); }

// The creation columns of `record`, and with `admitted` its queue intent
// and sequence number too.
std::expected<void, StoreError> insert_row(Connection& connection, const DownloadRecord& record,
                                           bool admitted) {
    // These locals live until the statement has run, so a parameter that refers to their text
    // stays valid.
    const std::string id = record.id.text();
    const std::string original_url = record.original_url.href();
    const std::string display = download_core::display_url(record.original_url);
    const std::string validators = record.source_validators.to_json();
    // Without a rename on the record, all four rename columns are bound as NULL.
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

    // One statement for both: a row not admitted leaves its queue columns
    // NULL, as their defaults would.
    static constexpr std::string_view kInsert =
        "INSERT INTO downloads (id, original_url, display_url, display_name, status, created_at, "
        "updated_at, destination_directory, destination, expected_size, downloaded_bytes, "
        "source_validators, content_coding, last_error, rename_mask, rename_num, "
        "rename_stamp_ms, rename_text, expected_sha256, queue_intent, queue_seq) VALUES (?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    std::optional<std::string_view> intent;
    std::optional<std::int64_t> seq;
    // For a row not admitted, an intent or sequence number set on the record is ignored. An
    // admitted row may still lack an intent, and that column is then NULL.
    if (admitted) {
        if (record.queue_intent) intent = download_core::as_str(*record.queue_intent);
        seq = record.queue_seq;
    }
    // Bound by position: the order must match the column list in the statement, so destination is
    // ninth in both. A new column needs its name, its question mark and its value at the same
    // place.
    const Param params[] = {id,
                            original_url,
                            display,
                            record.display_name,
                            download_core::as_str(record.status),
                            record.created_at,
                            record.updated_at,
                            record.destination_directory,
                            record.destination,
                            record.expected_size,
                            record.downloaded_bytes,
                            validators,
                            record.source_validators.content_coding,
                            record.last_error,
                            mask,
                            num,
                            stamp,
                            rename_text,
                            expected_sha,
                            intent,
                            seq};
    TRY(connection.execute(kInsert, Params(params)));
    return {};
}

// Holds views only, so the caller's strings must outlive the list. Without a file name the display
// name made by new_download_record stands.
struct Candidate {
    std::string_view destination;
    std::optional<std::string_view> file_name;
};

// Must run inside the caller's write transaction: the row and its event are two statements, and an
// error in the second is returned with the first already executed.
std::expected<DownloadRecord, StoreError> insert_new(Connection& c, const Candidate& chosen,
                                                     const download_core::NewDownload& request,
                                                     std::int64_t now) {
    DownloadRecord record =
        download_core::new_download_record(DownloadId::generate(), request, now);
    record.destination = std::string(chosen.destination);
    if (chosen.file_name) record.display_name = std::string(*chosen.file_name);
    TRY(insert_download(c, record));
    TRY(insert_event(c, record.id, now, "created", std::nullopt));
    return record;
}

std::expected<DownloadRecord, StoreError> create_at_first_free(
    Connection& connection, std::span<const Candidate> candidates,
    const download_core::NewDownload& request) {
    // Taken before the write begins, so a call that ends without a row still uses up a stamp.
    // Stamps only have to rise, gaps between them don't matter.
    const std::int64_t now = creation_stamp();
    // The write lock from the start: no other writer claims a name between
    // the check and the insert.
    return connection.write([&](Connection& c) -> std::expected<DownloadRecord, StoreError> {
        const Candidate* chosen = nullptr;
        // The order of the candidates is the order of preference: with the first taken and the
        // second free, the second wins and the third is never looked up. A failed lookup ends the
        // whole call instead of counting as taken.
        for (const Candidate& candidate : candidates) {
            TRY_ASSIGN(taken, destination_in_use(c, candidate.destination));
            if (!taken) {
                chosen = &candidate;
                break;
            }
        }
        // An empty candidate list ends here too, with the same error as a list whose paths are all
        // taken.
        if (!chosen) return std::unexpected(StoreError::backend(std::string(kNoFreeDestination)));
        return insert_new(c, *chosen, request, now);
    });
}

}  // namespace

// Returns the newest stamp of a block of `count`; the block runs from newest - count + 1 to
// newest. With the last stamp and the clock both at 1000 and a count of 3, the result is 1003 and
// the block 1001 to 1003. With the clock at 5000 it is 4998 to 5000. Either way the block begins
// after the last stamp, even if the clock was set back.
std::int64_t reserve_creation_stamps(std::size_t count) {
    // A count of zero still reserves one stamp, so the returned value is always a fresh one.
    const auto span = static_cast<std::int64_t>(std::max<std::size_t>(count, 1));
    const std::int64_t clock = now_ms();
    std::int64_t seen = last_stamp.load(std::memory_order_relaxed);
    std::int64_t newest = 0;
    do {
        // A failed exchange loads the current stamp into `seen`, so the maximum is worked out
        // again from what another thread just reserved. Relaxed order is enough because no other
        // data is published through this counter.
        newest = std::max(clock, seen + span);
    } while (!last_stamp.compare_exchange_weak(seen, newest, std::memory_order_relaxed));
    return newest;
}

// Neither opens a transaction nor asks whether the destination is free; both are up to the caller.
std::expected<DownloadRecord, AdmittedInsertFailure> insert_admitted_at_destination(
    Connection& connection, const DestinationCandidate& candidate,
    const download_core::NewDownload& request, const Admission& admission) {
    // A stamp from the admission is used as it is and doesn't move last_stamp, so it should come
    // from a block reserved beforehand.
    const std::int64_t now = admission.created_at ? *admission.created_at : creation_stamp();
    DownloadRecord record =
        download_core::new_download_record(DownloadId::generate(), request, now);
    record.destination = candidate.destination;
    record.display_name = candidate.file_name;
    record.status = admission.status;
    record.queue_intent = admission.intent;
    record.queue_seq = admission.seq;
    if (auto inserted = insert_row(connection, record, true); !inserted)
        return std::unexpected(AdmittedInsertFailure{std::move(inserted.error())});
    if (auto noted = insert_event(connection, record.id, now, "created", std::nullopt); !noted) {
        // The row goes again; should that fail too, only the caller's
        // rollback can take it back.
        const bool undone =
            connection.in_autocommit() ||
            connection.execute("DELETE FROM downloads WHERE id = ?", {record.id.text()})
                    .value_or(0) == 1;
        return std::unexpected(AdmittedInsertFailure{std::move(noted.error()), undone});
    }
    return record;
}

std::expected<DownloadRecord, StoreError> create_download(Connection& connection,
                                                          const download_core::NewDownload& request,
                                                          std::span<const std::string> candidates) {
    std::vector<Candidate> list;
    list.reserve(candidates.size());
    for (const auto& path : candidates) list.push_back(Candidate{path, std::nullopt});
    return create_at_first_free(connection, list, request);
}

std::expected<DownloadRecord, StoreError> insert_at_free_destination(
    Connection& connection, std::span<const DestinationCandidate> candidates,
    const download_core::NewDownload& request) {
    std::vector<Candidate> list;
    list.reserve(candidates.size());
    for (const auto& c : candidates) list.push_back(Candidate{c.destination, c.file_name});
    return create_at_first_free(connection, list, request);
}

// Leaves the queue columns NULL even when the record carries queue values, and writes no event.
std::expected<void, StoreError> insert_download(Connection& connection,
                                                const DownloadRecord& record) {
    return insert_row(connection, record, false);
}

// The status of the row is not looked at, so a completed download holds its destination as much as
// a running one.
std::expected<bool, StoreError> destination_in_use(Connection& connection,
                                                   std::string_view destination) {
    return detail::exists(connection,
                          "SELECT EXISTS(SELECT 1 FROM downloads WHERE destination = ?) AS taken",
                          {destination});
}

// The download `id` is set aside, so its own present destination doesn't count as taken.
std::expected<bool, StoreError> destination_taken(Connection& connection,
                                                  std::string_view destination,
                                                  const DownloadId& id) {
    const std::string one[] = {std::string(destination)};
    return any_destination_taken(connection, one, id);
}

namespace {

// One statement text per count of destinations (and with or without a
// download set aside), so each stays in the statement cache.
constexpr std::size_t kMostDestinations = 3;
// `count` must be from 1 to kMostDestinations, as it indexes the table unchecked. The table is
// built once, on first use, and the returned reference stays valid from then on. For two
// destinations with one download set aside, the condition reads "destination IN (?, ?) AND id !=
// ?".
const std::string& destination_lookup(std::size_t count, bool except_one) {
    static const auto kSql = [] {
        std::array<std::array<std::string, kMostDestinations>, 2> sql;
        for (std::size_t except = 0; except < 2; ++except) {
            std::string marks = "?";
            for (auto& text : sql[except]) {
                text = "SELECT EXISTS(SELECT 1 FROM downloads WHERE destination IN (" + marks +
                       ")" + (except ? " AND id != ?" : "") + ") AS taken";
                marks += ", ?";
            }
        }
        return sql;
    }();
    return kSql[except_one ? 1 : 0][count - 1];
}

std::expected<bool, StoreError> any_destination_in(Connection& connection,
                                                   std::span<const std::string> destinations,
                                                   const DownloadId* except) {
    if (destinations.empty()) return false;
    // Keeps the index in destination_lookup within its table; the empty case has already returned
    // above.
    if (destinations.size() > kMostDestinations)
        return std::unexpected(StoreError::backend("too many destinations to look up at once"));
    // Declared outside the branch so that the text is still there when the query runs.
    std::string id_text;
    std::vector<Param> params(destinations.begin(), destinations.end());
    if (except) {
        id_text = except->text();
        // The id goes last because its question mark follows those of the destinations.
        params.emplace_back(id_text);
    }
    TRY_ASSIGN(value, connection.query_optional<std::int64_t>(
                          destination_lookup(destinations.size(), except != nullptr), params,
                          [](const Row& row) { return row.int64(0); }));
    return value.value_or(0) != 0;
}

}  // namespace

std::expected<bool, StoreError> any_destination_taken(Connection& connection,
                                                      std::span<const std::string> destinations,
                                                      const DownloadId& id) {
    return any_destination_in(connection, destinations, &id);
}

// For "/a" the range runs from "/a/" up to but not including "/a0": "/a/b/c" is in it, "/ab" is
// not. Subfolders count too. Unlike a LIKE pattern, a range needs no escaping of "%" or "_" in
// folder names.
std::expected<std::optional<std::vector<std::string>>, StoreError> destinations_in_folder(
    Connection& connection, std::string_view folder, std::size_t most) {
    // Texts that begin with "folder/" sort from it up to "folder0" ("0"
    // follows "/").
    std::string from(folder);
    if (from.empty() || from.back() != '/') from.push_back('/');
    std::string to = from;
    to.back() = '0';
    // One row more than `most` is asked for, to tell "exactly most" from "too many" without
    // reading the rest. The cap keeps the conversion and the added one within range for a huge
    // `most`.
    const auto limit = static_cast<std::int64_t>(std::min<std::size_t>(most, 1u << 30)) + 1;
    TRY_ASSIGN(found, connection.query_all<std::string>(
                          "SELECT destination FROM downloads WHERE destination >= ? AND "
                          "destination < ? LIMIT ?",
                          {from, to, limit}, [](const Row& row) { return row.text(0); }));
    // Too many rows is a success with an empty optional, not an error; an empty vector means that
    // the folder has none.
    if (found.size() > most) return std::optional<std::vector<std::string>>();
    return std::optional<std::vector<std::string>>(std::move(found));
}

// No download is set aside here, so a row's own destination counts as well.
std::expected<bool, StoreError> any_destination_recorded(
    Connection& connection, std::span<const std::string> destinations) {
    return any_destination_in(connection, destinations, nullptr);
}

}  // namespace persistence
