/*
 * Builds the common SELECT on `downloads` and runs statements on a connection the caller already
 * holds, so several calls can share that caller's transaction. Rows become records through
 * map_download_row, and a failed statement comes back as the StoreError it produced.
 */
#include "download_statements.hpp"

#include "try.hpp"

namespace persistence::detail {

std::string select_downloads(std::string_view clause) {
    return "SELECT " + std::string(kDownloadColumns) + " FROM downloads" + std::string(clause);
}

std::expected<std::vector<DownloadRecord>, StoreError> list_records(
    Connection& connection, const std::string& sql, std::initializer_list<Param> params) {
    return connection.query_all<DownloadRecord>(
        sql, params, [](const Row& row) { return map_download_row(row); });
}

std::expected<void, StoreError> update_one(Connection& connection, std::string_view sql,
                                           std::initializer_list<Param> params) {
    TRY_ASSIGN(rows, connection.execute(sql, params));
    // The WHERE clause decides what a zero count means: with an extra condition beyond the id,
    // NotFound also covers a row that exists but does not match.
    if (rows == 0) return std::unexpected(StoreError::not_found());
    return {};
}

std::expected<void, StoreError> update_any(Connection& connection, std::string_view sql,
                                           std::initializer_list<Param> params) {
    TRY(connection.execute(sql, params));
    return {};
}

std::expected<std::optional<std::int64_t>, StoreError> single_optional_int(
    Connection& connection, std::string_view sql, std::initializer_list<Param> params) {
    // The outer optional says whether a row came back, the inner one whether its column was NULL.
    // Both cases collapse into an empty result, so callers cannot tell them apart.
    TRY_ASSIGN(value, connection.query_optional<std::optional<std::int64_t>>(
                          sql, params, [](const Row& row) { return row.optional_int64(0); }));
    if (!value) return std::optional<std::int64_t>{};
    return *value;
}

std::expected<bool, StoreError> exists(Connection& connection, std::string_view sql,
                                       std::initializer_list<Param> params) {
    TRY_ASSIGN(value, connection.query_optional<std::int64_t>(
                          sql, params, [](const Row& row) { return row.int64(0); }));
    return value.value_or(0) != 0;
}

}  // namespace persistence::detail
