// The desktop services in the running application without a window
// (tavrine_headless --data-dir as a child process on the test's private
// session bus): a download completed from the test server notifies the
// stand-in notification service, the test sound answers for a system
// without a sound server, and file-type icons are served.
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "../../../harness/tests/headless.hpp"
#include "platform_test/fake_notification_server.hpp"
#include "platform_test/png_decode.hpp"
#include "test_support/http_server.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using harness_testing::Headless;
using nlohmann::json;
using platform_test::FakeNotificationServer;

std::vector<std::uint8_t> from_base64(const std::string& text) {
    std::vector<std::uint8_t> out(text.size());
    std::size_t length = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return {};
    out.resize(length);
    return out;
}

class HeadlessServicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!platform_test::session_bus_available())
            GTEST_SKIP()
                << "no session bus: run under dbus-run-session (CTest does, label desktop)";
        server_ = FakeNotificationServer::start({"body", "body-markup"});
        ASSERT_TRUE(server_) << "the notification service's name is taken";
        // No sound server, whatever the machine has: the child inherits it.
        setenv("PULSE_SERVER", ("unix:" + (temp_.path() / "no-pulse").string()).c_str(), 1);
        std::filesystem::create_directories(temp_.path() / "downloads");
        app_ = std::make_unique<Headless>(temp_.path() / "data", temp_.path() / "downloads");
    }
    void TearDown() override { unsetenv("PULSE_SERVER"); }

    test_support::TempDir temp_;
    test_support::HttpServer http_;
    std::unique_ptr<FakeNotificationServer> server_;
    std::unique_ptr<Headless> app_;
};

TEST_F(HeadlessServicesTest, ACompletedDownloadNotifiesWithItsName) {
    test_support::Resource file;
    file.body = test_support::Body::generated(64 * 1024);
    file.content_disposition = R"(attachment; filename="Tom & Jerry.bin")";
    http_.set("/files/1", file);
    const auto id = app_->create(http_.url("/files/1"));
    ASSERT_TRUE(app_->wait_status(id, "completed"));
    const auto got = server_->wait_for(1, 10s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].summary, "Download complete");
    EXPECT_EQ(got[0].body, "Tom &amp; Jerry.bin");
    EXPECT_EQ(got[0].app_name, "Tavrine Download");
    EXPECT_EQ(got[0].string_hints.at("desktop-entry"), "app.tavrine.download");
}

TEST_F(HeadlessServicesTest, AFailureNotifiesWhileCompletionsAreSwitchedOff) {
    app_->call("set_download_notification",
               {{"request", {{"kind", "completed"}, {"enabled", false}}}});
    test_support::Resource gone;
    gone.status = 404;
    http_.set("/missing", gone);
    const auto id = app_->create(http_.url("/missing"));
    ASSERT_TRUE(app_->wait_status(id, "failed"));
    const auto got = server_->wait_for(1, 10s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].summary, "Download failed");
    EXPECT_TRUE(got[0].body.ends_with("\nOpen Tavrine Download for details.")) << got[0].body;
}

TEST_F(HeadlessServicesTest, TheSoundCommandsAndTheIcons) {
    EXPECT_EQ(app_->call("play_test_sound")["rejection"],
              json({{"code", "sound_failed"},
                    {"message", "Tavrine cannot play a sound on this system yet."}}));
    auto volume = app_->call("set_completion_sound_volume", {{"request", {{"volume", 250}}}});
    EXPECT_EQ(volume["answer"]["completionSoundVolume"], 100);

    auto icon = app_->call("get_file_type_icon",
                           {{"request", {{"filename", "Report.PDF"}, {"logicalSize", 16}}}});
    ASSERT_TRUE(icon.contains("answer")) << icon.dump();
    EXPECT_EQ(icon["answer"]["key"], "pdf|16|windows");
    EXPECT_EQ(icon["answer"]["native"], true);
    const auto png = from_base64(icon["answer"]["data"].get<std::string>());
    const auto image = platform_test::decode_png(png);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 16);
    auto refused = app_->call("get_file_type_icon",
                              {{"request", {{"filename", "a.pdf"}, {"logicalSize", 28}}}});
    EXPECT_EQ(refused["rejection"],
              json({{"code", "invalid_icon_size"}, {"message", "unsupported icon size"}}));
}

// A session bus without a notification service, as a desktop without one
// has it: the end of a download shows nothing and writes nothing on
// standard error; a service that comes later gets the next notification.
TEST(HeadlessWithoutNotificationService, NotificationsAreDroppedWithoutAWord) {
    if (!platform_test::session_bus_available())
        GTEST_SKIP() << "no session bus: run under dbus-run-session (CTest does, label desktop)";
    test_support::TempDir temp;
    test_support::HttpServer http;
    test_support::Resource file;
    file.body = test_support::Body::generated(4 * 1024);
    http.set("/first.bin", file);
    http.set("/second.bin", file);
    std::filesystem::create_directories(temp.path() / "downloads");
    Headless app(temp.path() / "data", temp.path() / "downloads",
                 test_support::ChildProcess::Options{.capture_stderr = true});

    const auto first = app.create(http.url("/first.bin"));
    ASSERT_TRUE(app.wait_status(first, "completed"));
    // The first notification's turn comes and goes before a service is there.
    std::this_thread::sleep_for(1s);
    auto server = FakeNotificationServer::start({"body"});
    ASSERT_TRUE(server) << "the notification service's name is taken";
    const auto second = app.create(http.url("/second.bin"));
    ASSERT_TRUE(app.wait_status(second, "completed"));
    // One thread shows them in turn: the second's arrival ends the first's.
    const auto got = server->wait_for(1, 10s);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().body, "second.bin");
    for (const auto& line : app.error_lines())
        EXPECT_EQ(line.find("libnotify"), std::string::npos) << line;
}

}  // namespace
