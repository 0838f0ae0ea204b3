/*
 * Hands out a bounded number of database connections and takes them back, with one mutex over the
 * idle list, the waiter queue and the slot count. A caller of acquire gets an idle connection, a
 * slot in which it opens a new one outside the lock, or an error after a timed wait. While the
 * pool is open, release serves the oldest waiter before it lets a connection go idle. Connections
 * are destroyed after the lock is dropped, so a slow close does not hold up other callers. A
 * background thread retires idle connections until close or the destructor stops it.
 */
#include "pool.hpp"

#include <algorithm>

namespace persistence::detail {

namespace {
StoreError closed_error() {
    return StoreError::backend("attempted to acquire a connection on a closed pool");
}
}  // namespace

Pool::~Pool() { stop_reaper(); }

void Pool::stop_reaper() {
    {
        std::lock_guard lock(mutex_);
        if (reaper_stop_) return;
        reaper_stop_ = true;
    }
    reaper_cv_.notify_one();
    // The join runs with mutex_ free: the reaper must take it again to see the flag and leave its
    // loop, so joining under the lock would deadlock.
    if (reaper_.joinable() && reaper_.get_id() != std::this_thread::get_id()) reaper_.join();
}

void Pool::reap() {
    std::unique_lock lock(mutex_);
    while (!reaper_stop_) {
        // The next look: when the oldest idle connection's time is up, or an
        // idle time from now (one taken back meanwhile is seen then).
        auto next = Clock::now() + options_.idle_timeout;
        // With an idle time of 60 s and a connection returned 20 s ago, the next look comes in 40
        // s.
        for (const auto& idle : idle_) next = std::min(next, idle.since + options_.idle_timeout);
        reaper_cv_.wait_until(lock, next, [this] { return reaper_stop_; });
        if (reaper_stop_) break;
        const auto now = Clock::now();
        std::vector<std::unique_ptr<Connection>> to_close;
        // No waiter needs telling about these slots: a connection goes idle only when nobody
        // waits, and a caller starts to wait only when none is idle or others wait already, so
        // idle_ and waiters_ are never both filled.
        std::erase_if(idle_, [&](Idle& idle) {
            if (now - idle.since < options_.idle_timeout) return false;
            to_close.push_back(std::move(idle.connection));
            --open_;
            return true;
        });
        lock.unlock();
        to_close.clear();
        gate_->close_idle_writer(options_.idle_timeout);
        // A stop requested while the lock was down is caught by the loop condition, though its
        // notification found nobody waiting.
        lock.lock();
    }
}

bool Pool::expired(const Connection& c, Clock::time_point now) const {
    return now - c.created_at() >= options_.max_lifetime;
}

// The caller must own a slot already counted in open_. With 5 of 5 open and someone waiting, open_
// stays 5 and the slot changes hands; with nobody waiting it drops to 4. The caller notifies the
// returned waiter once the lock is released.
std::shared_ptr<Pool::Waiter> Pool::hand_slot_locked() {
    if (!waiters_.empty()) {
        auto waiter = std::move(waiters_.front());
        waiters_.pop_front();
        waiter->may_open = true;
        waiter->served = true;
        return waiter;
    }
    --open_;
    return nullptr;
}

std::expected<PooledConnection, StoreError> Pool::acquire() {
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Connection>> to_close;
    std::unique_ptr<Connection> taken;
    bool may_open = false;
    std::shared_ptr<Waiter> waiter;
    {
        std::unique_lock lock(mutex_);
        if (closed_) return std::unexpected(closed_error());
        // Idle connections past their idle time or their life are retired.
        std::erase_if(idle_, [&](Idle& idle) {
            if (now - idle.since >= options_.idle_timeout || expired(*idle.connection, now)) {
                to_close.push_back(std::move(idle.connection));
                --open_;
                return true;
            }
            return false;
        });
        // Newcomers queue behind existing waiters even when a slot is free, which keeps the order
        // of arrival.
        if (waiters_.empty() && !idle_.empty()) {
            taken = std::move(idle_.back().connection);
            idle_.pop_back();
        } else if (waiters_.empty() && open_ < options_.max_connections) {
            // Counted before the open, which runs unlocked; otherwise two callers could both take
            // the last slot.
            ++open_;
            may_open = true;
        } else {
            waiter = std::make_shared<Waiter>();
            waiters_.push_back(waiter);
            const auto deadline = now + options_.acquire_timeout;
            waiter->cv.wait_until(lock, deadline, [&] { return waiter->served || closed_; });
            // `served` decides, not the clock: a waiter served just at its deadline keeps what it
            // was given, and no slot is lost.
            if (!waiter->served) {
                // Without this, release could hand a connection to a caller that has left.
                std::erase(waiters_, waiter);
                const bool closed = closed_;
                lock.unlock();
                to_close.clear();
                if (closed) return std::unexpected(closed_error());
                return std::unexpected(
                    StoreError::backend("pool timed out while waiting for an open connection"));
            }
            taken = std::move(waiter->connection);
            may_open = waiter->may_open;
        }
    }
    to_close.clear();
    if (may_open) return open_new();
    return ready(std::move(taken));
}

std::optional<PooledConnection> Pool::acquire_if_free() {
    std::unique_ptr<Connection> taken;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || !waiters_.empty()) return std::nullopt;
        if (idle_.empty()) {
            if (open_ >= options_.max_connections) return std::nullopt;
            ++open_;
        } else {
            taken = std::move(idle_.back().connection);
            idle_.pop_back();
        }
    }
    auto connection = taken ? ready(std::move(taken)) : open_new();
    if (!connection) return std::nullopt;
    return std::move(*connection);
}

