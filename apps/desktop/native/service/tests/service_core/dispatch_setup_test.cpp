// The dispatch limits as setup builds them from the stored settings, and
// handing a new window to the scheduler.
#include "service/dispatch_setup.hpp"

#include <gtest/gtest.h>

#include "commands/settings_readers.hpp"
#include "persistence/settings.hpp"
#include "test_support/temp_dir.hpp"

namespace service {
namespace {

namespace keys = commands::setting_keys;

// Checks that stored settings become the scheduler's dispatch limits, and that a changed download
// window reaches it. Each test gets its own database in a temporary directory; put writes raw
// setting text, and load_dispatch_limits reads it back through the same store. The last test
// builds its limits directly and stores nothing.
class DispatchSetupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto store = persistence::open_database(temp_ / "downloads.db");
        ASSERT_TRUE(store.has_value()) << store.error().message();
        store_.emplace(std::move(*store));
    }
    void put(std::string_view key, std::string_view value) {
        ASSERT_TRUE(store_->run(persistence::set_setting, key, value).has_value());
    }

    test_support::TempDir temp_{"tavrine-limits"};
    // Declared after temp_, so it is destroyed first and the database is released before its
    // directory goes.
    std::optional<persistence::Store> store_;
};

TEST_F(DispatchSetupTest, NothingStoredGivesTheDefaults) {
    auto loaded = load_dispatch_limits(*store_);
    EXPECT_EQ(loaded.limits->max_active.load(), 3u);
    EXPECT_EQ(loaded.limits->per_host.load(), 0u);
    EXPECT_TRUE(loaded.limits->dispatch_running.load());
    EXPECT_FALSE(loaded.limits->window().enabled);
    EXPECT_FALSE(loaded.stored_window_unusable);
    EXPECT_TRUE(loaded.limits->wake.take_pending());
}

TEST_F(DispatchSetupTest, StoredValuesAreTakenAndAnUnusableWindowIsReported) {
    // A leading plus sign is accepted: "+5" loads as 5.
    put(keys::kMaxActiveDownloads, "+5");
    put(keys::kPerHostDownloadLimit, "2");
    put(keys::kSchedulerDispatch, "paused");
    put(keys::kDownloadWindowMode, "window");
    put(keys::kDownloadWindowStart, "22:00");
    put(keys::kDownloadWindowEnd, "06:00");
    auto loaded = load_dispatch_limits(*store_);
    EXPECT_EQ(loaded.limits->max_active.load(), 5u);
    EXPECT_EQ(loaded.limits->per_host.load(), 2u);
    EXPECT_FALSE(loaded.limits->dispatch_running.load());
    EXPECT_EQ(loaded.limits->window(), (download_window::DownloadWindow{true, {22, 0}, {6, 0}}));
    EXPECT_FALSE(loaded.stored_window_unusable);

    // One minute digit makes the start unusable, so the window loads disabled and is reported. The
    // count of 9 falls back to the default 3 and is not clamped to a nearer value.
    put(keys::kDownloadWindowStart, "22:0");
    put(keys::kMaxActiveDownloads, "9");
    loaded = load_dispatch_limits(*store_);
    EXPECT_EQ(loaded.limits->max_active.load(), 3u);
    EXPECT_FALSE(loaded.limits->window().enabled);
    EXPECT_TRUE(loaded.stored_window_unusable);

    // The mode is case-sensitive: "Window" does not ask for a window, so the start still stored as
    // "22:0" is not reported.
    put(keys::kDownloadWindowMode, "Window");
    EXPECT_FALSE(load_dispatch_limits(*store_).stored_window_unusable);
}

TEST_F(DispatchSetupTest, SettingTheWindowWakesTheScheduler) {
    auto limits = scheduler::new_dispatch_limits(3, true);
    const download_window::DownloadWindow window{true, {9, 0}, {17, 0}};
    set_download_window(*limits, window);
    EXPECT_EQ(limits->window(), window);
    EXPECT_TRUE(limits->wake.take_pending());
}

}  // namespace
}  // namespace service
