#include "lib/main_window.hpp"

#include <utility>
#include <vector>

#include "app_context/configuration.hpp"
#include "app_context/identity.hpp"
#include "app_context/serving.hpp"
#include "platform/gui_loop.hpp"

namespace lib {

namespace {

constexpr std::string_view kMainLabel = "main";

}  // namespace

platform::window::MainWindow* Shell::window(std::string_view label) const {
    if (label != kMainLabel || !main || !main->usable()) return nullptr;
    return main.get();
}

std::expected<std::nullptr_t, commands::CommandError> frontend_ready(const Shell& shell,
                                                                     WindowShown& visibility) {
    std::lock_guard lock(visibility.mutex);
    if (visibility.shown) return nullptr;
    // The window belongs to the toolkit's thread; from anywhere else it
    // cannot be reached.
    auto* window = platform::gui::on_loop_thread() ? shell.window(kMainLabel) : nullptr;
    if (window == nullptr)
        return std::unexpected(commands::CommandError::make(
            "window_unavailable", "the application window is unavailable"));
    if (!window->show())
        return std::unexpected(commands::CommandError::make(
            "show_failed", "the application window could not be shown"));
    visibility.shown = true;
    return nullptr;
}

void register_window_commands(command_bus::CommandBus& bus, std::shared_ptr<const Shell> shell,
                              std::shared_ptr<WindowShown> visibility) {
    bus.add_plain("frontend_ready", [shell = std::move(shell), visibility = std::move(visibility)] {
        return frontend_ready(*shell, *visibility);
    });
}

void show_main_window(const Shell& shell) {
    if (auto* window = shell.window(kMainLabel)) window->present();
}

void hide_main_window(const Shell& shell) {
    if (auto* window = shell.window(kMainLabel)) window->hide();
}

void on_close_requested(const Shell& shell, std::string_view label) {
    if (label == kMainLabel) hide_main_window(shell);
}

std::expected<std::unique_ptr<platform::tray::Tray>, std::string> build_tray(
    std::shared_ptr<const Shell> shell, const std::filesystem::path& icon_dir) {
    const auto icon = app_context::window_icon_png();
    platform::tray::TrayOptions options{
        .id = std::string(app_context::kIdentifier),
        .tooltip = std::string(app_context::kDisplayName),
        .icon_png = std::vector<unsigned char>(icon.begin(), icon.end()),
        .icon_name = std::string(app_context::kIdentifier),
        .icon_dir = icon_dir,
        .items = {{"open", "Open Tavrine Download"}, {"quit", "Quit"}},
        // A tray icon's menu opens on any click here; a middle click opens
        // the window at once.
        .activate_item = "open",
    };
    return platform::tray::create_tray(
        std::move(options),
        [shell = std::move(shell)](std::string_view id) { on_menu_event(*shell, id); });
}

void on_menu_event(const Shell& shell, std::string_view id) {
    if (id == "open") {
        show_main_window(shell);
    } else if (id == "quit") {
        if (shell.exit) shell.exit(0);
    }
}

void on_second_instance(const Shell& shell) { show_main_window(shell); }

platform::window::WindowOptions main_window_options(const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& cache_dir) {
    const auto& config = app_context::kMainWindow;
    const auto icon = app_context::window_icon_png();
    platform::window::WindowOptions options;
    options.label = std::string(config.label);
    options.title = std::string(config.title);
    options.width = config.width;
    options.height = config.height;
    options.min_width = config.min_width;
    options.min_height = config.min_height;
    options.center = config.center;
    options.resizable = config.resizable;
    options.decorations = config.decorations;
    options.background = {config.background.red, config.background.green, config.background.blue,
                          config.background.alpha};
    options.icon_png.assign(icon.begin(), icon.end());
    options.scheme = std::string(app_context::kScheme);
    options.host = std::string(app_context::kHost);
    options.start_uri = app_context::start_address();
    options.drops_enabled = config.drag_drop_enabled;
    options.data_dir = data_dir;
    options.cache_dir = cache_dir;
    return options;
}

platform::window::SchemeAnswer serve_page(std::string_view path) {
    auto served = app_context::serve(app_context::embedded_assets(), path);
    platform::window::SchemeAnswer answer;
    answer.status = served.status;
    answer.content_type = std::move(served.content_type);
    if (served.security_policy)
        answer.headers.emplace_back("Content-Security-Policy", std::move(*served.security_policy));
    answer.body = std::move(served.body);
    return answer;
}

void WindowEventSink::attach(std::shared_ptr<platform::window::EventPort> port) {
    std::lock_guard lock(mutex_);
    port_ = std::move(port);
}

void WindowEventSink::emit(std::string_view event, std::string payload_json) {
    std::shared_ptr<platform::window::EventPort> port;
    {
        std::lock_guard lock(mutex_);
        port = port_;
    }
    if (port) port->emit(event, std::move(payload_json));
}

}  // namespace lib
