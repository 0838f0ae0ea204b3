// The lane capacity pool shared by every download: each lane an adaptive
// attempt runs above its baseline holds one unit of it, so the extra lanes
// of the whole system can be bounded. An attempt holds its units through one
// lease; dropping the lease gives them back.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/notifier.hpp"

namespace segmented::adaptive_capacity {

enum class Mode : std::uint8_t { Unbounded, Disabled, Bounded };

class AdaptiveCapacityPool {
  public:
    static std::shared_ptr<AdaptiveCapacityPool> unbounded();
    static std::shared_ptr<AdaptiveCapacityPool> disabled();
    static std::shared_ptr<AdaptiveCapacityPool> bounded(std::uint64_t total);

    AdaptiveCapacityPool(Mode mode, std::uint64_t total) : mode_(mode), total_(total) {}

    Mode mode() const { return mode_; }
    std::uint64_t total() const { return total_; }
    std::uint64_t held() const;           // units leased now (bounded mode only)
    std::uint64_t release_count() const;  // raised by every release

    // Internal to the pool's operations below.
    std::uint64_t take_up_to(std::uint64_t n);  // bounded: what was taken
    bool take_exactly(std::uint64_t n);
    void give_back(std::uint64_t n);
    const runtime::Notifier& released() const { return released_; }

  private:
    const Mode mode_;
    const std::uint64_t total_;
    mutable std::mutex mutex_;
    std::uint64_t held_ = 0;
    std::uint64_t release_count_ = 0;
    runtime::Notifier released_;
};

enum class GrowResult : std::uint8_t { Refused, Overflow, Grown };

struct ShrinkResult {
    bool reduced = false;
    std::uint64_t released = 0;  // when reduced
    std::uint64_t units = 0;     // the lease's units when not reduced
    std::uint64_t target = 0;
};

// Units one attempt holds; only a lease of a bounded pool counts against it.
class CapacityLease {
  public:
    CapacityLease() = default;
    CapacityLease(std::uint64_t units, std::shared_ptr<AdaptiveCapacityPool> counted)
        : units_(units), pool_(std::move(counted)) {}
    CapacityLease(CapacityLease&& other) noexcept;
    CapacityLease& operator=(CapacityLease&& other) noexcept;
    CapacityLease(const CapacityLease&) = delete;
    CapacityLease& operator=(const CapacityLease&) = delete;
    ~CapacityLease();  // gives every unit back

    std::uint64_t units() const { return units_; }
    bool counted() const { return pool_ != nullptr && pool_->mode() == Mode::Bounded; }

  private:
    friend GrowResult grow(CapacityLease&, std::uint64_t);
    friend ShrinkResult shrink_to(CapacityLease&, std::uint64_t);
    std::uint64_t units_ = 0;
    std::shared_ptr<AdaptiveCapacityPool> pool_;
};

// Up to `n` units: unbounded grants n uncounted, disabled 0, bounded what is
// free. A lease of a disabled or bounded pool stays bound to it (even with 0
// units) so that its grows are refused or counted.
CapacityLease try_acquire(const std::shared_ptr<AdaptiveCapacityPool>& pool, std::uint64_t n);

// All or nothing.
GrowResult grow(CapacityLease& lease, std::uint64_t n);

// Down to `n` units (n below the lease's units), giving the rest back.
ShrinkResult shrink_to(CapacityLease& lease, std::uint64_t n);

// Gives `n` units back and wakes every task waiting for a release.
void release(AdaptiveCapacityPool& pool, std::uint64_t n);

struct ReleaseSnapshot {
    std::shared_ptr<AdaptiveCapacityPool> pool;
    std::uint64_t value = 0;
};
ReleaseSnapshot release_snapshot(const std::shared_ptr<AdaptiveCapacityPool>& pool);
// Completes once a release came after the snapshot (at once when one came
// already) and moves the snapshot to the new count. Cancelling withdraws it.
asio::awaitable<void> wait_for_release(ReleaseSnapshot& snapshot);

}  // namespace segmented::adaptive_capacity
