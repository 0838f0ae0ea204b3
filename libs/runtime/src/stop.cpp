// The stop source and the scope that binds a task to it.
#include "runtime/stop.hpp"

#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <utility>
#include <vector>

namespace runtime {

namespace {

// Indexed by the numeric value of StopReason, so the order here must follow the enum.
constexpr std::array<std::string_view, 7> reason_names = {
    "Pause", "PauseAll", "Cancel", "Closed", "Shutdown", "Abort", "Retire",
};

}  // namespace

std::string_view name(StopReason reason) {
    const auto i = static_cast<std::size_t>(reason);
    return i < reason_names.size() ? reason_names[i] : std::string_view("Unknown");
}

namespace detail {

struct StopState {
    // A copy of "reason is set" that can be read without the mutex. It is stored after the reason,
    // so whoever sees it true also finds a reason.
    std::atomic<bool> flag{false};
    Notifier notifier;
    std::mutex mutex;
    std::optional<StopReason> reason;  // under mutex
    std::uint64_t next_id = 0;         // under mutex
    std::vector<std::pair<std::uint64_t, std::function<void(StopReason)>>>
        callbacks;  // under mutex
    // A child's tie to its parent; dropped (and unregistered) with the child.
    StopSubscription parent;
};

}  // namespace detail

// ------------------------------------------------------------ subscription

StopSubscription::StopSubscription(StopSubscription&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
    other.state_.reset();
}

StopSubscription& StopSubscription::operator=(StopSubscription&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = other.id_;
        other.state_.reset();
    }
    return *this;
}

// After this the callback is not started by a later stop. One that request_stop has already taken
// from the list may still run, and this does not wait for it.
void StopSubscription::reset() {
    auto state = state_.lock();
    state_.reset();
    if (!state) return;
    // Declared before the lock so that it is destroyed after it: what the callback captured may
    // itself use this state when it goes.
    std::function<void(StopReason)> dropped;  // destroyed outside the lock
    std::lock_guard lock(state->mutex);
    auto& list = state->callbacks;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->first == id_) {
            dropped = std::move(it->second);
            list.erase(it);
            break;
        }
    }
}

// ------------------------------------------------------------------ source

StopSource::StopSource() : state_(std::make_shared<detail::StopState>()) {}

StopSource StopSource::child() const {
    auto state = std::make_shared<detail::StopState>();
    std::weak_ptr<detail::StopState> weak = state;
    // If the parent has already stopped, subscribe runs the callback right here and the child
    // starts out stopped. A stop of the child does not reach the parent.
    state->parent = subscribe([weak](StopReason reason) {
        if (auto child = weak.lock()) StopSource(std::move(child)).request_stop(reason);
    });
    return StopSource(std::move(state));
}

// The first reason stays. After Pause, a call with Cancel returns false, leaves Pause in place and
// finds no callbacks left to run.
bool StopSource::request_stop(StopReason reason) const {
    std::vector<std::pair<std::uint64_t, std::function<void(StopReason)>>> run;
    StopReason latched_reason = reason;
    bool latched = false;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->reason) {
            state_->reason = reason;
            latched = true;
            run.swap(state_->callbacks);
        }
        latched_reason = *state_->reason;
    }
    // Must come before notify_all, since woken waiters read the flag again and would otherwise go
    // back to sleep. A caller that lost the race sets it too, so the flag is up whenever this
    // function returns.
    state_->flag.exchange(true, std::memory_order_seq_cst);
    state_->notifier.notify_all();
    // Runs on the calling thread without the mutex, so a callback may subscribe or reset a
    // subscription.
    for (auto& [id, on_stop] : run) on_stop(latched_reason);
    return latched;
}

bool StopSource::stop_requested() const { return state_->flag.load(); }

std::optional<StopReason> StopSource::reason() const {
    std::lock_guard lock(state_->mutex);
    return state_->reason;
}

// The callback is either stored or, if the stop has already happened, run at once on this thread;
// then the returned subscription is empty.
StopSubscription StopSource::subscribe(std::function<void(StopReason)> on_stop) const {
    StopReason reason{};
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->reason) {
            const auto id = state_->next_id++;
            state_->callbacks.emplace_back(id, std::move(on_stop));
            return StopSubscription(state_, id);
        }
        reason = *state_->reason;
    }
    on_stop(reason);
    return {};
}

const Notifier& StopSource::notifier() const { return state_->notifier; }

namespace {

// The coroutine owns a share of the state, so the flag and notifier outlive the StopSource that
// the wait came from.
asio::awaitable<void> wait_stopped(std::shared_ptr<detail::StopState> state) {
    co_await wait_until_set(state->flag, state->notifier);
}

}  // namespace

asio::awaitable<void> StopSource::wait() const { return wait_stopped(state_); }

// ------------------------------------------------------------------- scope

struct StopScope::Link {
    using Instant = std::chrono::steady_clock::time_point;

