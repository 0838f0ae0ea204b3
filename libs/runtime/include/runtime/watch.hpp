// A watch channel: one latest value with a version, read by any number of
// receivers, each remembering the version it has seen. Dropping (or
// closing) the sender closes the channel; a closed channel keeps its last
// value.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "runtime/pending_op.hpp"

namespace runtime {

// What a closed channel does to a waiting receiver.
enum class OnClose : std::uint8_t {
    Returns,       // the wait ends (with no value)
    KeepsWaiting,  // only a value ends the wait (or cancellation)
};

namespace detail {

// The type-independent half of a watch: version, closed state and waiters,
// all under `mutex` (which also guards the value of Watch<T>).
class WatchCore {
  public:
    using Waiters = std::vector<PendingOpPtr<>>;

    mutable std::mutex mutex;
    std::uint64_t version = 0;  // raised by every send
    bool closed = false;

    // With the lock held: a new version; returns the waiters to wake.
    Waiters advance_locked();
    // With the lock held: mark closed; returns the waiters that end on close.
    Waiters close_locked();
    std::size_t waiting() const;

    static void wake(Waiters waiters);

    // Completes when the version differs from `seen`, or the channel is
    // closed and `on_close` is Returns. Cancelling withdraws the waiter and
    // yields operation_aborted (not thrown).
    static asio::awaitable<std::tuple<std::error_code>> wait_nothrow(
        std::shared_ptr<WatchCore> core, std::uint64_t seen, OnClose on_close);

    ~WatchCore();

  private:
    // Completes `op` now when the wait is already over, else parks it.
    static void park(const std::shared_ptr<WatchCore>& core, std::uint64_t seen, OnClose on_close,
                     PendingOpPtr<> op);

    struct Waiter {
        std::uint64_t id;
        bool ends_on_close;
        PendingOpPtr<> op;
    };
    std::vector<Waiter> waiters_;  // under mutex
    std::uint64_t next_id_ = 0;    // under mutex
};

}  // namespace detail

// The shared state of one channel.
template <class T>
class Watch : public detail::WatchCore {
  public:
    explicit Watch(T initial) : value(std::move(initial)) {}
    T value;  // under mutex
};

template <class T>
class WatchReceiver {
  public:
    explicit WatchReceiver(std::shared_ptr<Watch<T>> watch)
        : watch_(std::move(watch)), seen_(current_version()) {}

    // The current value; does not mark it seen.
    T borrow() const {
        std::lock_guard lock(watch_->mutex);
        return watch_->value;
    }

    // The current value, marked seen.
    T borrow_and_update() {
        std::lock_guard lock(watch_->mutex);
        seen_ = watch_->version;
        return watch_->value;
    }

    // Whether a value newer than the last seen one was sent.
    bool has_changed() const { return current_version() != seen_; }

    bool is_closed() const {
        std::lock_guard lock(watch_->mutex);
        return watch_->closed;
    }

    // Waits for a value newer than the last seen one and returns it, marked
    // seen (several sends in between give only the newest). An unseen value
    // is returned even after the channel closed; after that a closed channel
    // gives nothing (or, with OnClose::KeepsWaiting, the wait goes on until
    // cancelled). Cancelling withdraws the waiter.
    asio::awaitable<std::optional<T>> changed(OnClose on_close = OnClose::Returns) {
        std::error_code ec;
        auto value = co_await changed(on_close, ec);
        if (ec) throw std::system_error(ec);
        co_return value;
    }

    // As above, but a cancelled wait throws nothing: it returns nothing
    // with `ec` set to operation_aborted (and clear otherwise). For a
    // watcher that is cancelled on every run, such as the loser of a race.
    asio::awaitable<std::optional<T>> changed(OnClose on_close, std::error_code& ec) {
        ec.clear();
        for (;;) {
            bool over = false;
            if (auto value = take(on_close, over)) co_return value;
            if (over) co_return std::nullopt;
            auto [waited] = co_await detail::WatchCore::wait_nothrow(watch_, seen_, on_close);
            if (waited) {
                ec = waited;
                co_return std::nullopt;
            }
        }
    }

    std::uint64_t seen_version() const { return seen_; }
    const std::shared_ptr<Watch<T>>& state() const { return watch_; }

  private:
    // An unseen value, marked seen; else nothing, with `over` set when the
    // channel is closed and that ends the wait.
    std::optional<T> take(OnClose on_close, bool& over) {
        std::lock_guard lock(watch_->mutex);
        if (watch_->version != seen_) {
            seen_ = watch_->version;
            return watch_->value;
        }
        over = watch_->closed && on_close == OnClose::Returns;
        return std::nullopt;
    }

    std::uint64_t current_version() const {
        std::lock_guard lock(watch_->mutex);
        return watch_->version;
    }

    std::shared_ptr<Watch<T>> watch_;
    std::uint64_t seen_;
};

template <class T>
class WatchSender {
  public:
    explicit WatchSender(std::shared_ptr<Watch<T>> watch) : watch_(std::move(watch)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            watch_ = std::move(other.watch_);
        }
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender() { close(); }

    // Stores a new value (a new version even if equal) and wakes receivers.
    void send(T value) {
        detail::WatchCore::Waiters waiters;
        {
            std::lock_guard lock(watch_->mutex);
            watch_->value = std::move(value);
            waiters = watch_->advance_locked();
        }
        detail::WatchCore::wake(std::move(waiters));
    }

    T borrow() const {
        std::lock_guard lock(watch_->mutex);
        return watch_->value;
    }

    // A receiver that has seen the current value.
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(watch_); }

    // Closes the channel (also done by the destructor); idempotent.
    void close() {
        if (!watch_) return;
        detail::WatchCore::Waiters waiters;
        {
            std::lock_guard lock(watch_->mutex);
            if (!watch_->closed) waiters = watch_->close_locked();
        }
        detail::WatchCore::wake(std::move(waiters));
    }

    // Receivers parked in `changed` now (for tests and diagnostics).
    std::size_t waiting() const { return watch_->waiting(); }

  private:
    std::shared_ptr<Watch<T>> watch_;
};

// A new channel holding `initial`; the receiver has seen it.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
    auto watch = std::make_shared<Watch<T>>(std::move(initial));
    WatchReceiver<T> receiver(watch);
    return {WatchSender<T>(std::move(watch)), std::move(receiver)};
}

}  // namespace runtime
