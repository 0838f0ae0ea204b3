// tavrine_segmented_fetch: one download through the segmented engine, as a
// command the segmented side-by-side benchmark (bench/compare/segmented) can
// time next to curl and aria2c:
//
//     tavrine_segmented_fetch [--limit BYTES_PER_SECOND] URL DESTINATION
//
// It enters the engine the way the application does: the address probe
// first (it gives the expected size), then the dispatcher's one
// decision with the attempt configuration it composes (adaptive requested),
// the application's segmented attempt (segment_lifecycle) with the live view
// registered, the runtime on every core, a real store in a temporary folder
// (removed at exit), the global bandwidth limiter. Whatever lane control the
// engine has is what runs. The ".part" file is moved to DESTINATION, which
// must not exist yet, once the attempt completed. On success it prints one
// line: "engine segmented lanes N peak_active M adaptive 0|1" (N the lane
// target the engine last acted on, M the most lanes seen working a unit at
// once), or "engine single-stream (WHY)" when the engine handed the download
// to the single-stream downloader.
#include <spdlog/cfg/env.h>

#include <asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "download_core/record.hpp"
#include "download_core/source_url.hpp"
#include "download_http/bandwidth.hpp"
#include "download_http/clients.hpp"
#include "download_http/http_downloader.hpp"
#include "download_http/stop_signal.hpp"
#include "download_probe/http_probe.hpp"
#include "download_probe/probe_client.hpp"
#include "download_request_arbiter/arbiter.hpp"
#include "fetch_arguments.hpp"
#include "persistence/creation.hpp"
#include "persistence/store.hpp"
#include "runtime/control.hpp"
#include "runtime/runtime.hpp"
#include "segment_lifecycle/segmented_attempt.hpp"
#include "segmented/dispatcher.hpp"
#include "segmented/executor.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace hd = download_http::http_downloader;
namespace dispatcher = segmented::dispatcher;
using namespace std::chrono_literals;

// Far beyond any loopback transfer the benchmark makes (1 GiB at 10 MiB/s
// takes under two minutes).
constexpr auto kTransferLimit = 15min;
constexpr auto kSampleEvery = 100ms;
constexpr auto kProbeLimit = 2min;

using bench_compare::FetchOptions;

struct FetchReport {
    bool segmented = false;
    std::uint64_t lanes = 0;        // the lane target last acted on
    std::uint64_t peak_active = 0;  // most lanes working a unit at once
    bool adaptive = false;
    std::string not_eligible;
};

// What every attempt of this run shares; the engine context is built per
// attempt from it, as the application builds its own.
struct EngineServices {
    persistence::Store store;
    runtime::BlockingExecutor blocking;
    std::shared_ptr<download_http::bandwidth::BandwidthLimiter> limiter;
    download_http::SegmentClients clients;
    std::shared_ptr<segmented::LiveSegmentation> live;
    std::shared_ptr<std::string> not_eligible;  // why the engine handed the download over
};

asio::awaitable<segmented::SegmentedAttemptOutcome> run_engine(
    EngineServices services, segmented::SegmentedAttemptConfig config,
    download_http::StopSignal signal) {
    segmented::EngineContext context{services.store,    services.blocking,
                                     services.limiter,  services.clients,
                                     std::move(signal), [](const segmented::SegmentedProgress&) {}};
    context.live = services.live;
    auto outcome =
        co_await segment_lifecycle::run_segmented_attempt(std::move(context), std::move(config));
    if (outcome.attempt.kind() == segmented::SegmentedAttemptOutcome::Kind::NotEligible)
        *services.not_eligible = outcome.attempt.debug();
    co_return std::move(outcome.attempt);
}

asio::awaitable<void> ignore_progress(hd::SingleStreamContext&, hd::TransferProgress) { co_return; }

