#include "download_http/bandwidth.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "runtime/pending_op.hpp"

namespace download_http::bandwidth {

// 128-bit intermediates for rate and date arithmetic (a GCC extension).
__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

// ------------------------------------------------------------------ clocks

namespace {

class SteadyLimiterClock final : public LimiterClock {
  public:
    std::uint64_t now_ms() const override {
        const auto elapsed = std::chrono::steady_clock::now() - start_;
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }

    std::optional<std::chrono::steady_clock::time_point> steady_time_of(
        std::uint64_t ms) const override {
        return start_ + std::chrono::milliseconds(ms);
    }

    asio::awaitable<void> sleep_until(std::uint64_t deadline_ms) override {
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 start_ + std::chrono::milliseconds(deadline_ms));
        co_await timer.async_wait(asio::use_awaitable);
    }

  private:
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

std::shared_ptr<LimiterClock> new_steady_clock() { return std::make_shared<SteadyLimiterClock>(); }

asio::awaitable<void> ManualLimiterClock::sleep_until(std::uint64_t deadline_ms) {
    for (;;) {
        const auto epoch = notifier_.epoch();
        if (now_.load() >= deadline_ms) co_return;
        co_await notifier_.wait(epoch);
    }
}

void ManualLimiterClock::advance(std::uint64_t ms) {
    now_.fetch_add(ms);
    notifier_.notify_all();
}

// ----------------------------------------------------------------- arithmetic

std::uint64_t capacity(std::uint64_t rate) {
    if (rate <= 3) return 1;
    if (rate < 4'194'304) return rate / 4;
    return 1'048'576;
}

std::uint64_t grant_size(std::uint64_t rate, std::uint64_t want) {
    return std::min(std::max<std::uint64_t>(std::min(want, capacity(rate)), 1), max_grant);
}

std::uint64_t wait_ms(std::uint64_t need, std::uint64_t rate) {
    if (rate == 0) return 1;
    const u128 product = static_cast<u128>(need) * 1000;
    const u128 ms = (product + rate - 1) / rate;
    if (ms > std::numeric_limits<std::uint64_t>::max())
        return std::numeric_limits<std::uint64_t>::max();
    return std::max<std::uint64_t>(static_cast<std::uint64_t>(ms), 1);
}

std::uint64_t head_pause_ms(std::uint64_t rate) {
    // 15 ms, or a quarter of the bucket when that fills sooner: a late
    // timer or a slow write still leaves room for what accrues meanwhile.
    // Each wake-up writes what accrued as one step of the file's growth, so
    // a second of it can run ahead of the limit by one step (1.5 %);
    // shorter pauses cost wake-ups.
    constexpr std::uint64_t most = 15;
    const auto per_pause = static_cast<std::uint64_t>(static_cast<u128>(rate) * most / 1000);
    const auto pause = wait_ms(std::min(per_pause, capacity(rate) / 4), rate);
    return std::min(pause, most);
}

std::uint64_t paced_pause_ms(std::uint64_t rate) {
    constexpr std::uint64_t steps = 4;
    const auto step = head_pause_ms(rate);
    const auto half_bucket = wait_ms(std::max<std::uint64_t>(capacity(rate) / 2, 1), rate);
    return std::max(step, std::min(steps * step, half_bucket));
}

std::uint64_t useful_grant(std::uint64_t rate, std::uint64_t size) {
    const auto per_pause = static_cast<u128>(rate) * head_pause_ms(rate) / 1000;
    return std::max<std::uint64_t>(static_cast<std::uint64_t>(std::min<u128>(per_pause, size)), 1);
}

bool is_valid_limit(std::uint64_t bytes_per_second) {
    return bytes_per_second >= min_limit && bytes_per_second <= max_limit;
}

// ------------------------------------------------------------------- state

struct LaneQueue {
    std::uint32_t lane;
    std::deque<std::uint64_t> tickets;
};

struct LimiterState {
    std::mutex mutex;
    std::optional<std::uint64_t> limit;
    std::deque<download_core::DownloadId> download_ring;
    std::unordered_map<download_core::DownloadId, std::deque<LaneQueue>> lanes;
    std::uint64_t tokens = 0;
    std::uint64_t last_refill_ms = 0;
    std::uint64_t next_ticket = 0;
    // When each download last had a grant under a limit: who shares it.
    std::unordered_map<download_core::DownloadId, std::uint64_t> granted_at;
    static constexpr std::uint64_t kSharingSpan = 1000;  // ms

