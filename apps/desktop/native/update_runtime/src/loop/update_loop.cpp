#include "update_runtime/update_loop.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>

#include "persistence/settings.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"

namespace update_runtime {
namespace {

constexpr std::string_view kTarget = "qel_desktop_lib::update_runtime";
constexpr std::int64_t kMaxWaitMs = 86'400'000;

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    if (b < 0 && a > std::numeric_limits<std::int64_t>::max() + b) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (b > 0 && a < std::numeric_limits<std::int64_t>::min() + b) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return a - b;
}

}  // namespace

std::string_view as_str(UpdateCheckOutcome outcome) {
    switch (outcome) {
        case UpdateCheckOutcome::UpToDate:
            return "up_to_date";
        case UpdateCheckOutcome::UpdateFound:
            return "update_found";
        case UpdateCheckOutcome::NotOffered:
            return "not_offered_untrusted_candidate";
        case UpdateCheckOutcome::Unreachable:
            return "unreachable";
    }
    return "unreachable";
}

std::optional<std::chrono::milliseconds> wait_before_check(const CheckSchedule& schedule,
                                                           std::int64_t now_ms) {
    if (!schedule.last_check_ms) return std::nullopt;
    const std::int64_t interval = check_interval(schedule.backoff_step).count();
    const std::int64_t elapsed = saturating_sub(now_ms, *schedule.last_check_ms);
    if (elapsed >= interval) return std::nullopt;
    std::int64_t wait = now_ms < *schedule.last_check_ms ? interval : interval - elapsed;
    wait = std::clamp<std::int64_t>(wait, 0, kMaxWaitMs);
    return std::chrono::milliseconds(wait);
}

CheckSchedule effective_schedule(const CheckSchedule& stored,
                                 const std::optional<CheckSchedule>& remembered) {
    if (!remembered || !remembered->last_check_ms) return stored;
    if (stored.last_check_ms && *stored.last_check_ms >= *remembered->last_check_ms) return stored;
    return *remembered;
}

asio::awaitable<UpdateCheckOutcome> run_one_check(const updates::UpdateApp& app) {
    auto deciding = updates::check_and_decide(app);
    auto decided = co_await std::move(deciding);
    // No updater at all: nothing reached the channel, so nothing is told.
    if (!decided && decided.error() == updates::UpdaterFailure::Build) {
        co_return UpdateCheckOutcome::Unreachable;
    }
    UpdateCheckOutcome outcome = UpdateCheckOutcome::Unreachable;
    if (decided) {
        switch (decided->kind) {
            case updates::CheckResult::Kind::UpToDate:
                outcome = UpdateCheckOutcome::UpToDate;
                break;
            case updates::CheckResult::Kind::UpdateFound:
                outcome = UpdateCheckOutcome::UpdateFound;
                break;
            case updates::CheckResult::Kind::NotOffered:
                outcome = UpdateCheckOutcome::NotOffered;
                runtime::log::Event(kTarget, runtime::log::Level::Info,
                                    "a newer release exists and is not being offered")
                    .field("reason",
                           updates::as_str(updates::NotOfferedReason::UntrustedCandidateMetadata))
                    .emit();
                break;
        }
    }
    auto emit = [&app] { (void)updates::emit_update_notice(app); };
    co_await runtime::spawn_blocking(app.pool, std::move(emit));
    co_return outcome;
}

CheckSchedule record_check(const persistence::Store& store, const CheckSchedule& before,
                           UpdateCheckOutcome outcome, std::int64_t end_ms) {
    std::uint32_t step = 0;
    if (outcome == UpdateCheckOutcome::Unreachable) {
        step = before.backoff_step == std::numeric_limits<std::uint32_t>::max()
                   ? before.backoff_step
                   : before.backoff_step + 1;
    }
    (void)store.run(persistence::set_setting, setting_keys::kLastCheckMs, std::to_string(end_ms));
    (void)store.run(persistence::set_setting, setting_keys::kBackoffStep, std::to_string(step));
    (void)store.run(persistence::set_setting, setting_keys::kLastResult, as_str(outcome));
    runtime::log::Event(kTarget, runtime::log::Level::Info, "update check")
        .field("outcome", as_str(outcome))
        .emit();
    return CheckSchedule{end_ms, step};
}

asio::awaitable<void> run_update_loop(persistence::Store store, updates::SharedUpdateApp app) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::optional<CheckSchedule> remembered;
    while (true) {
        auto read = [&store] { return read_check_schedule(store); };
        const auto stored = co_await runtime::spawn_blocking(app->pool, std::move(read));
        const auto schedule = effective_schedule(stored, remembered);
        if (auto wait = wait_before_check(schedule, app->clock())) {
            timer.expires_after(*wait);
            co_await timer.async_wait(asio::use_awaitable);
            continue;
        }
        auto checking = run_one_check(*app);
        const auto outcome = co_await std::move(checking);
        const std::int64_t end = app->clock();
        auto record = [&store, &remembered, outcome, end] {
            const auto before = effective_schedule(read_check_schedule(store), remembered);
            return record_check(store, before, outcome, end);
        };
        remembered = co_await runtime::spawn_blocking(app->pool, std::move(record));
    }
}

}  // namespace update_runtime
