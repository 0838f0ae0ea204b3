#include "destination_store.hpp"

#include "persistence/downloads.hpp"

namespace runner::detail {

std::optional<bool> taken_by_other(const persistence::Store& store, std::string_view destination,
                                   const download_core::DownloadId& id) {
    auto taken = persistence::destination_taken(store, destination, id);
    if (!taken) return std::nullopt;
    return *taken;
}

bool record_destination(const persistence::Store& store, const download_core::DownloadId& id,
                        std::string_view destination, std::optional<std::int64_t> expected_size,
                        std::string_view file_name) {
    auto recorded = persistence::set_destination(store, id, destination, expected_size);
    if (!recorded || *recorded == 0) return false;
    auto named = persistence::set_display_name(store, id, file_name);
    return named && *named != 0;
}

}  // namespace runner::detail
