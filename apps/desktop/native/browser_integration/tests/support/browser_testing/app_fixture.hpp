// The whole application without a window, in-process: the start-up steps
// on a temporary data folder, the scheduler and the run path, and the
// browser integration serving a private runtime folder, all sharing the
// capture caches. The caches' clock can be moved on.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "browser_integration/service.hpp"
#include "browser_testing/eventually.hpp"
#include "browser_testing/raw_client.hpp"
#include "capturing_sink.hpp"
#include "lib/setup.hpp"
#include "persistence/listing.hpp"
#include "runtime/runtime.hpp"
#include "runtime_test/captured_log.hpp"
#include "test_support/temp_dir.hpp"

namespace browser_testing {

class AppFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", runtime_folder_.path().c_str(), 1);
        before_setup();
        runtime_ = std::make_unique<runtime::Runtime>(
            runtime::Runtime::Options{.worker_threads = 2, .blocking_threads = 6});
        auto set_up =
            runtime_->block_on(boxed_setup(data_.path(), downloads_.path().string(),
                                           runtime_->executor(), runtime_->blocking_executor()));
        ASSERT_TRUE(set_up && *set_up) << (set_up && !*set_up ? set_up->error().text : "");
        state_.emplace(std::move(**set_up));
        set_folder(state_->download_folder);
        auto dispatcher = lib::new_dispatcher(*state_, events_, runtime_->executor(),
                                              runtime_->blocking_executor());
        ASSERT_TRUE(dispatcher.has_value()) << dispatcher.error().text;
        (*dispatcher)->contexts = contexts_;
        dispatcher_ = *dispatcher;
        scheduler_.emplace(lib::start_scheduler(
            *state_, lib::dispatch_through(dispatcher_), lib::cancel_through(dispatcher_),
            runtime_->executor(), runtime_->blocking_executor()));
        integration_.emplace(browser_integration::start(context()));
        ASSERT_TRUE(eventually([&] { return !log_.with("listening").empty(); }));
    }

    void TearDown() override {
        if (integration_) {
            EXPECT_TRUE(browser_integration::stop(*integration_));
        }
        integration_.reset();
        if (scheduler_) scheduler_->stop();
        // Everything that holds one of the runtime's strands goes first.
        scheduler_.reset();
        dispatcher_.reset();
        state_.reset();
        runtime_.reset();
    }

    // Runs before the start-up steps (to seed the store, say).
    virtual void before_setup() {}

    browser_integration::IntegrationContext context() {
        return browser_integration::IntegrationContext{
            .store = state_->store,
            .executor = runtime_->executor(),
            .pool = runtime_->blocking_executor(),
            .download_folder =
                [folder = folder_] {
                    std::lock_guard lock(folder->mutex);
                    return folder->path;
                },
            .events = events_,
            .limits = state_->limits,
            .probe_client = state_->probe_client,
            .network = state_->network.policy,
            .contexts = dispatcher_->contexts,
            .names = dispatcher_->names,
        };
    }

    fs::path endpoint() const { return endpoint_in(runtime_folder_.path()); }

    std::vector<download_core::DownloadRecord> downloads() {
        auto all = state_->store.run(persistence::list_downloads);
        EXPECT_TRUE(all.has_value());
        return all.value_or(std::vector<download_core::DownloadRecord>{});
    }

    void set_folder(std::string path) {
        std::lock_guard lock(folder_->mutex);
        folder_->path = std::move(path);
    }

    void move_cache_clock(std::chrono::seconds by) { cache_clock_offset_->fetch_add(by.count()); }

    static asio::awaitable<std::optional<std::expected<lib::HeadlessState, lib::SetupError>>>
    boxed_setup(std::filesystem::path data_dir, std::string folder, asio::any_io_executor executor,
                runtime::BlockingExecutor pool) {
        co_return co_await lib::setup_headless(std::move(data_dir), std::move(folder),
                                               std::move(executor), std::move(pool));
    }

    runtime_test::CapturedLog log_;
    test_support::TempDir data_{"tavrine-capture-data"};
    test_support::TempDir downloads_{"tavrine-capture-downloads"};
    test_support::TempDir runtime_folder_{"tavrine-capture-run"};
    std::shared_ptr<run_testing::CapturingSink> events_ =
        std::make_shared<run_testing::CapturingSink>();
    std::shared_ptr<std::atomic<std::int64_t>> cache_clock_offset_ =
        std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<browser_integration::CaptureContextCache> contexts_ =
        std::make_shared<browser_integration::CaptureContextCache>([offset = cache_clock_offset_] {
            return std::chrono::steady_clock::now() + std::chrono::seconds(offset->load());
        });
    struct SharedFolder {
        std::mutex mutex;
        std::string path;
    };
    std::shared_ptr<SharedFolder> folder_ = std::make_shared<SharedFolder>();
    std::unique_ptr<runtime::Runtime> runtime_;
    std::optional<lib::HeadlessState> state_;
    std::shared_ptr<dispatch::Dispatcher> dispatcher_;
    std::optional<lib::SchedulerTask> scheduler_;
    std::optional<browser_integration::BrowserIntegration> integration_;
};

}  // namespace browser_testing
