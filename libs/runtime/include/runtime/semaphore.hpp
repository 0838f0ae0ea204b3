// A counting semaphore with a first-in-first-out queue: a waiter is granted
// only when every earlier waiter has been, and `try_acquire` never jumps the
// queue. Acquiring yields a permit that gives its count back when dropped.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace runtime {

class SemaphorePermit {
  public:
    struct State;

    SemaphorePermit() = default;  // holds nothing
    SemaphorePermit(std::shared_ptr<State> state, std::size_t count)
        : state_(std::move(state)), count_(count) {}
    SemaphorePermit(SemaphorePermit&& other) noexcept
        : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
    SemaphorePermit(const SemaphorePermit&) = delete;
    SemaphorePermit& operator=(const SemaphorePermit&) = delete;
    ~SemaphorePermit() { release(); }

    // Gives the count back now (the destructor does it otherwise).
    void release();

    std::size_t count() const { return count_; }
    explicit operator bool() const { return state_ != nullptr; }

  private:
    std::shared_ptr<State> state_;
    std::size_t count_ = 0;
};

class Semaphore {
  public:
    explicit Semaphore(std::size_t permits);  // copies share the semaphore

    // Waits in line for `count` permits. Cancelling withdraws the waiter; a
    // grant that raced the cancellation is given back.
    asio::awaitable<SemaphorePermit> acquire(std::size_t count = 1) const;

    // The permits now, only when nobody is waiting and enough are free.
    std::optional<SemaphorePermit> try_acquire(std::size_t count = 1) const;

    std::size_t available() const;
    std::size_t waiting() const;  // parked waiters (tests, diagnostics)

  private:
    std::shared_ptr<SemaphorePermit::State> state_;
};

}  // namespace runtime
