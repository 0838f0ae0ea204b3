// Notifier, watch, semaphore and mutex: each keeps its waiters under one
// short-held mutex and completes them only after releasing it.
#include <algorithm>
#include <deque>
#include <list>
#include <mutex>

#include "runtime/async_mutex.hpp"
#include "runtime/notifier.hpp"
#include "runtime/pending_op.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/watch.hpp"

namespace runtime {

// ---------------------------------------------------------------- Notifier

struct Notifier::State {
    mutable std::mutex mutex;
    // Goes up by one with each notify_all. A waiter passes in the epoch it saw earlier, so a
    // notification that falls between its check and its wait is not lost.
    Epoch epoch = 0;
    // Ids are not reused, so a late withdraw cannot hit a newer waiter.
    std::uint64_t next_id = 0;
    std::list<std::pair<std::uint64_t, PendingOpPtr<>>> waiters;

    // Whoever takes the op out of the list under the lock is the one to complete it. If notify_all
    // was faster, the id is gone and the cancellation does nothing.
    void withdraw(std::uint64_t id) {
        PendingOpPtr<> op;
        {
            std::lock_guard lock(mutex);
            auto it = std::find_if(waiters.begin(), waiters.end(),
                                   [id](const auto& w) { return w.first == id; });
            if (it == waiters.end()) return;
            op = std::move(it->second);
            waiters.erase(it);
        }
        op->complete(asio::error::operation_aborted);
    }
};

Notifier::Notifier() : state_(std::make_shared<State>()) {}

void Notifier::notify_all() const {
    std::list<std::pair<std::uint64_t, PendingOpPtr<>>> woken;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->epoch;
        // Taking the whole list at once means that a woken task which waits again joins the new,
        // empty list and is not woken twice by this call.
        woken.swap(state_->waiters);
    }
    for (auto& [id, op] : woken) op->complete({});
}

Notifier::Epoch Notifier::epoch() const {
    std::lock_guard lock(state_->mutex);
    return state_->epoch;
}

asio::awaitable<void> Notifier::wait(Epoch since) const {
    return suspend<>([state = state_, since](PendingOpPtr<> op) {
        std::unique_lock lock(state->mutex);
        // For example, a caller reads epoch 4 and a notify_all makes it 5 before this runs: 5
        // differs from 4, so the wait ends at once. The lock goes first, because completing may
        // resume code that calls the notifier again.
        if (state->epoch != since) {
            lock.unlock();
            op->complete({});
            return;
        }
        // The cancel handler below gets only a weak pointer: the state owns the op and the op owns
        // the handler, so a strong one would be a cycle.
        const auto id = state->next_id++;
        // Installing the slot handler under the lock only allocates; the
        // withdraw it holds runs later, on this task's strand.
        op->on_cancel([weak = std::weak_ptr<State>(state), id] {
            if (auto s = weak.lock()) s->withdraw(id);
        });
        state->waiters.emplace_back(id, std::move(op));
    });
}

// The epoch is taken when this is called, not when the result is awaited; notifications before the
// call do not count.
asio::awaitable<void> Notifier::wait() const { return wait(epoch()); }

std::size_t Notifier::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

// The same check as in wait, for a caller that brings its own op. No cancel handler is installed,
// so the caller has to keep the id and call withdraw itself. An empty result means the op has
// already been completed.
std::optional<std::uint64_t> Notifier::park(Epoch since, PendingOpPtr<> op) const {
    std::unique_lock lock(state_->mutex);
    if (state_->epoch != since) {
        lock.unlock();
        op->complete({});
        return std::nullopt;
    }
    const auto id = state_->next_id++;
    state_->waiters.emplace_back(id, std::move(op));
    return id;
}

void Notifier::withdraw(std::uint64_t id) const { state_->withdraw(id); }

namespace {

// Runs its function exactly once if it has one: on completion, or as aborted from the destructor
// if the op is dropped unfinished.
class CallbackOp final : public PendingOp<> {
  public:
    explicit CallbackOp(std::function<void(std::error_code)> fn) : fn_(std::move(fn)) {}
    ~CallbackOp() override {
        if (fn_) complete(asio::error::operation_aborted);
    }
    void complete(std::error_code ec) override {
        // Emptied before the call, so that neither a second complete nor the destructor can run it
        // again.
        if (auto fn = std::exchange(fn_, nullptr)) fn(ec);
    }
    void on_cancel(std::function<void()>) override {}

