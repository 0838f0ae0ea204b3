// The application's setup step wires the desktop services: on a real data
// directory and the test's private session bus, a download completed from
// the test server notifies the stand-in notification service through the
// emitter, the managed icon service answers the icon command, and the test
// sound answers for a system without a sound server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../support/first_update_check.hpp"
#include "icon_service/icon_service.hpp"
#include "lib/app.hpp"
#include "platform_test/fake_notification_server.hpp"
#include "state/app_state.hpp"
#include "test_support/content.hpp"
#include "test_support/http_server.hpp"
#include "test_support/temp_dir.hpp"
#include "updates/testing.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json answer_of(const command_bus::Answer& answer) {
    if (!answer) return {{"rejection", json::parse(command_bus::rejection_json(answer.error()))}};
    return {{"answer", json::parse(*answer)}};
}

TEST(AppDesktopServices, TheSetupWiresNotificationsIconsAndTheSound) {
    if (!platform_test::session_bus_available())
        GTEST_SKIP() << "no session bus: run under dbus-run-session (CTest does, label desktop)";
    auto notifications = platform_test::FakeNotificationServer::start({"body", "body-markup"});
    ASSERT_TRUE(notifications) << "the notification service's name is taken";
    test_support::TempDir temp;
    ASSERT_EQ(setenv("PULSE_SERVER", ("unix:" + (temp.path() / "no-pulse").string()).c_str(), 1),
              0);
    test_support::HttpServer http;
    test_support::Resource file;
    file.body = test_support::Body::generated(32 * 1024);
    file.content_disposition = R"(attachment; filename="Tom & Jerry.bin")";
    http.set("/file", file);

    const app_paths::AppPaths paths{temp.path() / "data", temp.path() / "roaming",
                                    temp.path() / "Downloads"};
    std::filesystem::create_directories(paths.data_dir);
    frame::App app(frame::App::Options{.version = "1.0.2"});
    app.manage(
        std::make_shared<const updates::UpdateSettings>(updates::testing::unreachable_host()));
    app.set_run_event_handler(lib::on_run_event);
    std::vector<std::string> steps;
    const int code = app.run([&](frame::App& running) {
        // However the checks end, the application ends too.
        struct ExitOnLeave {
            frame::App& app;
            ~ExitOnLeave() { app.request_exit(0); }
        } leave{running};
        auto done = lib::setup(running, paths.data_dir, paths,
                               {.on_step = [&](std::string_view s) { steps.emplace_back(s); }});
        ASSERT_TRUE(done.has_value());
        EXPECT_TRUE(lib_testing::first_update_check_recorded(
            running.state<const state::AppState>()->store));
        EXPECT_TRUE(running.try_state<icon_service::IconService>());
        const auto& bus = *running.commands();

        const auto icon = answer_of(bus.invoke(
            "get_file_type_icon", R"({"request":{"filename":"Report.PDF","logicalSize":16}})"));
        EXPECT_EQ(icon["answer"]["key"], "pdf|16|windows") << icon.dump();
        EXPECT_EQ(icon["answer"]["native"], true);
        EXPECT_EQ(answer_of(bus.invoke("play_test_sound", ""))["rejection"],
                  json({{"code", "sound_failed"},
                        {"message", "Tavrine cannot play a sound on this system yet."}}));

        const json create = {{"request", {{"url", http.url("/file")}}}};
        const auto created = answer_of(bus.invoke("create_queued_download", create.dump()));
        EXPECT_TRUE(created.contains("answer")) << created.dump();
        const auto got = notifications->wait_for(1, 30s);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].summary, "Download complete");
        EXPECT_EQ(got[0].body, "Tom &amp; Jerry.bin");
        EXPECT_EQ(got[0].string_hints.at("desktop-entry"), "app.tavrine.download");
    });
    unsetenv("PULSE_SERVER");
    EXPECT_EQ(code, 0);
    // The scheduler waits on the state it holds: stopped, it lets go of it
    // before the runtime ends.
    if (auto scheduler = app.try_state<lib::RunningScheduler>()) scheduler->task.stop();
    // The icon service is registered at its place among the managed values.
    const auto at = [&](std::string_view s) { return std::find(steps.begin(), steps.end(), s); };
    EXPECT_LT(at("app state"), at("icon service"));
    EXPECT_LT(at("icon service"), at("commands"));
}

}  // namespace
