#include "download_core/origin.hpp"

#include "download_core/text.hpp"

namespace download_core::request_credentials {

std::optional<std::string> normalize_origin(std::string_view text) {
    const auto separator = text.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    const auto authority_start = separator + 3;
    const auto authority_end = text.find_first_of("/?#", authority_start);
    const auto origin_end = authority_end == std::string_view::npos ? text.size() : authority_end;
    if (origin_end == authority_start) return std::nullopt;
    return text::ascii_lower(text.substr(0, origin_end));
}

}  // namespace download_core::request_credentials
