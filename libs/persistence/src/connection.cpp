#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <list>
#include <stdexcept>
#include <unordered_map>

#include "persistence/store.hpp"

namespace persistence {

namespace detail {
// The statement a Row reads from.
struct Cursor {
    const SQLite::Statement& statement;
};
}  // namespace detail

namespace {

// SQLite's own hook checkpoints after every commit once the log holds 1000
// frames; while other connections keep reading, the log cannot start over,
// so every commit from then on pays a checkpoint with its two syncs. This
// one checkpoints at the same size, and again only once the log has grown
// by as much since this connection's last attempt.
constexpr int kCheckpointFrames = 1000;

int checkpoint_hook(void* context, sqlite3* db, const char* name, int frames) {
    int& last = *static_cast<int*>(context);
    if (frames < last) last = 0;  // the log started over
    if (frames < kCheckpointFrames || frames - last < kCheckpointFrames) return SQLITE_OK;
    last = frames;
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

}  // namespace

struct Connection::Impl {
    Impl(SQLite::Database database, std::size_t capacity)
        : db(std::move(database)), cache_capacity(capacity == 0 ? 1 : capacity) {
        sqlite3_wal_hook(db.getHandle(), checkpoint_hook, &checkpointed_at);
    }

    SQLite::Database db;
    std::size_t cache_capacity;
    int checkpointed_at = 0;  // log frames at this connection's last checkpoint
    // Most recently used first. Declared after db so statements are
    // finalised before the database closes.
    std::list<std::pair<std::string, std::shared_ptr<SQLite::Statement>>> cache;
    std::unordered_map<std::string_view, decltype(cache)::iterator> cache_index;
    Clock::time_point created_at = Clock::now();

    // Transactions of the helpers open on this connection (the outermost
    // one and its savepoints), and the kind of the outermost.
    int depth = 0;
    Begin outer = Begin::Deferred;
    // A rollback failed: the connection must not serve anyone again.
    bool broken = false;

    // The cached statement for `sql`, reset with its bindings cleared.
    std::shared_ptr<SQLite::Statement> prepare(std::string_view sql);

    ~Impl() {
        cache_index.clear();
        cache.clear();
    }
};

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
    // Rows are mostly read in column order: the search starts after the
    // column found last, so reading a whole row is not quadratic.
    thread_local int next = 0;
    const int count = s.getColumnCount();
    for (int k = 0; k < count; ++k) {
        const int i = (next + k) % count;
        if (std::string_view(s.getColumnName(i)) == name) {
            next = i + 1;
            return i;
        }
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
    auto column = column_of(cursor_->statement, index, SQLITE_INTEGER, true);
    if (!column) return std::unexpected(std::move(column.error()));
    if (column->isNull()) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(column->getInt64());
}

std::expected<std::int64_t, StoreError> Row::int64(int index) const {
    auto column = column_of(cursor_->statement, index, SQLITE_INTEGER, false);
    if (!column) return std::unexpected(std::move(column.error()));
    return column->getInt64();
}

std::expected<std::optional<std::string>, StoreError> Row::optional_text(int index) const {
    auto column = column_of(cursor_->statement, index, SQLITE_TEXT, true);
    if (!column) return std::unexpected(std::move(column.error()));
    if (column->isNull()) return std::optional<std::string>{};
    return guarded([&]() -> std::expected<std::optional<std::string>, StoreError> {
        return column->getString();
    });
}

std::expected<std::string, StoreError> Row::text(int index) const {
    auto column = column_of(cursor_->statement, index, SQLITE_TEXT, false);
    if (!column) return std::unexpected(std::move(column.error()));
    return guarded([&]() -> std::expected<std::string, StoreError> { return column->getString(); });
}

std::expected<std::int64_t, StoreError> Row::int64(const char* name) const {
    auto index = column_index(cursor_->statement, name);
    if (!index) return std::unexpected(std::move(index.error()));
    return int64(*index);
}

std::expected<std::optional<std::int64_t>, StoreError> Row::optional_int64(const char* name) const {
    auto index = column_index(cursor_->statement, name);
    if (!index) return std::unexpected(std::move(index.error()));
    return optional_int64(*index);
}

std::expected<std::string, StoreError> Row::text(const char* name) const {
    auto index = column_index(cursor_->statement, name);
    if (!index) return std::unexpected(std::move(index.error()));
    return text(*index);
}

std::expected<std::optional<std::string>, StoreError> Row::optional_text(const char* name) const {
    auto index = column_index(cursor_->statement, name);
    if (!index) return std::unexpected(std::move(index.error()));
    return optional_text(*index);
}

std::expected<std::vector<std::uint8_t>, StoreError> Row::blob(const char* name) const {
    auto index = column_index(cursor_->statement, name);
    if (!index) return std::unexpected(std::move(index.error()));
    auto column = column_of(cursor_->statement, *index, SQLITE_BLOB, false);
    if (!column) return std::unexpected(std::move(column.error()));
    const auto* data = static_cast<const std::uint8_t*>(column->getBlob());
    return std::vector<std::uint8_t>(data, data + column->getBytes());
}

// -- Connection --------------------------------------------------------------

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() = default;

Connection::Clock::time_point Connection::created_at() const { return impl_->created_at; }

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
        return std::unique_ptr<Connection>(new Connection(
            std::make_unique<Impl>(std::move(db), options.statement_cache_capacity)));
    });
}

