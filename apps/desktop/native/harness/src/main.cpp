// tavrine_headless --db <downloads.db> [--folder <download folder>]: the
// command surface over JSON lines on standard input and output, without a
// window. New downloads go to --folder (the working folder by default).
#include <fmt/format.h>

#include <asio/thread_pool.hpp>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string_view>

#include "command_bus/command_bus.hpp"
#include "control/control.hpp"
#include "creation/creation.hpp"
#include "harness/json_lines.hpp"
#include "listing/listing.hpp"
#include "manual_retry/manual_retry.hpp"
#include "persistence/store.hpp"
#include "platform/folder_picker.hpp"
#include "queue_pause/queue_pause.hpp"
#include "registry/active_downloads.hpp"
#include "removal/removal.hpp"
#include "service/dispatch_setup.hpp"

int main(int argc, char** argv) {
    std::string_view db;
    std::string folder;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--db") db = argv[i + 1];
        if (std::string_view(argv[i]) == "--folder") folder = argv[i + 1];
    }
    if (folder.empty()) folder = std::filesystem::current_path().string();
    if (db.empty()) {
        std::cerr << "usage: tavrine_headless --db <downloads.db> [--folder <download folder>]\n";
        return 2;
    }
    auto store = persistence::open_database(std::string(db));
    if (!store) {
        std::cerr << fmt::format("Tavrine Download: the database could not be opened: {}\n",
                                 store.error().message());
        return 1;
    }
    auto events = std::make_shared<harness::QueuedSink>();
    command_bus::CommandBus bus(events);
    listing::register_commands(bus, *store);
    asio::thread_pool pool(2);
    control::CommandState state{*store, registry::new_active_downloads(),
                                service::load_dispatch_limits(*store).limits};
    control::register_commands(bus, state);
    manual_retry::register_commands(bus, state);
    queue_pause::register_commands(bus, state);
    removal::register_commands(bus, *store);
    creation::register_commands(
        bus, creation::CreationState{state, pool.get_executor(), [folder] { return folder; },
                                     platform::system_folder_picker()});
    std::ios::sync_with_stdio(false);
    harness::run(bus, *events, std::cin, std::cout);
    pool.join();
    return 0;
}
