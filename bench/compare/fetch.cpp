// tavrine_fetch: one single-stream download with the project's downloader,
// as a command the side-by-side benchmark (bench/compare/run) can time next
// to curl, wget and aria2c:
//
//     tavrine_fetch [--limit BYTES_PER_SECOND] URL DESTINATION
//
// It runs the downloader the way the application does: the runtime on every
// core, a real store (in a temporary folder, removed at exit), the global
// bandwidth limiter, the ".part" file moved to DESTINATION at the end, which
// must not exist yet. Exit status 0 once the file is complete.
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
#include "download_http/http_downloader.hpp"
#include "download_request_arbiter/arbiter.hpp"
#include "fetch_arguments.hpp"
#include "persistence/creation.hpp"
#include "persistence/store.hpp"
#include "platform/process_memory.hpp"
#include "runtime/control.hpp"
#include "runtime/runtime.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace hd = download_http::http_downloader;
using namespace std::chrono_literals;

// Far beyond any loopback transfer the benchmark makes (1 GiB at 10 MiB/s
// takes under two minutes).
constexpr auto kTransferLimit = 15min;

using bench_compare::FetchOptions;

asio::awaitable<void> ignore_progress(hd::SingleStreamContext&, hd::TransferProgress) { co_return; }

// Everything this tool asks of the project, kept in one place so that it is
// easy to follow when those interfaces move. The bytes written, or why not.
std::expected<std::int64_t, std::string> fetch(const FetchOptions& options,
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
    auto downloader =
        hd::build_downloader(rt.executor(), rt.blocking_executor(), limiter,
                             download_request_arbiter::new_state(), proxy::ProxySetup::direct());
    if (!downloader) return std::unexpected("build_downloader: " + downloader.error().debug());

    auto source = download_core::parse_source_url(options.url);
    if (!source) return std::unexpected("not a download address: " + options.url);
    download_core::NewDownload create{*source, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt};
    std::vector<std::string> candidates{options.destination.string()};
    auto record = store->run(persistence::create_download, create, candidates);
    if (!record) return std::unexpected("create_download: " + record.error().message());

    auto [control, receiver] = runtime::control_channel();
    auto partial = options.destination;
    partial += ".part";
    hd::SingleStreamRequest request{
        record->id,
        *source,
        partial,
        options.destination,
        0,
        std::nullopt,
        std::nullopt,
        std::nullopt,
        0,
        *store,
        std::make_shared<hd::TransferClock>(),
        std::move(receiver),
        std::make_shared<hd::SingleStreamContext>(),
        hd::ProgressSink(ignore_progress),
    };
    auto future = runtime::spawn(rt.executor(), hd::download(*downloader, std::move(request)),
                                 asio::use_future);
    if (future.wait_for(kTransferLimit) != std::future_status::ready) {
        control.send(runtime::control_cancel);
        if (future.wait_for(30s) != std::future_status::ready) {
            // Tasks still use the downloader: nothing can be torn down in
            // order, so remove the store's folder and leave at once.
            std::fprintf(stderr, "tavrine_fetch: the transfer did not end, even when cancelled\n");
            std::error_code ignored;
            std::filesystem::remove_all(store_folder, ignored);
            std::_Exit(1);
        }
        return std::unexpected("the transfer did not end in time");
    }
    const auto outcome = future.get();
    if (const auto* done = std::get_if<hd::Completed>(&outcome)) return done->bytes;
    if (const auto* failed = std::get_if<hd::Failed>(&outcome))
        return std::unexpected("the transfer failed: " + failed->error.debug());
    return std::unexpected("the transfer stopped before the end");
}

}  // namespace

int main(int argc, char** argv) {
    platform::configure_process_memory();  // as the application does
    const auto options = bench_compare::parse_arguments(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: %s [--limit BYTES_PER_SECOND] URL DESTINATION\n", argv[0]);
        return 2;
    }
    std::expected<std::int64_t, std::string> result;
    try {
        // The store sits on the temporary folder, as the application's sits
        // on its disk; removed when this scope ends.
        test_support::TempDir store_folder("tavrine-fetch");
        result = fetch(*options, store_folder.path());
    } catch (const std::exception& e) {
        result = std::unexpected(std::string("failed: ") + e.what());
    }
    if (!result) {
        std::fprintf(stderr, "tavrine_fetch: %s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
