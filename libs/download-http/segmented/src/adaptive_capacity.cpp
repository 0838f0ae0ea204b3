/*
 * Hands out units of a shared budget as leases that return what they hold when they are destroyed.
 * try_acquire decides by mode whether a lease is tied to a pool; grow and shrink_to then change
 * the lease and the pool's count together. One mutex guards held_ and release_count_, and
 * give_back updates both before it wakes waiters. To wait for freed units, take a release_snapshot
 * first and pass it to wait_for_release.
 */
#include "segmented/adaptive_capacity.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace segmented::adaptive_capacity {

std::shared_ptr<AdaptiveCapacityPool> AdaptiveCapacityPool::unbounded() {
    return std::make_shared<AdaptiveCapacityPool>(Mode::Unbounded, 0);
}
std::shared_ptr<AdaptiveCapacityPool> AdaptiveCapacityPool::disabled() {
    return std::make_shared<AdaptiveCapacityPool>(Mode::Disabled, 0);
}
std::shared_ptr<AdaptiveCapacityPool> AdaptiveCapacityPool::bounded(std::uint64_t total) {
    return std::make_shared<AdaptiveCapacityPool>(Mode::Bounded, total);
}

std::uint64_t AdaptiveCapacityPool::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::uint64_t AdaptiveCapacityPool::release_count() const {
    std::lock_guard lock(mutex_);
    return release_count_;
}

namespace {
[[noreturn]] void above_total(std::uint64_t held, std::uint64_t total) {
    throw std::logic_error(fmt::format(
        "adaptive capacity accounting invariant violated: {} units are held against a total of {}",
        held, total));
}
}  // namespace

// Grants whatever room is left, possibly zero: with a total of 10 and 8 held, asking for 5 grants
// 2.
std::uint64_t AdaptiveCapacityPool::take_up_to(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    // The subtraction below is unsigned, so more held units than the total would wrap into a huge
    // grant; throwing stops that.
    if (held_ > total_) above_total(held_, total_);
    const std::uint64_t granted = std::min(n, total_ - held_);
    held_ += granted;
    return granted;
}

bool AdaptiveCapacityPool::take_exactly(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    const std::uint64_t total = mode_ == Mode::Disabled ? 0 : total_;
    if (held_ > total) above_total(held_, total);
    // Compares against the room left, since held_ + n could wrap. With 8 of 10 held, a request for
    // 5 is refused whole.
    if (total - held_ < n) return false;
    held_ += n;
    return true;
}

void AdaptiveCapacityPool::give_back(std::uint64_t n) {
    {
        std::lock_guard lock(mutex_);
        if (n > held_) {
            throw std::logic_error(fmt::format(
                "adaptive capacity accounting invariant violated: attempted to release {} units "
                "while only {} are held",
                n, held_));
        }
        held_ -= n;
        ++release_count_;
    }
    released_.notify_all();
}

CapacityLease::CapacityLease(CapacityLease&& other) noexcept
    : units_(std::exchange(other.units_, 0)), pool_(std::move(other.pool_)) {}

CapacityLease& CapacityLease::operator=(CapacityLease&& other) noexcept {
    if (this != &other) {
        // The units held so far go back first; once pool_ is overwritten, this lease could no
        // longer return them.
        if (pool_ && units_ > 0) pool_->give_back(units_);
        units_ = std::exchange(other.units_, 0);
        pool_ = std::move(other.pool_);
    }
    return *this;
}

CapacityLease::~CapacityLease() {
    if (pool_ && units_ > 0) pool_->give_back(units_);
}

CapacityLease try_acquire(const std::shared_ptr<AdaptiveCapacityPool>& pool, std::uint64_t n) {
    switch (pool->mode()) {
        case Mode::Unbounded:
            return CapacityLease(n, nullptr);
        case Mode::Disabled:
            // Keeps the pool so that a later grow is refused too.
            return CapacityLease(0, pool);
        case Mode::Bounded:
            break;
    }
    // Even an empty grant stays bound to the pool: a grow must count.
    return CapacityLease(pool->take_up_to(n), pool);
}

GrowResult grow(CapacityLease& lease, std::uint64_t n) {
    if (lease.pool_ && lease.pool_->mode() != Mode::Unbounded) {
        if (!lease.pool_->take_exactly(n)) return GrowResult::Refused;
    }
    std::uint64_t units = 0;
    if (__builtin_add_overflow(lease.units_, n, &units)) {
        // The units were already taken from the pool, so they go back and the lease stays as it
        // was. This counts as a release and wakes waiters too.
        if (lease.pool_ && lease.pool_->mode() != Mode::Unbounded) lease.pool_->give_back(n);
        return GrowResult::Overflow;
    }
    lease.units_ = units;
    return GrowResult::Grown;
}

ShrinkResult shrink_to(CapacityLease& lease, std::uint64_t n) {
    if (n >= lease.units_) return ShrinkResult{false, 0, lease.units_, n};
    const std::uint64_t released = lease.units_ - n;
    lease.units_ = n;
    if (lease.pool_) lease.pool_->give_back(released);
    return ShrinkResult{true, released, n, n};
}

void release(AdaptiveCapacityPool& pool, std::uint64_t n) { pool.give_back(n); }

ReleaseSnapshot release_snapshot(const std::shared_ptr<AdaptiveCapacityPool>& pool) {
    return ReleaseSnapshot{pool, pool->release_count()};
}

asio::awaitable<void> wait_for_release(ReleaseSnapshot& snapshot) {
    for (;;) {
        // Read before the count. give_back raises the count before it notifies, so a release that
        // the check below misses still has its notify to come after this epoch was taken.
        const auto epoch = snapshot.pool->released().epoch();
        const auto count = snapshot.pool->release_count();
        if (count != snapshot.value) {
            // Several releases since the snapshot end a single wait; storing the count makes the
            // next call wait for a newer one.
            snapshot.value = count;
            co_return;
        }
        co_await snapshot.pool->released().wait(epoch);
    }
}

}  // namespace segmented::adaptive_capacity
