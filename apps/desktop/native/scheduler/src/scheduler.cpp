#include "scheduler/scheduler.hpp"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <expected>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "download_core/retry.hpp"
#include "download_core/source_url.hpp"
#include "persistence/clock.hpp"
#include "persistence/queue.hpp"
#include "persistence/retry.hpp"
#include "persistence/status.hpp"
#include "platform/boot_timer.hpp"
#include "platform/clock_watch.hpp"
#include "platform/files.hpp"
#include "platform/process_memory.hpp"

namespace scheduler {
namespace {

using download_core::DownloadId;
using download_core::DownloadRecord;
using download_core::DownloadStatus;
using download_core::QueueIntent;
using persistence::Connection;

constexpr const char* kNoIntentMessage = "this queued download could not be started";

std::int64_t now_of(const SchedulerDeps& deps) {
    return deps.now_ms ? std::max<std::int64_t>(deps.now_ms(), 0) : persistence::now_ms();
}

// Stored bytes mean resume without looking; otherwise the partial file
// (never followed through a link) decides, and an unreadable one resumes.
QueueIntent retry_intent(const DownloadRecord& row) {
    if (row.downloaded_bytes > 0) return QueueIntent::Resume;
    if (!row.destination) return QueueIntent::Fresh;
    auto partial = platform::symlink_metadata(std::filesystem::path(*row.destination + ".part"));
    if (partial) return QueueIntent::Resume;
    return partial.error().kind == platform::FileErrorKind::NotFound ? QueueIntent::Fresh
                                                                     : QueueIntent::Resume;
}

// The pass's reads, on one connection of the pool held between them (each
// statement its own snapshot, as through Store::run). It goes back to the
// pool before a write that may wait, so that no reader is kept from it
// meanwhile; when none can be had, each read asks the pool itself.
class PassReads {
  public:
    explicit PassReads(const persistence::Store& store) : store_(store) {}

    template <class F, class... Args>
    auto run(F&& f, Args&&... args) const {
        if (!held_)
            if (auto got = store_.acquire()) held_.emplace(std::move(*got));
        if (held_) return std::invoke(std::forward<F>(f), **held_, std::forward<Args>(args)...);
        return store_.run(std::forward<F>(f), std::forward<Args>(args)...);
    }
    void release() const { held_.reset(); }

