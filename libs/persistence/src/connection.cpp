#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <cctype>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

#include "download_core/text.hpp"
#include "persistence/store.hpp"
#include "wal_vfs.hpp"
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
        bool writes = false;        // may change the database (not sqlite3_stmt_readonly)
        bool changes_rows = false;  // INSERT, UPDATE, DELETE or REPLACE
    };
    std::list<Cached> cache;
    std::unordered_map<std::string_view, decltype(cache)::iterator> cache_index;
    Clock::time_point created_at = Clock::now();

    // Transactions of the helpers open on this connection (the outermost
    // one and its savepoints), and the kind of the outermost.
    int depth = 0;
    Begin outer = Begin::Deferred;
    // The writers' connection: the next helper transaction to begin is the
    // first write of a group's transaction, and takes it as its own
    // instead of a savepoint (nothing else is in it yet, so its failure
    // may roll all of it back). `adopted`: the depth of the one that did,
    // 0 for none.
    bool adopt_next = false;
    int adopted = 0;
    // A rollback failed: the connection must not serve anyone again.
    bool broken = false;

    // The pool's write gate, and whether this connection holds it now.
    std::shared_ptr<detail::WriteGate> gate;
    std::chrono::milliseconds gate_limit{0};
    bool gate_held = false;
    // The connection of the pool's write groups: their leaders run its checkpoints.
    bool is_writer = false;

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
        if (!checkpoint.due || gate_held || depth > 0 || is_writer) return;
        sqlite3* handle = db.getHandle();
        if (sqlite3_get_autocommit(handle) == 0) return;
        checkpoint.due = false;
        const int rc =
            sqlite3_wal_checkpoint_v2(handle, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        // The pool's writes went on meanwhile, so the log cannot start over
        // yet: the next group's leader finishes it (see WriteGate).
        if (rc == SQLITE_OK && gate) gate->finish_checkpoint();
    }

    // The cached statement for `sql`, reset with its bindings cleared.
    // `writes` tells whether the statement may change the database;
    // `changes_rows`, whether it is a plain change of rows that any
    // connection could run alike (no transaction control, schema or pragma).
    std::shared_ptr<SQLite::Statement> prepare(std::string_view sql, bool& writes,
                                               bool& changes_rows);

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

// -- the write gate -------------------------------------------------------------

