// Calls from the window's page to the commands. The embedded page alone
// may call: a call from any other page is refused. The frame's own
// commands go through the permission table (the event subscription is the
// only one granted); the application's run on the toolkit's thread when
// inline, and otherwise each as a task of its own on the runtime's
// blocking pool, answered from there. Nothing here ever waits for the
// toolkit's thread from the runtime, or for a command on the toolkit's
// thread beyond an inline one.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "command_bus/command_bus.hpp"
#include "lib/main_window.hpp"
#include "platform/window.hpp"

namespace lib {

// The commands that run on the toolkit's thread.
const std::set<std::string, std::less<>>& inline_commands();

// Runs a task's work somewhere other than the toolkit's thread.
using TaskSpawner = std::function<void(std::function<void()>)>;

class WindowBridge {
  public:
    WindowBridge(std::shared_ptr<const command_bus::CommandBus> bus,
                 std::shared_ptr<const Shell> shell, TaskSpawner spawn);

    // The window's invoke handler (on the toolkit's thread).
    void operator()(platform::window::Call call) const;

  private:
    std::shared_ptr<const command_bus::CommandBus> bus_;
    std::shared_ptr<const Shell> shell_;
    TaskSpawner spawn_;
};

// "Command <name> not allowed from this page".
std::string foreign_page_text(std::string_view command);

}  // namespace lib