  private:
    const persistence::Store& store_;
    mutable std::optional<persistence::PooledConnection> held_;
};

// The earliest automatic retry's time; nothing when none waits or the
// read failed.
std::optional<std::int64_t> next_retry(const PassReads& reads) {
    auto retry = reads.run([](Connection& c) { return persistence::next_retry_at(c); });
    return retry ? *retry : std::nullopt;
}

// A retry waits at most the policy's longest delay; a deadline further ahead
// was reckoned before the clock was set back and is due now.
const std::int64_t kLongestRetryWait = download_core::RetryPolicy{}.longest_delay_ms();

std::size_t promote_due_retries(const SchedulerDeps& deps) {
    const auto now = now_of(deps);
    auto due =
        deps.store.run([](Connection& c, std::int64_t at,
                          std::int64_t wait) { return persistence::due_retries(c, at, wait); },
                       now, kLongestRetryWait);
    if (!due) return 0;
    std::size_t promoted = 0;
    for (const auto& row : *due) {
        const auto intent = retry_intent(row);
        auto changed =
            deps.store.run([](Connection& c, const DownloadId& id,
                              QueueIntent i) { return persistence::promote_due_retry(c, id, i); },
                           row.id, intent);
        if (changed && *changed > 0) ++promoted;
    }
    return promoted;
}

bool window_closed(const SchedulerDeps& deps, std::int64_t now) {
    const auto window = deps.limits->window();
    if (!window.enabled) return false;
    auto state = deps.offsets
                     ? download_window::evaluate(window.start, window.end, now, deps.offsets)
                     : download_window::evaluate(window.start, window.end, now);
    return state && !state->open;
}

struct Candidate {
    DownloadRecord row;
    std::string host;
};

// Up to `wanted` eligible rows in queue order that this pass has not set
// aside, each of a host under the per-host limit (0: no limit) with the
// rows picked before it counted. Fewer when the queue runs out or a read
// fails (`failed` is then set).
std::vector<Candidate> find_candidates(const SchedulerDeps& deps, const PassReads& reads,
                                       std::uint32_t per_host,
                                       const std::unordered_set<DownloadId>& skipped,
                                       std::size_t wanted, bool& failed) {
    std::vector<Candidate> found;
    std::unordered_map<std::string, std::uint32_t> picked;
    const auto now = now_of(deps);
    // Without a per-host limit the head of the queue is what the pass can
    // use: read only as many rows as it may take, not a page.
    std::int64_t limit = kQueuePageSize;
    if (per_host == 0)
        limit = std::min<std::int64_t>(kQueuePageSize,
                                       static_cast<std::int64_t>(wanted + skipped.size()));
    std::optional<persistence::QueueCursor> cursor;
    for (;;) {
        auto page = reads.run(
            [](Connection& c, std::int64_t at, const std::optional<persistence::QueueCursor>& after,
               std::int64_t size) { return persistence::queued_page(c, at, after, size); },
            now, cursor, limit);
        if (!page) failed = true;
        if (!page || page->empty()) return found;
        for (auto& row : *page) {
            if (skipped.contains(row.id)) continue;
            auto host = download_core::host_key(row.original_url);
            if (per_host > 0) {
                auto& taken = picked[host];
                if (registry::count_active_for_host(*deps.registry, host) + taken >= per_host)
                    continue;
                ++taken;
            }
            found.push_back(Candidate{std::move(row), std::move(host)});
            if (found.size() >= wanted) return found;
        }
        if (static_cast<std::int64_t>(page->size()) < limit) return found;
        cursor = persistence::QueueCursor::after(page->back());
        limit = kQueuePageSize;
    }
}

// Lets go of a registration that will not become a run. A cancel answered
// as sent to it meanwhile is carried out first, or it would be lost.
void give_up(const SchedulerDeps& deps, registry::ActiveGuard& guard) {
    if (guard.release_unless_canceled()) return;
    if (deps.carry_out_cancel) deps.carry_out_cancel(guard.id());
    guard.release();
}

struct Admission {
    std::size_t admitted = 0;
    bool at_active_limit = false;  // it ended because every active slot is taken
    bool failed = false;           // a read or write of the admission failed
};

struct Registered {
    DownloadId id;
    QueueIntent intent;
    registry::ActiveGuard guard;
    std::optional<DownloadRecord> claimed;  // the row as the claim wrote it
};

// Claims every registered row in one transaction, each with the guarded
// write: one commit for the batch rather than one each. A failed write
// claims none of them, and answers false.
bool claim_rows(const SchedulerDeps& deps, std::vector<Registered>& rows) {
    const auto now = now_of(deps);
    using Claimed = std::vector<std::optional<DownloadRecord>>;
    auto claimed =
        deps.store.write([&](Connection& c) -> std::expected<Claimed, persistence::StoreError> {
            Claimed won;
            won.reserve(rows.size());
            for (const auto& r : rows) {
                auto row = persistence::claim_queued_row(c, r.id, now);
                if (!row) return std::unexpected(std::move(row.error()));
                won.push_back(std::move(*row));
            }
            return won;
        });
    if (!claimed) return false;
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].claimed = std::move((*claimed)[i]);
    return true;
}

Admission admit(const SchedulerDeps& deps, const PassReads& reads) {
    Admission admission;
    std::size_t& admitted = admission.admitted;
    // Rows set aside for this pass: already registered, lost their claim,
    // or a write about them failed. Each is looked at once per pass, so a
    // failing row cannot hold admission in a loop.
    std::unordered_set<DownloadId> skipped;
    for (;;) {
        if (!deps.limits->dispatch_running.load()) break;
        const std::size_t active = registry::active_count(*deps.registry);
        const std::size_t most = deps.limits->max_active.load();
        if (active >= most) {
            admission.at_active_limit = true;
            break;
        }
        // As many of the queue's head as there are free slots, in order.
        auto candidates = find_candidates(deps, reads, deps.limits->per_host.load(), skipped,
                                          most - active, admission.failed);
        if (candidates.empty()) break;

        std::vector<Registered> batch;
        batch.reserve(candidates.size());
        for (auto& candidate : candidates) {
            const auto id = candidate.row.id;
            if (!candidate.row.queue_intent) {
                reads.release();
                auto noted = deps.store.run(
                    [](Connection& c, const DownloadId& row) {
                        return persistence::set_last_error(c, row, std::string(kNoIntentMessage));
                    },
                    id);
                // Only over "queued": a cancel since the read keeps its write.
                auto stored = deps.store.run(
                    [](Connection& c, const DownloadId& row) {
                        return persistence::set_status_if(c, row, DownloadStatus::Interrupted,
                                                          DownloadStatus::Queued);
                    },
                    id);
                if (!noted || !stored) {
                    skipped.insert(id);
                    admission.failed = true;
                }
                continue;
            }
            // Registration first, so the row is never "probing" without an owner.
            auto guard = registry::claim_active(deps.registry, id, candidate.host);
            if (!guard) {
                // A run task still owns this id; its own writes decide the row.
                skipped.insert(id);
                continue;
            }
            batch.push_back(Registered{id, *candidate.row.queue_intent, std::move(*guard)});
        }
        if (batch.empty()) continue;

        // Guarded by the whole eligibility test: a cancel, pause or
        // reschedule that landed since the read keeps its write.
        reads.release();
        if (!claim_rows(deps, batch)) admission.failed = true;
        // A pause-all that came since the loop's check may have read these
        // rows while still "queued" and signalled nothing: they go back.
        // After this check a pause-all finds them "probing" and signals them.
        // So does a window that closed since the pass judged it open.
        // A failed write leaves a row claimed: it runs rather than stay
        // "probing" without an owner.
        const bool paused =
            !deps.limits->dispatch_running.load() || window_closed(deps, now_of(deps));
        for (auto& r : batch) {
            if (!r.claimed) {
                give_up(deps, r.guard);
                skipped.insert(r.id);
                continue;
            }
            if (paused) {
                auto back = deps.store.run(
                    [](Connection& c, const DownloadId& row) {
                        return persistence::set_status_if(c, row, DownloadStatus::Queued,
                                                          DownloadStatus::Probing);
                    },
                    r.id);
                if (back) {
                    give_up(deps, r.guard);
                    continue;
                }
            }
            deps.dispatch(ClaimedDownload{r.id, r.intent, std::move(r.claimed)},
                          std::move(r.guard));
            ++admitted;
        }
        if (paused) break;
    }
    return admission;
}

// `since`: the instant admission was judged at. A start or a window
// boundary after it that has come due by now gives no wait at all: the
// admission's reads may have been too early for it.
std::optional<std::chrono::milliseconds> sleep_for(const SchedulerDeps& deps,
                                                   const PassReads& reads,
                                                   const Admission& admission, std::int64_t since,
                                                   std::optional<std::int64_t> retry) {
    using std::chrono::milliseconds;
    const auto now = now_of(deps);
    std::optional<milliseconds> sleep;
    auto consider = [&](milliseconds d) { sleep = sleep ? std::min(*sleep, d) : d; };

    if (retry) {
        // Promotion ran just before: a deadline still past means its write
        // failed, and waiting zero would spin on the failing store.
        const auto until = *retry > now ? milliseconds(*retry - now) : kFailedPromotionPause;
        consider(std::min(until, kRetryWaitCeiling));
    }
    // With every slot taken a start that comes due cannot be admitted
    // before a run ends, and the end of a run wakes the scheduler: the
    // read (a scan of the queue) would only add a pass that admits nothing.
    // A failed read or claim (the write lock held past the busy time-out,
    // say) set rows aside that may be admitted once the store answers
    // again; no wake-up may come for them.
    if (admission.failed) consider(kFailedAdmissionPause);
    if (!admission.at_active_limit) {
        auto start = reads.run(
            [](Connection& c, std::int64_t at) { return persistence::next_scheduled_start(c, at); },
            since);
        if (start && *start) consider(milliseconds(std::max<std::int64_t>(**start - now, 0)));
    }
    auto boundary = deps.offsets ? time_until(*deps.limits, since, deps.offsets)
                                 : time_until(*deps.limits, since);
    if (boundary) consider(std::max(*boundary - milliseconds(now - since), milliseconds(0)));
    return sleep;
}

}  // namespace

