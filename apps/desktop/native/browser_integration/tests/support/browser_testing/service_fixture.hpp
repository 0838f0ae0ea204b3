// The integration service running in-process against a real store in a
// temporary folder, with a private runtime folder of its own, the
// structured log captured and the events kept.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browser_integration/service.hpp"
#include "browser_testing/eventually.hpp"
#include "browser_testing/raw_client.hpp"
#include "capturing_sink.hpp"
#include "persistence/listing.hpp"
#include "persistence/store.hpp"
#include "runtime/runtime.hpp"
#include "runtime_test/captured_log.hpp"
#include "scheduler/dispatch_limits.hpp"
#include "test_support/temp_dir.hpp"

namespace browser_testing {

// Tests derive from this and call start_service themselves, after changing limits_ or deadline_
// where a case needs it. The order of the fields matters: folder_ is built from data_, and
// destruction runs backwards, so the integration goes before the runtime, the runtime before the
// store, and the store before the temporary folder its database lies in.
class ServiceFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        auto store = persistence::open_database(data_.path() / "downloads.db");
        // A failure here returns from SetUp with store_ empty; GoogleTest then skips the test body
        // but still runs TearDown.
        ASSERT_TRUE(store.has_value()) << store.error().message();
        store_.emplace(std::move(*store));
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    }

    // The service stops first because its context holds executors of the runtime that is released
    // next.
    void TearDown() override {
        stop_service();
        runtime_holder_.reset();
    }

    // Needs store_ to be filled, so it is valid only after SetUp. The first call also creates the
    // runtime.
    browser_integration::IntegrationContext context() {
        return browser_integration::IntegrationContext{
            .store = *store_,
            .executor = runtime().executor(),
            .pool = runtime().blocking_executor(),
            .download_folder =
                [this] {
                    // The service may ask for the folder from one of the runtime's threads while a
                    // test changes it, so both sides take the mutex.
                    std::lock_guard lock(folder_mutex_);
                    return folder_;
                },
            .events = events_,
            .limits = limits_,
            .connection_deadline = deadline_,
        };
    }

    // Starts the service and waits until it listens (or has logged why not).
    void start_service() {
        integration_.emplace(browser_integration::start(context()));
        // Returns at the first of these log lines, or after eventually's default ten seconds
        // without one.
        eventually([&] {
            return !log_.with("listening").empty() ||
                   !log_.with("listener disabled: no endpoint").empty() ||
                   !log_.with("listener disabled: the endpoint is unavailable").empty();
        });
    }

    // Does nothing when no service runs, so a test may stop it early and TearDown can still call
    // this.
    void stop_service() {
        if (integration_) {
            EXPECT_TRUE(browser_integration::stop(*integration_));
        }
        integration_.reset();
    }

    void set_folder(std::string folder) {
        std::lock_guard lock(folder_mutex_);
        folder_ = std::move(folder);
    }

    // Works because SetUp pointed XDG_RUNTIME_DIR at the same folder.
    fs::path endpoint() const { return endpoint_in(runtime_.path()); }
    RawClient client() const { return RawClient(endpoint()); }

    // A failed read marks the test as failed and yields an empty list, so the caller goes on.
    std::vector<download_core::DownloadRecord> downloads() {
        auto all = store_->run(persistence::list_downloads);
        EXPECT_TRUE(all.has_value());
        return all.value_or(std::vector<download_core::DownloadRecord>{});
    }

    runtime::Runtime& runtime() {
        if (!runtime_holder_)
            runtime_holder_ = std::make_unique<runtime::Runtime>(
                runtime::Runtime::Options{.worker_threads = 2, .blocking_threads = 4});
        return *runtime_holder_;
    }

    runtime_test::CapturedLog log_;
    test_support::TempDir data_{"tavrine-browser-data"};
    test_support::TempDir runtime_{"tavrine-browser-run"};
    std::optional<persistence::Store> store_;
    std::shared_ptr<run_testing::CapturingSink> events_ =
        std::make_shared<run_testing::CapturingSink>();
    scheduler::SharedDispatchLimits limits_ = scheduler::new_dispatch_limits(3, true);
    std::chrono::milliseconds deadline_ = browser_integration::kConnectionDeadline;
    std::mutex folder_mutex_;
    std::string folder_ = (data_.path() / "Downloads").string();
    std::unique_ptr<runtime::Runtime> runtime_holder_;
    std::optional<browser_integration::BrowserIntegration> integration_;
};

}  // namespace browser_testing
