// What the browser integration accepts of a browser's identifiers and
// addresses. Pure: no state, no input or output, no logging.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace browser_native_host::ipc {

inline constexpr std::size_t kMaxIdBytes = 128;

// 1 to 128 bytes, each an ASCII letter, digit, "_" or "-".
bool is_valid_id(std::string_view text);

enum class CaptureUrlError : std::uint8_t {
    Invalid,            // no absolute URL, or no host or an empty one
    UnsupportedScheme,  // neither http nor https
    Credentials,        // carries a user name or a password
};

// "Invalid", "UnsupportedScheme", "Credentials".
std::string_view debug_name(CaptureUrlError error);

// The address without white space around it (Unicode White_Space),
// parsed by the URL Standard and serialised without its fragment: scheme
// and host in canonical form, a default port left out, the path resolved,
// the query as it came.
std::expected<std::string, CaptureUrlError> normalize_capture_url(std::string_view text);

}  // namespace browser_native_host::ipc
