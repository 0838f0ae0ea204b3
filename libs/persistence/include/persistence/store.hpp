// The store: the connection pool around downloads.db, the connections it
// lends, the transaction helpers and the statement helpers every query uses.
//
// Every query takes the Connection its caller holds. Run one on a pooled
// connection with Store::run, or several inside one transaction with
// Store::read or Store::write, which commit when the function returns a
// value and roll back when it returns an error or throws:
//
//   auto record = store.run(get_download, id);
//   auto created = store.write([&](Connection& c) -> std::expected<X, StoreError> { ... });
//
// Every call here blocks on SQLite; run it on the blocking pool (AsyncStore),
// never on a runtime thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "persistence/error.hpp"

namespace persistence {

class Connection;

namespace detail {
class Pool;
class WriteGate;
struct Cursor;

template <class R>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// A write run by another thread in its group (see write_gate.hpp).
class GroupJob {
  public:
    // On the writers' connection, inside the group's transaction.
    virtual void run(Connection& writer) = 0;
    // The group's transaction did not commit, or `run` never ran: nothing
    // of it stays. A job that failed by itself keeps its own error.
    virtual void undone(const StoreError& error) = 0;

  protected:
    ~GroupJob() = default;
};

// A job whose caller reads its result once the group has ended.
template <class R>
class ResultJob : public GroupJob {
  public:
    void undone(const StoreError& error) override {
        if (!result || result->has_value()) result.emplace(std::unexpect, error);
    }
    std::optional<R> result;

  protected:
    ~ResultJob() = default;
};

// What a function run by the store's helpers must return: an expected whose
// error a StoreError can become.
template <class R>
concept StoreResult =
    is_expected<R>::value && std::is_constructible_v<typename R::error_type, StoreError>;

// A write transaction of `f` run in a group (see write_gate.hpp): on the
// writers' connection, in a savepoint of the group's transaction, or (the
// group's first write) as that transaction itself.
template <class F, class... Args>
struct TransactionJob;
}  // namespace detail

// One bound statement parameter. Text and blobs are borrowed: the bound
// value must outlive the call it is passed to.
class Param {
  public:
    struct Blob {
        std::span<const std::uint8_t> bytes;
    };

    Param(std::nullptr_t) : value_(std::monostate{}) {}
    Param(std::int64_t v) : value_(v) {}
    Param(int v) : value_(static_cast<std::int64_t>(v)) {}
    Param(std::uint32_t v) : value_(static_cast<std::int64_t>(v)) {}
    Param(std::string_view v) : value_(v) {}
    Param(const std::string& v) : value_(std::string_view(v)) {}
    Param(const char* v) : value_(std::string_view(v)) {}
    Param(Blob v) : value_(v) {}
    template <class T>
    Param(const std::optional<T>& v) : Param(nullptr) {
        if (v) *this = Param(*v);
    }

    const auto& value() const { return value_; }

  private:
    std::variant<std::monostate, std::int64_t, std::string_view, Blob> value_;
};

using Params = std::span<const Param>;

// The current row of a running query. Reading a column that the row lacks,
// or whose stored type is not the one asked for, is a Backend error.
class Row {
  public:
    std::expected<std::int64_t, StoreError> int64(const char* column) const;
    std::expected<std::optional<std::int64_t>, StoreError> optional_int64(const char* column) const;
    std::expected<std::string, StoreError> text(const char* column) const;
    std::expected<std::optional<std::string>, StoreError> optional_text(const char* column) const;
    std::expected<std::vector<std::uint8_t>, StoreError> blob(const char* column) const;

    std::expected<std::int64_t, StoreError> int64(int index) const;
    std::expected<std::optional<std::int64_t>, StoreError> optional_int64(int index) const;
    std::expected<std::string, StoreError> text(int index) const;
    std::expected<std::optional<std::string>, StoreError> optional_text(int index) const;

  private:
    friend class Connection;
    explicit Row(const detail::Cursor& cursor) : cursor_(&cursor) {}