    void note_grant(const download_core::DownloadId& download, std::uint64_t now) {
        granted_at[download] = now;
        // Nobody may ask who shares for a long time: what is long past goes.
        if (granted_at.size() > 256) forget_grants_before(now);
    }
    void forget_grants_before(std::uint64_t now) {
        std::erase_if(granted_at,
                      [now](const auto& entry) { return now > entry.second + kSharingSpan; });
    }

    void refill(std::uint64_t now) {
        if (!limit) {
            last_refill_ms = now;
            return;
        }
        if (now <= last_refill_ms) return;
        const u128 accrued = static_cast<u128>(*limit) * (now - last_refill_ms) / 1000;
        const u128 sum = static_cast<u128>(tokens) + accrued;
        tokens = static_cast<std::uint64_t>(std::min<u128>(sum, capacity(*limit)));
        last_refill_ms = now;
    }

    void enqueue(const download_core::DownloadId& download, std::uint32_t lane,
                 std::uint64_t ticket) {
        auto [entry, created] = lanes.try_emplace(download);
        auto& queues = entry->second;
        auto queue = std::find_if(queues.begin(), queues.end(),
                                  [lane](const LaneQueue& q) { return q.lane == lane; });
        if (queue != queues.end()) {
            queue->tickets.push_back(ticket);
        } else {
            queues.push_back(LaneQueue{lane, {ticket}});
        }
        if (created) download_ring.push_back(download);
    }

    bool holds_head(std::uint64_t ticket) const {
        if (download_ring.empty()) return false;
        const auto entry = lanes.find(download_ring.front());
        return entry != lanes.end() && entry->second.front().tickets.front() == ticket;
    }

    // Removes a queued ticket, dropping an emptied lane queue and an emptied
    // download. False when it was not queued.
    bool remove(const download_core::DownloadId& download, std::uint32_t lane,
                std::uint64_t ticket) {
        const auto entry = lanes.find(download);
        if (entry == lanes.end()) return false;
        auto& queues = entry->second;
        const auto queue = std::find_if(queues.begin(), queues.end(),
                                        [lane](const LaneQueue& q) { return q.lane == lane; });
        if (queue == queues.end()) return false;
        const auto it = std::find(queue->tickets.begin(), queue->tickets.end(), ticket);
        if (it == queue->tickets.end()) return false;
        queue->tickets.erase(it);
        if (queue->tickets.empty()) queues.erase(queue);
        if (queues.empty()) {
            lanes.erase(entry);
            std::erase(download_ring, download);
        }
        return true;
    }

    // After a grant: the served lane and download go to the back of their
    // rings when they are still at the front.
    void rotate(const download_core::DownloadId& download, std::uint32_t lane) {
        const auto entry = lanes.find(download);
        if (entry != lanes.end()) {
            auto& queues = entry->second;
            if (queues.front().lane == lane) {
                auto served = std::move(queues.front());
                queues.pop_front();
                queues.push_back(std::move(served));
            }
        }
        if (!download_ring.empty() && download_ring.front() == download) {
            download_ring.pop_front();
            download_ring.push_back(download);
        }
    }

