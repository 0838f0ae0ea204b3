/*
 * Checks the grant table, the command prefix and the label patterns, and then that the desktop
 * entry template agrees with the identity constants. The last check reads the template from the
 * folder named by TAVRINE_PACKAGING_DIR, which the build must define.
 */
#include "app_context/permissions.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "app_context/identity.hpp"

namespace app_context {
namespace {

// Each refused row differs from a granted call in one thing: the origin, the label or the command.
// "main2" shows that a pattern without '*' must cover the whole label.
TEST(FramePermissions, OnlyTheEventSubscriptionOfTheLocalMainPage) {
    const std::vector<std::tuple<std::string_view, PageOrigin, std::string_view, bool>> cases{
        {"plugin:event|listen", PageOrigin::Local, "main", true},
        {"plugin:event|unlisten", PageOrigin::Local, "main", true},
        {"plugin:event|listen", PageOrigin::Remote, "main", false},
        {"plugin:event|listen", PageOrigin::Local, "other", false},
        {"plugin:event|listen", PageOrigin::Local, "main2", false},
        {"plugin:event|emit", PageOrigin::Local, "main", false},
        {"plugin:event|emit_to", PageOrigin::Local, "main", false},
        {"plugin:window|set_title", PageOrigin::Local, "main", false},
        {"plugin:dialog|open", PageOrigin::Local, "main", false},
        {"plugin:notification|notify", PageOrigin::Local, "main", false},
        {"plugin:opener|open_url", PageOrigin::Local, "main", false},
        {"plugin:updater|check", PageOrigin::Local, "main", false},
        {"plugin:event|LISTEN", PageOrigin::Local, "main", false},
    };
    for (const auto& [command, origin, window, allowed] : cases)
        EXPECT_EQ(frame_command_allowed(command, origin, window), allowed) << command << window;
    // Pins the table's size, so an added grant fails here even when no row above names it.
    EXPECT_EQ(frame_grants().size(), 2u);
}

TEST(FramePermissions, FrameCommandsAreTheOnesNamedPlugin) {
    EXPECT_TRUE(is_frame_command("plugin:event|listen"));
    EXPECT_FALSE(is_frame_command("frontend_ready"));
    // The prefix is case-sensitive.
    EXPECT_FALSE(is_frame_command("Plugin:event|listen"));
    EXPECT_EQ(not_allowed_text("plugin:window|close"),
              "Command plugin:window|close not allowed by ACL");
}

// An empty label skips the matching loop, so only leftover '*' can still match: "*" passes, "main"
// does not. "*a*a*" needs two 'a's, which "banana" has and "ban" lacks.
TEST(FramePermissions, LabelPatternsAreGlobs) {
    const std::vector<std::tuple<std::string_view, std::string_view, bool>> cases{
        {"main", "main", true},    {"main", "mainx", false}, {"main", "", false},
        {"*", "anything", true},   {"*", "", true},          {"ma*", "main", true},
        {"*in", "main", true},     {"m*n", "main", true},    {"m*x", "main", false},
        {"*a*a*", "banana", true}, {"*a*a*", "ban", false},
    };
    for (const auto& [pattern, label, matches] : cases)
        EXPECT_EQ(label_matches(pattern, label), matches) << pattern << " " << label;
}

// The desktop entry, the single-instance name and the window class are one
// identifier.
TEST(Identity, TheDesktopEntryCarriesTheApplicationsIdentifier) {
    const std::string template_path =
        std::string(TAVRINE_PACKAGING_DIR) + "/" + std::string(kDesktopEntry) + ".in";
    std::ifstream in(template_path);
    // Stops here when the template is missing; the searches below would only report an empty text.
    ASSERT_TRUE(in) << template_path;
    const std::string entry(std::istreambuf_iterator<char>(in), {});
    const std::string id(kIdentifier);
    EXPECT_EQ(kDesktopEntry, id + ".desktop");
    // The newlines on both sides pin the whole line, so a longer value or a key that merely ends
    // in "Icon" does not pass.
    EXPECT_NE(entry.find("\nIcon=" + id + "\n"), std::string::npos);
    EXPECT_NE(entry.find("\nStartupWMClass=" + id + "\n"), std::string::npos);
    EXPECT_NE(entry.find("\nName=" + std::string(kDisplayName) + "\n"), std::string::npos);
    // "app.tavrine.download" is 3 + 1 + 7 + 1 + 8 characters.
    EXPECT_EQ(id.size(), 20u);
}

}  // namespace
}  // namespace app_context
