// Creating downloads: the first free destination among the candidates, the
// new record and its "created" event, and the destination checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "download_core/record.hpp"
#include "persistence/error.hpp"
#include "persistence/records.hpp"
#include "persistence/store.hpp"

namespace persistence {

// A free name found for a new download: the file name inside the folder and
// the full path.
struct DestinationCandidate {
    std::string file_name;
    std::string destination;

    friend bool operator==(const DestinationCandidate&, const DestinationCandidate&) = default;
};

// The text of the only error creation reports of its own.
inline constexpr std::string_view kNoFreeDestination =
    "no free destination name is available in this folder";

// In one write transaction (a savepoint of the caller's, if one is open):
// the first candidate path that no download claims, a new record from
// `request` there, and its "created" event.
std::expected<DownloadRecord, StoreError> create_download(Connection& connection,
                                                          const download_core::NewDownload& request,
                                                          std::span<const std::string> candidates);

// As create_download, but the chosen candidate's file name also becomes the
// record's display name.
std::expected<DownloadRecord, StoreError> insert_at_free_destination(
    Connection& connection, std::span<const DestinationCandidate> candidates,
    const download_core::NewDownload& request);

// What a batch admits a new download as: `status` with `intent` at queue
// sequence `seq`.
struct Admission {
    download_core::DownloadStatus status = download_core::DownloadStatus::Queued;
    download_core::QueueIntent intent = download_core::QueueIntent::Fresh;
    std::int64_t seq = 0;
    // The creation time, one of reserve_creation_stamps; none: stamped now.
    std::optional<std::int64_t> created_at;
};

// The newest of `count` creation times that all come after every time this
// process stamped before (and before every time it stamps after). A batch
// gives its first download this one and each next a millisecond less: the
// list shows newest first, and a batch's first link is to be on top.
std::int64_t reserve_creation_stamps(std::size_t count);

// Why insert_admitted_at_destination failed. `undone` false: a row of the
// download may remain in the caller's transaction, which must not commit.
struct AdmittedInsertFailure {
    StoreError error;
    bool undone = true;
};

// The new record at `candidate` (its file name the display name), already
// admitted as `admission` says, in one row write, and its "created" event:
// for a writer inside its own open write transaction that has read every
// claimed destination in it and chosen a free one (a scan per download
// would make a large batch cost as much as the whole history times its
// size). No savepoint of its own: a savepoint per download copies every
// page the download touches once more; a failed event is undone by
// removing the row instead.
std::expected<DownloadRecord, AdmittedInsertFailure> insert_admitted_at_destination(
    Connection& connection, const DestinationCandidate& candidate,
    const download_core::NewDownload& request, const Admission& admission);

// Inserts the 18 creation columns of `record`; inside the caller's transaction.
std::expected<void, StoreError> insert_download(Connection& connection,
                                                const DownloadRecord& record);

// Whether any download records exactly this destination text.
std::expected<bool, StoreError> destination_in_use(Connection& connection,
                                                   std::string_view destination);

// Whether another download than `id` claims exactly this path.
std::expected<bool, StoreError> destination_taken(Connection& connection,
                                                  std::string_view destination,
                                                  const DownloadId& id);

// Whether another download than `id` claims any of `destinations` (at most
// three), each looked up in the destination index.
std::expected<bool, StoreError> any_destination_taken(Connection& connection,
                                                      std::span<const std::string> destinations,
                                                      const DownloadId& id);

// Every destination recorded under `folder` (its text and a "/" begin
// them), when there are at most `most`; nothing when there are more. One
// range of the destination index, so a writer choosing many names in one
// folder inside its transaction reads its claims once rather than once per
// name, at a cost bounded by `most`.
std::expected<std::optional<std::vector<std::string>>, StoreError> destinations_in_folder(
    Connection& connection, std::string_view folder, std::size_t most);

// Whether any download records exactly one of `destinations` (at most three).
std::expected<bool, StoreError> any_destination_recorded(Connection& connection,
                                                         std::span<const std::string> destinations);

}  // namespace persistence
