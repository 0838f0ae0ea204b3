// The host parser: domains (through UTS #46), IPv4, IPv6 and opaque hosts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace whatwg::detail {

// Parses `input` (raw UTF-8 bytes from the URL) and returns the serialised
// host, or nullopt on failure. `is_opaque` is true for non-special schemes.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque);

// Domain to ASCII (UTS #46 ToASCII with the URL Standard's options) followed
// by the forbidden-domain-code-point check. `domain` is percent-decoded UTF-8.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace whatwg::detail
