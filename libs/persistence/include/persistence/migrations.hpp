// The schema migrations of downloads.db and the engine that applies them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "persistence/error.hpp"

namespace persistence {
class Connection;
}

namespace persistence::migrations {

struct Migration {
    std::int64_t version;
    std::string_view description;
    std::string_view sql;
};

// The bookkeeping table of the engine: one row per applied migration.
inline constexpr std::string_view kBookkeepingTable = "schema_migrations";

// The program's migrations, ascending by version. The text of an applied
// migration must never change: correct it with a new one.
std::span<const Migration> all();

using Checksum = std::array<std::uint8_t, 48>;

// SHA-384 of the migration's SQL text exactly as the program holds it.
Checksum checksum(std::string_view sql);

// Brings the database up to `set`: refuses a half-applied migration, an
// applied version the set lacks and a changed checksum; applies each
// missing migration with its bookkeeping row in one transaction.
std::expected<void, StoreError> apply(Connection& connection, std::span<const Migration> set);

}  // namespace persistence::migrations
