// test_proxy_connection: one GET for the first byte of an address the user
// names, sent through the network policy in force on a client of its own,
// without following redirects, and reported as an outcome with a sentence.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "command_bus/command_bus.hpp"
#include "contract/settings_results.hpp"
#include "settings_commands/settings_state.hpp"

namespace proxy_test {

inline constexpr std::chrono::milliseconds kTimeLimit{10'000};

struct TestOptions {
    std::chrono::milliseconds time_limit = kTimeLimit;  // for the whole request
};

// Never fails: every problem is an outcome of the report.
asio::awaitable<contract::ProxyTestReport> run_test(const settings_commands::SettingsState& state,
                                                    std::string destination,
                                                    TestOptions options = {});

// The same, blocking the calling thread (never an event-loop thread).
contract::ProxyTestReport test_proxy_connection(const settings_commands::SettingsState& state,
                                                std::string destination, TestOptions options = {});

void register_commands(command_bus::CommandBus& bus,
                       std::shared_ptr<const settings_commands::SettingsState> state);

}  // namespace proxy_test
