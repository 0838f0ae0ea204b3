/*
 * Joins the platform window, tray and single-instance claim to the frame's app. One `Desktop`
 * object, kept in the app's managed state, owns all three, and the functions here reach them
 * through it. Page calls enter at `handle_window_call`, which checks the page's origin, then
 * either changes an event subscription or passes the call to the command bus and returns the
 * answer through the call's responder. Without a usable toolkit no window or tray is made, and
 * code that looks for the window gets null.
 */
#include "lib/main_window.hpp"

#include <cstdio>
#include <utility>
#include <vector>

#include "app_context/configuration.hpp"
#include "app_context/identity.hpp"
#include "app_context/permissions.hpp"
#include "app_context/serving.hpp"
#include "contract/json_value.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "platform/toolkit.hpp"
#include "runtime/log.hpp"

namespace lib {

namespace {

constexpr std::string_view kMainLabel = "main";

// The application's events, to the page of "main".
class PageEvents final : public command_bus::EventSink {
  public:
    explicit PageEvents(std::shared_ptr<platform::window::EventPort> port)
        : port_(std::move(port)) {}
    void emit(std::string_view event, std::string payload_json) override {
        port_->emit(event, std::move(payload_json));
    }

  private:
    std::shared_ptr<platform::window::EventPort> port_;
};

// A variable that is set but empty counts as unset: an empty `DISPLAY` with `WAYLAND_DISPLAY` set
// to "wayland-0" gives true, and two empty ones give false.
bool display_named() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const auto value = platform::environment_variable(name);
        if (value && !value->empty()) return true;
    }
    return false;
}

// The frame's subscription commands: {"event": "<name>"}.
void subscription(frame::App& app, const platform::window::Call& call) {
    const auto arguments = contract::parse_json(call.arguments);
    // `event` stays null when the text isn't JSON, isn't an object or lacks the key, so one test
    // below refuses all of these along with a value that isn't a string.
    const contract::Value* event = nullptr;
    if (arguments && arguments->is_object()) event = arguments->find("event");
    if (event == nullptr || !event->is_string()) {
        call.responder.refuse("invalid args `event` for command " + call.command +
                              ": an event name is needed");
        return;
    }
    auto* window = desktop(app)->window(call.window_label);
    if (window == nullptr) {
        call.responder.refuse("the window is unavailable");
        return;
    }
    // Everything other than the listen command is treated as an unsubscription, so the caller must
    // let only the frame's subscription commands through.
    if (call.command == app_context::kListen)
        window->subscribe(event->text);
    else
        window->unsubscribe(event->text);
    call.responder.resolve("null");
}

}  // namespace

// The pointer is borrowed from `main` and is valid only while `Desktop` keeps that window. Another
// label, no window yet and a window no longer usable all give null, so callers need just one
// check.
platform::window::MainWindow* Desktop::window(std::string_view label) const {
    if (label != kMainLabel || !main || !main->usable()) return nullptr;
    return main.get();
}

// Runs on every access, not once. The claim, window and tray are stored through it in separate
// calls, so it depends on `manage` leaving an object that is already there in place.
std::shared_ptr<Desktop> desktop(frame::App& app) {
    app.manage(std::make_shared<Desktop>());
    return app.state<Desktop>();
}

// Shows the window once, however often the page reports that it is ready. The lock is held across
// the check and the show, so two calls can't both show it. `shown` is set only after success: a
// failed call can be tried again, while a later call after success returns at once without
// touching the window.
std::expected<std::nullptr_t, commands::CommandError> frontend_ready(frame::App& app,
                                                                     WindowShown& visibility) {
    std::lock_guard lock(visibility.mutex);
    if (visibility.shown) return nullptr;
    // The window belongs to the loop's thread; from anywhere else it cannot
    // be reached.
    auto* window = app.loop().on_loop_thread() ? desktop(app)->window(kMainLabel) : nullptr;
    if (window == nullptr)
        return std::unexpected(commands::CommandError::make(
            "window_unavailable", "the application window is unavailable"));
    if (!window->show())
        return std::unexpected(commands::CommandError::make(
            "show_failed", "the application window could not be shown"));
    visibility.shown = true;
    return nullptr;
}

void show_main_window(frame::App& app) {
    if (auto* window = desktop(app)->window(kMainLabel)) window->present();
}

void hide_main_window(frame::App& app) {
    if (auto* window = desktop(app)->window(kMainLabel)) window->hide();
}

// The ids are those given to the tray items in `build_tray_at`, and the two lists must stay in
// step. An id not listed here does nothing.
void on_menu_event(frame::App& app, std::string_view id) {
    if (id == "open")
        show_main_window(app);
    else if (id == "quit")
        app.request_exit(0);
}

void on_second_instance(frame::App& app) { show_main_window(app); }

// Returns `HandedOver` only when the claim was forwarded to a copy that already runs. If the
// toolkit can't start, no claim is made and this copy carries on as `Primary`, with a warning when
// a display was named.
Instance claim_single_instance(frame::App& app, const std::string& application_id) {
    if (!platform::toolkit::init(application_id)) {
        // A display was named but cannot be used: without a word the user
        // would see nothing start while this copy runs on, holding the lock.
        if (display_named()) {
            constexpr const char* kNoDisplay =
                "the display could not be opened; running without the window and tray";
            std::fprintf(stderr, "Tavrine Download: %s\n", kNoDisplay);
            runtime::log::Event("qel_desktop_lib", runtime::log::Level::Warn, kNoDisplay).emit();
        }
        return Instance::Primary;
    }
    auto claim =
        platform::single_instance::claim(application_id, [&app] { on_second_instance(app); });
    // The role is read before the claim is moved into `Desktop`; after the move `claim` is null.
    const bool handed_over = claim->role() == platform::single_instance::Role::Forwarded;
    desktop(app)->instance = std::move(claim);
    return handed_over ? Instance::HandedOver : Instance::Primary;
}

