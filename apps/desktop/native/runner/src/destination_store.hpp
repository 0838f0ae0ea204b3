// The store statements of destination preparation, in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "download_core/ids.hpp"
#include "persistence/store.hpp"

namespace runner::detail {

// Another download than `id` records exactly this destination text or one
// of the others clashing_destinations names; nothing on a store error.
std::optional<bool> taken_by_other(const persistence::Store& store, std::string_view destination,
                                   const download_core::DownloadId& id);

// Records destination and expected size, then the display name; false when
// either statement fails or finds no row.
bool record_destination(const persistence::Store& store, const download_core::DownloadId& id,
                        std::string_view destination, std::optional<std::int64_t> expected_size,
                        std::string_view file_name);

}  // namespace runner::detail