namespace detail {

bool WriteGate::enter(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const auto self = std::this_thread::get_id();
    if (held_ && owner_ == self) return false;
    if (!changed_.wait_for(lock, limit, [this] { return !held_; })) return false;
    held_ = true;
    owner_ = self;
    return true;
}

void WriteGate::leave() {
    std::lock_guard lock(mutex_);
    held_ = false;
    owner_ = {};
    wake_next();
}

void WriteGate::wake_next() {
    changed_.notify_all();
    if (queue_.empty()) return;
    // Still in line, it cannot leave before taking mutex_ again: it is alive.
    Queued& next = *queue_.front();
    std::lock_guard own(next.mutex);
    next.nudged = true;
    next.woken.notify_one();
}

WriteGate::Outcome WriteGate::submit(GroupJob& job, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const auto self = std::this_thread::get_id();
    if (closed_ || (held_ && owner_ == self)) return Outcome::NotRun;
    Queued queued(&job);
    queue_.push_back(&queued);
    const auto deadline = Connection::Clock::now() + limit;
    for (;;) {
        if (!held_ && !queued.taken) {
            held_ = true;
            owner_ = self;
            // Its own write is in the first group it runs.
            const bool checkpoint = lead(lock, queued);
            held_ = false;
            owner_ = {};
            wake_next();
            std::lock_guard own(queued.mutex);
            if (!queued.ran) return Outcome::NotRun;
            return checkpoint ? Outcome::RanCheckpoint : Outcome::Ran;
        }
        // Once taken, it waits for its group however long that runs.
        const bool taken = queued.taken;
        lock.unlock();
        bool timed_out = false;
        {
            std::unique_lock own(queued.mutex);
            const auto woken = [&queued] { return queued.done || queued.nudged; };
            if (taken) {
                queued.woken.wait(own, woken);
            } else {
                timed_out = !queued.woken.wait_until(own, deadline, woken);
            }
            queued.nudged = false;
            // The leader let go of it under this mutex and touches it no more.
            if (queued.done) return queued.ran ? Outcome::Ran : Outcome::NotRun;
        }
        lock.lock();
        if (timed_out && !queued.taken && held_) {
            std::erase(queue_, &queued);
            return Outcome::NotRun;
        }
    }
}

bool WriteGate::lead(std::unique_lock<std::mutex>& lock, Queued& own) {
    bool checkpoint = false;
    for (int round = 0; round < kLeaderRounds && !queue_.empty(); ++round) {
        std::vector<Queued*> group(queue_.begin(), queue_.end());
        queue_.clear();
        for (Queued* q : group) q->taken = true;
        const bool closed = closed_;
        lock.unlock();
        Connection* w = closed ? nullptr : writer();
        if (closed) writer_.reset();
        if (w) {
            checkpoint = run_group(*w, group) || checkpoint;
            writer_used_ = Connection::Clock::now();
            Connection::Impl& impl = *w->impl_;
            if (impl.broken || impl.depth != 0 || !w->in_autocommit()) writer_.reset();
        }
        // Woken under its own mutex: a waiter's condition lives on its
        // stack, and it returns once it sees `done`.
        for (Queued* q : group) {
            std::lock_guard theirs(q->mutex);
            q->ran = w != nullptr;
            q->done = true;
            if (q != &own) q->woken.notify_one();
        }
        // The writers' connection may have been closed above.
        if (writer_ && finish_checkpoint_.exchange(false, std::memory_order_relaxed))
            restart_log(*writer_);
        lock.lock();
        if (!w) break;
    }
    return checkpoint;
}

bool WriteGate::join_late(std::vector<Queued*>& group) {
    std::lock_guard lock(mutex_);
    if (closed_ || queue_.empty() || group.size() >= kMostInGroup) return false;
    while (!queue_.empty() && group.size() < kMostInGroup) {
        Queued* q = queue_.front();
        queue_.pop_front();
        q->taken = true;
        group.push_back(q);
    }
    return true;
}

bool WriteGate::run_group(Connection& writer, std::vector<Queued*>& group) {
    Connection::Impl& impl = *writer.impl_;
    std::size_t next = 0;
    while (next < group.size()) {
        if (auto begun = writer.begin(Connection::Begin::Immediate); !begun) {
            for (; next < group.size(); ++next) group[next]->job->undone(begun.error());
            break;
        }
        const std::size_t first = next;
        bool lost = false;
        // Writes queued while this transaction ran join it before its
        // commit: they share that commit instead of waiting for a group of
        // their own.
        while (!lost && (next < group.size() || join_late(group))) {
            impl.adopt_next = next == first;
            group[next++]->job->run(writer);
            impl.adopt_next = false;
            // SQLite may end the whole transaction after a failed statement
            // (a full disk, an I/O error): what ran before it is gone too.
            // So does the first write's own failure, which took the
            // transaction as its own.
            lost = writer.in_autocommit();
        }
        if (lost) {
            writer.rollback();
            const auto error =
                StoreError::backend("the transaction was rolled back after an earlier error");
            for (std::size_t i = first; i < next; ++i) group[i]->job->undone(error);
            continue;
        }
        if (auto committed = writer.commit(); !committed) {
            for (std::size_t i = first; i < next; ++i) group[i]->job->undone(committed.error());
        }
    }
    return std::exchange(writer.impl_->checkpoint.due, false);
}

void WriteGate::restart_log(Connection& writer) {
    // Copies the frames written since the last checkpoint, then starts the
    // log over once no reader still needs it. A reader in the log now makes
    // it give up at once rather than hold every writer up: the next
    // checkpoint tries again.
    sqlite3* handle = writer.impl_->db.getHandle();
    (void)sqlite3_busy_timeout(handle, 0);
    (void)sqlite3_wal_checkpoint_v2(handle, "main", SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    (void)sqlite3_busy_timeout(handle, static_cast<int>(busy_timeout_.count()));
}

Connection* WriteGate::writer() {
    if (writer_ && Connection::Clock::now() - writer_->created_at() >= writer_lifetime_)
        writer_.reset();
    if (!writer_ && open_writer_) {
        auto opened = open_writer_();
        if (!opened) return nullptr;
        writer_ = std::move(*opened);
        writer_->impl_->is_writer = true;
    }
    return writer_.get();
}

void WriteGate::close_idle_writer(std::chrono::milliseconds idle) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || held_ || !queue_.empty()) return;
        held_ = true;
        owner_ = std::this_thread::get_id();
    }
    if (writer_ && Connection::Clock::now() - writer_used_ >= idle) writer_.reset();
    leave();
}

void WriteGate::close(std::chrono::milliseconds limit) {
    const bool entered = enter(limit);
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    if (entered) {
        writer_.reset();
        leave();
    }
}

}  // namespace detail

void Connection::checkpoint_now() {
    impl_->checkpoint.due = true;
    impl_->checkpoint_if_due();
}

bool Connection::run_in_group(detail::GroupJob& job) {
    Impl& s = *impl_;
    if (!s.gate || s.gate_held || s.is_writer || s.depth != 0 || !in_autocommit()) return false;
    const auto outcome = s.gate->submit(job, s.gate_limit);
    if (outcome == detail::WriteGate::Outcome::NotRun) return false;
    // Any connection may checkpoint; this one does it with the gate left.
    if (outcome == detail::WriteGate::Outcome::RanCheckpoint) {
        s.checkpoint.due = true;
        s.checkpoint_if_due();
    }
    return true;
}

