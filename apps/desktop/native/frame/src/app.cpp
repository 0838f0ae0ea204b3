/*
 * Moves work between the loop's thread and the others. A command call enters through handle_call,
 * runs in place or on the call pool, and is answered through its own responder. An exit request
 * from any thread becomes a job on the loop, which delivers the Exit event and quits, so that run
 * can return the code.
 */
#include "frame/app.hpp"

#include <asio/post.hpp>
#include <exception>
#include <utility>

#include "runtime/panic.hpp"

namespace frame {

void EventRelay::emit(std::string_view event, std::string payload_json) {
    // The copy keeps the target alive once the lock is released, so a slow emit does not hold up
    // set_target. A target just replaced may therefore still receive this event.
    std::shared_ptr<command_bus::EventSink> target;
    {
        std::shared_lock lock(mutex_);
        target = target_;
    }
    if (target) target->emit(event, std::move(payload_json));
}

void EventRelay::flush() {
    std::shared_ptr<command_bus::EventSink> target;
    {
        std::shared_lock lock(mutex_);
        target = target_;
    }
    if (target) target->flush();
}

void EventRelay::set_target(std::shared_ptr<command_bus::EventSink> target) {
    std::unique_lock lock(mutex_);
    target_ = std::move(target);
}

namespace {

// As many command bodies at once as the runtime has blocking threads.
constexpr std::size_t kCallThreads = 16;

}  // namespace

App::App(Options options)
    : runtime_(options.runtime), calls_(kCallThreads), version_(std::move(options.version)) {}

void App::set_run_event_handler(RunEventHandler handler) {
    run_event_handler_ = std::move(handler);
}

void App::deliver(RunEvent& event) {
    if (run_event_handler_) run_event_handler_(*this, event);
}

void App::set_commands(std::shared_ptr<const command_bus::CommandBus> bus,
                       std::set<std::string, std::less<>> inline_names) {
    std::lock_guard lock(commands_mutex_);
    // The first bus stays; a later call's names are dropped along with its bus.
    if (commands_) return;
    commands_ = std::move(bus);
    inline_names_ = std::move(inline_names);
}

std::shared_ptr<const command_bus::CommandBus> App::commands() const {
    std::lock_guard lock(commands_mutex_);
    return commands_;
}

bool App::runs_inline(std::string_view name) const {
    std::lock_guard lock(commands_mutex_);
    return inline_names_.contains(name);
}

void App::request_exit(int code) {
    // The exchange lets one caller through: after request_exit(3), a request_exit(5) finds true
    // and returns, so the code stays 3.
    if (exit_requested_.exchange(true)) return;
    loop_.post([this, code] {
        exit_code_ = code;
        RunEvent event{RunEvent::Kind::Exit, code, {}, false};
        deliver(event);
        loop_.quit();
    });
}

int App::run(std::function<void(App&)> ready) {
    // Queued rather than called, so the setup runs with the loop already going.
    loop_.post([this, ready = std::move(ready)] { ready(*this); });
    loop_.run();
    return exit_code_;
}

namespace {

command_bus::Answer invoke_guarded(const command_bus::CommandBus& bus, const Call& call) {
    try {
        return bus.invoke(call.name, call.arguments_json);
    } catch (...) {
        // A body that throws breaks an invariant; the call is still answered.
        runtime::report_panic(std::current_exception());
        return std::unexpected(command_bus::Rejection{
            command_bus::Refusal{"the command " + call.name + " ended unexpectedly"}});
    }
}

}  // namespace

bool invoke_handler(App& app, Call& call) {
    auto bus = app.commands();
    if (!bus) {
        // Before the setup has registered the commands nothing can run.
        call.respond(std::unexpected(command_bus::Rejection{command_bus::Refusal{
            "the command " + call.name + " cannot run before the application has started"}}));
        return true;
    }
    // Returns before the call is moved from: handle_call still needs its name and responder to
    // refuse it.
    if (!bus->contains(call.name)) return false;
    if (app.runs_inline(call.name)) {
        call.respond(invoke_guarded(*bus, call));
        return true;
    }
    // The job owns both the bus and the call, since this function returns without waiting for it.
    asio::post(app.call_pool().get_executor(),
               [bus, call = std::move(call)] { call.respond(invoke_guarded(*bus, call)); });
    return true;
}

void handle_call(App& app, Call call) {
    if (invoke_handler(app, call)) return;
    call.respond(std::unexpected(command_bus::Rejection{
        command_bus::Refusal{command_bus::unknown_command_text(call.name)}}));
}

}  // namespace frame