PassReport run_pass(const SchedulerDeps& deps) {
    PassReport report;
    // The due rows are read only when the earliest retry has come: most
    // passes have none waiting, and that one read also serves the sleep.
    const PassReads reads(deps.store);
    auto retry = next_retry(reads);
    // One beyond the longest wait is due too: after the clock went back the
    // earliest deadline may be one of those.
    const auto now = now_of(deps);
    if (retry && (*retry <= now || *retry - now > kLongestRetryWait)) {
        reads.release();
        report.promoted = promote_due_retries(deps);
        retry = next_retry(reads);
    }
    const auto since = now_of(deps);
    Admission admission;
    if (!window_closed(deps, since)) admission = admit(deps, reads);
    report.admitted = admission.admitted;
    report.sleep = sleep_for(deps, reads, admission, since, retry);
    return report;
}

// The free memory the heaps may keep while downloads run, and how often
// it is looked at.
constexpr std::size_t kFreeMemoryKept = 24u << 20;
constexpr std::chrono::seconds kFreeMemoryLook{1};

// The longest single timer wait. A start can lie further ahead than the
// timer's clock counts (about 292 years in nanoseconds): the conversion
// would overflow and the task would spin. A pass after a day recomputes.
constexpr std::chrono::milliseconds kLongestSleep = std::chrono::hours(24);

