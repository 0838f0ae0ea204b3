// Pieces shared by the statements on `downloads`.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/records.hpp"
#include "persistence/store.hpp"

namespace persistence::detail {

// "SELECT <every record column> FROM downloads" followed by `clause`.
std::string select_downloads(std::string_view clause);

// Eligibility of a queued row for dispatch at the bound instant.
inline constexpr std::string_view kEligibleQueued =
    "status = 'queued' AND queue_intent IS NOT NULL AND (scheduled_start_at IS NULL OR "
    "scheduled_start_at <= ?)";

// The order of idx_downloads_queue_order, so that the selections walk the
// index without a sort. SQLite puts a NULL sequence first, as if it were 0
// (real sequence numbers start at 1).
inline constexpr std::string_view kQueueOrder =
    " ORDER BY queue_priority DESC, queue_seq ASC, id ASC";

// The next sequence number: the end of the queue. Past the largest integer
// (an edited database) the sum would turn REAL and the strict column refuse
// it; the newcomer shares that number instead.
inline constexpr std::string_view kNextSeq =
    "(SELECT MIN(COALESCE(MAX(queue_seq), 0), 9223372036854775806) + 1 FROM downloads)";

// The row's `id` column as a download identifier.
std::expected<download_core::DownloadId, StoreError> map_download_id(const Row& row);

// Every row of `sql` as a record.
std::expected<std::vector<DownloadRecord>, StoreError> list_records(
    Connection& connection, const std::string& sql, std::initializer_list<Param> params);

// A single-row update whose absence of a row is NotFound.
std::expected<void, StoreError> update_one(Connection& connection, std::string_view sql,
                                           std::initializer_list<Param> params);

// An update that succeeds whether or not a row changed.
std::expected<void, StoreError> update_any(Connection& connection, std::string_view sql,
                                           std::initializer_list<Param> params);

// The first column of the first row as an optional integer; no row: nothing.
std::expected<std::optional<std::int64_t>, StoreError> single_optional_int(
    Connection& connection, std::string_view sql, std::initializer_list<Param> params);

// Whether the "SELECT EXISTS(...)" of `sql` holds.
std::expected<bool, StoreError> exists(Connection& connection, std::string_view sql,
                                       std::initializer_list<Param> params);

}  // namespace persistence::detail
