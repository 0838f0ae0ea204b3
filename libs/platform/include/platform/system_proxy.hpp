// The user's system proxy on Linux: the conventional http_proxy,
// https_proxy and no_proxy variables (lower case first, then upper case).
//
// Reading is pure over an environment map so it can be tested; only
// `proxy_environment` looks at the process environment.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using Environment = std::map<std::string, std::string>;

// The proxy variables of this process, each under the name it was found.
Environment proxy_environment();

// What the environment says, before any validation of the server texts.
struct SystemProxyEnvReading {
    enum class Kind {
        Direct,     // no proxy server is set
        Servers,    // at least one server is set
        Exception,  // a no_proxy entry cannot be applied
    };
    Kind kind = Kind::Direct;
    std::string bypass;                // bypass-list form, entries joined with ", "
    std::optional<std::string> http;   // http_proxy, trimmed
    std::optional<std::string> https;  // https_proxy, trimmed
};

SystemProxyEnvReading read_proxy_environment(const Environment& environment);

// One no_proxy entry in bypass-list form.
struct NoProxyEntry {
    enum class Kind {
        Keep,       // `text` is the entry to keep
        Skip,       // empty: nothing to keep
        Exception,  // a CIDR range, a port, or a wildcard we cannot honour
    };
    Kind kind = Kind::Skip;
    std::string text;
};

NoProxyEntry normalize_no_proxy_entry(std::string_view entry);

}  // namespace platform
