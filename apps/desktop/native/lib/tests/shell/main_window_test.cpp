// The window's handlers where there is no window (no display): the
// frontend_ready failure leaves the flag for a later call, the close of
// "main" is always prevented, and nothing else is touched.
#include "lib/main_window.hpp"

#include <gtest/gtest.h>

#include "frame/app.hpp"

namespace lib {
namespace {

TEST(MainWindow, FrontendReadyWithoutAWindowFailsAndTriesAgainLater) {
    frame::App app(frame::App::Options{.version = "1.0.2"});
    WindowShown shown;
    std::optional<std::expected<std::nullptr_t, commands::CommandError>> on_loop;
    const int code = app.run([&](frame::App& running) {
        on_loop = frontend_ready(running, shown);
        running.request_exit(0);
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(on_loop);
    ASSERT_FALSE(*on_loop);
    EXPECT_EQ(on_loop->error(), commands::CommandError::make(
                                    "window_unavailable", "the application window is unavailable"));
    EXPECT_FALSE(shown.shown);
    // Off the loop's thread the window is never reached either.
    EXPECT_FALSE(frontend_ready(app, shown));
    EXPECT_FALSE(shown.shown);
}

TEST(MainWindow, OnlyTheMainWindowsCloseIsPrevented) {
    frame::App app(frame::App::Options{.version = "1.0.2"});
    frame::RunEvent main{frame::RunEvent::Kind::CloseRequested, 0, "main", false};
    on_close_requested(app, main);
    EXPECT_TRUE(main.prevent_close);
    frame::RunEvent other{frame::RunEvent::Kind::CloseRequested, 0, "mainx", false};
    on_close_requested(app, other);
    EXPECT_FALSE(other.prevent_close);
    // Without a window the tray and the second start find nothing to show.
    show_main_window(app);
    on_second_instance(app);
    on_menu_event(app, "unknown");
    EXPECT_EQ(desktop(app)->window("main"), nullptr);
}

TEST(MainWindow, TheQuitItemEndsTheApplicationWithZero) {
    frame::App app(frame::App::Options{.version = "1.0.2"});
    const int code = app.run([](frame::App& running) { on_menu_event(running, "quit"); });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(app.exiting());
}

}  // namespace
}  // namespace lib
