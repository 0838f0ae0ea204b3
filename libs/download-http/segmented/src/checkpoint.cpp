/*
 * Records how far the units of a segmented download have got, in an order that keeps stored
 * offsets from running ahead of the synced file. Under the table's writer permit,
 * write_unit_checkpoint collects the offsets, then a blocking job syncs the file and stores them
 * through record. The table is told of the new durable offsets only when that job returns Written.
 */
#include "segmented/checkpoint.hpp"

#include "persistence/clock.hpp"
#include "persistence/plans.hpp"
#include "runtime/blocking.hpp"

namespace segmented::checkpoint {

using persistence::Connection;
using persistence::StoreError;
using Ahead = std::vector<std::pair<std::uint32_t, std::uint64_t>>;

namespace {

std::expected<void, StoreError> record(Connection& c, const std::string& id,
                                       std::int64_t generation, const Ahead& ahead,
                                       std::int64_t total, const RunFigures& figures) {
    for (const auto& [index, next] : ahead) {
        auto rows =
            persistence::checkpoint_unit(c, id, generation, index, static_cast<std::int64_t>(next));
        if (!rows) return std::unexpected(rows.error());
        // No row changed means this unit's checkpoint was not taken; the loop ends here, before
        // the download's totals are updated.
        if (*rows == 0) return std::unexpected(StoreError::backend(std::string(kRefused)));
    }
    // A missing duration or peak leaves the stored one alone, and a peak only rises: 300 after a
    // stored 500 keeps 500. peak_bps is bound twice, for the test and for the value.
    auto rows = c.execute(
        "UPDATE downloads SET downloaded_bytes = ?, updated_at = ?, "
        "transfer_duration_ms = COALESCE(?, transfer_duration_ms), "
        "peak_speed_bps = CASE WHEN ? IS NULL THEN peak_speed_bps "
        "ELSE MAX(COALESCE(peak_speed_bps, 0), ?) END WHERE id = ? AND transfer_mode = ?",
        {total, persistence::now_ms(), figures.duration_ms, figures.peak_bps, figures.peak_bps, id,
         "segmented"});
    if (!rows) return std::unexpected(rows.error());
    if (*rows == 0) return std::unexpected(StoreError::backend(std::string(kNotSegmented)));
    return {};
}

}  // namespace

asio::awaitable<CheckpointResult> write_unit_checkpoint(
    UnitWorkTable& table, download_core::DownloadId id, std::int64_t generation,
    persistence::Store store, runtime::BlockingExecutor blocking, download_http::PartFile file,
    std::uint64_t decided_at, RunFigures figures) {
    // Held until the coroutine ends, so collecting, storing and apply_durable form one turn.
    auto permit = co_await table.writer().acquire();
    // Collected before the flush: only offsets whose bytes were written
    // before it began can be recorded.
    auto collected = table.collect_ahead();
    if (!collected.total) {
        co_return StoreError::backend("the downloaded bytes of a segmented plan cannot be counted");
    }
    if (collected.ahead.empty()) co_return NothingToWrite{};

    auto job = [file, store, id_text = id.text(), generation, ahead = collected.ahead,
                total = *collected.total, figures]() -> CheckpointResult {
        const auto synced = file.sync();
        // A failed sync returns before the store is touched, so no offset is recorded for bytes
        // that may not be on disk.
        if (synced != download_http::FileOutcome::Success) return synced;
        auto write = [&](Connection& c) {
            return record(c, id_text, generation, ahead, total, figures);
        };
        auto stored = store.write(write);
        if (!stored) return stored.error();
        return Written{};
    };
    auto result = co_await runtime::spawn_blocking(blocking, std::move(job));
    if (!std::holds_alternative<Written>(result)) co_return result;
    table.apply_durable(collected.ahead, decided_at);
    co_return Written{};
}

}  // namespace segmented::checkpoint
