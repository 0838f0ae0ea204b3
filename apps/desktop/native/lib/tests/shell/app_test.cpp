// The application's setup step and exit sequence on a real data directory
// without a window: every managed value and the commands before any task,
// the frame's three commands, and the deadline of the browser integration.
#include "lib/app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "../support/first_update_check.hpp"
#include "lib/commands.hpp"
#include "lib/desktop_seams.hpp"
#include "state/app_state.hpp"
#include "test_support/temp_dir.hpp"
#include "updates/testing.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class AppTest : public ::testing::Test {
  protected:
    app_paths::AppPaths paths() const {
        return {temp_.path() / "data", temp_.path() / "roaming", temp_.path() / "Downloads"};
    }
    test_support::TempDir temp_{"tavrine-app"};
};

TEST_F(AppTest, EveryManagedValueIsRegisteredBeforeAnyTaskStarts) {
    // paths() only composes names, so the data folder has to be made before setup can lock it and
    // open its store.
    fs::create_directories(paths().data_dir);
    frame::App app({.version = "1.0.2"});
    // Managed before run, because setup starts the update check, which must not reach a real host.
    app.manage(
        std::make_shared<const updates::UpdateSettings>(updates::testing::unreachable_host()));
    app.set_run_event_handler(lib::on_run_event);
    std::vector<std::string> steps;
    // The optional tells a callback that never ran from a setup that failed.
    std::optional<std::expected<void, lib::SetupFailure>> done;
    app.run([&](frame::App& running) {
        done = lib::setup(running, paths().data_dir, paths(),
                          {.on_step = [&](std::string_view s) { steps.emplace_back(s); }});
        if (*done)
            EXPECT_TRUE(lib_testing::first_update_check_recorded(
                running.state<const state::AppState>()->store));
        // Also reached when setup failed, so that run returns and the failure is reported below.
        running.request_exit(0);
    });
    ASSERT_TRUE(done && done->has_value());
    // A step that was never reported gets steps.size(), which is less than no other position, so a
    // missing value fails the comparison below.
    auto at = [&](std::string_view step) {
        return std::find(steps.begin(), steps.end(), step) - steps.begin();
    };
    for (const auto* value :
         {"app state", "window shown", "icon service", "pending update", "commands"}) {
        for (const auto* task : {"scheduler task", "update check", "browser integration"}) {
            EXPECT_LT(at(value), at(task)) << value << " after " << task;
        }
    }
    EXPECT_EQ(steps.back(), "woken");
    EXPECT_NE(app.try_state<const state::AppState>(), nullptr);
    EXPECT_NE(app.try_state<lib::WindowShown>(), nullptr);
    EXPECT_NE(app.try_state<lib::BrowserIntegration>(), nullptr);
    EXPECT_NE(app.try_state<platform::InstanceLock>(), nullptr);
    auto state = app.state<const state::AppState>();
    EXPECT_EQ(state->default_download_dir, paths().default_download_dir);
    // Nothing is stored in a new data directory, so the effective folder falls back to the
    // default.
    EXPECT_EQ(state::download_directory(*state), paths().default_download_dir);
    // The exit ran the shutdown with dispatch off.
    EXPECT_FALSE(state->dispatch->dispatch_running.load());
    EXPECT_TRUE(app.state<lib::RunningScheduler>()->task.stop());
}

TEST_F(AppTest, ASecondSetupOnTheSameDataDirectoryFindsTheLockHeld) {
    fs::create_directories(paths().data_dir);
    // Stays in scope across the run, since the lock ends with its holder.
    auto held = lib::acquire_instance_lock(paths().data_dir);
    ASSERT_TRUE(held.has_value());
    frame::App app({});
    std::optional<std::expected<void, lib::SetupFailure>> done;
    app.run([&](frame::App& running) {
        done = lib::setup(running, paths().data_dir, paths());
        running.loop().quit();
    });
    ASSERT_TRUE(done && !done->has_value());
    // Null if the failure holds another alternative, hence the check before it is read.
    const auto* exit = std::get_if<lib::StartupExit>(&done->error());
    ASSERT_NE(exit, nullptr);
    // A start that finds another copy running is no error; a lock that cannot be acquired gives 1.
    EXPECT_EQ(exit->exit_code, 0);
    EXPECT_EQ(exit->message, "Tavrine Download is already running.");
}

TEST_F(AppTest, TheFramesCommandsAnswerAndQuitRunsTheExit) {
    frame::App app({.version = "1.0.2"});
    auto bus = std::make_shared<command_bus::CommandBus>();
    lib::register_frame_commands(*bus, app);
    app.set_commands(bus, lib::inline_commands());
    std::vector<std::string> answers;
    int exits = 0;
    app.set_run_event_handler([&](frame::App&, frame::RunEvent& event) {
        if (event.kind == frame::RunEvent::Kind::Exit) ++exits;
    });
    auto call = [&](std::string name, std::string args = {}) {
        frame::handle_call(
            app, frame::Call{std::move(name), std::move(args), [&](command_bus::Answer a) {
                                 answers.push_back(a ? *a : "rejected");
                             }});
    };
    const int code = app.run([&](frame::App&) {
        call("installed_version");
        call("macos_install_state", "{\"request\":{\"anything\":[1,2]}}");
        // The arguments are not read: text that is not JSON gets the same null, not a rejection.
        call("macos_install_state", "not json");
        // Comes last because it ends the loop; its own answer still arrives.
        call("quit_application");
    });
    // Answers are JSON text, so the version keeps its quotes.
    EXPECT_EQ(answers, (std::vector<std::string>{"\"1.0.2\"", "null", "null", "null"}));
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(code, 0);
    for (const auto* name : {"quit_application", "installed_version", "macos_install_state",
                             "frontend_ready", "preview_rename"})
        EXPECT_TRUE(lib::inline_commands().contains(name)) << name;
    EXPECT_FALSE(lib::inline_commands().contains("list_downloads"));
}

// An endpoint whose second task never ends: the stop gives up at the
// deadline instead of hanging the quit.
class StuckEndpoint final : public lib::BrowserIntegration {
  public:
    void notify_stop() override { stopped = true; }
    std::vector<std::future<void>> take_tasks() override {
        std::vector<std::future<void>> tasks;
        tasks.push_back(std::async(std::launch::async, [] {}));
        // get_future throws on a second call, so take_tasks works once per endpoint. Unlike a
        // future from std::async, this one does not block when destroyed.
        tasks.push_back(never.get_future());
        return tasks;
    }
    bool stopped = false;
    std::promise<void> never;
};

TEST(BrowserStop, AStuckTaskHoldsTheQuitOnlyUntilTheDeadline) {
    StuckEndpoint endpoint;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(lib::stop_browser_integration(endpoint, 300ms));
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_TRUE(endpoint.stopped);
    // The lower bound shows that the stuck task was waited for; the upper one leaves a slow
    // machine ten times the deadline.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    EXPECT_LE(lib::kBrowserStopTimeout, 5s);
    endpoint.never.set_value();
}

}  // namespace