    const detail::Cursor* cursor_;
};

using RowHandler = std::function<std::expected<void, StoreError>(const Row&)>;

struct PoolOptions {
    std::size_t max_connections = 5;
    std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
    std::chrono::milliseconds max_lifetime = std::chrono::minutes(30);
    bool test_before_acquire = true;
    std::chrono::milliseconds busy_timeout = std::chrono::seconds(5);
    std::size_t statement_cache_capacity = 100;
};

// One open SQLite connection with its prepared-statement cache, used by one
// thread at a time. The rest of the system reaches it through a
// PooledConnection or the store's helpers.
class Connection {
  public:
    // A connection outside any pool (the pool opens its own this way): opens
    // the file (creating it when missing) and applies journal mode WAL,
    // foreign keys ON and synchronous NORMAL, in that order.
    static std::expected<std::unique_ptr<Connection>, StoreError> open(
        const std::filesystem::path& path, const PoolOptions& options);

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs one statement; the rows it changed.
    std::expected<std::int64_t, StoreError> execute(std::string_view sql, Params params = {});
    std::expected<std::int64_t, StoreError> execute(std::string_view sql,
                                                    std::initializer_list<Param> params) {
        return execute(sql, Params(params.begin(), params.size()));
    }

    // Runs one query and hands every row to `on_row`, in order; the first
    // error (of the database or of the handler) ends it. The handler must
    // not run `sql` again on this connection.
    std::expected<void, StoreError> query(std::string_view sql, Params params,
                                          const RowHandler& on_row,
                                          std::size_t max_rows = SIZE_MAX);
    std::expected<void, StoreError> query(std::string_view sql, std::initializer_list<Param> params,
                                          const RowHandler& on_row) {
        return query(sql, Params(params.begin(), params.size()), on_row);
    }

    // The first row mapped by `map`, or nothing when there is no row.
    template <class T, class Map>
    std::expected<std::optional<T>, StoreError> query_optional(std::string_view sql, Params params,
                                                               Map&& map);
    template <class T, class Map>
    std::expected<std::optional<T>, StoreError> query_optional(std::string_view sql,
                                                               std::initializer_list<Param> params,
                                                               Map&& map) {
        return query_optional<T>(sql, Params(params.begin(), params.size()),
                                 std::forward<Map>(map));
    }

    // Every row mapped by `map`; the first failure returns no list.
    template <class T, class Map>
    std::expected<std::vector<T>, StoreError> query_all(std::string_view sql, Params params,
                                                        Map&& map);
    template <class T, class Map>
    std::expected<std::vector<T>, StoreError> query_all(std::string_view sql,
                                                        std::initializer_list<Param> params,
                                                        Map&& map) {
        return query_all<T>(sql, Params(params.begin(), params.size()), std::forward<Map>(map));
    }

    // Runs a script of several statements without parameters (schema text).
    std::expected<void, StoreError> execute_script(const std::string& sql);

    // True when no transaction is open on this connection.
    bool in_autocommit() const;

    // Runs `f(*this, args...)` inside a transaction: committed when it
    // returns a value, rolled back when it returns an error or throws.
    //
    // read: a deferred "BEGIN": every statement inside sees one snapshot of
    // the database. Meant for reads; a write inside takes the write lock
    // only then and fails "database is locked" when another writer got in
    // since the snapshot began.
    //
    // write: "BEGIN IMMEDIATE": holds the write lock from its first moment,
    // so nothing the function reads can change before its writes land. On a
    // pooled connection the outermost write, like any INSERT, UPDATE or
    // DELETE run outside a transaction, may run in a group with other
    // threads' writes (see write_gate.hpp): on another thread, in a
    // savepoint of the group's transaction (the first write of a group: in
    // that transaction itself) on the pool's writers' connection, and it
    // returns once that transaction has committed. `f`
    // must therefore use the connection it is given, and not wait for a
    // write of another thread.
    //
    // Inside an open transaction of these helpers, both run in a savepoint
    // of it: their failure undoes only their own statements, and nothing is
    // durable before the outermost one commits. A write inside a read is a
    // programming error (std::logic_error): the snapshot could not take the
    // lock without the risk of failing.
    template <class F, class... Args>
    auto read(F&& f, Args&&... args) {
        return transaction(Begin::Deferred, std::forward<F>(f), std::forward<Args>(args)...);
    }
    template <class F, class... Args>
    auto write(F&& f, Args&&... args) {
        return transaction(Begin::Immediate, std::forward<F>(f), std::forward<Args>(args)...);
    }

