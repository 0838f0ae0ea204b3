/*
 * Turns download ids given as text into parsed ids and has the store delete their rows in one
 * call. Both bus commands go through the same function, the single one as a batch of one. The size
 * and each id are checked before the store is called, so a refused batch deletes nothing.
 */
#include "removal/removal.hpp"

#include <utility>
#include <vector>

#include "commands/refusals.hpp"
#include "persistence/removal.hpp"

namespace removal {

command_bus::Result<std::uint64_t> remove_downloads(const persistence::Store& store,
                                                    std::span<const std::string> ids) {
    // Exactly 10,000 ids still pass. The test comes first so that an oversized batch is neither
    // parsed nor given memory.
    if (ids.size() > kMaxRemoval)
        return std::unexpected(commands::CommandError::make(
            "too_many_downloads", "that is more downloads than one removal can take at once"));
    std::vector<download_core::DownloadId> parsed;
    parsed.reserve(ids.size());
    for (const auto& text : ids) {
        auto id = commands::parse_download_id(text);
        if (!id) return std::unexpected(std::move(id.error()));
        parsed.push_back(*id);
    }
    // An empty batch succeeds with 0 and never reaches the store.
    if (parsed.empty()) return 0;
    auto removed = store.run(persistence::remove_downloads,
                             std::span<const download_core::DownloadId>(parsed));
    if (!removed) return std::unexpected(commands::from_store_error(removed.error()));
    return *removed;
}

void register_commands(command_bus::CommandBus& bus, persistence::Store store) {
    bus.add_request<contract::DownloadIdRequest>(
        "remove_download",
        [store](contract::DownloadIdRequest request) -> command_bus::Result<std::nullptr_t> {
            const std::string ids[] = {std::move(request.id)};
            auto removed = remove_downloads(store, ids);
            if (!removed) return std::unexpected(std::move(removed.error()));
            // The row count is dropped, so a removal that deleted no row answers the same as one
            // that did.
            return nullptr;
        });
    bus.add_request<contract::RemoveManyRequest>(
        "remove_downloads",
        [store](contract::RemoveManyRequest request) -> command_bus::Result<std::int64_t> {
            auto removed = remove_downloads(store, request.ids);
            if (!removed) return std::unexpected(std::move(removed.error()));
            return static_cast<std::int64_t>(*removed);
        });
}

}  // namespace removal
