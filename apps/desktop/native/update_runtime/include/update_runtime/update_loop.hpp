// The background update check: at the first start at once, then every 24
// hours while the release channel answers, sooner (1, 2, 4, 8 hours) after
// failures to reach it. The schedule lives in the settings table, so it
// survives restarts; the loop also remembers its last check in memory, so a
// settings table that cannot be read or written does not make it check on
// every pass.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "persistence/store.hpp"
#include "update_runtime/settings.hpp"
#include "updates/updates.hpp"

namespace update_runtime {

enum class UpdateCheckOutcome : std::uint8_t { UpToDate, UpdateFound, NotOffered, Unreachable };

// "up_to_date", "update_found", "not_offered_untrusted_candidate",
// "unreachable".
std::string_view as_str(UpdateCheckOutcome outcome);

// How long to sleep before the next check; none when it is due now.
std::optional<std::chrono::milliseconds> wait_before_check(const CheckSchedule& schedule,
                                                           std::int64_t now_ms);

// The later of the stored schedule and the one the loop remembers.
CheckSchedule effective_schedule(const CheckSchedule& stored,
                                 const std::optional<CheckSchedule>& remembered);

// One check: the updater, the trust step, PendingUpdate and the notice.
asio::awaitable<UpdateCheckOutcome> run_one_check(const updates::UpdateApp& app);

// Writes the check's end time, the new backoff step and the outcome, and
// logs it; answers the schedule written.
CheckSchedule record_check(const persistence::Store& store, const CheckSchedule& before,
                           UpdateCheckOutcome outcome, std::int64_t end_ms);

// The task's body; never returns (a terminal cancellation ends it, for
// tests).
asio::awaitable<void> run_update_loop(persistence::Store store, updates::SharedUpdateApp app);

}  // namespace update_runtime