  private:
    std::function<void(std::error_code)> fn_;
};

}  // namespace

PendingOpPtr<> callback_op(std::function<void(std::error_code)> fn) {
    return std::make_unique<CallbackOp>(std::move(fn));
}

asio::awaitable<void> wait_until_set(const std::atomic<bool>& flag, const Notifier& notifier) {
    for (;;) {
        // The epoch must be read before the flag. If the flag is set and notified right after the
        // load, the epoch has moved on and the wait returns at once; read the other way round,
        // that wake-up would be missed. Setters must store the flag before they notify.
        const auto epoch = notifier.epoch();
        if (flag.load()) co_return;
        co_await notifier.wait(epoch);
    }
}

// ------------------------------------------------------------------- Watch

namespace detail {

// The caller holds the mutex and passes the result to wake after releasing it. The new version
// makes a park with an older one return at once.
WatchCore::Waiters WatchCore::advance_locked() {
    ++version;
    Waiters woken;
    woken.reserve(waiters_.size());
    for (auto& w : waiters_) woken.push_back(std::move(w.op));
    waiters_.clear();
    return woken;
}

// Only waits that asked to end on close are taken out; the others stay parked until a new version,
// a cancellation or the destructor ends them. Same locking rule as advance_locked.
WatchCore::Waiters WatchCore::close_locked() {
    closed = true;
    Waiters woken;
    std::erase_if(waiters_, [&](Waiter& w) {
        if (!w.ends_on_close) return false;
        woken.push_back(std::move(w.op));
        return true;
    });
    return woken;
}

std::size_t WatchCore::waiting() const {
    std::lock_guard lock(mutex);
    return waiters_.size();
}

void WatchCore::wake(Waiters waiters) {
    for (auto& op : waiters) op->complete({});
}

// No lock is needed: the last owner is gone, and the cancel handlers' weak pointers can no longer
// be locked.
WatchCore::~WatchCore() {
    // Nobody can send any more: end the remaining waits.
    for (auto& w : waiters_) w.op->complete(asio::error::operation_aborted);
}

void WatchCore::park(const std::shared_ptr<WatchCore>& core, std::uint64_t seen, OnClose on_close,
                     PendingOpPtr<> op) {
    const bool ends_on_close = on_close == OnClose::Returns;
    std::unique_lock lock(core->mutex);
    // With seen 3 and version 4 the wait is over before it starts. A close also completes without
    // an error, so the caller must look at the core again to learn which it was.
    if (core->version != seen || (core->closed && ends_on_close)) {
        lock.unlock();
        op->complete({});
        return;
    }
    const auto id = core->next_id_++;
    op->on_cancel([weak = std::weak_ptr<WatchCore>(core), id] {
        auto c = weak.lock();
        if (!c) return;
        PendingOpPtr<> withdrawn;
        {
            std::lock_guard lock(c->mutex);
            auto it = std::find_if(c->waiters_.begin(), c->waiters_.end(),
                                   [id](const Waiter& w) { return w.id == id; });
            if (it == c->waiters_.end()) return;
            withdrawn = std::move(it->op);
            c->waiters_.erase(it);
        }
        withdrawn->complete(asio::error::operation_aborted);
    });
    core->waiters_.push_back(Waiter{id, ends_on_close, std::move(op)});
}

asio::awaitable<std::tuple<std::error_code>> WatchCore::wait_nothrow(
    std::shared_ptr<WatchCore> core, std::uint64_t seen, OnClose on_close) {
    return suspend_nothrow<>([core = std::move(core), seen, on_close](PendingOpPtr<> op) {
        park(core, seen, on_close, std::move(op));
    });
}

}  // namespace detail

// --------------------------------------------------------------- Semaphore

struct SemaphorePermit::State : std::enable_shared_from_this<SemaphorePermit::State> {
    struct Waiter {
        std::uint64_t id;
        std::size_t count;
        PendingOpPtr<SemaphorePermit> op;
    };
    using Granted = std::vector<std::pair<PendingOpPtr<SemaphorePermit>, SemaphorePermit>>;

