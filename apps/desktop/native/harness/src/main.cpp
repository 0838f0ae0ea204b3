// tavrine_headless --db <downloads.db>: the command surface over JSON lines
// on standard input and output, without a window.
#include <fmt/format.h>

#include <iostream>
#include <memory>
#include <string_view>

#include "command_bus/command_bus.hpp"
#include "harness/json_lines.hpp"
#include "listing/listing.hpp"
#include "persistence/store.hpp"

int main(int argc, char** argv) {
    std::string_view db;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--db") db = argv[i + 1];
    }
    if (db.empty()) {
        std::cerr << "usage: tavrine_headless --db <downloads.db>\n";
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
    std::ios::sync_with_stdio(false);
    harness::run(bus, *events, std::cin, std::cout);
    return 0;
}
