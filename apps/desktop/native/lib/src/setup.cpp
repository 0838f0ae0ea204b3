/*
 * Builds the part of the application that needs no window, and the scheduler that runs on it.
 * `setup_headless` opens the database, reconciles what the last run left, then creates the network
 * policy, clients and limits, stopping at the first error. The resulting `HeadlessState` is the
 * source for the application state, the dispatcher and the scheduler, which share its objects
 * instead of making their own. File and database work goes to the blocking pool, so the executor's
 * threads aren't held up by it.
 */
#include "lib/setup.hpp"

#include <spdlog/spdlog.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <filesystem>
#include <system_error>
#include <thread>

#include "browser_integration/capture_sweep.hpp"
#include "commands/settings_readers.hpp"
#include "download_probe/probe_client.hpp"
#include "persistence/clock.hpp"
#include "platform/files.hpp"
#include "recovery/recovery.hpp"
#include "runtime/runtime.hpp"
#include "service/dispatch_setup.hpp"

namespace lib {

// On success the caller owns the lock and must keep it for as long as this copy runs. A lock held
// elsewhere is a normal end with code 0; any other failure gives code 1 and the system's reason.
std::expected<platform::InstanceLock, StartupExit> acquire_instance_lock(
    const std::filesystem::path& data_dir) {
    auto lock = platform::lock_instance(data_dir / "instance.lock");
    if (lock) return std::move(*lock);
    if (lock.error().held_elsewhere)
        return std::unexpected(StartupExit{0, "Tavrine Download is already running."});
    return std::unexpected(StartupExit{
        1, "Tavrine Download: could not acquire the instance lock: " + lock.error().text});
}

std::filesystem::path database_path(const std::filesystem::path& data_dir) {
    return data_dir / "downloads.db";
}

// The parameters are taken by value because a coroutine outlives the caller's expression:
// references could dangle after the first `co_await`.
asio::awaitable<std::expected<HeadlessState, SetupError>> setup_headless(
    std::filesystem::path data_dir, std::string default_download_folder,
    asio::any_io_executor executor, runtime::BlockingExecutor pool) {
    auto open = [path = database_path(data_dir)] {
        // The store keeps the addresses the user typed, passwords and signed
        // tokens included: a new one is the user's alone, as the logs and
        // secrets are, whatever the data folder allows. SQLite gives its log
        // and shared memory the database file's mode.
        // One made before this was so keeps the addresses of every
        // download it stored: it is made private too, with its log.
        std::error_code error;
        // `exists` also gives false when the check itself fails, hence the test of `error`: only a
        // file known to be absent is created. An unclear result goes to the other branch, which
        // creates nothing.
        if (!std::filesystem::exists(path, error) && !error) {
            platform::PrivateWrite how;
            // `NoReplace` protects a database that appears between the check and the write. The
            // file is written empty, which SQLite accepts as a new database.
            how.placement = platform::Placement::NoReplace;
            (void)platform::write_private_file(path, {}, how);
        } else {
            // The empty suffix stands for the database itself, so the paths are downloads.db,
            // downloads.db-wal and downloads.db-shm. The results are dropped, so a failure here
            // doesn't stop the opening.
            for (const char* suffix : {"", "-wal", "-shm"})
                (void)platform::keep_private(path.string() + suffix);
        }
        return persistence::open_database(path);
    };
    auto opened = co_await runtime::spawn_blocking(pool, std::move(open));
    if (!opened) {
        spdlog::error("the database could not be opened fault={}",
                      persistence::as_str(opened.error().kind));
        co_return std::unexpected(SetupError{opened.error().message()});
    }
    spdlog::info("database opened and migrations applied");
    persistence::Store store = std::move(*opened);

    // Recovery comes after the migrations and before any client or scheduler exists, so no new
    // download can change the rows while they are being reconciled.
    auto recovered = co_await recovery::run_startup_recovery(store, pool, true);
    if (!recovered) {
        spdlog::error("startup recovery failed error={}", recovered.error().message());
        co_return std::unexpected(SetupError{recovery::startup_failure_text(recovered.error())});
    }
    spdlog::info("startup recovery reconciled the durable state segmentation_available=true");

    auto swept =
        co_await browser_integration::sweep_expired_captures(store, pool, persistence::now_ms());
    if (!swept)
        co_return std::unexpected(SetupError{"capture expiry sweep failed: " + swept.error().code});

    auto arbiter = download_request_arbiter::new_state();
    auto lane_pool = segmented::adaptive_capacity::AdaptiveCapacityPool::unbounded();
    auto secrets = secret_store::FileSecretStore::open(data_dir);
    // The policy needs the open store and secrets. The probe client and the downloader below are
    // both built from its setup, so they start from the same network settings.
    auto network = co_await commands::start_network_policy(pool, store, secrets);

    auto probe_client =
        download_probe::http_probe::build_probe_client(executor, arbiter, network.policy->setup());
    if (!probe_client) co_return std::unexpected(SetupError{probe_client.error().message()});

    auto limiter = download_http::bandwidth::new_limiter();
    // The closure owns a copy of the store handle, and the three reads share one trip to the pool.
    auto read_settings = [store] {
        struct Read {
            std::optional<std::uint64_t> limit_bps;
            std::optional<std::string> download_dir;
            service::LoadedDispatchLimits dispatch;
        };
        return Read{commands::read_global_download_limit_bps(store),
                    commands::read_download_dir(store), service::load_dispatch_limits(store)};
    };
    auto settings = co_await runtime::spawn_blocking(pool, std::move(read_settings));

    download_http::bandwidth::set_limit(*limiter, settings.limit_bps);

    auto downloader = download_http::http_downloader::build_downloader(
        executor, pool, limiter, arbiter, network.policy->setup());
    if (!downloader) co_return std::unexpected(SetupError{downloader.error().message()});

    // An unreadable window is only logged; the setup goes on.
    if (settings.dispatch.stored_window_unusable)
        spdlog::warn(
            "a download window is stored as enabled but its times could not be read; no window "
            "is being enforced");
    const auto& limits = settings.dispatch.limits;
    spdlog::info(
        "scheduler initialized max_active={} dispatch_running={} "
        "segmentation=EnabledAdaptive",
        limits->max_active.load(), limits->dispatch_running.load());

    // A stored folder wins over the default: with "/data/dl" stored that is used, and with nothing
    // stored the default is. This copy must be made before `default_download_folder` is moved into
    // the result below.
    std::string in_effect = settings.download_dir.value_or(default_download_folder);
    co_return HeadlessState{
        std::move(store),
        std::move(arbiter),
        std::move(lane_pool),
        std::move(secrets),
        std::move(network),
        std::move(*probe_client),
        std::move(limiter),
        std::make_shared<download_http::http_downloader::HttpDownloader>(std::move(*downloader)),
        std::move(in_effect),
        std::move(default_download_folder),
        registry::new_active_downloads(),
        limits};
}

std::size_t extra_network_shards() { return runtime::application_options().extra_shards; }

std::chrono::microseconds network_idle_spin() { return runtime::application_options().idle_spin; }

// Copies the handles, so the application state works on the same limiter, registry and limits as
// the scheduler. A second set would leave the two disagreeing on what is running.
state::AppStateParts app_state_parts(const HeadlessState& state,
                                     const std::filesystem::path& data_dir) {
    return state::AppStateParts{.data_dir = data_dir,
                                .default_download_dir = state.default_download_folder,
                                .download_client = state.downloader,
                                .limiter = state.limiter,
                                .arbiter = state.arbiter,
                                .store = state.store,
                                .probe_client = state.probe_client,
                                .active_downloads = state.registry,
                                .dispatch = state.limits,
                                .network_policy = state.network.policy,
                                .secrets = state.secrets,
                                .system_proxy = state.network.snapshot,
                                .download_folder = state.download_folder,
                                .lane_pool = state.lane_pool};
}

std::expected<std::shared_ptr<dispatch::Dispatcher>, SetupError> new_dispatcher(
    const HeadlessState& state, std::shared_ptr<command_bus::EventSink> events,
    asio::any_io_executor executor, runtime::BlockingExecutor pool,
    const std::vector<asio::any_io_executor>& shards) {
    // The state made here exists for the dispatcher alone and has an empty `data_dir`, so nothing
    // that needs the data folder may rely on it.
    auto app_state = state::new_app_state(app_state_parts(state, {}));
    auto built = state::new_dispatcher(*app_state, std::move(events), std::move(executor),
                                       std::move(pool), shards);
    if (!built) return std::unexpected(SetupError{std::move(built.error().text)});
    return std::move(*built);
}

// The closure shares ownership of the dispatcher, which so lives as long as the scheduler keeps
// the callback. The guard and the row are moved on, so each claimed download is handed over once.
scheduler::Dispatch dispatch_through(std::shared_ptr<const dispatch::Dispatcher> dispatcher) {
    return [dispatcher = std::move(dispatcher)](scheduler::ClaimedDownload claimed,
                                                registry::ActiveGuard guard) {
        dispatch::dispatch(dispatcher, claimed.id, claimed.intent, std::move(guard),
                           std::move(claimed.row));
    };
}

scheduler::CarryOutCancel cancel_through(std::shared_ptr<const dispatch::Dispatcher> dispatcher) {
    return [dispatcher = std::move(dispatcher)](const download_core::DownloadId& id) {
        dispatch::carry_out_cancel(*dispatcher, id);
    };
}

// The signal is emitted on the strand because the coroutine runs there and a cancellation signal
// isn't thread-safe. The posted closure holds its own share of the signal, so it outlasts this
// object. The call then blocks for up to `limit`; false means the scheduler hadn't ended by then
// and may still be running. Don't call it from a thread the strand needs, or the wait uses up the
// time the coroutine needs to end.
bool SchedulerTask::stop(std::chrono::milliseconds limit) {
    asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
    return ended_.wait_for(limit) == std::future_status::ready;
}

SchedulerTask start_scheduler(const HeadlessState& state, scheduler::Dispatch dispatch,
                              scheduler::CarryOutCancel carry_out_cancel,
                              asio::any_io_executor executor, runtime::BlockingExecutor pool) {
    scheduler::SchedulerDeps deps{state.limits,
                                  state.registry,
                                  state.store,
                                  std::move(dispatch),
                                  std::move(carry_out_cancel),
                                  {},
                                  {},
                                  {}};
    auto strand = asio::make_strand(executor);
    auto signal = std::make_shared<asio::cancellation_signal>();
    // Binding the slot is what lets `stop` reach the coroutine, and the future becomes ready when
    // the coroutine ends. The signal must outlive the coroutine, so `SchedulerTask` takes a share
    // of it.
    auto ended =
        asio::co_spawn(strand, scheduler::run_scheduler(std::move(deps), pool),
                       asio::bind_cancellation_slot(signal->slot(), runtime::future_on(strand)));
    // Notifies the scheduler once at the start, without waiting for a change elsewhere to do so.
    state.limits->wake.notify();
    return SchedulerTask(std::move(strand), std::move(signal), std::move(ended));
}

}  // namespace lib
