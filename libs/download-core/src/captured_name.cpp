#include "download_core/captured_name.hpp"

#include "download_core/origin.hpp"
#include "download_core/text.hpp"

namespace download_core::request_credentials {

std::optional<CapturedName> CapturedName::create(std::string_view name, std::string_view origin) {
    const auto trimmed = text::trim(name);
    if (trimmed.empty()) return std::nullopt;
    // The text must be an origin and nothing more: no path, query,
    // fragment or surrounding space. normalize_origin trims nothing, so
    // the space is refused here.
    if (text::trim(origin).size() != origin.size()) return std::nullopt;
    auto normalised = normalize_origin(origin);
    if (!normalised) return std::nullopt;
    auto bare = origin;
    while (bare.ends_with('/')) bare.remove_suffix(1);
    if (text::ascii_lower(bare) != *normalised) return std::nullopt;
    return CapturedName(std::string(trimmed), std::move(*normalised));
}

}  // namespace download_core::request_credentials
