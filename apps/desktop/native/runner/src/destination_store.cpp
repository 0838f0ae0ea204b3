/*
 * Puts the two questions of destination preparation to the store: whether a name is taken by
 * another download, and whether the choice could be recorded. Both squeeze store errors into their
 * return value, so the caller learns that something failed but not what. The caller holds the
 * destination lock across both calls; without it, another task could record the name between them.
 */
#include "destination_store.hpp"

#include "persistence/creation.hpp"
#include "persistence/details.hpp"
#include "runner/destination.hpp"

namespace runner::detail {

std::optional<bool> taken_by_other(const persistence::Store& store, std::string_view destination,
                                   const download_core::DownloadId& id) {
    // One statement for all of them, each path a look in the destination
    // index.
    const std::vector<std::string> clashing = clashing_destinations(destination);
    auto taken = store.run(persistence::any_destination_taken, std::span(clashing), id);
    if (!taken) return std::nullopt;
    return *taken;
}

bool record_destination(const persistence::Store& store, const download_core::DownloadId& id,
                        std::string_view destination, std::optional<std::int64_t> expected_size,
                        std::string_view file_name) {
    // Both or neither: a destination without its name would show a stale name.
    auto recorded = store.write(
        [&](persistence::Connection& c) -> std::expected<bool, persistence::StoreError> {
            auto set = persistence::set_destination(c, id, destination, expected_size);
            if (!set) return std::unexpected(set.error());
            // No row changed means that no download has this id.
            if (*set == 0) return std::unexpected(persistence::StoreError::not_found());
            auto named = persistence::set_display_name(c, id, file_name);
            if (!named) return std::unexpected(named.error());
            // The error, rather than a plain false, keeps the destination set above from being
            // stored alone.
            if (*named == 0) return std::unexpected(persistence::StoreError::not_found());
            return true;
        });
    return recorded.has_value();
}

}  // namespace runner::detail
