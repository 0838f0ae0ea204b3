/*
 * Collects the update address, public key, product id and running version from the build's
 * constants, and composes the endpoint template and the platform key.
 */
#include "updates/update_settings.hpp"

#include "build_settings.hpp"

namespace updates {

UpdateSettings UpdateSettings::of_build() {
    UpdateSettings settings;
    settings.base_address_ = std::string("https://") + build::kUpdateHost + "/release";
    settings.public_key_ = build::kPublicKey;
    settings.product_id_ = build::kProductId;
    settings.running_version_ = build::kVersion;
    return settings;
}

std::string UpdateSettings::endpoint_template() const {
    // The braces are literal text here; this method does not fill them in.
    return base_address_ + "/{{target}}/{{arch}}/latest.json";
}

std::string UpdateSettings::platform_key() const {
    return std::string(target()) + "-" + std::string(arch());
}

}  // namespace updates