// The texts and icon bytes are copied into the options, which therefore don't depend on the
// configuration's views. The cache goes in a "cache" folder inside the data folder.
platform::window::WindowOptions main_window_options(const std::filesystem::path& data_dir) {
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
    options.cache_dir = data_dir / "cache";
    return options;
}

platform::window::SchemeAnswer serve_page(std::string_view path) {
    auto served = app_context::serve(app_context::embedded_assets(), path);
    platform::window::SchemeAnswer answer;
    answer.status = served.status;
    answer.content_type = std::move(served.content_type);
    // The policy header is added only when the served asset brings one, so other answers go out
    // with no such header.
    if (served.security_policy)
        answer.headers.emplace_back("Content-Security-Policy", std::move(*served.security_policy));
    answer.body = std::move(served.body);
    return answer;
}

// The handlers keep a reference to `app`, so it must outlive the window that holds them.
platform::window::WindowHandlers window_handlers(frame::App& app, std::string label) {
    platform::window::WindowHandlers handlers;
    handlers.serve = serve_page;
    handlers.invoke = [&app](platform::window::Call call) {
        handle_window_call(app, std::move(call));
    };
    // A close request is only turned into a run event for `label`; this handler neither closes nor
    // hides the window, which leaves the decision to the app's event handling.
    handlers.close_requested = [&app, label = std::move(label)] {
        frame::RunEvent event{frame::RunEvent::Kind::CloseRequested, 0, label, false};
        app.deliver(event);
    };
    // The opener is created once, with the handlers, and reused for each link.
    handlers.open_externally = [opener = platform::desktop_opener()](const std::string& uri) {
        opener->open_link(uri);
    };
    return handlers;
}

std::shared_ptr<command_bus::EventSink> page_events(
    std::shared_ptr<platform::window::EventPort> port) {
    return std::make_shared<PageEvents>(std::move(port));
}

// With no toolkit, or when creation fails, this returns quietly and `Desktop::window` keeps giving
// null. The event target is set before the window is moved into `Desktop`, because `window` is
// null after the move.
void open_main_window(frame::App& app, platform::window::WindowOptions options,
                      platform::window::WindowHandlers handlers) {
    if (!platform::toolkit::initialized()) return;
    auto window = platform::window::create_main_window(std::move(options), std::move(handlers));
    if (!window) return;
    app.events()->set_target(page_events(window->events()));
    desktop(app)->main = std::move(window);
}

std::string foreign_page_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed from this page";
}

// Decides in a fixed order: frame commands first, with their own permission check on origin and
// window label, then the refusal of foreign pages, then the wait for the setup, and last the
// command bus. Frame commands come before the origin refusal, so for a foreign page the permission
// table gives the answer.
void handle_window_call(frame::App& app, platform::window::Call call) {
    const bool local = app_context::is_embedded_origin(call.page_uri);
    if (app_context::is_frame_command(call.command)) {
        const auto origin =
            local ? app_context::PageOrigin::Local : app_context::PageOrigin::Remote;
        if (!app_context::frame_command_allowed(call.command, origin, call.window_label)) {
            call.responder.refuse(app_context::not_allowed_text(call.command));
            return;
        }
        subscription(app, call);
        return;
    }
    // A page that is not the embedded one never reaches a command.
    if (!local) {
        call.responder.refuse(foreign_page_text(call.command));
        return;
    }
    // A call that comes before the setup has registered the commands waits
    // for it: the setup runs on this thread, ahead of what is posted now.
    if (!app.commands()) {
        // The call moves into the closure, and `mutable` lets it be moved out again when the
        // closure runs. The whole function then runs afresh, so the call is posted again if the
        // commands still aren't there.
        app.loop().post(
            [&app, call = std::move(call)]() mutable { handle_window_call(app, std::move(call)); });
        return;
    }
    // The callback holds its own copy of the responder, so the answer can arrive after this
    // function has returned. A bus error is turned into JSON and rejects the page's call, unlike
    // the plain-text refusals above.
    frame::handle_call(
        app, frame::Call{std::move(call.command), std::move(call.arguments),
                         [responder = call.responder](command_bus::Answer answer) {
                             if (answer)
                                 responder.resolve(std::move(*answer));
                             else
                                 responder.reject(command_bus::rejection_json(answer.error()));
                         }});
}

// A missing toolkit counts as success, but a tray that can't be created is returned as a
// `SetupError`. On success the tray moves into `Desktop`, which keeps it alive after this
// function.
std::expected<void, SetupError> build_tray_at(frame::App& app,
                                              const std::filesystem::path& icon_dir) {
    // No display, no tray host: the application runs without a tray.
    if (!platform::toolkit::initialized()) return {};
    const auto icon = app_context::window_icon_png();
    platform::tray::TrayOptions options{
        .id = std::string(app_context::kIdentifier),
        .tooltip = std::string(app_context::kDisplayName),
        .icon_png = std::vector<unsigned char>(icon.begin(), icon.end()),
        .icon_name = std::string(app_context::kIdentifier),
        .icon_dir = icon_dir,
        .items = {{"open", "Open Tavrine Download"}, {"quit", "Quit"}},
        // The tray host opens the menu on a click; a middle click opens the
        // window at once.
        .activate_item = "open",
    };
    auto tray = platform::tray::create_tray(
        std::move(options), [&app](std::string_view id) { on_menu_event(app, id); });
    if (!tray) return std::unexpected(SetupError{tray.error()});
    desktop(app)->tray = std::move(*tray);
    return {};
}

}  // namespace lib
