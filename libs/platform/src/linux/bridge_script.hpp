// The script the window puts into its page before any of the page's own
// scripts run: `window.__TAVRINE__` over the one script message handler.
#pragma once

#include <string>
#include <string_view>

namespace platform::window {

// The script message handler's name (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view kMessageHandler = "tavrine";
// The page-side function that takes a batch of events.
inline constexpr std::string_view kDeliverFunction = "__tavrine_deliver";

// The bridge for a page of `origin`; every call carries `token`, which only
// this script knows, so that no other script or frame can pose as it.
std::string bridge_script(std::string_view origin, std::string_view token);

// A JSON string of `text` that is also a valid JavaScript string literal.
std::string js_string(std::string_view text);

}  // namespace platform::window
