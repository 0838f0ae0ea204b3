// The store: the connection pool around downloads.db, pooled connections,
// the two kinds of transaction and the statement helpers every query uses.
//
// Every call here blocks on SQLite; run it on the blocking pool, never on a
// runtime thread.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "persistence/error.hpp"

namespace persistence {

namespace detail {
class Pool;
}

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
    explicit Row(const SQLite::Statement& statement) : statement_(&statement) {}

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
    const SQLite::Statement* statement_;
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

// One open SQLite connection with its prepared-statement cache. Reached
// only through a PooledConnection or a Transaction.
class Connection {
  public:
    using Clock = std::chrono::steady_clock;

    // Opens the file (creating it when missing) and applies journal mode
    // WAL, foreign keys ON and synchronous NORMAL, in that order.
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

    Clock::time_point created_at() const { return created_at_; }

  private:
    Connection(SQLite::Database db, std::size_t cache_capacity);

    // The cached statement for `sql`, reset with its bindings cleared.
    std::shared_ptr<SQLite::Statement> prepare(std::string_view sql);

    struct CacheEntry {
        std::string sql;
        std::shared_ptr<SQLite::Statement> statement;
    };

    SQLite::Database db_;
    std::size_t cache_capacity_;
    // Most recently used first. Declared after db_ so statements are
    // finalised before the database closes.
    std::list<CacheEntry> cache_;
    std::unordered_map<std::string_view, std::list<CacheEntry>::iterator> cache_index_;
    Clock::time_point created_at_;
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

// An open transaction on its own pooled connection. It ends with commit();
// one given up without a commit is rolled back when it is destroyed.
class Transaction {
  public:
    Transaction(Transaction&&) noexcept = default;
    Transaction& operator=(Transaction&&) noexcept = default;
    ~Transaction();

    Connection& connection() const { return *connection_; }
    Connection* operator->() const { return &*connection_; }

    std::expected<void, StoreError> commit();

  private:
    friend std::expected<Transaction, StoreError> begin_with(PooledConnection, const char*);
    explicit Transaction(PooledConnection connection) : connection_(std::move(connection)) {}

    PooledConnection connection_;
    bool open_ = true;
};

// A cheap handle around the pool; copies share it.
class Store {
  public:
    // A free connection of the pool for the caller's statements; waits up
    // to the pool's acquire time-out for one.
    std::expected<PooledConnection, StoreError> acquire() const;

    // Closes idle connections and refuses every later acquire; connections
    // still borrowed close when they come back.
    void close() const;

    const PoolOptions& options() const;

  private:
    friend std::expected<Store, StoreError> open_database(const std::filesystem::path&,
                                                          const PoolOptions&);
    explicit Store(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}

    std::shared_ptr<detail::Pool> pool_;
};

// Opens downloads.db at `path` (creating it when missing) and applies every
// migration it lacks before anything else touches it.
std::expected<Store, StoreError> open_database(const std::filesystem::path& path,
                                               const PoolOptions& options = {});

// A write transaction ("BEGIN IMMEDIATE"): holds the write lock from its
// first moment.
std::expected<Transaction, StoreError> begin_write(const Store& store);

// A plain deferred transaction ("BEGIN"): takes the write lock at its first
// write.
std::expected<Transaction, StoreError> begin_transaction(const Store& store);

std::expected<Transaction, StoreError> begin_with(PooledConnection connection,
                                                  const char* begin_sql);

// -- template definitions ---------------------------------------------------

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

}  // namespace persistence
