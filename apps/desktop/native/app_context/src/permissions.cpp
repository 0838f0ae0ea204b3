/*
 * Decides whether a page may call a frame command by scanning a fixed table of grants: the command
 * and origin must match exactly, the window label by pattern. What no grant covers is refused.
 */
#include "app_context/permissions.hpp"

#include <array>

namespace app_context {

namespace {

constexpr std::array<std::string_view, 1> kMainOnly{"main"};

constexpr std::array<Grant, 2> kGrants{{
    {kListen, PageOrigin::Local, kMainOnly},
    {kUnlisten, PageOrigin::Local, kMainOnly},
}};

}  // namespace

std::span<const Grant> frame_grants() { return kGrants; }

bool is_frame_command(std::string_view command) { return command.starts_with("plugin:"); }

bool label_matches(std::string_view pattern, std::string_view label) {
    // Iterative glob with one backtrack point: '*' matches any run.
    std::size_t p = 0;
    std::size_t l = 0;
    // Where the last '*' was met; npos until then, so a mismatch before any '*' fails at once.
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (l < label.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
            // Let the last '*' take one more character and retry the pattern after it: "*in"
            // against "main" misses at 'm' and 'a', then matches from 'i'.
            p = star + 1;
            l = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool frame_command_allowed(std::string_view command, PageOrigin origin,
                           std::string_view window_label) {
    for (const auto& grant : kGrants) {
        if (grant.command != command || grant.origin != origin) continue;
        for (const auto pattern : grant.windows)
            if (label_matches(pattern, window_label)) return true;
    }
    return false;
}

std::string not_allowed_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace app_context
