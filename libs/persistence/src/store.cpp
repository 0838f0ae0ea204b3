#include "persistence/store.hpp"

#include "persistence/migrations.hpp"
#include "pool.hpp"

namespace persistence {

// -- PooledConnection --------------------------------------------------------

PooledConnection::PooledConnection(std::shared_ptr<detail::Pool> pool,
                                   std::unique_ptr<Connection> connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        give_back();
        pool_ = std::move(other.pool_);
        connection_ = std::move(other.connection_);
        broken_ = other.broken_;
    }
    return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
    if (!connection_ || !pool_) return;
    bool reusable = !broken_;
    if (reusable && !connection_->in_autocommit()) {
        // Nothing of an abandoned transaction may reach the next user.
        reusable = connection_->execute("ROLLBACK").has_value() && connection_->in_autocommit();
    }
    pool_->release(std::move(connection_), reusable);
    pool_.reset();
}

// -- Transaction -------------------------------------------------------------

std::expected<Transaction, StoreError> begin_with(PooledConnection connection,
                                                  const char* begin_sql) {
    auto begun = connection->execute(begin_sql);
    if (!begun) return std::unexpected(std::move(begun.error()));
    return Transaction(std::move(connection));
}

Transaction::~Transaction() {
    if (!open_) return;
    // A moved-from transaction holds no connection.
    if (!connection_.operator->()) return;
    if (!connection_->in_autocommit()) {
        auto rolled_back = connection_->execute("ROLLBACK");
        if (!rolled_back || !connection_->in_autocommit()) connection_.discard();
    }
}

std::expected<void, StoreError> Transaction::commit() {
    auto committed = connection_->execute("COMMIT");
    if (!committed) return std::unexpected(std::move(committed.error()));
    open_ = false;
    return {};
}

// -- Store -------------------------------------------------------------------

std::expected<PooledConnection, StoreError> Store::acquire() const { return pool_->acquire(); }

void Store::close() const { pool_->close(); }

const PoolOptions& Store::options() const { return pool_->options(); }

std::expected<Store, StoreError> open_database(const std::filesystem::path& path,
                                               const PoolOptions& options) {
    auto pool = std::make_shared<detail::Pool>(path, options);
    {
        // The first connection creates the file and proves the settings work.
        auto first = pool->acquire();
        if (!first) return std::unexpected(std::move(first.error()));
    }
    {
        auto connection = pool->acquire();
        if (!connection) return std::unexpected(std::move(connection.error()));
        auto applied = migrations::apply(**connection, migrations::all());
        if (!applied) return std::unexpected(std::move(applied.error()));
    }
    return Store(std::move(pool));
}

std::expected<Transaction, StoreError> begin_write(const Store& store) {
    auto connection = store.acquire();
    if (!connection) return std::unexpected(std::move(connection.error()));
    return begin_with(std::move(*connection), "BEGIN IMMEDIATE");
}

std::expected<Transaction, StoreError> begin_transaction(const Store& store) {
    auto connection = store.acquire();
    if (!connection) return std::unexpected(std::move(connection.error()));
    return begin_with(std::move(*connection), "BEGIN");
}

}  // namespace persistence
