// The append-only timeline of each download (`download_events`).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "download_core/ids.hpp"
#include "download_core/status.hpp"
#include "persistence/error.hpp"
#include "persistence/store.hpp"

namespace persistence {

// The newest failure of one download.
struct FailureEvent {
    download_core::DownloadId download_id;
    std::int64_t at = 0;
    download_core::FailureCause cause = download_core::FailureCause::Unknown;
    std::optional<download_core::SafeDetail> detail;

    friend bool operator==(const FailureEvent&, const FailureEvent&) = default;
};

// Appends one event with a fresh random identifier. Runs inside the caller's
// transaction where the event belongs to a state change.
std::expected<void, StoreError> insert_event(Connection& connection,
                                             const download_core::DownloadId& download_id,
                                             std::int64_t at, std::string_view kind,
                                             std::optional<std::string_view> detail);
inline std::expected<void, StoreError> insert_download_event(
    Connection& connection, const download_core::DownloadId& download_id, std::int64_t at,
    std::string_view kind, std::optional<std::string_view> detail) {
    return insert_event(connection, download_id, at, kind, detail);
}

// The newest failure-like event of each listed download that has one (by
// `at`, ties by the larger event id), in no particular order; a download
// whose newest such event is not one of the known failure kinds gets none.
std::expected<std::vector<FailureEvent>, StoreError> latest_failures(
    Connection& connection, std::span<const download_core::DownloadId> ids);

}  // namespace persistence