// Everything this tool asks of the project, kept in one place so that it is
// easy to follow when those interfaces move.
std::expected<FetchReport, std::string> fetch(const FetchOptions& options,
                                              const std::filesystem::path& store_folder) {
    // Declared first: destroyed last, after everything that runs on it.
    runtime::Runtime rt(runtime::application_options());  // as the application runs
    auto store = persistence::open_database(store_folder / "downloads.db");
    if (!store) return std::unexpected("open_database: " + store.error().message());
    auto limiter = download_http::bandwidth::new_limiter();
    if (options.limit) {
        if (!download_http::bandwidth::is_valid_limit(*options.limit))
            return std::unexpected("the limit is outside the accepted range");
        download_http::bandwidth::set_limit(*limiter, *options.limit);
    }
    auto arbiter = download_request_arbiter::new_state();
    auto clients =
        download_http::build_segment_clients(rt.executor(), arbiter, proxy::ProxySetup::direct());
    if (!clients) return std::unexpected("build_segment_clients: " + clients.error().debug());
    auto downloader = hd::build_downloader(rt.executor(), rt.blocking_executor(), limiter, arbiter,
                                           proxy::ProxySetup::direct());
    if (!downloader) return std::unexpected("build_downloader: " + downloader.error().debug());

    auto source = download_core::parse_source_url(options.url);
    if (!source) return std::unexpected("not a download address: " + options.url);
    auto probe_client = download_probe::http_probe::build_probe_client(rt.executor(), arbiter,
                                                                       proxy::ProxySetup::direct());
    if (!probe_client)
        return std::unexpected("build_probe_client: " + probe_client.error().debug());
    auto probing = download_probe::http_probe::probe(*probe_client, *source, std::nullopt);
    auto probed = runtime::spawn(rt.executor(), std::move(probing), asio::use_future);
    if (probed.wait_for(kProbeLimit) != std::future_status::ready)
        return std::unexpected("the probe did not end in time");
    const auto probe_report = probed.get();
    if (!probe_report) return std::unexpected("the probe failed: " + probe_report.error().debug());
    if (!probe_report->is_success_with_content())
        return std::unexpected("the probe was answered " + std::to_string(probe_report->status));
    std::optional<std::int64_t> expected_size;
    if (probe_report->content_length)
        expected_size = static_cast<std::int64_t>(*probe_report->content_length);
    download_core::NewDownload create{*source, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt};
    std::vector<std::string> candidates{options.destination.string()};
    auto record = store->run(persistence::create_download, create, candidates);
    if (!record) return std::unexpected("create_download: " + record.error().message());

    auto live = std::make_shared<segmented::LiveSegmentation>();
    auto not_eligible = std::make_shared<std::string>();
    EngineServices services{*store, rt.blocking_executor(), limiter, *clients, live, not_eligible};
    dispatcher::SegmentedRunner runner = [services](segmented::SegmentedAttemptConfig config,
                                                    download_http::StopSignal signal) {
        return run_engine(services, std::move(config), std::move(signal));
    };
    dispatcher::TransferContext context{*store, rt.blocking_executor(), &*downloader,
                                        std::move(runner), true};

    auto [control, receiver] = runtime::control_channel();
    auto partial = options.destination;
    partial += ".part";
    hd::SingleStreamRequest stream{
        record->id,
        *source,
        partial,
        options.destination,
        0,
        expected_size,
        std::nullopt,
        std::nullopt,
        0,
        *store,
        std::make_shared<hd::TransferClock>(),
        std::move(receiver),
        std::make_shared<hd::SingleStreamContext>(),
        hd::ProgressSink(ignore_progress),
    };
    dispatcher::TransferRequest request{std::move(stream), 0};
    auto transfer = dispatcher::run_transfer(record->id, std::move(context), std::move(request),
                                             download_http::new_stop_signal());
    auto future = runtime::spawn(rt.executor(), std::move(transfer), asio::use_future);

    // The live view, sampled while the transfer runs: the lanes at work end
    // at 0 with the attempt, so the last target and the peak are kept.
    FetchReport report;
    const auto deadline = std::chrono::steady_clock::now() + kTransferLimit;
    while (future.wait_for(kSampleEvery) != std::future_status::ready) {
        report.peak_active = std::max(report.peak_active, live->active_segments.load());
        if (const auto target = live->adaptive_target.load(); target != 0) report.lanes = target;
        if (std::chrono::steady_clock::now() < deadline) continue;
        control.send(runtime::control_cancel);
        if (future.wait_for(30s) != std::future_status::ready) {
            // Tasks still use the engine: nothing can be torn down in order,
            // so remove the store's folder and leave at once.
            std::fprintf(stderr,
                         "tavrine_segmented_fetch: the transfer did not end, even when "
                         "cancelled\n");
            std::error_code ignored;
            std::filesystem::remove_all(store_folder, ignored);
            std::_Exit(1);
        }
        return std::unexpected("the transfer did not end in time");
    }
    if (const auto target = live->adaptive_target.load(); target != 0) report.lanes = target;
    report.adaptive = live->adaptive.load();

    const auto result = future.get();
    if (const auto* refused = std::get_if<dispatcher::Refusal>(&result))
        return std::unexpected("refused: " + refused->text);
    if (const auto* single = std::get_if<hd::SingleStreamOutcome>(&result)) {
        report.not_eligible = *not_eligible;
        if (std::holds_alternative<hd::Completed>(*single)) return report;
        if (const auto* failed = std::get_if<hd::Failed>(single))
            return std::unexpected("the single-stream transfer failed: " + failed->error.debug());
        return std::unexpected("the single-stream transfer stopped before the end");
    }
    const auto& end = std::get<dispatcher::SegmentedEnd>(result);
    if (end.outcome.kind() != segmented::SegmentedAttemptOutcome::Kind::Completed)
        return std::unexpected("the segmented attempt ended: " + end.outcome.debug());
    // The application's finalization proves the file against the plan
    // before it moves it; the benchmark checks the digest afterwards instead.
    std::error_code moved;
    std::filesystem::rename(partial, options.destination, moved);
    if (moved) return std::unexpected("moving the partial file: " + moved.message());
    report.segmented = true;
    return report;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = bench_compare::parse_arguments(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: %s [--limit BYTES_PER_SECOND] URL DESTINATION\n", argv[0]);
        return 2;
    }
    // SPDLOG_LEVEL=debug prints the lanes' and the controller's events on
    // the standard output ahead of the report line (a look at how the lanes
    // ramp up; the benchmark script reads the first line, so not with it).
    spdlog::cfg::load_env_levels();
    std::expected<FetchReport, std::string> result;
    try {
        // The store sits on the temporary folder, as the application's sits
        // on its disk; removed when this scope ends.
        test_support::TempDir store_folder("tavrine-segmented-fetch");
        result = fetch(*options, store_folder.path());
    } catch (const std::exception& e) {
        result = std::unexpected(std::string("failed: ") + e.what());
    }
    if (!result) {
        std::fprintf(stderr, "tavrine_segmented_fetch: %s\n", result.error().c_str());
        return 1;
    }
    if (result->segmented) {
        std::printf("engine segmented lanes %llu peak_active %llu adaptive %d\n",
                    static_cast<unsigned long long>(result->lanes),
                    static_cast<unsigned long long>(result->peak_active), result->adaptive ? 1 : 0);
    } else {
        std::printf("engine single-stream (%s)\n", result->not_eligible.c_str());
    }
    return 0;
}
