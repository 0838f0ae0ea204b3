/*
 * Hands out permits for requests under a global limit, a per-authority limit or both, where 0
 * turns a limit off. Under a limit, acquire queues a waiter and runs grant_pass; releasing a
 * permit returns its reservation and runs the same pass, so both paths share one queue and its
 * counts behind one mutex. Grants are collected in a local list under the lock, and deliver
 * completes them after it is dropped. A cancelled waiter is found again by its number.
 */
#include "download_request_arbiter/arbiter.hpp"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "runtime/pending_op.hpp"

namespace download_request_arbiter {

using download_core::AuthorityKey;
using PermitOp = runtime::PendingOpPtr<std::optional<RequestPermit>>;
using Granted = std::vector<std::pair<PermitOp, RequestPermit>>;

namespace {

// A state no valid input can produce: stop the program.
[[noreturn]] void invariant_broken(const char* sentence) {
    std::fprintf(stderr, "%s\n", sentence);
    std::abort();
}

// Stops at the maximum instead of wrapping. This also covers waiter numbers, so none is reused and
// cancel_acquire cannot remove a different waiter.
std::uint64_t incremented(std::uint64_t count) {
    if (count == std::numeric_limits<std::uint64_t>::max()) {
        invariant_broken("a request count would overflow 64 bits");
    }
    return count + 1;
}

// Call with the mutex free: a permit dropped during completion goes through
// RequestPermit::release, which locks the same non-recursive mutex.
void deliver(Granted granted) {
    for (auto& [op, permit] : granted) op->complete({}, std::move(permit));
}

}  // namespace

struct ArbiterState {
    struct Waiter {
        std::uint64_t number;
        AuthorityKey authority;
        PermitOp op;
    };

    std::mutex mutex;
    std::deque<Waiter> waiters;   // arrival order
    std::uint64_t in_flight = 0;  // with a global limit only
    // Holds only authorities with at least one reservation; unreserve erases an entry when it
    // reaches 0.
    std::unordered_map<AuthorityKey, std::uint64_t>
        per_authority;  // with a per-authority limit only
    std::uint64_t next_waiter = 0;

    // With the lock held: grant from the front, starting over after every
    // grant, until a full scan grants nothing.
    void grant_pass(const std::shared_ptr<RequestArbiter>& arbiter, Granted& granted) {
        const auto global = arbiter->global_limit();
        const auto per = arbiter->per_authority_limit();
        for (bool again = true; again;) {
            again = false;
            for (auto it = waiters.begin(); it != waiters.end(); ++it) {
                // Every later waiter would fail the global test too.
                if (global != 0 && in_flight >= global) return;
                if (per != 0) {
                    const auto count = per_authority.find(it->authority);
                    // Skipped but left in place, so a waiter held back by its own authority keeps
                    // its turn while later ones pass it.
                    if (count != per_authority.end() && count->second >= per) continue;
                }
                // Reserved before the permit is handed over, so the next scan already counts this
                // grant.
                if (global != 0) in_flight = incremented(in_flight);
                if (per != 0) {
                    auto& count = per_authority[it->authority];
                    count = incremented(count);
                }
                granted.emplace_back(std::move(it->op), RequestPermit(arbiter, it->authority));
                // Erasing from a deque can invalidate its iterators, so the scan ends here and
                // begins again at the front.
                waiters.erase(it);
                again = true;
                break;
            }
        }
    }

