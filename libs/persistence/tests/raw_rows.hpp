// Arranges rows of `downloads` directly, the way a hand-edited or older
// database could hold them.
#pragma once

#include <SQLiteCpp/Database.h>

#include <map>
#include <string>

namespace persistence::testing {

inline constexpr const char* kIdA = "00000000-0000-4000-8000-00000000000a";
inline constexpr const char* kIdB = "00000000-0000-4000-8000-00000000000b";
inline constexpr const char* kIdC = "00000000-0000-4000-8000-00000000000c";
inline constexpr const char* kIdD = "00000000-0000-4000-8000-00000000000d";
inline constexpr const char* kIdE = "00000000-0000-4000-8000-00000000000e";

// Inserts one row; `columns` maps a column to an SQL literal and overrides
// the defaults of a completed download.
inline void insert_download_row(SQLite::Database& db, const std::string& id,
                                std::map<std::string, std::string> columns = {}) {
    std::map<std::string, std::string> row = {
        {"id", "'" + id + "'"},
        {"original_url", "'https://example.com/files/a.bin?token=1'"},
        {"display_url", "'https://example.com/files/a.bin'"},
        {"display_name", "'a.bin'"},
        {"status", "'completed'"},
        {"created_at", "1000"},
        {"updated_at", "1000"},
    };
    for (auto& [k, v] : columns) row[k] = v;
    std::string names, values;
    for (const auto& [k, v] : row) {
        names += (names.empty() ? "" : ", ") + k;
        values += (values.empty() ? "" : ", ") + v;
    }
    db.exec("INSERT INTO downloads (" + names + ") VALUES (" + values + ")");
}

}  // namespace persistence::testing
