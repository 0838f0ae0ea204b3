// The store seen from the runtime: every call runs on the blocking pool, so
// a SQLite wait (pool wait, busy time-out, fsync) never holds a runtime
// thread.
#pragma once

#include <asio/awaitable.hpp>
#include <type_traits>
#include <utility>

#include "persistence/store.hpp"
#include "runtime/blocking.hpp"

namespace persistence {

class AsyncStore {
  public:
    AsyncStore(Store store, runtime::BlockingExecutor pool)
        : store_(std::move(store)), pool_(std::move(pool)) {}

    const Store& store() const { return store_; }

    // Store::run, Store::read and Store::write on the blocking pool,
    // resuming on the caller's executor with the result. `f` and `args` are
    // kept by value until the call has run; what they point to must live
    // that long.
    template <class F, class... Args>
    asio::awaitable<std::invoke_result_t<F&, Connection&, Args&...>> run(F f, Args... args) const {
        // Named before the co_await: g++ 12 destroys a lambda temporary
        // inside a co_await expression twice.
        auto job = [store = store_, f = std::move(f), ... args = std::move(args)]() mutable {
            return store.run(f, args...);
        };
        co_return co_await runtime::spawn_blocking(pool_, std::move(job));
    }

    template <class F, class... Args>
    asio::awaitable<std::invoke_result_t<F&, Connection&, Args&...>> read(F f, Args... args) const {
        auto job = [store = store_, f = std::move(f), ... args = std::move(args)]() mutable {
            return store.read(f, args...);
        };
        co_return co_await runtime::spawn_blocking(pool_, std::move(job));
    }

    template <class F, class... Args>
    asio::awaitable<std::invoke_result_t<F&, Connection&, Args&...>> write(F f,
                                                                           Args... args) const {
        auto job = [store = store_, f = std::move(f), ... args = std::move(args)]() mutable {
            return store.write(f, args...);
        };
        co_return co_await runtime::spawn_blocking(pool_, std::move(job));
    }

  private:
    Store store_;
    runtime::BlockingExecutor pool_;
};

}  // namespace persistence
