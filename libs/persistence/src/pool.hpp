// The connection pool behind Store.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "persistence/store.hpp"
#include "write_gate.hpp"

namespace persistence::detail {

class Pool : public std::enable_shared_from_this<Pool> {
  public:
    Pool(std::filesystem::path path, PoolOptions options)
        : path_(std::move(path)),
          options_(options),
          gate_(std::make_shared<WriteGate>(
              [path = path_, options = options_] { return Connection::open(path, options); },
              options_.max_lifetime, options_.busy_timeout)),
          reaper_([this] { reap(); }) {}
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // A free connection: an idle one, a new one while fewer than the maximum
    // are open, else the next one given back, first come first served.
    std::expected<PooledConnection, StoreError> acquire();
    // An idle connection, or a new one while fewer than the maximum are
    // open; nothing rather than a wait.
    std::optional<PooledConnection> acquire_if_free();

    // Takes a connection back; `reusable` false closes it.
    void release(std::unique_ptr<Connection> connection, bool reusable);

    void close();

    const PoolOptions& options() const { return options_; }
    WriteGate& gate() const { return *gate_; }

  private:
    using Clock = Connection::Clock;

    struct Idle {
        std::unique_ptr<Connection> connection;
        Clock::time_point since;
    };

    // One caller waiting for a connection; served with a connection, or with
    // the right to open one.
    struct Waiter {
        std::condition_variable cv;
        std::unique_ptr<Connection> connection;
        bool may_open = false;
        bool served = false;
    };

    bool expired(const Connection& c, Clock::time_point now) const;
    // The reaper's loop: closes connections left idle for the idle time,
    // the writers' too, so that a program with nothing to do holds no
    // connection open. It sleeps an idle time at most between looks.
    void reap();
    void stop_reaper();
    // Under the lock: gives one freed slot to the first waiter, else frees it.
    std::shared_ptr<Waiter> hand_slot_locked();
    std::expected<PooledConnection, StoreError> open_new();
    std::expected<PooledConnection, StoreError> ready(std::unique_ptr<Connection> connection);

    const std::filesystem::path path_;
    const PoolOptions options_;
    const std::shared_ptr<WriteGate> gate_;  // shared by every connection it opens

    std::mutex mutex_;
    std::vector<Idle> idle_;                       // most recently returned last
    std::deque<std::shared_ptr<Waiter>> waiters_;  // oldest first
    std::size_t open_ = 0;                         // open plus being opened
    bool closed_ = false;
    bool reaper_stop_ = false;           // under mutex_
    std::condition_variable reaper_cv_;  // wakes the reaper only to stop
    std::thread reaper_;                 // last: it starts once the rest is built
};

}  // namespace persistence::detail
