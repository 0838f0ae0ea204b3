#include "browser_native_host/rules.hpp"

#include <whatwg/url.hpp>

#include "download_core/text.hpp"

namespace browser_native_host::ipc {

bool is_valid_id(std::string_view text) {
    if (text.empty() || text.size() > kMaxIdBytes) return false;
    for (unsigned char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string_view debug_name(CaptureUrlError error) {
    switch (error) {
        case CaptureUrlError::Invalid:
            return "Invalid";
        case CaptureUrlError::UnsupportedScheme:
            return "UnsupportedScheme";
        case CaptureUrlError::Credentials:
            return "Credentials";
    }
    return "Invalid";
}

std::expected<std::string, CaptureUrlError> normalize_capture_url(std::string_view text) {
    auto url = whatwg::parse(download_core::text::trim(text));
    if (!url) return std::unexpected(CaptureUrlError::Invalid);
    if (url->scheme != "http" && url->scheme != "https")
        return std::unexpected(CaptureUrlError::UnsupportedScheme);
    if (!url->host || url->host->empty()) return std::unexpected(CaptureUrlError::Invalid);
    if (url->has_credentials()) return std::unexpected(CaptureUrlError::Credentials);
    return url->href(/*exclude_fragment=*/true);
}

}  // namespace browser_native_host::ipc
