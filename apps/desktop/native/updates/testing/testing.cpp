#include "updates/testing.hpp"

namespace updates::testing {

UpdateSettings settings_for(const TestChannel& channel) {
    UpdateSettings settings;
    settings.base_address_ = channel.base_address;
    settings.public_key_ = channel.public_key;
    settings.ca_file_ = channel.ca_file;
    settings.product_id_ = channel.product_id;
    settings.running_version_ = channel.running_version;
    settings.install_target_ = channel.install_target;
    return settings;
}

}  // namespace updates::testing
