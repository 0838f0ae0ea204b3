// Self-update: the update notice and the user's choices about it, the trust
// step that every candidate release passes before it is offered, the
// updater of the release channel, the manual check and the installation.
//
// Store reads and writes block: the synchronous functions here run on the
// blocking pool (command bodies do), the coroutines on the runtime.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "command_bus/command_bus.hpp"
#include "commands/command_error.hpp"
#include "contract/events.hpp"
#include "contract/settings_results.hpp"
#include "download_http/proxy.hpp"
#include "download_http/proxy_client.hpp"
#include "download_http/proxy_system.hpp"
#include "persistence/store.hpp"
#include "runtime/blocking.hpp"
#include "scheduler/dispatch_limits.hpp"
#include "update_runtime/settings.hpp"
#include "updates/pending_update.hpp"
#include "updates/release_metadata.hpp"
#include "updates/update_settings.hpp"
#include "updates/updater.hpp"

namespace updates {

// Milliseconds since 1970 on the wall clock; 0 before 1970.
std::int64_t wall_clock_ms();

// What the update code reaches through the application.
struct UpdateApp {
    UpdateSettings settings;
    persistence::Store store;
    proxy::SharedNetworkPolicy policy;
    SharedPendingUpdate pending;
    std::shared_ptr<command_bus::EventSink> events;
    asio::any_io_executor executor;
    runtime::BlockingExecutor pool;
    std::function<std::int64_t()> clock = wall_clock_ms;
};
using SharedUpdateApp = std::shared_ptr<const UpdateApp>;

// -- the notice --------------------------------------------------------------

enum class NoticeChoice : std::uint8_t { Skip, RemindLater };

inline constexpr std::int64_t kRemindLaterMs = 86'400'000;

// The notice rule over a pending version, the stored choices and the time.
std::optional<std::string> notice_for(const std::optional<std::string>& pending_version,
                                      const update_runtime::NoticeSettings& settings,
                                      std::int64_t now_ms);

contract::UpdateNoticeDto notice_dto(const std::optional<std::string>& notice);

// The pending version unless the user skipped it or snoozed it until later.
std::optional<std::string> current_notice(const UpdateApp& app);
// current_notice, sent as "update:notice" (a failed emission is ignored).
std::optional<std::string> emit_update_notice(const UpdateApp& app);
// Stores the choice about the pending version and answers the notice after it.
std::optional<std::string> record_notice_choice(const UpdateApp& app, NoticeChoice choice);

// -- the trust step ----------------------------------------------------------

// "<base>/linux/x86_64/<version>/metadata.json".
std::string metadata_address(const UpdateSettings& settings, std::string_view version);

// The build's public key; none when it is missing.
std::optional<std::string> update_public_key(const UpdateApp& app);

// One GET of at most kMaxReleaseFileBytes; none for any failure.
asio::awaitable<std::optional<std::vector<std::byte>>> fetch_release_file(
    const proxy::RoutedClient& client, std::string address);

// Fetches the candidate's metadata and signature through the network policy
// and verifies them.
asio::awaitable<std::expected<VerifiedRelease, NotOfferedReason>> verify_candidate(
    const UpdateApp& app, const UpdateHandle& handle);

// -- the release channel -----------------------------------------------------

// The updater of the release channel, through the proxy the policy chooses
// for it; none when it cannot be set up (an unusable policy among others).
std::optional<Updater> updater_for_channel(const UpdateApp& app, asio::any_io_executor executor);

// Whether the proxy the policy chooses for the artifact's address is the
// one the handle was found through.
bool update_route_unchanged(const proxy::ProxySetup& setup, const UpdateHandle& handle);

// -- the manual check --------------------------------------------------------

inline constexpr std::string_view kUpdateCheckFailed = "UPDATE_CHECK_FAILED";

// The outcome of one check that reached the updater.
struct CheckResult {
    enum class Kind : std::uint8_t { UpToDate, UpdateFound, NotOffered };
    Kind kind = Kind::UpToDate;
    std::string version;               // the candidate's, as the updater reports it
    std::optional<std::string> notes;  // the candidate's, as the updater reports them
};

// Asks the updater and runs the trust step; sets or clears PendingUpdate.
// Fails when no updater could be set up or its check failed, leaving
// PendingUpdate as it was.
asio::awaitable<std::expected<CheckResult, UpdaterFailure>> check_and_decide(const UpdateApp& app);

contract::UpdateCheckDto check_dto(const UpdateApp& app, const CheckResult& result);

// `check_update`: blocks the calling thread (never an event-loop thread).
std::expected<contract::UpdateCheckDto, commands::CommandError> check_update(const UpdateApp& app);

// -- installation -------------------------------------------------------------

inline constexpr std::string_view kNoPendingUpdate = "NO_PENDING_UPDATE";
inline constexpr std::string_view kUpdateRouteRefused = "UPDATE_ROUTE_REFUSED";
inline constexpr std::string_view kUpdateDownloadFailed = "UPDATE_DOWNLOAD_FAILED";
inline constexpr std::string_view kUpdateInstallFailed = "UPDATE_INSTALL_FAILED";

// What installation does to the running application.
struct InstallSteps {
    scheduler::SharedDispatchLimits limits;
    // Pauses the running downloads and queues them to resume (the exit
    // sequence's shutdown of downloads, bounded at 10 seconds).
    std::function<void()> graceful_shutdown;
    // Starts `program` in place of this process; returns only on failure.
    std::function<void(const std::filesystem::path& program)> restart;
};

// SHA-256 as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::span<const std::byte> bytes);

// `install_pending_update`: blocks the calling thread. Answers only when it
// fails; on success the process restarts into the new program.
std::expected<std::nullptr_t, commands::CommandError> install_pending_update(
    const UpdateApp& app, const InstallSteps& steps);

// Registers update_notice, skip_pending_update, remind_about_update_later,
// check_update and install_pending_update.
void register_commands(command_bus::CommandBus& bus, SharedUpdateApp app,
                       std::shared_ptr<const InstallSteps> steps);

}  // namespace updates
