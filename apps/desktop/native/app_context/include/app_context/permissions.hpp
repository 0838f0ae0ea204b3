// Which of the frame's own commands ("plugin:<component>|<command>") a
// page may call. The application's commands are not governed by it. The
// table as built grants only the event subscription, to the embedded page
// of the window "main".
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace app_context {

enum class PageOrigin { Local, Remote };

struct Grant {
    std::string_view command;
    PageOrigin origin = PageOrigin::Local;
    std::span<const std::string_view> windows;  // label patterns, '*' any run
};

std::span<const Grant> frame_grants();

// "plugin:" names a frame command; anything else is the application's.
bool is_frame_command(std::string_view command);

bool frame_command_allowed(std::string_view command, PageOrigin origin,
                           std::string_view window_label);

// "Command <name> not allowed by ACL".
std::string not_allowed_text(std::string_view command);

// Window label patterns: '*' matches any run of characters.
bool label_matches(std::string_view pattern, std::string_view label);

inline constexpr std::string_view kListen = "plugin:event|listen";
inline constexpr std::string_view kUnlisten = "plugin:event|unlisten";

}  // namespace app_context
