// A test build of the application (the real entry, setup, commands and
// shutdown) whose update settings name a local release channel: its
// address, the release key and the channel's certificate authority come
// from the environment (TAVRINE_TEST_UPDATE_BASE, TAVRINE_TEST_UPDATE_PUBKEY,
// TAVRINE_TEST_UPDATE_CA), the running version from the build
// (TAVRINE_TEST_RUNNING_VERSION), so a restart into another build of it
// shows. Never installed: the shipped program has no such switch.
//
// Once set up it prints {"started":"<version>"} and takes commands as JSON
// lines on standard input, writing answers and events on standard output;
// the end of its input quits it.
#include <iostream>
#include <memory>
#include <thread>

#include "harness/json_lines.hpp"
#include "lib/entry.hpp"
#include "updates/testing.hpp"

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    lib::EntryHooks hooks;
    hooks.before_setup = [](frame::App& app) {
        app.manage(std::make_shared<const updates::UpdateSettings>(updates::testing::settings_for(
            updates::TestChannel{.base_address = env("TAVRINE_TEST_UPDATE_BASE"),
                                 .public_key = env("TAVRINE_TEST_UPDATE_PUBKEY"),
                                 .ca_file = env("TAVRINE_TEST_UPDATE_CA"),
                                 .product_id = "app.tavrine.download",
                                 .running_version = TAVRINE_TEST_RUNNING_VERSION,
                                 .install_target = std::nullopt})));
    };
    hooks.after_setup = [](frame::App& app) {
        auto events = std::make_shared<harness::QueuedSink>();
        app.events()->set_target(events);
        std::cout << "{\"started\":\"" << TAVRINE_TEST_RUNNING_VERSION << "\"}" << std::endl;
        std::thread([&app, events] {
            harness::run(*app.commands(), *events, std::cin, std::cout, true);
            app.request_exit(0);
        }).detach();
    };
    lib::main(hooks);
}
