// A fair asynchronous mutex: waiters get the lock in arrival order, and an
// unlock hands it straight to the next waiter (nobody can barge in).
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <optional>

#include "runtime/semaphore.hpp"

namespace runtime {

class AsyncMutexGuard {
  public:
    AsyncMutexGuard() = default;
    explicit AsyncMutexGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}

    void unlock() { permit_.release(); }
    bool owns_lock() const { return static_cast<bool>(permit_); }

  private:
    SemaphorePermit permit_;
};

class AsyncMutex {
  public:
    AsyncMutex();  // copies share the mutex

    // Waits in line for the lock. Cancelling withdraws the waiter; a lock
    // handed over just as the wait was cancelled goes to the next waiter.
    asio::awaitable<AsyncMutexGuard> lock() const;
    std::optional<AsyncMutexGuard> try_lock() const;

    std::size_t waiting() const;

  private:
    Semaphore semaphore_;
};

}  // namespace runtime
