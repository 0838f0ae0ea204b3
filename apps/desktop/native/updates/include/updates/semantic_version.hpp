// Semantic versions (major.minor.patch, then an optional pre-release and
// build part) in the order the updater offers releases by.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updates {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers
    std::vector<std::string> build;
};

// Strict semantic-version text; a release channel's leading "v" is
// accepted and skipped.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Major, minor, patch, then the pre-release (a version without one is
// greater), then the build part.
std::strong_ordering compare(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace updates
