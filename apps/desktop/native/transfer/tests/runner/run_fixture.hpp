// The fixture shared by the run tests: a claimed download run through
// `transfer::run_attempt` against the test server on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <asio/use_future.hpp>
#include <functional>
#include <future>
#include <thread>

#include "capturing_sink.hpp"
#include "download_core/source_url.hpp"
#include "download_probe/probe_client.hpp"
#include "persistence/creation.hpp"
#include "persistence/listing.hpp"
#include "runtime/runtime.hpp"
#include "test_support/content.hpp"
#include "test_support/http_server.hpp"
#include "test_support/temp_dir.hpp"
#include "transfer/transfer.hpp"

namespace run_testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using download_core::DownloadId;

// The services' clock returns this fixed time, so stored times can be compared exactly: a retry
// wait capped at 120 s must give a `retry_next_at` of kNow + 120'000.
constexpr std::int64_t kNow = 1'800'000'000'000;

class RunFixture : public ::testing::Test {
  protected:
    // The services are built in the body because they need the open store, the sink and the
    // clients made from the runtime's executors. The probe, the downloader and the segment clients
    // get the same arbiter; the downloader and the services get the same limiter.
    RunFixture()
        : rt_(runtime::Runtime::Options{2, 4}),
          store_(persistence::open_database(dir_.path() / "downloads.db").value()) {
        fs::create_directories(folder());
        auto arbiter = download_request_arbiter::new_state();
        auto limiter = download_http::bandwidth::new_limiter();
        services_.emplace(transfer::Services{
            .store = store_,
            .events = sink_,
            .blocking = rt_.blocking_executor(),
            .probe = download_probe::http_probe::build_probe_client(rt_.executor(), arbiter,
                                                                    proxy::ProxySetup::direct())
                         .value(),
            .downloader = std::make_shared<download_http::http_downloader::HttpDownloader>(
                download_http::http_downloader::build_downloader(
                    rt_.executor(), rt_.blocking_executor(), limiter, arbiter,
                    proxy::ProxySetup::direct())
                    .value()),
            .segmented_engine = true,
            .limiter = limiter,
            .segment_clients = download_http::build_segment_clients(rt_.executor(), arbiter,
                                                                    proxy::ProxySetup::direct())
                                   .value(),
            .engine_limits = {.response_head = 5s, .body_chunk = 5s},
            .free_space = [this](const fs::path&) -> platform::FileResult<std::uint64_t> {
                // Read through `this` at the time of the call, so a test can change `free_bytes_`
                // between two runs without building the services again.
                return free_bytes_;
            },
            .clock = [] { return kNow; }});
    }

    fs::path folder() const { return dir_.path() / "files"; }

    // A claimed download of `target` (path and query) on the test server,
    // recorded at `name`.
    DownloadId claimed(const std::string& target, const std::string& name = "f.bin",
                       std::optional<download_core::RenameInputs> rename = std::nullopt) {
        download_core::NewDownload request{
            download_core::parse_source_url(server_.url(target)).value(), std::nullopt,
            std::move(rename), std::nullopt, std::nullopt};
        std::vector<std::string> candidates{(folder() / name).string()};
        const auto id = store_.run(persistence::create_download, request, candidates).value().id;
        // Creation alone does not claim the download. The status is set by hand to the one a run
        // starts from, and a test that runs the same download twice has to set it again.
        exec("UPDATE downloads SET status = 'probing' WHERE id = ?", {id.text()});
        return id;
    }

    // A failed ASSERT leaves this helper, not the test that called it: the test is marked failed
    // but goes on with its next statement.
    void exec(const std::string& sql, std::vector<persistence::Param> params) {
        auto done = store_.run([&](persistence::Connection& c) {
            return c.execute(sql, persistence::Params(params.data(), params.size()));
        });
        ASSERT_TRUE(done.has_value()) << sql;
    }

    download_core::DownloadRecord row(const DownloadId& id) {
        return store_.run(persistence::get_download, id).value();
    }

    // Blocks the test's thread until the attempt ends, so the row, the files and the events can be
    // checked right after it. `get()` rethrows what the attempt threw.
    void run(const DownloadId& id, runtime::ControlReceiver& control) {
        auto future = runtime::spawn(rt_.executor(),
                                     transfer::run_attempt(*services_, id, folder().string(),
                                                           std::nullopt, std::nullopt, control),
                                     asio::use_future);
        // Ends the whole process rather than failing the test: a return here would destroy the
        // control and the fixture while the attempt may still be using them.
        if (future.wait_for(120s) != std::future_status::ready) std::abort();
        future.get();
    }
    void run(const DownloadId& id) {
        // `sender` sends nothing but stays in scope until the run returns, so the control is not
        // gone while the attempt is under way.
        auto [sender, receiver] = runtime::control_channel();
        run(id, receiver);
    }
    // Runs `id` and sends `value` on its control once `until()` holds (after
    // 10 s without it, anyway).
    void run_sending(const DownloadId& id, runtime::ControlValue value,
                     const std::function<bool()>& until) {
        auto [sender, receiver] = runtime::control_channel();
        // `until` is called on this second thread while the test's own thread is inside `run`, so
        // what it reads has to bear use from both. The join below comes before the sender and
        // `until` go out of scope.
        std::thread stopper([&] {
            for (int i = 0; i < 2000 && !until(); ++i) std::this_thread::sleep_for(5ms);
            sender.send(value);
        });
        run(id, receiver);
        stopper.join();
    }

    // Gives the first column of the row found, so it also reads a single integer field. No row, or
    // NULL if the query reports it as empty, is -1, which a real COUNT cannot be.
    std::int64_t count(const std::string& sql, const DownloadId& id) {
        return store_
            .run([&](persistence::Connection& c) {
                return c.query_optional<std::int64_t>(sql, {id.text()},
                                                      [](const auto& r) { return r.int64(0); });
            })
            .value()
            .value_or(-1);
    }

    static test_support::Resource file(std::int64_t size, bool ranges = true) {
        test_support::Resource r;
        r.body = test_support::Body::generated(static_cast<std::uint64_t>(size), 7);
        r.etag = "\"v1\"";
        r.ranges = ranges;
        r.advertise_ranges = ranges;
        return r;
    }

    // The order matters: members are built from the top and destroyed from the bottom. The folder
    // exists before the store opens its database there and outlives it, and the services go first,
    // ahead of the store, sink and runtime they were built from.
    test_support::TempDir dir_;
    runtime::Runtime rt_;
    test_support::HttpServer server_;
    persistence::Store store_;
    std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
    // 2^50 bytes, far above the sizes served here, so the free space check passes unless a test
    // lowers it.
    std::uint64_t free_bytes_ = std::uint64_t{1} << 50;
    std::optional<transfer::Services> services_;
};

}  // namespace run_testing
