#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <list>
#include <stdexcept>
#include <unordered_map>

#include "persistence/store.hpp"
#include "write_gate.hpp"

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

// The checkpoint itself waits until the committing statement has
// returned and the pool's write gate is left (see checkpoint_if_due): its
// syncs must not hold up the next writer.
struct CheckpointState {
    int checkpointed_at = 0;  // log frames at this connection's last checkpoint
    bool due = false;
};

int checkpoint_hook(void* context, sqlite3*, const char*, int frames) {
    auto& state = *static_cast<CheckpointState*>(context);
    int& last = state.checkpointed_at;
    if (frames < last) last = 0;  // the log started over
    if (frames < kCheckpointFrames || frames - last < kCheckpointFrames) return SQLITE_OK;
    last = frames;
    state.due = true;
    return SQLITE_OK;
}

}  // namespace

struct Connection::Impl {
    Impl(SQLite::Database database, std::size_t capacity)
        : db(std::move(database)), cache_capacity(capacity == 0 ? 1 : capacity) {
        sqlite3_wal_hook(db.getHandle(), checkpoint_hook, &checkpoint);
    }

    SQLite::Database db;
    std::size_t cache_capacity;
    CheckpointState checkpoint;
    // Most recently used first. Declared after db so statements are
    // finalised before the database closes.
    struct Cached {
        std::string sql;
        std::shared_ptr<SQLite::Statement> statement;
        bool writes = false;  // may change the database (not sqlite3_stmt_readonly)
    };
    std::list<Cached> cache;
    std::unordered_map<std::string_view, decltype(cache)::iterator> cache_index;
    Clock::time_point created_at = Clock::now();

    // Transactions of the helpers open on this connection (the outermost
    // one and its savepoints), and the kind of the outermost.
    int depth = 0;
    Begin outer = Begin::Deferred;
    // A rollback failed: the connection must not serve anyone again.
    bool broken = false;

    // The pool's write gate, and whether this connection holds it now.
    std::shared_ptr<detail::WriteGate> gate;
    std::chrono::milliseconds gate_limit{0};
    bool gate_held = false;

    void enter_gate() {
        if (gate && !gate_held) gate_held = gate->enter(gate_limit);
    }
    void leave_gate() {
        if (gate_held) gate->leave();
        gate_held = false;
    }

    // A checkpoint the last commit asked for, once no transaction is open
    // and the gate is left.
    void checkpoint_if_due() {
        if (!checkpoint.due || gate_held || depth > 0) return;
        sqlite3* handle = db.getHandle();
        if (sqlite3_get_autocommit(handle) == 0) return;
        checkpoint.due = false;
        (void)sqlite3_wal_checkpoint_v2(handle, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                        nullptr);
    }

    // The cached statement for `sql`, reset with its bindings cleared.
    // `writes` tells whether the statement may change the database.
    std::shared_ptr<SQLite::Statement> prepare(std::string_view sql, bool& writes);

    ~Impl() {
        leave_gate();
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

void Connection::set_write_gate(std::shared_ptr<detail::WriteGate> gate,
                                std::chrono::milliseconds limit) {
    impl_->leave_gate();
    impl_->gate = std::move(gate);
    impl_->gate_limit = limit;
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
        return std::unique_ptr<Connection>(new Connection(
            std::make_unique<Impl>(std::move(db), options.statement_cache_capacity)));
    });
}

namespace {

// SQLiteCpp keeps its statement handle to itself: ask SQLite about a
// handle of our own, once per cached statement.
bool statement_writes(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
            SQLITE_OK ||
        raw == nullptr) {
        sqlite3_finalize(raw);
        return false;
    }
    const bool writes = sqlite3_stmt_readonly(raw) == 0;
    sqlite3_finalize(raw);
    return writes;
}

}  // namespace

std::shared_ptr<SQLite::Statement> Connection::Impl::prepare(std::string_view sql, bool& writes) {
    if (auto it = cache_index.find(sql); it != cache_index.end()) {
        cache.splice(cache.begin(), cache, it->second);
        auto statement = it->second->statement;
        writes = it->second->writes;
        statement->reset();
        statement->clearBindings();
        return statement;
    }
    auto statement = std::make_shared<SQLite::Statement>(db, std::string(sql));
    writes = gate != nullptr && statement_writes(db.getHandle(), sql);
    cache.push_front(Cached{std::string(sql), statement, writes});
    cache_index.emplace(cache.front().sql, cache.begin());
    while (cache.size() > cache_capacity) {
        // A statement still running elsewhere stays alive through its own
        // reference until that use ends.
        cache_index.erase(cache.back().sql);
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

// A statement that writes outside any transaction commits by itself: it
// takes the pool's write gate for its run (released after the reset above).
template <class Impl>
struct StatementGate {
    StatementGate(Impl& impl, bool writes) : impl(impl) {
        if (writes && impl.gate && !impl.gate_held &&
            sqlite3_get_autocommit(impl.db.getHandle()) != 0) {
            impl.enter_gate();
            entered = impl.gate_held;
        }
    }
    ~StatementGate() {
        if (entered) impl.leave_gate();
    }
    StatementGate(const StatementGate&) = delete;
    StatementGate& operator=(const StatementGate&) = delete;

    Impl& impl;
    bool entered = false;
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
    auto done = guarded([&]() -> std::expected<std::int64_t, StoreError> {
        bool writes = false;
        auto statement = impl_->prepare(sql, writes);
        StatementGate gate(*impl_, writes);
        ResetOnExit reset{*statement};
        bind_all(*statement, params);
        while (statement->executeStep()) {
        }
        return static_cast<std::int64_t>(sqlite3_changes64(impl_->db.getHandle()));
    });
    impl_->checkpoint_if_due();
    return done;
}

std::expected<void, StoreError> Connection::query(std::string_view sql, Params params,
                                                  const RowHandler& on_row, std::size_t max_rows) {
    if (auto open = check_still_open(impl_->depth, impl_->db); !open) return open;
    auto done = guarded([&]() -> std::expected<void, StoreError> {
        bool writes = false;
        auto statement = impl_->prepare(sql, writes);
        StatementGate gate(*impl_, writes);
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
    impl_->checkpoint_if_due();
    return done;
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
        if (kind == Begin::Immediate) s.enter_gate();
        auto begun = execute(kind == Begin::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
        if (!begun) {
            s.leave_gate();
            return std::unexpected(std::move(begun.error()));
        }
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
    if (--impl_->depth == 0) {
        impl_->leave_gate();
        impl_->checkpoint_if_due();
    }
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
        s.leave_gate();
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
    s.leave_gate();
    if (s.broken) return false;
    if (in_autocommit()) return true;
    // Nothing of an abandoned transaction may reach the next user.
    return execute("ROLLBACK").has_value() && in_autocommit();
}

}  // namespace persistence
