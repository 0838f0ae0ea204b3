// Who the application is: its names, version and identifier. The
// identifier is the desktop entry's id, the single-instance name on the
// session bus and the name notifications are sent under.
#pragma once

#include <string_view>

namespace app_context {

inline constexpr std::string_view kDisplayName = "Tavrine Download";
inline constexpr std::string_view kExecutableName = "tavrine-download";
inline constexpr std::string_view kVersion = "1.0.2";

struct SemanticVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};
inline constexpr SemanticVersion kSemanticVersion{1, 0, 2};

// Reverse-domain form of the product's web domain, tavrine.app.
inline constexpr std::string_view kIdentifier = "app.tavrine.download";
// The desktop entry installed beside the executable.
inline constexpr std::string_view kDesktopEntry = "app.tavrine.download.desktop";

}  // namespace app_context
