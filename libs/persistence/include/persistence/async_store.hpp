// The store seen from the runtime: every call runs on the blocking pool, so
// a SQLite wait (busy time-out, fsync) never holds a runtime thread.
#pragma once

#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "persistence/store.hpp"
#include "runtime/blocking.hpp"

namespace persistence {

class AsyncStore {
  public:
    AsyncStore(Store store, runtime::BlockingExecutor pool)
        : store_(std::move(store)), pool_(std::move(pool)) {}

    const Store& store() const { return store_; }

    // Runs `f(store)` on the blocking pool and resumes on the caller's
    // executor with its result.
    template <class F>
    asio::awaitable<std::invoke_result_t<F&, const Store&>> run(F f) const {
        // Named before the co_await: g++ 12 destroys a lambda temporary
        // inside a co_await expression twice.
        auto job = [store = store_, f = std::move(f)]() mutable { return f(store); };
        co_return co_await runtime::spawn_blocking(pool_, std::move(job));
    }

  private:
    Store store_;
    runtime::BlockingExecutor pool_;
};

}  // namespace persistence
