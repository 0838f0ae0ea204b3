// How the frame answers the window's requests for its origin: every path
// names an embedded file or falls back to the page, and a page goes out
// with the content security policy, extended for that response by the
// script hash sources and a fresh nonce for each inline style element.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app_context/configuration.hpp"
#include "app_context/embedded_files.hpp"

namespace app_context {

// Stands for the style nonce in the page; the server replaces each one.
inline constexpr std::string_view kStyleNoncePlaceholder = "__TAVRINE_STYLE_NONCE__";

struct ServedFile {
    int status = 200;
    std::string content_type;
    std::optional<std::string> security_policy;  // the header, pages only
    std::string body;
};

// 64 random bits from the operating system's random source.
using NonceSource = std::function<std::uint64_t()>;
std::uint64_t random_nonce();

// The table key a request path names: without a trailing "/", percent-
// decoded, without the leading "/" (empty: "index.html"); then the path,
// the path + ".html", the path + "/index.html", else "index.html".
std::string resolve_path(const EmbeddedAssets& assets, std::string_view request_path);

// By extension: "text/html", "text/javascript", "text/css", ...
std::string_view content_type_of(std::string_view path);

// The policy with "'self'" and then `script_sources` added to script-src
// and "'nonce-<n>'" for each nonce added to style-src (each directive
// added when missing).
std::string extend_policy(std::string_view policy, std::span<const std::string_view> script_sources,
                          std::span<const std::uint64_t> style_nonces);

// The answer to one request. A page's placeholder occurrences each get a
// fresh nonce from `nonces`. An embedded file that no longer decompresses
// is a 500.
ServedFile serve(const EmbeddedAssets& assets, std::string_view request_path,
                 std::string_view policy = kSecurityPolicy,
                 const NonceSource& nonces = random_nonce);

}  // namespace app_context