std::expected<PooledConnection, StoreError> Pool::ready(std::unique_ptr<Connection> connection) {
    if (options_.test_before_acquire) {
        // A statement that reads nothing ("SELECT 1") would learn no more
        // of a local file's connection than this, at a statement per use.
        if (!connection->in_autocommit()) {
            // The old connection is closed before its replacement is opened, so the two do not
            // share one slot.
            connection.reset();
            return open_new();  // keeps the slot the broken one held
        }
    }
    return PooledConnection(shared_from_this(), std::move(connection));
}

std::expected<PooledConnection, StoreError> Pool::open_new() {
    auto opened = Connection::open(path_, options_);
    if (!opened) {
        std::shared_ptr<Waiter> next;
        {
            std::lock_guard lock(mutex_);
            // The failed open gives its slot on, so a waiter can try its own open instead of
            // sleeping until its deadline.
            next = hand_slot_locked();
        }
        if (next) next->cv.notify_one();
        return std::unexpected(std::move(opened.error()));
    }
    (*opened)->set_write_gate(gate_, options_.busy_timeout);
    return PooledConnection(shared_from_this(), std::move(*opened));
}

void Pool::release(std::unique_ptr<Connection> connection, bool reusable) {
    const auto now = Clock::now();
    std::shared_ptr<Waiter> served;
    std::unique_ptr<Connection> to_close;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            to_close = std::move(connection);
            --open_;
        } else if (!reusable || expired(*connection, now)) {
            to_close = std::move(connection);
            served = hand_slot_locked();
        } else if (!waiters_.empty()) {
            served = std::move(waiters_.front());
            waiters_.pop_front();
            served->connection = std::move(connection);
            served->served = true;
        } else {
            idle_.push_back(Idle{std::move(connection), now});
        }
    }
    if (served) served->cv.notify_one();
    to_close.reset();
}

void Pool::close() {
    std::vector<Idle> idle;
    std::deque<std::shared_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Only idle connections leave the count here; those handed out leave it in release.
        open_ -= idle_.size();
        idle.swap(idle_);
        waiters.swap(waiters_);
    }
    for (auto& w : waiters) w->cv.notify_one();
    idle.clear();
    stop_reaper();
    gate_->close(options_.busy_timeout);
}

}  // namespace persistence::detail
