// The application's fixed configuration record: the one window, the
// origin its page is served from, the content security policy and the
// permission table of the frame's own commands. Built into the program;
// there is no configuration file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace app_context {

struct Rgba {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 0xff;
};

struct WindowConfig {
    std::string_view label = "main";
    std::string_view url = "index.html";
    std::string_view title = "Tavrine Download";
    int width = 920;
    int height = 600;
    int min_width = 780;
    int min_height = 500;
    bool center = true;
    bool visible = false;  // shown when the page reports ready
    Rgba background{0xf2, 0xf4, 0xf7, 0xff};
    bool resizable = true;
    bool decorations = true;
    // Off: on this web view a dropped file or link would navigate the
    // window away from the embedded page.
    bool drag_drop_enabled = false;
};

inline constexpr WindowConfig kMainWindow{};

// The embedded page's origin. The page is served over a scheme of the
// program's own; nothing else is ever loaded into the window.
inline constexpr std::string_view kScheme = "tavrine";
inline constexpr std::string_view kHost = "app";
inline constexpr std::string_view kOrigin = "tavrine://app";

// The address the window loads first.
std::string start_address();

// Whether `uri` is a page of the embedded origin (exactly scheme and host,
// no user, port or other host).
bool is_embedded_origin(std::string_view uri);

// The content security policy of every page, before the server adds the
// script hashes and the style nonce. The frame's local-file scheme (asset:)
// and command scheme (ipc:) keep their places; this web view reaches them
// through no loopback origin of its own, so none is named.
inline constexpr std::string_view kSecurityPolicy =
    "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src 'self' ipc:";

// The window icon: a 32 x 32 PNG built into the program.
std::span<const unsigned char> window_icon_png();

}  // namespace app_context
