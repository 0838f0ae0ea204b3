// Notifications on a real store, shown through libnotify to a stand-in
// notification service on the test's private session bus.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "commands/settings_readers.hpp"
#include "download_core/ids.hpp"
#include "download_core/record.hpp"
#include "notifications/notifications.hpp"
#include "persistence/creation.hpp"
#include "persistence/settings.hpp"
#include "persistence/store.hpp"
#include "platform/notifications.hpp"
#include "platform_test/fake_notification_server.hpp"
#include "runtime/runtime.hpp"
#include "runtime_test/captured_log.hpp"
#include "test_support/forked_report.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using download_core::DownloadId;
using notifications::NotificationText;
using notifications::prepare_notification;
using platform_test::FakeNotificationServer;

class NotificationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto store = persistence::open_database(temp_.path() / "downloads.db");
        ASSERT_TRUE(store) << store.error().message();
        store_.emplace(std::move(*store));
    }

    const persistence::Store& store() const { return *store_; }

    void put(std::string_view key, std::string_view value) {
        ASSERT_TRUE(store().run(persistence::set_setting, key, value).has_value());
    }

    DownloadId seed(std::string display_name) {
        const auto id = DownloadId::generate();
        download_core::DownloadRecord record(
            id, whatwg::parse("https://files.example.com/a.iso").value());
        record.display_name = std::move(display_name);
        auto done = store().write(
            [&](persistence::Connection& c) { return persistence::insert_download(c, record); });
        EXPECT_TRUE(done.has_value());
        return id;
    }

    test_support::TempDir temp_;
    std::optional<persistence::Store> store_;
};

#define REQUIRE_BUS()                            \
    if (!platform_test::session_bus_available()) \
    GTEST_SKIP() << "no session bus: run under dbus-run-session (CTest does, label desktop)"

TEST_F(NotificationTest, ThePreferenceDecides) {
    namespace keys = commands::setting_keys;
    const auto id = seed("a.iso");
    // Absent means on.
    EXPECT_EQ(prepare_notification(store(), id, false),
              (NotificationText{"Download complete", "a.iso"}));
    EXPECT_EQ(prepare_notification(store(), id, true),
              (NotificationText{"Download failed", "a.iso\nOpen Tavrine Download for details."}));
    put(keys::kNotifyFailed, "false");
    EXPECT_EQ(prepare_notification(store(), id, true), std::nullopt);
    EXPECT_TRUE(prepare_notification(store(), id, false)) << "the other kind is untouched";
    put(keys::kNotifyCompleted, "true");
    EXPECT_TRUE(prepare_notification(store(), id, false));
}

TEST_F(NotificationTest, AnUnusablePreferenceIsLoggedAndShowsNothing) {
    const auto id = seed("a.iso");
    for (const char* text : {"yes", "TRUE", " true", "1", ""}) {
        put(commands::setting_keys::kNotifyCompleted, text);
        runtime_test::CapturedLog log;
        EXPECT_EQ(prepare_notification(store(), id, false), std::nullopt) << "[" << text << "]";
        const auto lines = log.with("a notification preference could not be read");
        ASSERT_EQ(lines.size(), 1u) << "[" << text << "]";
        EXPECT_EQ(lines[0].target, "qel_desktop_lib::notifications");
        EXPECT_EQ(lines[0].level, spdlog::level::warn);
        EXPECT_EQ(lines[0].field("fault"), "Invalid");
    }
    store().close();
    runtime_test::CapturedLog log;
    EXPECT_EQ(prepare_notification(store(), id, false), std::nullopt);
    const auto lines = log.with("a notification preference could not be read");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field("fault"), "Unreadable");
}

TEST_F(NotificationTest, TheRowGivesTheName) {
    EXPECT_EQ(prepare_notification(store(), seed("C:\\dir\\report.pdf"), false),
              (NotificationText{"Download complete", "report.pdf"}));
    EXPECT_EQ(prepare_notification(store(), seed("folder/"), false),
              (NotificationText{"Download complete", "A download finished."}));
    EXPECT_EQ(prepare_notification(store(), seed(" \t "), true),
              (NotificationText{"Download failed",
                                "A download failed. Open Tavrine Download for details."}));
    // No such row: the texts without a name.
    EXPECT_EQ(prepare_notification(store(), DownloadId::generate(), false),
              (NotificationText{"Download complete", "A download finished."}));
}