    asio::cancellation_signal signal;
    asio::any_io_executor executor;  // the task's strand
    // The rest is touched on the strand only.
    bool attached = false;  // the task is running
    std::optional<asio::steady_timer> timer;
    std::optional<Instant> deadline;
    // When the timer will fire, which may be earlier than the deadline: a deadline that moves
    // later leaves the timer alone.
    std::optional<Instant> armed_for;
    bool expired = false;

    static void arm(const std::shared_ptr<Link>& link, Instant at) {
        if (!link->timer) return;  // not running: nothing to cut off
        link->armed_for = at;
        link->timer->expires_at(at);
        link->timer->async_wait([link, at](std::error_code ec) {
            // A handler already queued when the timer is set again can arrive without an error;
            // the time it was armed for gives it away.
            if (ec || !link->timer || link->armed_for != at) return;  // re-armed or gone
            link->armed_for.reset();
            if (!link->deadline) return;
            if (std::chrono::steady_clock::now() >= *link->deadline) {
                link->expired = true;
                link->signal.emit(asio::cancellation_type::terminal);
            } else {
                // Armed for second 10 with the deadline since moved to 15, the timer fires at 10,
                // sees there is time left and arms for 15.
                arm(link, *link->deadline);
            }
        });
    }
};

StopScope::StopScope(StopSource source)
    : source_(std::move(source)), link_(std::make_shared<Link>()) {}

StopScope::~StopScope() = default;

asio::awaitable<void> StopScope::run(asio::any_io_executor executor, asio::awaitable<void> task) {
    // A strand given here (an HTTP client's) is used as it is: a second
    // strand around it would cost a queue pass per wake-up.
    if (executor.target<asio::strand<asio::any_io_executor>>() ||
        executor.target<asio::strand<asio::io_context::executor_type>>()) {
        link_->executor = executor;
    } else {
        link_->executor = asio::make_strand(executor);
    }
    // The emission runs on the task's strand: cancellation slots are not
    // thread-safe, and a stop may come from any thread.
    subscription_ = source_.subscribe([link = link_](StopReason) {
        // Before the task has started and after it has ended, a stop emits nothing.
        asio::post(link->executor, [link] {
            if (link->attached) link->signal.emit(asio::cancellation_type::terminal);
        });
    });
    auto bound = asio::bind_cancellation_slot(link_->signal.slot(), asio::use_awaitable);
    co_await asio::co_spawn(link_->executor, enter(std::move(task)), bound);
    // Skipped if the task throws; the subscription then stays, but its callback finds the task
    // detached.
    subscription_.reset();
}

asio::awaitable<void> StopScope::enter(asio::awaitable<void> task) {
    // A cancelled wait is answered by the wait itself; later waits (the
    // clean-up after a stop) must still run.
    co_await asio::this_coro::throw_if_cancelled(false);
    link_->timer.emplace(co_await asio::this_coro::executor);
    link_->attached = true;
    // A destructor, so that the link is also detached when the task throws.
    struct Detach {
        Link& link;
        ~Detach() {
            link.attached = false;
            link.timer.reset();  // a pending wait ends as aborted and is ignored
            link.armed_for.reset();
        }
    } detach{*link_};
    co_await std::move(task);
}

// With the timer armed for 15, a deadline of 10 arms it again, while one of 20 is only noted for
// the handler to find. With no task running, the deadline is recorded but no timer is started.
void StopScope::set_deadline(std::chrono::steady_clock::time_point at) {
    link_->deadline = at;
    link_->expired = false;
    if (!link_->armed_for || at < *link_->armed_for) Link::arm(link_, at);
}

// The timer keeps running; its handler finds no deadline and does nothing.
void StopScope::clear_deadline() {
    link_->deadline.reset();
    link_->expired = false;
}

bool StopScope::deadline_passed() const { return link_->expired; }

// False means interrupted, either before op was started or by cutting it off. An op that still
// finishes normally gives true, even if a stop arrived meanwhile.
asio::awaitable<bool> StopScope::wait(asio::awaitable<void> op) {
    if (interrupted()) co_return false;
    try {
        co_await std::move(op);
        co_return true;
    } catch (const std::system_error& e) {
        // An abort without an interruption came from somewhere else, so it goes on to the caller
        // like other errors.
        if (e.code() != asio::error::operation_aborted || !interrupted()) throw;
    }
    co_return false;
}

asio::awaitable<void> StopScope::shielded(asio::awaitable<void> op) {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    std::exception_ptr error;
    try {
        co_await std::move(op);
    } catch (...) {
        // Kept for later, because co_await is not allowed inside a catch block and cancellation
        // must be switched on again before the error leaves.
        error = std::current_exception();
    }
    co_await asio::this_coro::reset_cancellation_state();
    if (error) std::rethrow_exception(error);
}

}  // namespace runtime