  private:
    friend class detail::Pool;
    friend class detail::WriteGate;
    friend class PooledConnection;
    friend class Store;
    template <class F, class... Args>
    friend struct detail::TransactionJob;
    struct Impl;
    using Clock = std::chrono::steady_clock;
    enum class Begin : std::uint8_t { Deferred, Immediate };

    explicit Connection(std::unique_ptr<Impl> impl);

    Clock::time_point created_at() const;

    // The pool's writers queue on one gate, waiting up to `limit`, before
    // they ask SQLite for the write lock; a connection without one only has
    // SQLite's busy wait.
    void set_write_gate(std::shared_ptr<detail::WriteGate> gate, std::chrono::milliseconds limit);

    template <class F, class... Args>
    auto transaction(Begin kind, F&& f, Args&&... args)
        -> std::invoke_result_t<F, Connection&, Args...>;

    // A write that would commit by itself on this connection runs in the
    // pool's next group of writes instead (see WriteGate); false when it
    // did not run there and must run here.
    bool run_in_group(detail::GroupJob& job);

    // The steps of a helper's transaction: the outermost one begins and
    // commits, a nested one is a savepoint. A failed commit rolls back.
    std::expected<void, StoreError> begin(Begin kind);
    std::expected<void, StoreError> commit();
    void rollback() noexcept;

    // Before the connection goes back: rolls back whatever is still open.
    // False when it is in an unknown state and must be closed.
    bool reset_for_reuse() noexcept;

    // A checkpoint a group's commit asked for, run here (no transaction open).
    void checkpoint_now();

    std::unique_ptr<Impl> impl_;
};

// A connection borrowed from the pool; it goes back when this is destroyed.
// A transaction left open on it is rolled back first.
class PooledConnection {
  public:
    PooledConnection(std::shared_ptr<detail::Pool> pool, std::unique_ptr<Connection> connection);
    PooledConnection(PooledConnection&&) noexcept = default;
    PooledConnection& operator=(PooledConnection&&) noexcept;
    ~PooledConnection();

    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

    // Closes the connection instead of returning it (it is in an unknown state).
    void discard() { broken_ = true; }

  private:
    void give_back();

    std::shared_ptr<detail::Pool> pool_;
    std::unique_ptr<Connection> connection_;
    bool broken_ = false;
};

// A cheap handle around the pool; copies share it.
class Store {
  public:
    // A free connection of the pool for the caller's statements; waits up
    // to the pool's acquire time-out for one, first come first served.
    std::expected<PooledConnection, StoreError> acquire() const;

    // Runs `f(connection, args...)` on a connection of the pool, each
    // statement its own transaction; the connection goes back afterwards.
    template <class F, class... Args>
    auto run(F&& f, Args&&... args) const -> std::invoke_result_t<F, Connection&, Args...>;

    // Connection::read and Connection::write on a connection of the pool. A
    // write that runs in a group of writes takes no connection of the pool
    // while it waits for its group: the pool's connections stay free for
    // reads. Only when no group can take it (a write from inside a write,
    // a closing pool) does it run on a connection of its own.
    template <class F, class... Args>
    auto read(F&& f, Args&&... args) const -> std::invoke_result_t<F, Connection&, Args...>;
    template <class F, class... Args>
    auto write(F&& f, Args&&... args) const -> std::invoke_result_t<F, Connection&, Args...>;

    // Closes idle connections and refuses every later acquire; connections
    // still borrowed close when they come back.
    void close() const;

    const PoolOptions& options() const;

    // Two handles on one opened database.
    friend bool operator==(const Store& a, const Store& b) { return a.pool_ == b.pool_; }

  private:
    friend std::expected<Store, StoreError> open_database(const std::filesystem::path&,
                                                          const PoolOptions&);
    explicit Store(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}

    // Runs `job` in the next group without a connection of the pool; false
    // when no group took it.
    bool write_in_group(detail::GroupJob& job) const;

