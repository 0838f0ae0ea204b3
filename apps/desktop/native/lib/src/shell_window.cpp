// The desktop shell's window, tray and single instance. Without a display
// there is no window and no tray, and the instance lock alone keeps a
// second copy out.
#include <stdexcept>

#include "app_context/embedded_files.hpp"
#include "app_context/identity.hpp"
#include "lib/app.hpp"
#include "lib/desktop_seams.hpp"
#include "lib/main_window.hpp"
#include "state/app_state.hpp"

#ifndef TAVRINE_VERSION
#error "TAVRINE_VERSION must name the application's version"
#endif

namespace lib {

GeneratedContext generated_context() {
    // The page the window loads must be there and whole.
    const auto& assets = app_context::embedded_assets();
    const auto* page = app_context::find_file(assets, "/index.html");
    if (page == nullptr || !app_context::decompress(*page))
        throw std::runtime_error("the embedded interface has no page");
    return GeneratedContext{TAVRINE_VERSION};
}

Instance register_frame_facilities(frame::App& app, const GeneratedContext&) {
    return claim_single_instance(app, std::string(app_context::kIdentifier));
}

void create_windows(frame::App& app, const GeneratedContext&,
                    const std::filesystem::path& data_dir) {
    open_main_window(app, main_window_options(data_dir / "webview"), window_handlers(app, "main"));
}

void register_window_commands(command_bus::CommandBus& bus, frame::App& app) {
    bus.add("frontend_ready", [&app](const contract::Value*) -> command_bus::Answer {
        auto visibility = app.try_state<WindowShown>();
        if (!visibility)
            return std::unexpected(command_bus::Rejection{command_bus::Refusal{
                "invalid args `visibility` for command frontend_ready: not registered"}});
        auto done = frontend_ready(app, *visibility);
        if (!done) return std::unexpected(command_bus::Rejection{std::move(done.error())});
        return std::string("null");
    });
}

std::expected<void, SetupError> build_tray(frame::App& app) {
    return build_tray_at(app, app.state<const state::AppState>()->data_dir / "icons");
}

void on_close_requested(frame::App& app, frame::RunEvent& event) {
    if (event.window != "main") return;
    event.prevent_close = true;
    hide_main_window(app);
}

}  // namespace lib
