// Deterministic driving of coroutines on a single-threaded io_context, for
// tests: start a coroutine, run what is ready, abandon it as a lost race would.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/system_error.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>

namespace drive {

// Runs ready handlers until none is left.
inline void settle(asio::io_context& io) {
    io.restart();
    io.poll();
}

template <class T>
struct TaskState {
    bool done = false;
    std::exception_ptr error;
    std::optional<T> value;
    asio::cancellation_signal cancel;

    void abandon() { cancel.emit(asio::cancellation_type::terminal); }
};

template <>
struct TaskState<void> {
    bool done = false;
    std::exception_ptr error;
    asio::cancellation_signal cancel;

    void abandon() { cancel.emit(asio::cancellation_type::terminal); }
};

// Starts `task`; its outcome lands in the returned state. `abandon()` emits
// a cancellation into it, as a lost race would.
template <class T>
std::shared_ptr<TaskState<T>> start(asio::io_context& io, asio::awaitable<T> task) {
    auto state = std::make_shared<TaskState<T>>();
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(
            io, std::move(task),
            asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e) {
                state->done = true;
                state->error = e;
            }));
    } else {
        asio::co_spawn(io, std::move(task),
                       asio::bind_cancellation_slot(state->cancel.slot(),
                                                    [state](std::exception_ptr e, T&& value) {
                                                        state->done = true;
                                                        state->error = e;
                                                        if (!e)
                                                            state->value.emplace(std::move(value));
                                                    }));
    }
    return state;
}

inline bool is_aborted(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const asio::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace drive
