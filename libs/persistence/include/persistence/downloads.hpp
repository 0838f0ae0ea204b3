// Queries on `downloads`: creation, listing, the queue and its order, the
// scheduler's selections and claims, state updates and removal.
//
// The queue order is queue_priority descending, then queue_seq ascending,
// then id ascending (as text).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "download_core/ids.hpp"
#include "download_core/record.hpp"
#include "download_core/sha256.hpp"
#include "download_core/status.hpp"
#include "download_core/validators.hpp"
#include "persistence/error.hpp"
#include "persistence/store.hpp"

namespace persistence {

using download_core::DownloadId;
using download_core::DownloadRecord;
using download_core::DownloadStatus;
using download_core::QueueIntent;
using download_core::QueuePriority;

// A free name found for a new download: the file name inside the folder and
// the full path.
struct DestinationCandidate {
    std::string file_name;
    std::string destination;

    friend bool operator==(const DestinationCandidate&, const DestinationCandidate&) = default;
};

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

// The text of the only error creation reports of its own.
inline constexpr std::string_view kNoFreeDestination =
    "no free destination name is available in this folder";

// -- creation and admission ---------------------------------------------------

// In one write transaction: the first candidate path that no download
// claims, a new record from `request` there, and its "created" event.
std::expected<DownloadRecord, StoreError> create_download(const Store& store,
                                                          const download_core::NewDownload& request,
                                                          std::span<const std::string> candidates);

// As create_download, but the chosen candidate's file name also becomes the
// record's display name.
std::expected<DownloadRecord, StoreError> insert_at_free_destination(
    const Store& store, std::span<const DestinationCandidate> candidates,
    const download_core::NewDownload& request);

// Inserts the 18 creation columns of `record`; inside the caller's transaction.
std::expected<void, StoreError> insert_download(Connection& connection,
                                                const DownloadRecord& record);

// Whether any download records exactly this destination text.
std::expected<bool, StoreError> destination_in_use(Connection& connection,
                                                   std::string_view destination);

// Puts the download at the end of its class with `status` and `intent`,
// clearing its last error and pause-all mark. No row: NotFound.
std::expected<void, StoreError> enqueue(const Store& store, const DownloadId& id,
                                        DownloadStatus status, QueueIntent intent);
std::expected<void, StoreError> enqueue(Connection& connection, const DownloadId& id,
                                        DownloadStatus status, QueueIntent intent);

// -- whole-record reads -------------------------------------------------------

// Every download, newest first (created_at, then id, descending).
std::expected<std::vector<DownloadRecord>, StoreError> list_downloads(const Store& store);

// Queued and held downloads that hold a sequence number, in queue order.
std::expected<std::vector<DownloadRecord>, StoreError> list_queue(const Store& store);

// No row: NotFound.
std::expected<DownloadRecord, StoreError> get_download(const Store& store, const DownloadId& id);

// The first download eligible at `now`: queued, with an intent, and its
// scheduled start (if any) come.
std::expected<std::optional<DownloadRecord>, StoreError> next_queued(const Store& store,
                                                                     std::int64_t now);
std::expected<std::optional<DownloadRecord>, StoreError> next_queued(const Store& store);

// Up to `limit` eligible downloads in queue order, strictly after `cursor`.
// A missing sequence number orders as 0, before every allocated one.
std::expected<std::vector<DownloadRecord>, StoreError> queued_page(
    const Store& store, std::int64_t now, const std::optional<QueueCursor>& cursor,
    std::int64_t limit);

// Paused downloads marked by a global pause, by sequence number then id.
std::expected<std::vector<DownloadRecord>, StoreError> list_pause_all_continuations(
    const Store& store);

// Downloads in "retry_wait" whose deadline is at or before `now` and whose
// automatic retry is allowed, earliest first.
std::expected<std::vector<DownloadRecord>, StoreError> due_retries(const Store& store,
                                                                   std::int64_t now);
std::expected<std::vector<DownloadRecord>, StoreError> due_retries(const Store& store);
inline std::expected<std::vector<DownloadRecord>, StoreError> list_due_retries(const Store& store,
                                                                               std::int64_t now) {
    return due_retries(store, now);
}

// -- scheduler writes and wake-up times ---------------------------------------

// "probing" when still eligible at `now`; 1 for the one caller that claimed it, else 0.
std::expected<std::int64_t, StoreError> claim_queued(const Store& store, const DownloadId& id,
                                                     std::int64_t now);
std::expected<std::int64_t, StoreError> claim_queued(const Store& store, const DownloadId& id);

// Back from "retry_wait" to the end of its class with `intent`; 0 when it
// left "retry_wait" or lost automatic retry meanwhile.
std::expected<std::int64_t, StoreError> promote_retry(const Store& store, const DownloadId& id,
                                                      QueueIntent intent);
inline std::expected<std::int64_t, StoreError> promote_due_retry(const Store& store,
                                                                 const DownloadId& id,
                                                                 QueueIntent intent) {
    return promote_retry(store, id, intent);
}

// The earliest retry deadline of a download that may still retry itself.
std::expected<std::optional<std::int64_t>, StoreError> next_retry_at(const Store& store);

// The earliest scheduled start after `now` of a download that could run.
std::expected<std::optional<std::int64_t>, StoreError> next_scheduled_start(const Store& store,
                                                                            std::int64_t now);
std::expected<std::optional<std::int64_t>, StoreError> next_scheduled_start(const Store& store);

// -- user changes of the queue (each: rows changed) ---------------------------

// Joins the end of the class `priority`, also when it is the current one.
std::expected<std::int64_t, StoreError> set_queue_priority(const Store& store, const DownloadId& id,
                                                           QueuePriority priority);

// Moves the download within its class; outside the queue nothing changes.
std::expected<void, StoreError> move_in_queue(const Store& store, const DownloadId& id,
                                              QueueMove move);

// Sets a start time on a queued or held download and makes it "queued".
std::expected<std::int64_t, StoreError> schedule_start(const Store& store, const DownloadId& id,
                                                       std::int64_t start_at);

// Releases one held download with a start time, stamped `batch_stamp`; run
// for every download of a batch inside the command's transaction.
std::expected<std::int64_t, StoreError> release_held(Connection& connection, const DownloadId& id,
                                                     std::int64_t start_at,
                                                     std::int64_t batch_stamp);

// Makes a scheduled queued download eligible at once.
std::expected<std::int64_t, StoreError> clear_scheduled_start(const Store& store,
                                                              const DownloadId& id);

// -- destination checks -------------------------------------------------------

// Whether another download than `id` claims exactly this path.
std::expected<bool, StoreError> destination_taken(const Store& store, std::string_view destination,
                                                  const DownloadId& id);

// Every claimed destination, in no particular order.
std::expected<std::vector<std::string>, StoreError> list_destinations(const Store& store);

// -- single-field updates (no row: NotFound, except where noted) --------------

std::expected<void, StoreError> set_status(const Store& store, const DownloadId& id,
                                           DownloadStatus status);
std::expected<void, StoreError> set_last_error(const Store& store, const DownloadId& id,
                                               const std::optional<std::string>& error);
std::expected<void, StoreError> set_downloaded_bytes(const Store& store, const DownloadId& id,
                                                     std::int64_t bytes);
// Statistics: updated_at is left alone.
std::expected<void, StoreError> set_peak_speed(const Store& store, const DownloadId& id,
                                               std::int64_t bps);
std::expected<void, StoreError> set_transfer_duration(const Store& store, const DownloadId& id,
                                                      std::int64_t ms);
std::expected<void, StoreError> set_actual_sha256(
    const Store& store, const DownloadId& id,
    const std::optional<download_core::Sha256Hex>& digest);
std::expected<void, StoreError> mark_pause_all_continuation(const Store& store,
                                                            const DownloadId& id);
std::expected<void, StoreError> clear_pause_all_continuation(const Store& store,
                                                             const DownloadId& id);
// Succeed whether or not the row exists.
std::expected<void, StoreError> reset_retry_cycle(const Store& store, const DownloadId& id);
std::expected<void, StoreError> disable_auto_retry(const Store& store, const DownloadId& id);

// -- further updates (each: rows changed) -------------------------------------

std::expected<std::int64_t, StoreError> set_status_if(const Store& store, const DownloadId& id,
                                                      DownloadStatus status,
                                                      DownloadStatus expected);
// Stamped with the caller's `at`; runs inside the caller's transaction
// together with the failure event.
std::expected<std::int64_t, StoreError> set_status_and_error(
    Connection& connection, const DownloadId& id, DownloadStatus status,
    const std::optional<std::string>& error, std::int64_t at);
std::expected<std::int64_t, StoreError> set_destination(const Store& store, const DownloadId& id,
                                                        std::string_view destination,
                                                        std::optional<std::int64_t> expected_size);
std::expected<std::int64_t, StoreError> set_display_name(const Store& store, const DownloadId& id,
                                                         std::string_view display_name);
std::expected<std::int64_t, StoreError> set_source_validators(
    const Store& store, const DownloadId& id, const download_core::SourceValidators& validators,
    std::optional<std::int64_t> expected_size);
// Only while automatic retry is allowed and the status is `expected`.
std::expected<std::int64_t, StoreError> enter_retry_wait(const Store& store, const DownloadId& id,
                                                         std::uint32_t attempt,
                                                         std::int64_t next_at,
                                                         std::string_view category,
                                                         DownloadStatus expected);
std::expected<std::int64_t, StoreError> reset_for_fresh_start(const Store& store,
                                                              const DownloadId& id);
std::expected<std::int64_t, StoreError> requeue_in_place(const Store& store, const DownloadId& id);
std::expected<std::int64_t, StoreError> pause_from_retry_wait(const Store& store,
                                                              const DownloadId& id);
// Also clears the computed digest, so an earlier verdict never answers the new question.
std::expected<std::int64_t, StoreError> set_expected_sha256(
    const Store& store, const DownloadId& id,
    const std::optional<download_core::Sha256Hex>& digest);
std::expected<bool, StoreError> download_exists(const Store& store, const DownloadId& id);

// -- removal ------------------------------------------------------------------

// Deletes every listed download (duplicates once) or none: NotFound for the
// first missing id, NotRemovable when any is not completed, failed or
// canceled. The number of rows deleted.
std::expected<std::uint64_t, StoreError> remove_downloads(const Store& store,
                                                          std::span<const DownloadId> ids);

}  // namespace persistence
