// The origin text the browser-credential rules compare addresses by.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace download_core::request_credentials {

// "scheme://authority" with ASCII letters lower-cased: the text before the
// first "://" and the authority up to the first "/", "?" or "#". Nothing
// when there is no "://" or the authority is empty. Nothing is trimmed, no
// default port is dropped and user information stays in the authority.
std::optional<std::string> normalize_origin(std::string_view text);

}  // namespace download_core::request_credentials

namespace download_core {
using request_credentials::normalize_origin;
}  // namespace download_core