namespace {

// A statement that would commit by itself, run in a group.
struct StatementJob final : detail::ResultJob<std::expected<std::int64_t, StoreError>> {
    StatementJob(std::string_view sql, Params params) : sql(sql), params(params) {}
    std::string_view sql;
    Params params;
    void run(Connection& writer) override { result.emplace(writer.execute(sql, params)); }
};

struct QueryJob final : detail::ResultJob<std::expected<void, StoreError>> {
    QueryJob(std::string_view sql, Params params, const RowHandler& on_row, std::size_t max_rows)
        : sql(sql), params(params), on_row(on_row), max_rows(max_rows) {}
    std::string_view sql;
    Params params;
    const RowHandler& on_row;
    std::size_t max_rows;
    void run(Connection& writer) override {
        result.emplace(writer.query(sql, params, on_row, max_rows));
    }
};

}  // namespace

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
    // SQLite reads a name that starts with "file:" as a URI, which could
    // open another file than the one named: such a name is a relative path.
    std::string name = path.string();
    if (name.starts_with("file:")) name.insert(0, "./");
    // SQLite's memory statistics take one process-wide mutex on every
    // allocation, which the pool's threads then queue on; nothing here
    // reads them. Only possible before SQLite initializes itself.
    static std::once_flag configured;
    std::call_once(configured, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    return guarded([&]() -> std::expected<std::unique_ptr<Connection>, StoreError> {
        SQLite::Database db(name.c_str(),
                            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX,
                            static_cast<int>(options.busy_timeout.count()), detail::wal_vfs_name());
        // SQLite opens a file it may not write read-only without a word, and
        // every later write would then fail far from the cause.
        if (sqlite3_db_readonly(db.getHandle(), "main") == 1)
            return std::unexpected(StoreError::backend(sqlite3_errstr(SQLITE_READONLY)));
        // Order matters: the journal mode first, as it may need the file's
        // header, then the per-connection switches.
        db.exec("PRAGMA journal_mode = WAL");
        db.exec("PRAGMA foreign_keys = ON");
        db.exec("PRAGMA synchronous = NORMAL");
        // The journals of savepoints and statements in memory: on disk they
        // spill into a temporary file once past 64 KiB, and a batch's
        // savepoints then wrote every page they touched there once more.
        db.exec("PRAGMA temp_store = MEMORY");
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

bool starts_with_keyword(std::string_view sql, std::string_view keyword) {
    const auto start = sql.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return false;
    const auto word = sql.substr(start, keyword.size());
    const auto after = start + keyword.size();
    return download_core::text::ascii_iequals(word, keyword) &&
           (after == sql.size() ||
            !(std::isalnum(static_cast<unsigned char>(sql[after])) || sql[after] == '_'));
}

bool plain_row_change(std::string_view sql) {
    return starts_with_keyword(sql, "INSERT") || starts_with_keyword(sql, "UPDATE") ||
           starts_with_keyword(sql, "DELETE") || starts_with_keyword(sql, "REPLACE");
}

}  // namespace

std::shared_ptr<SQLite::Statement> Connection::Impl::prepare(std::string_view sql, bool& writes,
                                                             bool& changes_rows) {
    if (auto it = cache_index.find(sql); it != cache_index.end()) {
        cache.splice(cache.begin(), cache, it->second);
        auto statement = it->second->statement;
        writes = it->second->writes;
        changes_rows = it->second->changes_rows;
        statement->reset();
        statement->clearBindings();
        return statement;
    }
    auto statement = std::make_shared<SQLite::Statement>(db, std::string(sql));
    writes = gate != nullptr && statement_writes(db.getHandle(), sql);
    changes_rows = writes && plain_row_change(sql);
    cache.push_front(Cached{std::string(sql), statement, writes, changes_rows});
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
        bool writes = false, changes_rows = false;
        auto statement = impl_->prepare(sql, writes, changes_rows);
        if (changes_rows) {
            StatementJob job(sql, params);
            if (run_in_group(job)) return std::move(*job.result);
        }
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
        bool writes = false, changes_rows = false;
        auto statement = impl_->prepare(sql, writes, changes_rows);
        if (changes_rows) {
            QueryJob job(sql, params, on_row, max_rows);
            if (run_in_group(job)) return std::move(*job.result);
        }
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
        if (s.adopt_next) {
            s.adopt_next = false;
            s.adopted = s.depth + 1;
        } else {
            auto saved = execute("SAVEPOINT nested");
            if (!saved) return std::unexpected(std::move(saved.error()));
        }
    }
    ++s.depth;
    return {};
}

std::expected<void, StoreError> Connection::commit() {
    Impl& s = *impl_;
    if (s.adopted != 0 && s.depth == s.adopted) {
        // The group's transaction: its leader commits it.
        s.adopted = 0;
        --s.depth;
        if (in_autocommit())
            return std::unexpected(
                StoreError::backend("the transaction was rolled back after an earlier error"));
        return {};
    }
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
    if (s.depth == 1 || (s.adopted != 0 && s.depth == s.adopted)) {
        if (!in_autocommit()) {
            auto rolled_back = execute("ROLLBACK");
            if (!rolled_back || !in_autocommit()) s.broken = true;
        }
        if (s.depth == s.adopted) s.adopted = 0;
        if (s.depth == 1) s.leave_gate();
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
    s.adopted = 0;
    s.adopt_next = false;
    s.leave_gate();
    if (s.broken) return false;
    if (in_autocommit()) return true;
    // Nothing of an abandoned transaction may reach the next user.
    return execute("ROLLBACK").has_value() && in_autocommit();
}

}  // namespace persistence
