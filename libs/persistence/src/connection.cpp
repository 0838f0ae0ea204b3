#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "persistence/store.hpp"

namespace persistence {

namespace {

std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
    }
}

template <class F>
auto guarded(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::exception& e) {
        return std::unexpected(StoreError::backend(e.what()));
    }
}

std::expected<int, StoreError> column_index(const SQLite::Statement& s, const char* name) {
    const int count = s.getColumnCount();
    for (int i = 0; i < count; ++i) {
        if (std::string_view(s.getColumnName(i)) == name) return i;
    }
    return std::unexpected(StoreError::backend(fmt::format("no column found for name: {}", name)));
}

std::expected<SQLite::Column, StoreError> column_of(const SQLite::Statement& s, int index,
                                                    int expected_type, bool nullable) {
    return guarded([&]() -> std::expected<SQLite::Column, StoreError> {
        SQLite::Column column = s.getColumn(index);
        const int type = column.getType();
        if (type == SQLITE_NULL) {
            if (nullable) return column;
            return std::unexpected(
                StoreError::backend(fmt::format("column {:?} holds NULL where {} was expected",
                                                s.getColumnName(index), type_name(expected_type))));
        }
        if (type != expected_type) {
            return std::unexpected(StoreError::backend(
                fmt::format("column {:?} holds {} where {} was expected", s.getColumnName(index),
                            type_name(type), type_name(expected_type))));
        }
        return column;
    });
}

}  // namespace

// -- Row ---------------------------------------------------------------------

std::expected<std::optional<std::int64_t>, StoreError> Row::optional_int64(int index) const {
    auto column = column_of(*statement_, index, SQLITE_INTEGER, true);
    if (!column) return std::unexpected(std::move(column.error()));
    if (column->isNull()) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(column->getInt64());
}

std::expected<std::int64_t, StoreError> Row::int64(int index) const {
    auto column = column_of(*statement_, index, SQLITE_INTEGER, false);
    if (!column) return std::unexpected(std::move(column.error()));
    return column->getInt64();
}

std::expected<std::optional<std::string>, StoreError> Row::optional_text(int index) const {
    auto column = column_of(*statement_, index, SQLITE_TEXT, true);
    if (!column) return std::unexpected(std::move(column.error()));
    if (column->isNull()) return std::optional<std::string>{};
    return guarded([&]() -> std::expected<std::optional<std::string>, StoreError> {
        return column->getString();
    });
}

std::expected<std::string, StoreError> Row::text(int index) const {
    auto column = column_of(*statement_, index, SQLITE_TEXT, false);
    if (!column) return std::unexpected(std::move(column.error()));
    return guarded([&]() -> std::expected<std::string, StoreError> { return column->getString(); });
}

std::expected<std::int64_t, StoreError> Row::int64(const char* name) const {
    auto index = column_index(*statement_, name);
    if (!index) return std::unexpected(std::move(index.error()));
    return int64(*index);
}

std::expected<std::optional<std::int64_t>, StoreError> Row::optional_int64(const char* name) const {
    auto index = column_index(*statement_, name);
    if (!index) return std::unexpected(std::move(index.error()));
    return optional_int64(*index);
}

std::expected<std::string, StoreError> Row::text(const char* name) const {
    auto index = column_index(*statement_, name);
    if (!index) return std::unexpected(std::move(index.error()));
    return text(*index);
}

std::expected<std::optional<std::string>, StoreError> Row::optional_text(const char* name) const {
    auto index = column_index(*statement_, name);
    if (!index) return std::unexpected(std::move(index.error()));
    return optional_text(*index);
}

std::expected<std::vector<std::uint8_t>, StoreError> Row::blob(const char* name) const {
    auto index = column_index(*statement_, name);
    if (!index) return std::unexpected(std::move(index.error()));
    auto column = column_of(*statement_, *index, SQLITE_BLOB, false);
    if (!column) return std::unexpected(std::move(column.error()));
    const auto* data = static_cast<const std::uint8_t*>(column->getBlob());
    return std::vector<std::uint8_t>(data, data + column->getBytes());
}

