// The shipped program asks its update host at start. A test keeps that on a
// refused loopback proxy named by http_proxy and https_proxy, which the
// program follows only under the stored proxy mode "system" (without one it
// connects directly): this stores that mode in a data folder before the
// program first starts there. For test targets that link persistence.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "persistence/settings.hpp"
#include "persistence/store.hpp"

namespace test_support {

inline void follow_system_proxy(const std::filesystem::path& data_dir) {
    std::filesystem::create_directories(data_dir);
    auto store = persistence::open_database(data_dir / "downloads.db");
    ASSERT_TRUE(store.has_value()) << "the store could not be opened";
    ASSERT_TRUE(store->run(persistence::set_setting, "proxy_mode", "system").has_value());
}

}  // namespace test_support
