// The name a download's stored rename mask makes of a file name chosen when
// it runs (the server's name may differ from the one used at creation).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "download_core/record.hpp"
#include "download_core/rename_mask.hpp"

namespace runner {

// The name unchanged when the row has no mask; the mask's error when the
// stored mask no longer parses. The mask renders with the row's address,
// its link text, batch position and the date and time of its batch stamp.
std::expected<std::string, download_core::MaskError> render_stored_rename(
    const download_core::DownloadRecord& row, std::string_view file_name);

}  // namespace runner
