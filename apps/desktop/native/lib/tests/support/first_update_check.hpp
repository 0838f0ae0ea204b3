// A setup in a test starts the update check against a refused loopback
// port; ending the test while that first request is still out would leave
// its client and the store it holds behind. Waits until the check is
// recorded.
#pragma once

#include <chrono>
#include <thread>

#include "persistence/settings.hpp"
#include "persistence/store.hpp"
#include "update_runtime/settings.hpp"

namespace lib_testing {

inline bool first_update_check_recorded(
    const persistence::Store& store, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
        auto result =
            store.run(persistence::get_setting, update_runtime::setting_keys::kLastResult);
        if (result && *result) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace lib_testing
