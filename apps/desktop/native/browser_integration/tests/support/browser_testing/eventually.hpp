// Waiting, bounded, for something another thread does.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

namespace browser_testing {

namespace fs = std::filesystem;

// Polls `condition` until it holds or `limit` passes.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace browser_testing
