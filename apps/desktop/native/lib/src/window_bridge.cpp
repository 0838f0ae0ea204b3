/*
 * Carries calls from a page to the command bus and the answers back through each call's responder.
 * The page's address settles first whether the call is local. Frame commands are checked against
 * that origin and the window's label, and then only change the window's event subscriptions; other
 * commands are refused to a page that is not the embedded one. What remains runs at once on the
 * calling thread when its name is in the inline set, and otherwise in a spawned task.
 */
#include "lib/window_bridge.hpp"

#include <utility>

#include "app_context/configuration.hpp"
#include "app_context/permissions.hpp"
#include "contract/json_value.hpp"

namespace lib {

namespace {

void answer(const platform::window::Responder& responder, const command_bus::Answer& result) {
    if (result)
        responder.resolve(*result);
    else
        responder.reject(command_bus::rejection_json(result.error()));
}

// The frame's subscription commands: {"event": "<name>"}.
void subscription(const Shell& shell, const platform::window::Call& call) {
    auto* window = shell.window(call.window_label);
    const auto arguments = contract::parse_json(call.arguments);
    // Stays null when the arguments do not parse, are no object or lack the key, so the one test
    // below covers all these cases.
    const contract::Value* event = nullptr;
    if (arguments && arguments->is_object()) event = arguments->find("event");
    if (event == nullptr || !event->is_string()) {
        call.responder.refuse("invalid args `event` for command `" + call.command +
                              "`: an event name is needed");
        return;
    }
    if (window == nullptr) {
        call.responder.refuse("the window has gone");
        return;
    }
    // Whatever is not kListen unsubscribes: a further frame command let through by the permission
    // check would land in the else branch.
    if (call.command == app_context::kListen)
        window->subscribe(event->text);
    else
        window->unsubscribe(event->text);
    call.responder.resolve("null");
}

}  // namespace

// The bridge runs these on its caller's thread, which waits for them; a slow command does not
// belong here.
const std::set<std::string, std::less<>>& inline_commands() {
    static const std::set<std::string, std::less<>> names{"quit_application", "installed_version",
                                                          "frontend_ready", "macos_install_state",
                                                          "preview_rename"};
    return names;
}

std::string foreign_page_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed from this page";
}

WindowBridge::WindowBridge(std::shared_ptr<const command_bus::CommandBus> bus,
                           std::shared_ptr<const Shell> shell, TaskSpawner spawn)
    : bus_(std::move(bus)), shell_(std::move(shell)), spawn_(std::move(spawn)) {}

void WindowBridge::operator()(platform::window::Call call) const {
    const bool local = app_context::is_embedded_origin(call.page_uri);
    if (app_context::is_frame_command(call.command)) {
        const auto origin =
            local ? app_context::PageOrigin::Local : app_context::PageOrigin::Remote;
        if (!app_context::frame_command_allowed(call.command, origin, call.window_label)) {
            call.responder.refuse(app_context::not_allowed_text(call.command));
            return;
        }
        subscription(*shell_, call);
        return;
    }
    // A page that is not the embedded one never reaches a command.
    if (!local) {
        call.responder.refuse(foreign_page_text(call.command));
        return;
    }
    if (inline_commands().contains(call.command)) {
        answer(call.responder, bus_->invoke(call.command, call.arguments));
        return;
    }
    // The task holds its own share of the bus and the moved call instead of this bridge, so it may
    // outlive the bridge.
    spawn_([bus = bus_, call = std::move(call)] {
        answer(call.responder, bus->invoke(call.command, call.arguments));
    });
}

}  // namespace lib
