/*
 * Reads and writes text settings by key in the app_settings table. A key that has no row reads as
 * an empty optional rather than an error, which keeps it distinct from a stored empty string.
 */
#include "persistence/settings.hpp"

#include "persistence/clock.hpp"

namespace persistence {

std::expected<std::optional<std::string>, StoreError> get_setting(Connection& connection,
                                                                  std::string_view key) {
    return connection.query_optional<std::string>("SELECT value FROM app_settings WHERE key = ?",
                                                  {key},
                                                  [](const Row& row) { return row.text(0); });
}

std::expected<void, StoreError> set_setting(Connection& connection, std::string_view key,
                                            std::string_view value) {
    // Inserts or overwrites in one statement, so no earlier read is needed to choose between them.
    // ON CONFLICT(key) relies on key being unique in the table.
    auto written = connection.execute(
        "INSERT INTO app_settings (key, value, updated_at) VALUES (?, ?, ?) ON "
        "CONFLICT(key) DO UPDATE SET "
        "value = excluded.value, updated_at = excluded.updated_at",
        {key, value, now_ms()});
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
}

}  // namespace persistence
