// The building block of the custom awaitables: a suspended coroutine parked
// in some service's queue, resumed later by whoever grants it.
//
// A service's wait operation hands a `PendingOp` to its own code (through
// `suspend`), which either completes it at once or keeps it in a queue under
// the service's lock. Completion never resumes the coroutine inline: it is
// posted to the coroutine's own executor, so a service may complete ops from
// any thread, after releasing its lock.
//
// Cancellation: `on_cancel` registers a withdraw function that runs when the
// awaiting operation's cancellation slot is emitted (an `||` race that lost,
// a cancelled task). If a grant was already on its way when the wait was
// cancelled, the results are destroyed instead of delivered (so a permit
// inside them is released) and the coroutine sees operation_aborted.
//
// `suspend` throws that error (as any Asio wait with use_awaitable does);
// `suspend_nothrow` hands it back as a value. A wait that is cancelled on
// every run (the loser of a race, a watcher dropped at the end) uses the
// second: an exception is rethrown once in every coroutine frame it
// crosses, and each of those unwinds walks the unwind tables.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>

namespace runtime {

template <class... Results>
class PendingOp {
  public:
    virtual ~PendingOp() = default;

    // Delivers the outcome. Call outside any lock; at most once. Destroying
    // an op that was never completed completes it with operation_aborted.
    virtual void complete(std::error_code ec, Results... results) = 0;

    // Runs `withdraw` (at most once) when the wait is cancelled. Call during
    // the start function, before the op is put where another thread could
    // complete it. `withdraw` must look the op up by some key under the
    // service's lock: the op may already be gone.
    virtual void on_cancel(std::function<void()> withdraw) = 0;
};

template <class... Results>
using PendingOpPtr = std::unique_ptr<PendingOp<Results...>>;

namespace detail {

struct CancelState {
    bool cancelled = false;
    std::function<void()> withdraw;
};

struct CancelHandler {
    std::shared_ptr<CancelState> state;

    void operator()(asio::cancellation_type_t type) {
        if (type == asio::cancellation_type::none) return;
        state->cancelled = true;
        if (auto withdraw = std::exchange(state->withdraw, nullptr)) withdraw();
    }
};

template <class Handler, class... Results>
class PendingOpImpl final : public PendingOp<Results...> {
  public:
    explicit PendingOpImpl(Handler handler)
        : handler_(std::move(handler)),
          work_(asio::prefer(asio::get_associated_executor(handler_),
                             asio::execution::outstanding_work.tracked)) {}

    ~PendingOpImpl() override {
        if (!done_) complete(asio::error::operation_aborted, Results{}...);
    }

    void complete(std::error_code ec, Results... results) override {
        done_ = true;
        auto work = work_;
        asio::post(work, [handler = std::move(handler_), work = std::move(work_),
                          cancel = std::move(cancel_), slot = slot_, ec,
                          ... results = std::move(results)]() mutable {
            if (cancel) {
                slot.clear();
                if (cancel->cancelled && !ec) {
                    // The wait was abandoned after its grant: give the grant back.
                    ec = asio::error::operation_aborted;
                    ((results = Results{}), ...);
                }
            }
            std::move(handler)(ec, std::move(results)...);
        });
    }

    void on_cancel(std::function<void()> withdraw) override {
        auto slot = asio::get_associated_cancellation_slot(handler_);
        if (!slot.is_connected()) return;
        slot_ = slot;
        cancel_ = std::make_shared<CancelState>();
        cancel_->withdraw = std::move(withdraw);
        slot_.template emplace<CancelHandler>(CancelHandler{cancel_});
    }

  private:
    Handler handler_;
    decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                          asio::execution::outstanding_work.tracked)) work_;
    asio::cancellation_slot slot_;
    std::shared_ptr<CancelState> cancel_;
    bool done_ = false;
};

template <class... Results, class Start, class Token>
auto suspend_with(Start start, const Token& token) {
    return asio::async_initiate<const Token&, void(std::error_code, Results...)>(
        [start = std::move(start)](auto handler) mutable {
            using Op = PendingOpImpl<decltype(handler), Results...>;
            start(PendingOpPtr<Results...>(new Op(std::move(handler))));
        },
        token);
}

}  // namespace detail

// Suspends the calling coroutine: `start` receives the op at once (on the
// coroutine's executor) and completes it now or parks it. The awaitable
// yields the results (void, one value); an error code throws system_error.
template <class... Results, class Start>
auto suspend(Start start) {
    return detail::suspend_with<Results...>(std::move(start), asio::use_awaitable);
}

// As `suspend`, but nothing is thrown: the awaitable yields
// std::tuple<std::error_code, Results...>, with operation_aborted (and
// empty results, a grant that raced the cancellation already given back)
// when the wait was cancelled.
template <class... Results, class Start>
auto suspend_nothrow(Start start) {
    static constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
    return detail::suspend_with<Results...>(std::move(start), token);
}

}  // namespace runtime
