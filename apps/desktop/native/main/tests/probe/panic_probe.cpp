// tavrine_download_probe <mode>: the application's own entry, and after the
// setup one thing that fails the way the mode names:
//   task-string  a task throws an exception with a message
//   task-str     a task throws a C string
//   task-other   a task throws an integer
//   terminate    a thread of its own throws, which ends the process
// The message thrown is kSecret, which the log must never hold.
#include <asio/awaitable.hpp>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "lib/entry.hpp"
#include "runtime/runtime.hpp"

namespace {

constexpr const char* kSecret = "secret-payload-text-7f3a";

asio::awaitable<void> throwing_task(std::string_view mode) {
    if (mode == "task-str") throw kSecret;
    if (mode == "task-other") throw 42;
    throw std::runtime_error(kSecret);
    co_return;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "task-string";
    lib::main(lib::EntryHooks{.after_setup = [mode](frame::App& app) {
        if (mode == "terminate") {
            std::thread([] { throw std::runtime_error(kSecret); }).detach();
            return;
        }
        runtime::spawn(app.runtime().executor(), throwing_task(mode));
    }});
}