    std::size_t queued() const {
        std::size_t n = 0;
        for (const auto& [id, queues] : lanes) {
            for (const auto& q : queues) n += q.tickets.size();
        }
        return n;
    }
};

BandwidthLimiter::BandwidthLimiter(std::shared_ptr<LimiterClock> clock)
    : clock_(std::move(clock)), state_(std::make_unique<LimiterState>()) {
    state_->last_refill_ms = clock_->now_ms();
}

BandwidthLimiter::~BandwidthLimiter() = default;

std::shared_ptr<BandwidthLimiter> new_limiter() { return new_limiter(new_steady_clock()); }

std::shared_ptr<BandwidthLimiter> new_limiter(std::shared_ptr<LimiterClock> clock) {
    return std::make_shared<BandwidthLimiter>(std::move(clock));
}

void set_limit(const BandwidthLimiter& limiter, std::optional<std::uint64_t> bytes_per_second) {
    auto& state = limiter.state();
    {
        std::lock_guard lock(state.mutex);
        const auto now = limiter.clock()->now_ms();
        if (state.limit && now > state.last_refill_ms) state.refill(now);
        state.limit = bytes_per_second;
        state.last_refill_ms = now;
        state.tokens = bytes_per_second ? std::min(state.tokens, capacity(*bytes_per_second)) : 0;
    }
    limiter.notifier().notify_all();
}

std::optional<std::uint64_t> current_limit(const BandwidthLimiter& limiter) {
    std::lock_guard lock(limiter.state().mutex);
    return limiter.state().limit;
}

std::size_t sharing_downloads(const BandwidthLimiter& limiter) {
    auto& state = limiter.state();
    const auto now = limiter.clock()->now_ms();
    std::lock_guard lock(state.mutex);
    state.forget_grants_before(now);
    return std::max<std::size_t>(1, state.granted_at.size());
}

std::size_t queued(const BandwidthLimiter& limiter) {
    std::lock_guard lock(limiter.state().mutex);
    return limiter.state().queued();
}

// ----------------------------------------------------------------- acquire

std::optional<std::uint64_t> try_acquire(BandwidthLimiter& limiter,
                                         const download_core::DownloadId& download,
                                         std::uint32_t lane, std::uint64_t want) {
    (void)lane;
    if (want == 0) return 0;
    auto& state = limiter.state();
    std::uint64_t take = 0;
    {
        std::lock_guard lock(state.mutex);
        if (!state.limit) return std::min(want, max_grant);
        // Anyone in line goes first: the same grant a queued request would
        // get as the only one in line, with no ticket to rotate.
        if (!state.download_ring.empty()) return std::nullopt;
        const auto now = limiter.clock()->now_ms();
        state.refill(now);
        if (state.tokens == 0) return std::nullopt;
        take = std::min(state.tokens, grant_size(*state.limit, want));
        state.tokens -= take;
        state.note_grant(download, now);
    }
    // Nobody is in line, so nobody needs waking.
    return take;
}

namespace {

// Takes a queued request out of the line when it ends without a grant,
// however it ends (withdrawn by cancellation, or the limit went away).
class TicketHold {
  public:
    TicketHold(const BandwidthLimiter& limiter, const download_core::DownloadId& download,
               std::uint32_t lane, std::uint64_t ticket)
        : limiter_(limiter), download_(download), lane_(lane), ticket_(ticket) {}
    TicketHold(const TicketHold&) = delete;
    TicketHold& operator=(const TicketHold&) = delete;
    ~TicketHold() { withdraw(); }

    void granted() { active_ = false; }

    void withdraw() {
        if (!active_) return;
        active_ = false;
        bool removed = false;
        {
            std::lock_guard lock(limiter_.state().mutex);
            removed = limiter_.state().remove(download_, lane_, ticket_);
        }
        if (removed) limiter_.notifier().notify_all();
    }

  private:
    const BandwidthLimiter& limiter_;
    download_core::DownloadId download_;
    std::uint32_t lane_;
    std::uint64_t ticket_;
    bool active_ = true;
};

// One wait for whichever comes first: a wake-up of the limiter, the clock
// reaching the deadline (a steady timer), or a wake-up of a clock moved by
// hand. Whatever fires first completes the waiting coroutine and takes the
// others back; a cancelled wait takes them all back. No coroutine is
// started and nothing is thrown unless the wait is cancelled.
class WakeRace : public std::enable_shared_from_this<WakeRace> {
  public:
    WakeRace(runtime::PendingOpPtr<> op, asio::any_io_executor executor)
        : op_(std::move(op)), executor_(std::move(executor)) {}

