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
    const bool reusable = !broken_ && connection_->reset_for_reuse();
    pool_->release(std::move(connection_), reusable);
    pool_.reset();
}

// -- Store -------------------------------------------------------------------

std::expected<PooledConnection, StoreError> Store::acquire() const { return pool_->acquire(); }

void Store::close() const { pool_->close(); }

bool Store::write_in_group(detail::GroupJob& job) const {
    const auto outcome = pool_->gate().submit(job, pool_->options().busy_timeout);
    if (outcome == detail::WriteGate::Outcome::NotRun) return false;
    // The log is due for a checkpoint: any connection may run it. With none
    // free it is left for the one asked for once the log has grown as much
    // again, rather than waiting for a connection here.
    if (outcome == detail::WriteGate::Outcome::RanCheckpoint)
        if (auto connection = pool_->acquire_if_free()) (*connection)->checkpoint_now();
    return true;
}

const PoolOptions& Store::options() const { return pool_->options(); }

std::expected<Store, StoreError> open_database(const std::filesystem::path& path,
                                               const PoolOptions& options) {
    auto pool = std::make_shared<detail::Pool>(path, options);
    {
        // The first connection creates the file and proves the settings work.
        auto first = pool->acquire();
        if (!first) return std::unexpected(std::move(first.error()));
        // ...and that it may write: where the log's index cannot be written
        // (another user's "-shm", a folder in its place) SQLite opens the
        // file for reading alone, and the start would fail at its first
        // write, far from the cause.
        if (auto begun = (*first)->execute("BEGIN IMMEDIATE"); !begun)
            return std::unexpected(std::move(begun.error()));
        if (auto ended = (*first)->execute("ROLLBACK"); !ended)
            return std::unexpected(std::move(ended.error()));
    }
    {
        auto connection = pool->acquire();
        if (!connection) return std::unexpected(std::move(connection.error()));
        auto applied = migrations::apply(**connection, migrations::all());
        if (!applied) return std::unexpected(std::move(applied.error()));
    }
    return Store(std::move(pool));
}

}  // namespace persistence