    // With the lock held: give back one reservation.
    void unreserve(const RequestArbiter& arbiter, const AuthorityKey& authority) {
        // Tests the same limits as grant_pass, so exactly the counts raised by a grant are lowered
        // again.
        if (arbiter.global_limit() != 0) {
            if (in_flight == 0) invariant_broken("a release always matches an earlier reservation");
            --in_flight;
        }
        if (arbiter.per_authority_limit() != 0) {
            const auto count = per_authority.find(authority);
            if (count == per_authority.end() || count->second == 0) {
                invariant_broken("a release always matches an earlier reservation");
            }
            if (--count->second == 0) per_authority.erase(count);
        }
    }
};

RequestArbiter::RequestArbiter(std::uint64_t global_limit, std::uint64_t per_authority_limit)
    : global_limit_(global_limit),
      per_authority_limit_(per_authority_limit),
      state_(std::make_unique<ArbiterState>()) {}

// Defined here because destroying state_ needs the complete ArbiterState.
RequestArbiter::~RequestArbiter() = default;

RequestPermit& RequestPermit::operator=(RequestPermit&& other) noexcept {
    if (this != &other) {
        // The permit held so far goes back first; overwriting it would leave its reservation
        // counted for good.
        release();
        arbiter_ = std::move(other.arbiter_);
        authority_ = std::move(other.authority_);
    }
    return *this;
}

void RequestPermit::release() {
    // Emptying arbiter_ first makes a second release a no-op, and the local pointer keeps the
    // arbiter alive until the grants are delivered.
    auto arbiter = std::move(arbiter_);
    if (!arbiter) return;
    auto& state = arbiter->state();
    Granted granted;
    {
        std::lock_guard lock(state.mutex);
        state.unreserve(*arbiter, authority_);
        state.grant_pass(arbiter, granted);
    }
    deliver(std::move(granted));
}

std::shared_ptr<RequestArbiter> new_state() { return new_state_with_limits(0, 0); }

std::shared_ptr<RequestArbiter> new_state_with_limits(std::uint64_t global_limit,
                                                      std::uint64_t per_authority_limit) {
    return std::make_shared<RequestArbiter>(global_limit, per_authority_limit);
}

namespace {

// Abandoning a pending acquisition: its waiter leaves the queue. A grant that
// was already on its way is dropped by the op, which releases the permit.
void cancel_acquire(const std::weak_ptr<RequestArbiter>& weak, std::uint64_t number) {
    auto arbiter = weak.lock();
    if (!arbiter) return;
    auto& state = arbiter->state();
    // Declared outside the locked block so that the op is completed, and destroyed, after the
    // mutex is free.
    PermitOp op;
    {
        std::lock_guard lock(state.mutex);
        const auto it = std::find_if(state.waiters.begin(), state.waiters.end(),
                                     [number](const auto& w) { return w.number == number; });
        if (it == state.waiters.end()) return;  // already granted, or never queued
        op = std::move(it->op);
        state.waiters.erase(it);
    }
    op->complete(asio::error::operation_aborted, std::nullopt);
}

}  // namespace

namespace {

asio::awaitable<std::optional<RequestPermit>> no_permit() { co_return std::nullopt; }

}  // namespace

// Not a coroutine: the start function (which owns the key) goes straight
// into the operation instead of living as a temporary in a coroutine frame.
asio::awaitable<std::optional<RequestPermit>> acquire(std::shared_ptr<RequestArbiter> arbiter,
                                                      AuthorityKey authority) {
    // Without limits nothing is queued or counted, and the result holds no permit.
    if (arbiter->unlimited()) return no_permit();
    return runtime::suspend<std::optional<RequestPermit>>(
        [arbiter = std::move(arbiter), authority = std::move(authority)](PermitOp op) mutable {
            auto& state = arbiter->state();
            Granted granted;
            {
                std::lock_guard lock(state.mutex);
                const auto number = state.next_waiter;
                state.next_waiter = incremented(state.next_waiter);
                // The handler holds a weak pointer because the op sits in the arbiter's own queue;
                // a shared one would form a cycle and keep the arbiter alive.
                op->on_cancel([weak = std::weak_ptr<RequestArbiter>(arbiter), number] {
                    cancel_acquire(weak, number);
                });
                // Every newcomer is queued, even when a slot is free. The pass then starts from
                // the oldest waiter, so a newcomer cannot take a slot that an earlier one could
                // use.
                state.waiters.push_back(
                    ArbiterState::Waiter{number, std::move(authority), std::move(op)});
                state.grant_pass(arbiter, granted);
            }
            deliver(std::move(granted));
        });
}

std::size_t waiting(const RequestArbiter& arbiter) {
    std::lock_guard lock(arbiter.state().mutex);
    return arbiter.state().waiters.size();
}

// Stays 0 when only a per-authority limit is set, since grant_pass counts here just for a global
// limit.
std::uint64_t in_flight(const RequestArbiter& arbiter) {
    std::lock_guard lock(arbiter.state().mutex);
    return arbiter.state().in_flight;
}

}  // namespace download_request_arbiter