    void start(const runtime::Notifier& limiter, runtime::Notifier::Epoch limiter_epoch,
               const runtime::Notifier* clock, runtime::Notifier::Epoch clock_epoch,
               std::optional<std::chrono::steady_clock::time_point> at) {
        std::weak_ptr<WakeRace> weak = shared_from_this();
        op_->on_cancel([weak] {
            if (auto race = weak.lock()) race->finish(asio::error::operation_aborted);
        });
        auto fire = [self = shared_from_this()](std::error_code ec) {
            if (!ec) self->finish({});
        };
        const auto limiter_id = limiter.park(limiter_epoch, runtime::callback_op(fire));
        std::optional<std::uint64_t> clock_id;
        if (clock) clock_id = clock->park(clock_epoch, runtime::callback_op(fire));
        if (at) {
            // On the waiting coroutine's executor: the timer is touched there only.
            timer_.emplace(executor_, *at);
            timer_->async_wait([self = shared_from_this()](std::error_code ec) {
                if (ec) return;
                {
                    // It has fired: nothing to cancel.
                    std::lock_guard lock(self->mutex_);
                    self->timer_fired_ = true;
                }
                self->finish({});
            });
        }
        bool fired = false;
        {
            std::lock_guard lock(mutex_);
            limiter_ = &limiter;
            limiter_id_ = limiter_id;
            clock_ = clock;
            clock_id_ = clock_id;
            has_timer_ = at.has_value();
            fired = fired_;
        }
        if (fired) take_back();
    }

  private:
    void finish(std::error_code ec) {
        runtime::PendingOpPtr<> done;
        {
            std::lock_guard lock(mutex_);
            if (fired_) return;
            fired_ = true;
            done = std::move(op_);
        }
        take_back();
        done->complete(ec);
    }

    void take_back() {
        std::optional<std::uint64_t> limiter_id;
        std::optional<std::uint64_t> clock_id;
        bool has_timer = false;
        {
            std::lock_guard lock(mutex_);
            limiter_id = std::exchange(limiter_id_, std::nullopt);
            clock_id = std::exchange(clock_id_, std::nullopt);
            has_timer = std::exchange(has_timer_, false) && !timer_fired_;
        }
        if (limiter_id) limiter_->withdraw(*limiter_id);
        if (clock_id) clock_->withdraw(*clock_id);
        if (has_timer) {
            asio::post(executor_, [self = shared_from_this()] {
                if (self->timer_) self->timer_->cancel();
            });
        }
    }