std::shared_ptr<SQLite::Statement> Connection::Impl::prepare(std::string_view sql) {
    if (auto it = cache_index.find(sql); it != cache_index.end()) {
        cache.splice(cache.begin(), cache, it->second);
        auto statement = it->second->second;
        statement->reset();
        statement->clearBindings();
        return statement;
    }
    auto statement = std::make_shared<SQLite::Statement>(db, std::string(sql));
    cache.emplace_front(std::string(sql), statement);
    cache_index.emplace(cache.front().first, cache.begin());
    while (cache.size() > cache_capacity) {
        // A statement still running elsewhere stays alive through its own
        // reference until that use ends.
        cache_index.erase(cache.back().first);
        cache.pop_back();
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

namespace {

// SQLite may roll a whole transaction back on its own (a full disk, an I/O
// error); the rest of a helper's function must then not run as statements
// of their own.
std::expected<void, StoreError> check_still_open(int depth, const SQLite::Database& db) {
    if (depth > 0 && sqlite3_get_autocommit(db.getHandle()) != 0) {
        return std::unexpected(
            StoreError::backend("the transaction was rolled back after an earlier error"));
    }
    return {};
}

}  // namespace

std::expected<std::int64_t, StoreError> Connection::execute(std::string_view sql, Params params) {
    if (auto open = check_still_open(impl_->depth, impl_->db); !open)
        return std::unexpected(std::move(open.error()));
    return guarded([&]() -> std::expected<std::int64_t, StoreError> {
        auto statement = impl_->prepare(sql);
        ResetOnExit reset{*statement};
        bind_all(*statement, params);
        while (statement->executeStep()) {
        }
        return static_cast<std::int64_t>(sqlite3_changes64(impl_->db.getHandle()));
    });
}

std::expected<void, StoreError> Connection::query(std::string_view sql, Params params,
                                                  const RowHandler& on_row, std::size_t max_rows) {
    if (auto open = check_still_open(impl_->depth, impl_->db); !open) return open;
    return guarded([&]() -> std::expected<void, StoreError> {
        auto statement = impl_->prepare(sql);
        ResetOnExit reset{*statement};
        bind_all(*statement, params);
        std::size_t rows = 0;
        while (rows < max_rows && statement->executeStep()) {
            ++rows;
            const detail::Cursor cursor{*statement};
            auto handled = on_row(Row(cursor));
            if (!handled) return handled;
        }
        return {};
    });
}

std::expected<void, StoreError> Connection::execute_script(const std::string& sql) {
    return guarded([&]() -> std::expected<void, StoreError> {
        impl_->db.exec(sql);
        return {};
    });
}

bool Connection::in_autocommit() const {
    return sqlite3_get_autocommit(impl_->db.getHandle()) != 0;
}

// -- transactions of the helpers ---------------------------------------------

std::expected<void, StoreError> Connection::begin(Begin kind) {
    Impl& s = *impl_;
    if (s.depth == 0) {
        auto begun = execute(kind == Begin::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
        if (!begun) return std::unexpected(std::move(begun.error()));
        s.outer = kind;
    } else {
        if (kind == Begin::Immediate && s.outer == Begin::Deferred) {
            throw std::logic_error("a write transaction cannot run inside a read transaction");
        }
        auto saved = execute("SAVEPOINT nested");
        if (!saved) return std::unexpected(std::move(saved.error()));
    }
    ++s.depth;
    return {};
}

std::expected<void, StoreError> Connection::commit() {
    auto committed = execute(impl_->depth == 1 ? "COMMIT" : "RELEASE nested");
    if (!committed) {
        rollback();
        return std::unexpected(std::move(committed.error()));
    }
    --impl_->depth;
    return {};
}

void Connection::rollback() noexcept {
    Impl& s = *impl_;
    if (s.depth == 0) return;
    if (s.depth == 1) {
        if (!in_autocommit()) {
            auto rolled_back = execute("ROLLBACK");
            if (!rolled_back || !in_autocommit()) s.broken = true;
        }
    } else if (in_autocommit()) {
        // SQLite ended the whole transaction; the enclosing helpers see it
        // on their next statement.
    } else {
        auto undone = execute("ROLLBACK TO nested");
        auto released = execute("RELEASE nested");
        if (!undone || !released) s.broken = true;
    }
    --s.depth;
}

bool Connection::reset_for_reuse() noexcept {
    Impl& s = *impl_;
    s.depth = 0;
    if (s.broken) return false;
    if (in_autocommit()) return true;
    // Nothing of an abandoned transaction may reach the next user.
    return execute("ROLLBACK").has_value() && in_autocommit();
}

}  // namespace persistence