// -- Connection --------------------------------------------------------------

Connection::Connection(SQLite::Database db, std::size_t cache_capacity)
    : db_(std::move(db)),
      cache_capacity_(cache_capacity == 0 ? 1 : cache_capacity),
      created_at_(Clock::now()) {}

Connection::~Connection() {
    cache_index_.clear();
    cache_.clear();
}

std::expected<std::unique_ptr<Connection>, StoreError> Connection::open(
    const std::filesystem::path& path, const PoolOptions& options) {
    return guarded([&]() -> std::expected<std::unique_ptr<Connection>, StoreError> {
        SQLite::Database db(path.string(),
                            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX,
                            static_cast<int>(options.busy_timeout.count()));
        // Order matters: the journal mode first, as it may need the file's
        // header, then the per-connection switches.
        db.exec("PRAGMA journal_mode = WAL");
        db.exec("PRAGMA foreign_keys = ON");
        db.exec("PRAGMA synchronous = NORMAL");
        return std::unique_ptr<Connection>(
            new Connection(std::move(db), options.statement_cache_capacity));
    });
}

std::shared_ptr<SQLite::Statement> Connection::prepare(std::string_view sql) {
    if (auto it = cache_index_.find(sql); it != cache_index_.end()) {
        cache_.splice(cache_.begin(), cache_, it->second);
        auto statement = it->second->statement;
        statement->reset();
        statement->clearBindings();
        return statement;
    }
    auto statement = std::make_shared<SQLite::Statement>(db_, std::string(sql));
    cache_.push_front(CacheEntry{std::string(sql), statement});
    cache_index_.emplace(cache_.front().sql, cache_.begin());
    while (cache_.size() > cache_capacity_) {
        // A statement still running elsewhere stays alive through its own
        // reference until that use ends.
        cache_index_.erase(cache_.back().sql);
        cache_.pop_back();
    }
    return statement;
}

namespace {

void bind_all(SQLite::Statement& statement, Params params) {
    int index = 1;
    for (const Param& p : params) {
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::monostate>) {
                    statement.bind(index);
                } else if constexpr (std::is_same_v<V, std::int64_t>) {
                    statement.bind(index, static_cast<int64_t>(v));
                } else if constexpr (std::is_same_v<V, std::string_view>) {
                    statement.bind(index, std::string(v));
                } else {
                    statement.bind(index, static_cast<const void*>(v.bytes.data()),
                                   static_cast<int>(v.bytes.size()));
                }
            },
            p.value());
        ++index;
    }
}

// Resets a statement when its use ends, so a half-read query never keeps a
// read snapshot open on the connection.
struct ResetOnExit {
    SQLite::Statement& statement;
    ~ResetOnExit() { statement.tryReset(); }
};

}  // namespace

std::expected<std::int64_t, StoreError> Connection::execute(std::string_view sql, Params params) {
    return guarded([&]() -> std::expected<std::int64_t, StoreError> {
        auto statement = prepare(sql);
        ResetOnExit reset{*statement};
        bind_all(*statement, params);
        while (statement->executeStep()) {
        }
        return static_cast<std::int64_t>(sqlite3_changes64(db_.getHandle()));
    });
}

std::expected<void, StoreError> Connection::query(std::string_view sql, Params params,
                                                  const RowHandler& on_row, std::size_t max_rows) {
    return guarded([&]() -> std::expected<void, StoreError> {
        auto statement = prepare(sql);
        ResetOnExit reset{*statement};
        bind_all(*statement, params);
        std::size_t rows = 0;
        while (rows < max_rows && statement->executeStep()) {
            ++rows;
            auto handled = on_row(Row(*statement));
            if (!handled) return handled;
        }
        return {};
    });
}

std::expected<void, StoreError> Connection::execute_script(const std::string& sql) {
    return guarded([&]() -> std::expected<void, StoreError> {
        db_.exec(sql);
        return {};
    });
}

bool Connection::in_autocommit() const { return sqlite3_get_autocommit(db_.getHandle()) != 0; }

}  // namespace persistence