    mutable std::mutex mutex;
    std::size_t available;
    std::deque<Waiter> waiters;
    std::uint64_t next_id = 0;

    explicit State(std::size_t permits) : available(permits) {}

    // With the lock held: grant from the front while the head fits.
    void grant_locked(Granted& granted) {
        // Strictly first come, first served. With 2 available and waiters for 3 and 1, nobody is
        // served; once 1 comes back the head takes all 3, and the waiter for 1 goes on waiting.
        while (!waiters.empty() && waiters.front().count <= available) {
            auto& head = waiters.front();
            available -= head.count;
            granted.emplace_back(std::move(head.op),
                                 SemaphorePermit(shared_from_this(), head.count));
            waiters.pop_front();
        }
    }

    // Call it without the lock: a resumed task may release its permit straight away, which locks
    // the same mutex.
    static void deliver(Granted granted) {
        for (auto& [op, permit] : granted) op->complete({}, std::move(permit));
    }

    void give_back(std::size_t count) {
        Granted granted;
        {
            std::lock_guard lock(mutex);
            available += count;
            grant_locked(granted);
        }
        deliver(std::move(granted));
    }

    // If the permits were granted first, the id is gone and the wait ends as a success. With 2
    // available and waiters for 3, 1 and 1, withdrawing the 3 grants both others.
    void withdraw(std::uint64_t id) {
        PendingOpPtr<SemaphorePermit> op;
        Granted granted;
        {
            std::lock_guard lock(mutex);
            auto it = std::find_if(waiters.begin(), waiters.end(),
                                   [id](const Waiter& w) { return w.id == id; });
            if (it == waiters.end()) return;
            op = std::move(it->op);
            waiters.erase(it);
            // A large head that left may unblock smaller waiters behind it.
            grant_locked(granted);
        }
        op->complete(asio::error::operation_aborted, SemaphorePermit());
        deliver(std::move(granted));
    }
};

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
        // The old permits go back before the new ones are taken over. Without the self check, this
        // would give away the permit being assigned.
        release();
        state_ = std::move(other.state_);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

// Moving the state out empties the permit, so a second release gives nothing back.
void SemaphorePermit::release() {
    if (auto state = std::move(state_)) state->give_back(std::exchange(count_, 0));
}

Semaphore::Semaphore(std::size_t permits)
    : state_(std::make_shared<SemaphorePermit::State>(permits)) {}

asio::awaitable<SemaphorePermit> Semaphore::acquire(std::size_t count) const {
    using State = SemaphorePermit::State;
    return suspend<SemaphorePermit>([state = state_, count](PendingOpPtr<SemaphorePermit> op) {
        std::unique_lock lock(state->mutex);
        // An acquire that would fit still queues behind earlier waiters, or small requests could
        // starve a large one. A count above the semaphore's total never fits and holds up the
        // queue until it is cancelled.
        if (state->waiters.empty() && count <= state->available) {
            state->available -= count;
            SemaphorePermit permit(state, count);
            lock.unlock();
            op->complete({}, std::move(permit));
            return;
        }
        const auto id = state->next_id++;
        op->on_cancel([weak = std::weak_ptr<State>(state), id] {
            if (auto s = weak.lock()) s->withdraw(id);
        });
        state->waiters.push_back(State::Waiter{id, count, std::move(op)});
    });
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t count) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->waiters.empty() || count > state_->available) return std::nullopt;
    state_->available -= count;
    return SemaphorePermit(state_, count);
}

// Can be above zero while tasks wait, when the head of the queue wants more than is left.
std::size_t Semaphore::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->available;
}

std::size_t Semaphore::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

// -------------------------------------------------------------- AsyncMutex

AsyncMutex::AsyncMutex() : semaphore_(1) {}

asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() const {
    // The guard owns the single permit, so the queue order and the handling of cancellation are
    // the semaphore's.
    co_return AsyncMutexGuard(co_await semaphore_.acquire(1));
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() const {
    auto permit = semaphore_.try_acquire(1);
    if (!permit) return std::nullopt;
    return AsyncMutexGuard(std::move(*permit));
}

std::size_t AsyncMutex::waiting() const { return semaphore_.waiting(); }

}  // namespace runtime
