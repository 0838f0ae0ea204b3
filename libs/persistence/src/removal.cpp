/*
 * Deletes a set of downloads after checking that each one has finished, failed or been canceled.
 * The first loop only reads, and deleting starts once every id has passed, so a refusal leaves all
 * the rows in place.
 */
#include "persistence/removal.hpp"

#include <algorithm>

#include "persistence/clock.hpp"
#include "try.hpp"

namespace persistence {

std::expected<std::uint64_t, StoreError> remove_downloads(Connection& connection,
                                                          std::span<const DownloadId> ids) {
    // Returns before the write lock is asked for.
    if (ids.empty()) return 0;
    std::vector<std::string> texts;
    texts.reserve(ids.size());
    for (const auto& id : ids) texts.push_back(id.text());
    // std::unique drops only adjacent equals, hence the sort. Without this, a blocked id passed
    // twice would be counted twice in the error.
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());

    // Read and deleted under the write lock: no status changes in between.
    return connection.write([&](Connection& c) -> std::expected<std::uint64_t, StoreError> {
        std::vector<DownloadStatus> blocked;
        for (const auto& text : texts) {
            TRY_ASSIGN(stored, c.query_optional<std::string>(
                                   "SELECT status FROM downloads WHERE id = ?", {text},
                                   [](const Row& row) { return row.text(0); }));
            // An unknown id ends the check at once, even if blocked downloads were already found.
            if (!stored) return std::unexpected(StoreError::not_found());
            auto status = download_core::parse_status(*stored);
            if (!status) return std::unexpected(StoreError::from_domain(status.error()));
            const bool removable = *status == DownloadStatus::Completed ||
                                   *status == DownloadStatus::Failed ||
                                   *status == DownloadStatus::Canceled;
            // Collected rather than returned, so the error can give the full count. The status it
            // names belongs to the first blocked id in sorted order, not in the caller's order.
            if (!removable) blocked.push_back(*status);
        }
        if (!blocked.empty())
            return std::unexpected(StoreError::not_removable(blocked.size(), blocked.front()));

        std::uint64_t deleted = 0;
        for (const auto& text : texts) {
            TRY_ASSIGN(rows, c.execute("DELETE FROM downloads WHERE id = ?", {text}));
            deleted += static_cast<std::uint64_t>(rows);
        }
        return deleted;
    });
}

}  // namespace persistence
