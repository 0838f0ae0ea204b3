#include "app_context/configuration.hpp"

#include <string>

extern "C" {
extern const unsigned char tavrine_window_icon_begin[];
extern const unsigned char tavrine_window_icon_end[];
}

namespace app_context {

std::string start_address() { return std::string(kOrigin) + "/" + std::string(kMainWindow.url); }

bool is_embedded_origin(std::string_view uri) {
    // The origin, then the path or nothing: "tavrine://app.x", a port, or a
    // user part ("tavrine://app@x") are other origins.
    if (!uri.starts_with(kOrigin)) return false;
    const auto rest = uri.substr(kOrigin.size());
    return rest.empty() || rest.front() == '/';
}

std::span<const unsigned char> window_icon_png() {
    return {tavrine_window_icon_begin, tavrine_window_icon_end};
}

}  // namespace app_context