    std::shared_ptr<detail::Pool> pool_;
};

// Opens downloads.db at `path` (creating it when missing) and applies every
// migration it lacks before anything else touches it.
std::expected<Store, StoreError> open_database(const std::filesystem::path& path,
                                               const PoolOptions& options = {});

// -- template definitions ---------------------------------------------------

namespace detail {
template <class F, class... Args>
struct TransactionJob final : ResultJob<std::invoke_result_t<F, Connection&, Args...>> {
    using R = std::invoke_result_t<F, Connection&, Args...>;
    TransactionJob(F& f, Args&... args) : f(f), args(args...) {}
    F& f;
    std::tuple<Args&...> args;
    std::exception_ptr thrown;
    void run(Connection& writer) override {
        try {
            this->result.emplace(std::apply(
                [&](auto&... a) {
                    return writer.transaction(Connection::Begin::Immediate, f, a...);
                },
                args));
        } catch (...) {
            thrown = std::current_exception();
        }
    }
    // Once the group has ended: what `f` gave, or what it threw.
    R take() {
        if (thrown) std::rethrow_exception(thrown);
        return std::move(*this->result);
    }
};
}  // namespace detail

template <class T, class Map>
std::expected<std::optional<T>, StoreError> Connection::query_optional(std::string_view sql,
                                                                       Params params, Map&& map) {
    std::optional<T> result;
    auto done = query(
        sql, params,
        [&](const Row& row) -> std::expected<void, StoreError> {
            auto value = map(row);
            if (!value) return std::unexpected(std::move(value.error()));
            result.emplace(std::move(*value));
            return {};
        },
        1);
    if (!done) return std::unexpected(std::move(done.error()));
    return result;
}

template <class T, class Map>
std::expected<std::vector<T>, StoreError> Connection::query_all(std::string_view sql, Params params,
                                                                Map&& map) {
    std::vector<T> result;
    auto done = query(sql, params, [&](const Row& row) -> std::expected<void, StoreError> {
        auto value = map(row);
        if (!value) return std::unexpected(std::move(value.error()));
        result.push_back(std::move(*value));
        return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return result;
}

template <class F, class... Args>
auto Connection::transaction(Begin kind, F&& f, Args&&... args)
    -> std::invoke_result_t<F, Connection&, Args...> {
    using R = std::invoke_result_t<F, Connection&, Args...>;
    static_assert(detail::StoreResult<R>,
                  "a transaction's function returns std::expected with a StoreError-compatible "
                  "error");
    if (kind == Begin::Immediate) {
        detail::TransactionJob<F, Args...> job(f, args...);
        if (run_in_group(job)) return job.take();
    }
    if (auto begun = begin(kind); !begun) return R(std::unexpect, std::move(begun.error()));
    // Rolls back on an error result and when `f` throws.
    struct Undo {
        Connection& connection;
        bool done = false;
        ~Undo() {
            if (!done) connection.rollback();
        }
    } undo{*this};
    R result = std::invoke(std::forward<F>(f), *this, std::forward<Args>(args)...);
    if (!result) return result;
    undo.done = true;
    if (auto committed = commit(); !committed)
        return R(std::unexpect, std::move(committed.error()));
    return result;
}

template <class F, class... Args>
auto Store::run(F&& f, Args&&... args) const -> std::invoke_result_t<F, Connection&, Args...> {
    using R = std::invoke_result_t<F, Connection&, Args...>;
    static_assert(detail::StoreResult<R>,
                  "a store function returns std::expected with a StoreError-compatible error");
    auto connection = acquire();
    if (!connection) return R(std::unexpect, std::move(connection.error()));
    return std::invoke(std::forward<F>(f), **connection, std::forward<Args>(args)...);
}

template <class F, class... Args>
auto Store::read(F&& f, Args&&... args) const -> std::invoke_result_t<F, Connection&, Args...> {
    using R = std::invoke_result_t<F, Connection&, Args...>;
    auto connection = acquire();
    if (!connection) return R(std::unexpect, std::move(connection.error()));
    return (*connection)->read(std::forward<F>(f), std::forward<Args>(args)...);
}

template <class F, class... Args>
auto Store::write(F&& f, Args&&... args) const -> std::invoke_result_t<F, Connection&, Args...> {
    using R = std::invoke_result_t<F, Connection&, Args...>;
    static_assert(detail::StoreResult<R>,
                  "a transaction's function returns std::expected with a StoreError-compatible "
                  "error");
    {
        detail::TransactionJob<F, Args...> job(f, args...);
        if (write_in_group(job)) return job.take();
    }
    auto connection = acquire();
    if (!connection) return R(std::unexpect, std::move(connection.error()));
    return (*connection)->write(std::forward<F>(f), std::forward<Args>(args)...);
}

}  // namespace persistence
