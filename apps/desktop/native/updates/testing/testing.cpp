/*
 * Builds update settings for tests by copying a TestChannel field by field, with one variant that
 * keeps the build's own key, product and version but points at port 9 of the local machine.
 */
#include "updates/testing.hpp"

namespace updates::testing {

UpdateSettings settings_for(const TestChannel& channel) {
    UpdateSettings settings;
    settings.base_address_ = channel.base_address;
    settings.public_key_ = channel.public_key;
    settings.ca_file_ = channel.ca_file;
    settings.product_id_ = channel.product_id;
    settings.running_version_ = channel.running_version;
    // May be empty; install_pending_update then falls back to the running program's path.
    settings.install_target_ = channel.install_target;
    return settings;
}

UpdateSettings unreachable_host() {
    const auto build = UpdateSettings::of_build();
    return settings_for({.base_address = "https://127.0.0.1:9/release",
                         .public_key = build.public_key(),
                         .ca_file = {},
                         .product_id = build.product_id(),
                         .running_version = build.running_version(),
                         .install_target = std::nullopt});
}

}  // namespace updates::testing
