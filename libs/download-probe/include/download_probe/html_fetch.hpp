// The page fetch: one HTML page within fixed limits, for link collection.
// The link extraction itself is html_links.hpp.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <whatwg/url.hpp>

#include "download_core/text.hpp"
#include "download_probe/html_links.hpp"
#include "download_probe/http_probe.hpp"

namespace download_probe::html_fetch {

struct FetchedPage {
    std::string text;       // the body as UTF-8 (decode_page)
    whatwg::Url final_url;  // after the followed redirects: the base of its links
};

// GETs `address` through the probe's request sender (no Range, no cookies,
// redirects by hand). Refuses a status outside 2xx, a media type other than
// the page types (an absent or empty one is accepted), and a page above
// kMaxPageBytes by its declared length (before the body) or by the bytes
// received. The request permit is held until the body is read.
asio::awaitable<std::expected<FetchedPage, http_probe::ProbeError>> fetch_page(
    http_probe::ProbeClient client, whatwg::Url address);

// `bytes` as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
inline std::string decode_utf8_lossy(std::string_view bytes) {
    return download_core::text::utf8_lossy(bytes);
}

// A page's bytes as UTF-8 text, read in the charset a browser would read
// them in: the one a byte order mark gives, else the Content-Type's, else
// one a <meta> names in the first 1024 bytes. UTF-8 (decode_utf8_lossy)
// when none is named or the name is not known; bytes the charset has no
// character for become U+FFFD.
std::string decode_page(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace download_probe::html_fetch
