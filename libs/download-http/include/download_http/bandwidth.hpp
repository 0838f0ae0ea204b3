// The global bandwidth limiter: a token bucket with a fair queue. Waiting
// downloads are served in turn, within a download its lanes in turn, within
// a lane its requests in arrival order.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "download_core/ids.hpp"
#include "runtime/notifier.hpp"

namespace download_http::bandwidth {

// A monotonic millisecond clock starting at 0, with a sleep. Shared by the
// limiter and the segmented engine; replaceable so both run on a manual
// clock in tests.
class LimiterClock {
  public:
    virtual ~LimiterClock() = default;
    virtual std::uint64_t now_ms() const = 0;
    // Completes once now_ms() has reached `deadline_ms` (at once when it has
    // already). Cancellable.
    virtual asio::awaitable<void> sleep_until(std::uint64_t deadline_ms) = 0;

    // How the limiter waits for "a deadline or a wake-up" as one operation,
    // without a race of coroutines: a clock on the steady clock names the
    // steady time of a reading; a clock moved by hand names the notifier it
    // wakes its sleepers with. A clock with neither is slept on through
    // `sleep_until`.
    virtual std::optional<std::chrono::steady_clock::time_point> steady_time_of(
        std::uint64_t ms) const {
        (void)ms;
        return std::nullopt;
    }
    virtual const runtime::Notifier* wake_notifier() const { return nullptr; }
};

// Whole milliseconds of the steady clock since this call; sleeps on a timer
// of the awaiting task's executor.
std::shared_ptr<LimiterClock> new_steady_clock();

// Time moves only when told to.
class ManualLimiterClock final : public LimiterClock {
  public:
    std::uint64_t now_ms() const override { return now_.load(); }
    asio::awaitable<void> sleep_until(std::uint64_t deadline_ms) override;

    void advance(std::uint64_t ms);  // wakes the sleepers whose deadline came
    std::size_t sleepers() const { return notifier_.waiting(); }
    const runtime::Notifier* wake_notifier() const override { return &notifier_; }

  private:
    std::atomic<std::uint64_t> now_{0};
    runtime::Notifier notifier_;
};

// Accepted limits: 65,536 to 10,737,418,240 bytes per second.
inline constexpr std::uint64_t min_limit = 65'536;
inline constexpr std::uint64_t max_limit = 10'737'418'240;
// The most one grant gives.
inline constexpr std::uint64_t max_grant = 65'536;

// A quarter second of the rate, at least 1 byte, at most 1 MiB.
std::uint64_t capacity(std::uint64_t rate);
// min(want, capacity(rate)), at least 1, at most 65,536.
std::uint64_t grant_size(std::uint64_t rate, std::uint64_t want);
// Milliseconds for `need` bytes to accrue at `rate`, rounded up, at least 1.
std::uint64_t wait_ms(std::uint64_t need, std::uint64_t rate);
// How long the head request sleeps on the steady clock when the bucket is
// empty: 15 ms, less only where a quarter of the bucket fills sooner (at
// least 1).
std::uint64_t head_pause_ms(std::uint64_t rate);
// How long the head sleeps instead for a caller that writes what it is
// granted in steps of head_pause_ms, one step at a time (a paced writer):
// the file grows as smoothly while the caller wakes up to four times less
// often. Never past half the bucket, so a late timer still leaves room for
// what accrues meanwhile; never shorter than head_pause_ms.
std::uint64_t paced_pause_ms(std::uint64_t rate);
// How long a request behind the head sleeps on the steady clock at the
// least: every change that can let it on (a grant, a withdrawn request, a
// new limit) wakes it, so its own timer is only a net, and one set to its
// grant's accrual would wake it every few milliseconds for nothing while
// other downloads or lanes take their turns.
inline constexpr std::uint64_t behind_head_pause_ms = 250;
// The least a head takes on the steady clock: what accrues in that pause,
// at most the grant size, at least 1 byte.
std::uint64_t useful_grant(std::uint64_t rate, std::uint64_t size);

struct LimiterState;

// Shared by reference counting (std::shared_ptr) among the setup step, the
// downloader, the segmented engine and the commands.
class BandwidthLimiter {
  public:
    explicit BandwidthLimiter(std::shared_ptr<LimiterClock> clock);
    ~BandwidthLimiter();
    BandwidthLimiter(const BandwidthLimiter&) = delete;
    BandwidthLimiter& operator=(const BandwidthLimiter&) = delete;

    const std::shared_ptr<LimiterClock>& clock() const { return clock_; }
    LimiterState& state() const { return *state_; }
    const runtime::Notifier& notifier() const { return notifier_; }

  private:
    std::shared_ptr<LimiterClock> clock_;
    std::unique_ptr<LimiterState> state_;
    runtime::Notifier notifier_;
};

// Unlimited, an empty bucket, on a steady clock started now.
std::shared_ptr<BandwidthLimiter> new_limiter();
// The same on the given clock (a manual one in tests).
std::shared_ptr<BandwidthLimiter> new_limiter(std::shared_ptr<LimiterClock> clock);

// Applies a limit at once (nothing: unlimited) and wakes every waiting
// request so it re-examines it. Leaving unlimited starts from an empty
// bucket.
void set_limit(const BandwidthLimiter& limiter, std::optional<std::uint64_t> bytes_per_second);
std::optional<std::uint64_t> current_limit(const BandwidthLimiter& limiter);
bool is_valid_limit(std::uint64_t bytes_per_second);

// Waits for permission to write body bytes: 0 for want 0, otherwise 1 to
// min(want, 65,536); write exactly that many and ask again for the rest.
// Lane 0 for a single stream. Abandoning the wait withdraws the request at
// once (and lets the next one proceed). `paced`: the caller writes its
// grants in steps (see paced_pause_ms), so a head sleeps that long.
asio::awaitable<std::uint64_t> acquire(std::shared_ptr<BandwidthLimiter> limiter,
                                       download_core::DownloadId download, std::uint32_t lane,
                                       std::uint64_t want, bool paced = false);

// The grant `acquire` would give at once, without queueing: when unlimited
// min(want, 65,536); when limited and nobody waits, min(tokens, grant
// size) while the bucket holds any. Nothing otherwise (then `acquire` and
// wait in line). One lock, no coroutine.
std::optional<std::uint64_t> try_acquire(BandwidthLimiter& limiter,
                                         const download_core::DownloadId& download,
                                         std::uint32_t lane, std::uint64_t want);

// Requests queued now (tests, diagnostics).
std::size_t queued(const BandwidthLimiter& limiter);
// The downloads the limit granted bytes to over the last second (at least
// 1): the limit is shared evenly among them.
std::size_t sharing_downloads(const BandwidthLimiter& limiter);

}  // namespace download_http::bandwidth