    std::mutex mutex_;
    bool fired_ = false;          // under mutex_
    runtime::PendingOpPtr<> op_;  // under mutex_
    const runtime::Notifier* limiter_ = nullptr;
    std::optional<std::uint64_t> limiter_id_;  // under mutex_
    const runtime::Notifier* clock_ = nullptr;
    std::optional<std::uint64_t> clock_id_;  // under mutex_
    bool has_timer_ = false;                 // under mutex_
    bool timer_fired_ = false;               // under mutex_
    asio::any_io_executor executor_;
    std::optional<asio::steady_timer> timer_;  // on executor_ only
};

asio::awaitable<void> wait_for_wake(const runtime::Notifier& limiter,
                                    runtime::Notifier::Epoch limiter_epoch,
                                    const runtime::Notifier* clock,
                                    runtime::Notifier::Epoch clock_epoch,
                                    std::optional<std::chrono::steady_clock::time_point> at) {
    auto executor = co_await asio::this_coro::executor;
    auto start = [&](runtime::PendingOpPtr<> op) {
        auto race = std::make_shared<WakeRace>(std::move(op), executor);
        race->start(limiter, limiter_epoch, clock, clock_epoch, at);
    };
    co_await runtime::suspend<>(std::move(start));
}

// Whichever comes first: the clock reaching the deadline or a wake-up, for
// a clock that offers neither a steady time nor a notifier.
asio::awaitable<void> sleep_or_wake(LimiterClock& clock, std::uint64_t deadline,
                                    const runtime::Notifier& notifier,
                                    runtime::Notifier::Epoch epoch) {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::experimental::make_parallel_group(
        asio::co_spawn(executor, clock.sleep_until(deadline), asio::experimental::deferred),
        asio::co_spawn(executor, notifier.wait(epoch), asio::experimental::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::uint64_t> acquire(std::shared_ptr<BandwidthLimiter> limiter,
                                       download_core::DownloadId download, std::uint32_t lane,
                                       std::uint64_t want, bool paced) {
    if (want == 0) co_return 0;
    auto& state = limiter->state();
    auto& clock = *limiter->clock();
    const auto& notifier = limiter->notifier();

    std::uint64_t size = 0;
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(state.mutex);
        if (state.limit) {
            size = grant_size(*state.limit, want);
            ticket = state.next_ticket++;
            state.enqueue(download, lane, ticket);
        }
    }
    if (size == 0) co_return std::min(want, max_grant);  // unlimited: nothing queued

    TicketHold hold(*limiter, download, lane, ticket);
    const runtime::Notifier* clock_notifier = clock.wake_notifier();
    // Only the real clock coalesces; a clock moved by hand shows every step.
    const bool coalesce = clock.steady_time_of(0).has_value();
    for (;;) {
        const auto epoch = notifier.epoch();  // before the check: no lost wake-up
        const auto clock_epoch = clock_notifier ? clock_notifier->epoch() : 0;
        std::uint64_t deadline = 0;
        std::uint64_t steady_deadline = 0;
        {
            std::unique_lock lock(state.mutex);
            const auto now = clock.now_ms();
            state.refill(now);
            if (!state.limit) {
                lock.unlock();
                hold.withdraw();
                co_return size;
            }
            const bool head = state.holds_head(ticket);
            const auto least = coalesce ? useful_grant(*state.limit, size) : 1;
            if (head && state.tokens >= least) {
                auto take = std::min(state.tokens, size);
                // On the real clock heads sleep for pauses of different
                // lengths (a paced writer four times longer), so what a turn
                // finds in the bucket differs. While another download waits,
                // a turn takes one pause's worth and leaves the rest to the
                // next turn: downloads share the bytes evenly, not only the
                // turns.
                if (coalesce && state.download_ring.size() > 1) take = std::min(take, least);
                state.tokens -= take;
                state.remove(download, lane, ticket);
                state.note_grant(download, now);
                state.rotate(download, lane);
                hold.granted();
                lock.unlock();
                notifier.notify_all();
                co_return take;
            }
            const auto need = head ? 1 : size;
            deadline = now + wait_ms(need, *state.limit);
            // On the real clock a head whose bucket holds less than a useful
            // piece wakes once a pause's worth has accrued, not every
            // millisecond: the bucket keeps it all, so the rate is the same,
            // with a tenth of the wake-ups (and of the writes between them).
            // A wake-up by a grant or a withdrawn request still comes at once;
            // behind the head only such a wake-up can let a request on.
            if (head) {
                steady_deadline =
                    now + (paced ? paced_pause_ms(*state.limit) : head_pause_ms(*state.limit));
            } else {
                steady_deadline = now + behind_head_pause_ms;
            }
        }
        const auto at = clock.steady_time_of(std::max(deadline, steady_deadline));
        if (at || clock_notifier) {
            co_await wait_for_wake(notifier, epoch, clock_notifier, clock_epoch, at);
        } else {
            co_await sleep_or_wake(clock, deadline, notifier, epoch);
        }
        // An abandoned request stops here; `hold` then leaves the line.
        auto cancel = co_await asio::this_coro::cancellation_state;
        if (cancel.cancelled() != asio::cancellation_type::none) {
            throw asio::system_error(asio::error::operation_aborted);
        }
    }
}

}  // namespace download_http::bandwidth
