/*
 * Reads downloads as a full list, a single record, a single name or a yes or no. The list and the
 * single record share one SELECT builder, so both read the same columns.
 */
#include "persistence/listing.hpp"

#include "download_statements.hpp"
#include "persistence/clock.hpp"
#include "try.hpp"

namespace persistence {

namespace {
// Newest first; the id settles equal creation times, so the order stays the same between calls.
const std::string kListDownloads = detail::select_downloads(" ORDER BY created_at DESC, id DESC");
const std::string kGetDownload = detail::select_downloads(" WHERE id = ?");
}  // namespace

std::expected<std::vector<DownloadRecord>, StoreError> list_downloads(Connection& connection) {
    return detail::list_records(connection, kListDownloads, {});
}

std::expected<std::string, StoreError> get_display_name(Connection& connection,
                                                        const DownloadId& id) {
    TRY_ASSIGN(name, connection.query_optional<std::string>(
                         "SELECT display_name FROM downloads WHERE id = ?", {id.text()},
                         [](const Row& row) { return row.text(0); }));
    // A failed query has already returned through TRY_ASSIGN, so an empty value here means that no
    // row has this id.
    if (!name) return std::unexpected(StoreError::not_found());
    return std::move(*name);
}

std::expected<DownloadRecord, StoreError> get_download(Connection& connection,
                                                       const DownloadId& id) {
    const std::string text = id.text();
    TRY_ASSIGN(record,
               connection.query_optional<DownloadRecord>(
                   kGetDownload, {text}, [](const Row& row) { return map_download_row(row); }));
    if (!record) return std::unexpected(StoreError::not_found());
    return std::move(*record);
}

// Unlike the two getters above, a missing row is a normal answer, false; an error means that the
// query itself failed.
std::expected<bool, StoreError> download_exists(Connection& connection, const DownloadId& id) {
    const std::string text = id.text();
    TRY_ASSIGN(found, connection.query_optional<std::string>(
                          "SELECT id FROM downloads WHERE id = ?", {text},
                          [](const Row& row) { return row.text(0); }));
    return found.has_value();
}

}  // namespace persistence
