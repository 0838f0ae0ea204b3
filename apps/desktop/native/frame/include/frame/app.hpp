// The application as the frame runs it, with or without a window: GLib's
// main loop on the main thread (platform::EventLoop), the async runtime for
// everything else, the managed values, the run events, the events to the
// interface and the command handler.
//
// The window joins the same loop: it replaces the target of `events()`,
// hands each command call to `handle_call` and reports a close request
// through `deliver`.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "command_bus/command_bus.hpp"
#include "frame/managed.hpp"
#include "platform/event_loop.hpp"
#include "runtime/runtime.hpp"

namespace frame {

// What happens to the running application, handed to the run-event
// handler on the loop's thread.
struct RunEvent {
    enum class Kind : std::uint8_t {
        Exit,            // the application is ending: the last event
        CloseRequested,  // a window's close button; see prevent_close
    };
    Kind kind = Kind::Exit;
    int exit_code = 0;           // Exit
    std::string window;          // CloseRequested: the window's label
    bool prevent_close = false;  // CloseRequested: set to keep the window
};

// The events to the interface, forwarded to a target that can be replaced
// at any time (none at first: the events are dropped). Services hold this
// relay from the start; the window sets itself as the target. The target
// may not wait: events come from every thread.
class EventRelay final : public command_bus::EventSink {
  public:
    void emit(std::string_view event, std::string payload_json) override;
    void flush() override;
    void set_target(std::shared_ptr<command_bus::EventSink> target);

  private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<command_bus::EventSink> target_;
};

class App {
  public:
    struct Options {
        std::string version;
        runtime::Runtime::Options runtime{};
    };
    // On the thread that will run the loop.
    explicit App(Options options);
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    platform::EventLoop& loop() { return loop_; }
    runtime::Runtime& runtime() { return runtime_; }
    // Where the command bodies that do not run inline run.
    runtime::BlockingPool& call_pool() { return calls_; }
    const std::string& version() const { return version_; }

    template <class T>
    bool manage(std::shared_ptr<T> value) {
        return managed_.manage(std::move(value));
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        return managed_.try_get<T>();
    }
    template <class T>
    std::shared_ptr<T> state() const {
        return managed_.get<T>();
    }

    const std::shared_ptr<EventRelay>& events() const { return events_; }

    using RunEventHandler = std::function<void(App&, RunEvent&)>;
    void set_run_event_handler(RunEventHandler handler);
    // Runs the handler on the loop's thread (call it there).
    void deliver(RunEvent& event);

    // The commands, once they exist, and the names among them that run on
    // the loop's thread. Set once.
    void set_commands(std::shared_ptr<const command_bus::CommandBus> bus,
                      std::set<std::string, std::less<>> inline_names);
    std::shared_ptr<const command_bus::CommandBus> commands() const;
    bool runs_inline(std::string_view name) const;

    // Asks the application to end with `code`, from any thread: the Exit
    // event runs once on the loop's thread, then the loop ends. Later
    // requests change nothing.
    void request_exit(int code);
    bool exiting() const { return exit_requested_.load(); }

    // Runs `ready` on the loop's thread once the loop runs (the setup),
    // then the loop until the exit; answers the exit code.
    int run(std::function<void(App&)> ready);

  private:
    platform::EventLoop loop_;
    runtime::Runtime runtime_;
    // Command bodies wait for steps they hand to the runtime's blocking pool
    // (a creation's store work, an intake check's looks at the disk). Run on
    // that pool themselves, as many calls at once as it has threads would
    // each wait for a step queued behind the others, and nothing would run
    // again.
    runtime::BlockingPool calls_;
    std::string version_;
    Managed managed_;
    std::shared_ptr<EventRelay> events_ = std::make_shared<EventRelay>();
    RunEventHandler run_event_handler_;  // loop thread only
    mutable std::mutex commands_mutex_;
    std::shared_ptr<const command_bus::CommandBus> commands_;
    std::set<std::string, std::less<>> inline_names_;
    std::atomic<bool> exit_requested_{false};
    int exit_code_ = 0;  // loop thread only
};

// One command call as the window delivers it: the name, the arguments as
// JSON text (empty: none) and the way to answer, which may be used from
// any thread, exactly once.
using Responder = std::function<void(command_bus::Answer)>;
struct Call {
    std::string name;
    std::string arguments_json;
    Responder respond;
};

// Routes a call: an inline command runs on the loop's thread before this
// returns (call it there), any other as a job of its own off the loop (its
// body may block on the store), answering when it ends. False, with
// nothing answered, for a name that is no command.
bool invoke_handler(App& app, Call& call);

// The frame's door for a call: the handler, else the frame's plain-text
// refusal naming the command as not found.
void handle_call(App& app, Call call);

}  // namespace frame