TEST_F(NotificationTest, NameWithMarkupIsShownLiterally) {
    REQUIRE_BUS();
    // A service that reads markup gets it escaped; one that does not gets
    // the text as it is. Either way "<b>&" is what the user sees.
    const struct {
        std::vector<std::string> caps;
        const char* body;
    } cases[] = {{{"body", "body-markup"}, "&lt;b&gt;&amp;.pdf"}, {{"body"}, "<b>&.pdf"}};
    for (const auto& c : cases) {
        auto fake = FakeNotificationServer::start(c.caps);
        ASSERT_TRUE(fake) << "the notification service's name is taken";
        runtime::Runtime rt;
        const notifications::NotificationServices services{
            store(), rt.executor(), rt.blocking_executor(),
            platform::desktop_notifier("Tavrine Download", "tavrine-download")};
        notifications::build_notification(services, false, std::string("dl/<b>&.pdf"));
        const auto got = fake->wait_for(1, 10s);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].summary, "Download complete");
        EXPECT_EQ(got[0].body, c.body);
        EXPECT_EQ(got[0].app_name, "Tavrine Download");
        EXPECT_EQ(got[0].icon, "");
        EXPECT_TRUE(got[0].actions.empty());
        EXPECT_EQ(got[0].string_hints.at("desktop-entry"), "tavrine-download");
    }
}

TEST_F(NotificationTest, TheTaskShowsTheFailureWithItsName) {
    REQUIRE_BUS();
    auto fake = FakeNotificationServer::start({"body"});
    ASSERT_TRUE(fake);
    const auto id = seed("movie.mkv");
    runtime::Runtime rt;
    auto services = std::make_shared<const notifications::NotificationServices>(
        notifications::NotificationServices{store(), rt.executor(), rt.blocking_executor(),
                                            platform::desktop_notifier("Tavrine Download", "")});
    notifications::notify_download_outcome(services, id.text(), "failed");
    const auto got = fake->wait_for(1, 10s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].summary, "Download failed");
    EXPECT_EQ(got[0].body, "movie.mkv\nOpen Tavrine Download for details.");
    EXPECT_EQ(got[0].string_hints.count("desktop-entry"), 0u);
}

// A download that ends while the process has no descriptor left (a busy
// run at its limit): GLib ends the process when it cannot open a main
// context's descriptor, so the notification is dropped instead, and the
// next one, with descriptors free again, is shown.
TEST(DesktopNotifier, ShortOfDescriptorsANotificationIsDroppedAndTheProcessGoesOn) {
    REQUIRE_BUS();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto fake = FakeNotificationServer::start({"body"});
            if (!fake) ::_exit(2);
            auto notifier = platform::desktop_notifier("Tavrine Download", "");
            // One shown before: the undefined-behaviour checker's first look
            // at the notifier's type needs a pipe, which it must not meet
            // starved.
            notifier->show("before", "a.iso");
            if (fake->wait_for(1, 10s).size() != 1) ::_exit(5);
            {
                test_support::DescriptorsTaken taken;
                if (!taken.full()) ::_exit(3);
                notifier->show("starved", "a.iso");
                // The notifier's thread takes the job up meanwhile.
                std::this_thread::sleep_for(1s);
            }
            notifier->show("afterwards", "b.iso");
            const auto got = fake->wait_for(3, 3s);
            ::_exit(got.size() == 2 && got[1].summary == "afterwards" ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

// VmSize now, in bytes; 0 when unknown.
std::size_t address_space_once() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

// The address space in use (VmSize), in bytes; 0 when unknown. The least of
// several readings: a thread making its malloc arena maps twice the arena for
// a moment, and a limit set from such a reading would leave room for a stack.
std::size_t address_space_in_use() {
    std::size_t least = 0;
    for (int i = 0; i < 15; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto now = address_space_once();
        if (now == 0) return 0;
        if (least == 0 || now < least) least = now;
    }
    return least;
}

// The same when no thread can be started (the address space left is short
// of a thread's stack): GLib ends the process when its own worker threads
// cannot start, as they do on the first bus connection.
TEST(DesktopNotifier, ShortOfThreadsANotificationIsDroppedAndTheProcessGoesOn) {
    // The child of the death test (this test run again) must not touch the
    // bus before it is starved (GLib starts its workers at the first
    // connection): the bus is looked for and served in the parent only.
    constexpr const char* kChild = "TAVRINE_NOTIFY_TEST_CHILD";
    std::unique_ptr<FakeNotificationServer> fake;
    if (std::getenv(kChild) == nullptr) {
        REQUIRE_BUS();
        fake = FakeNotificationServer::start({"body"});
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv(kChild, "1", 1);
    EXPECT_EXIT(
        {
            auto notifier = platform::desktop_notifier("Tavrine Download", "");
            rlimit saved{};
            ::getrlimit(RLIMIT_AS, &saved);
            const auto in_use = address_space_in_use();
            if (in_use == 0) ::_exit(2);
            rlimit limit = saved;
            limit.rlim_cur = in_use + (2u << 20);
            if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
            notifier->show("starved", "a.iso");
            std::this_thread::sleep_for(1s);
            ::setrlimit(RLIMIT_AS, &saved);
            notifier->show("afterwards", "b.iso");
            std::this_thread::sleep_for(2s);
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    ::unsetenv(kChild);
    ASSERT_TRUE(fake);
    const auto got = fake->wait_for(2, 2s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].summary, "afterwards");
}

}  // namespace
