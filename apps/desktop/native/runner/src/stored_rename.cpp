/*
 * Renders a download's stored mask for the file name known now; the date comes from the stored
 * stamp, not from the clock, so a later run gives the same date.
 */
#include "runner/stored_rename.hpp"

namespace runner {

std::expected<std::string, download_core::MaskError> render_stored_rename(
    const download_core::DownloadRecord& row, std::string_view file_name) {
    if (!row.rename) return std::string(file_name);
    auto mask = download_core::RenameMask::parse(row.rename->mask);
    if (!mask) return std::unexpected(mask.error());
    const auto stamp = download_core::rename_mask::stamp_parts(row.rename->stamp_ms);
    const auto context = download_core::MaskContext::create(
        row.original_url, file_name, row.rename->text, row.rename->num, stamp);
    return mask->render(context);
}

}  // namespace runner