// The wait between passes, on a clock that counts a suspend where there is
// one: a window that opens or a start that comes due while the machine
// sleeps is seen when it wakes, not as much later as it slept. The wait
// also ends when the system clock is set or the zone changes, since its
// length was worked out from times of day that have now moved.
class PassTimer {
  public:
    PassTimer(const asio::any_io_executor& executor, const std::filesystem::path& zone_file)
        : steady_(executor), boot_(executor), watch_(zone_file), moved_(executor) {
        if (const int timer = platform::boot_timer::create(); timer >= 0) boot_.assign(timer);
        if (watch_.fd() >= 0) moved_.assign(watch_.fd());
    }
    ~PassTimer() {
        // The watch closes its own descriptor.
        if (moved_.is_open()) (void)moved_.release();
    }
    PassTimer(const PassTimer&) = delete;
    PassTimer& operator=(const PassTimer&) = delete;

    asio::awaitable<void> wait(std::chrono::milliseconds duration) {
        using namespace asio::experimental::awaitable_operators;
        if (moved_.is_open()) {
            co_await (elapse(duration) || clock_moved());
        } else {
            co_await elapse(duration);
        }
    }

  private:
    asio::awaitable<void> elapse(std::chrono::milliseconds duration) {
        if (boot_.is_open() && platform::boot_timer::set(boot_.native_handle(), duration)) {
            co_await boot_.async_wait(asio::posix::stream_descriptor::wait_read,
                                      asio::use_awaitable);
            co_return;
        }
        steady_.expires_after(duration);
        co_await steady_.async_wait(asio::use_awaitable);
    }

    asio::awaitable<void> clock_moved() {
        for (;;) {
            co_await moved_.async_wait(asio::posix::stream_descriptor::wait_read,
                                       asio::use_awaitable);
            if (watch_.take()) co_return;
        }
    }

    asio::steady_timer steady_;
    asio::posix::stream_descriptor boot_;
    platform::ClockWatch watch_;
    asio::posix::stream_descriptor moved_;
};

asio::awaitable<void> run_scheduler(SchedulerDeps deps, runtime::BlockingExecutor pool) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    PassTimer timer(executor, deps.zone_file);
    // Whether downloads ran since the heaps were last given back, and when
    // they were last looked at while runs go on.
    bool worked = false;
    auto looked = std::chrono::steady_clock::now();
    for (;;) {
        auto pass = [&deps, &worked, &looked] {
            auto report = run_pass(deps);
            if (report.admitted > 0) worked = true;
            // What the runs' threads freed goes back to the system: all of
            // it once the last run has ended, so a finished burst of work
            // does not keep the process at its peak for the rest of the day,
            // and past a bound while runs go on. Looking walks every heap:
            // at most once a second, not on every pass.
            if (worked && registry::active_count(*deps.registry) == 0) {
                platform::release_free_memory();
                worked = false;
            } else if (const auto now = std::chrono::steady_clock::now();
                       worked && now - looked >= kFreeMemoryLook) {
                platform::release_free_memory(kFreeMemoryKept);
                looked = now;
            }
            return report;
        };
        auto report = co_await runtime::spawn_blocking(pool, std::move(pass));
        if (report.sleep) {
            auto woken = deps.limits->wake.wait();
            auto elapsed = timer.wait(std::min(*report.sleep, kLongestSleep));
            co_await (std::move(woken) || std::move(elapsed));
        } else {
            co_await deps.limits->wake.wait();
        }
    }
}

}  // namespace scheduler
