/*
 * Turns the computer's proxy settings into a SystemProxy in two steps. The environment map is
 * first read into a SystemProxyReading, which is then turned into a direct, manual or unsupported
 * result. Each step is a function of its argument, so it can be run on given input without
 * touching the real environment, while system_proxy_snapshot() chains both on the live one.
 */
#include "download_http/proxy_system.hpp"

#include <enum_text/enum_text.hpp>

#include "platform/system_proxy.hpp"

namespace proxy {
namespace {

using I = SystemProxyIssue;
// A new issue needs a row here and a larger table size; the assertion below stops the build if
// is_ordered_and_distinct does not accept the rows.
constexpr enum_text::Table<SystemProxyIssue, 3> kIssues = {{
    {I::Script, "Script",
     "this computer uses an automatic proxy configuration script, which is not supported yet"},
    {I::AutoDetect, "AutoDetect",
     "this computer discovers its proxy automatically, which is not supported yet"},
    {I::Exception, "Exception",
     "one of this computer's proxy exceptions cannot be applied, so it was not used"},
}};
static_assert(enum_text::is_ordered_and_distinct(kIssues));

using P = ProxyProblem;
constexpr enum_text::Table<ProxyProblem, 4> kProblems = {{
    {P::Configuration, "configuration"},
    {P::Credential, "credential"},
    {P::SystemUnsupported, "systemUnsupported"},
    {P::SystemUnreadable, "systemUnreadable"},
}};
static_assert(enum_text::is_ordered_and_distinct(kProblems));

}  // namespace

std::string_view message(SystemProxyIssue issue) {
    return enum_text::text(kIssues, issue, "this computer's proxy setting cannot be followed");
}

SystemProxyReading read_system_proxy_from(const std::map<std::string, std::string>& environment) {
    const auto env = platform::read_proxy_environment(environment);
    SystemProxyReading reading;
    // Only the Servers case fills in the addresses and the bypass text, and only the Exception
    // case sets an issue; the other fields keep their defaults.
    switch (env.kind) {
        case platform::SystemProxyEnvReading::Kind::Direct:
            reading.kind = SystemProxyReading::Kind::Direct;
            break;
        case platform::SystemProxyEnvReading::Kind::Exception:
            reading.kind = SystemProxyReading::Kind::Unsupported;
            reading.issue = SystemProxyIssue::Exception;
            break;
        case platform::SystemProxyEnvReading::Kind::Servers:
            reading.kind = SystemProxyReading::Kind::Servers;
            reading.bypass = env.bypass;
            reading.http = env.http;
            reading.https = env.https;
            break;
    }
    return reading;
}

SystemProxyReading read_system_proxy() {
    return read_system_proxy_from(platform::proxy_environment());
}

SystemProxy snapshot_from_reading(const SystemProxyReading& reading) {
    switch (reading.kind) {
        case SystemProxyReading::Kind::Direct:
            return SystemProxy::direct();
        case SystemProxyReading::Kind::Unsupported:
            return SystemProxy::unsupported(reading.issue);
        case SystemProxyReading::Kind::Servers:
            break;
    }
    StoredProxyTexts texts;
    texts.http = reading.http;
    texts.https = reading.https;
    texts.bypass = reading.bypass;
    // The second argument is empty because a reading carries server and bypass texts but no
    // credential.
    auto config = validate_manual_proxy(texts, std::nullopt);
    // A reading that fails validation becomes unsupported rather than direct, so a setting that
    // cannot be applied is not mistaken for having no proxy.
    if (!config) return SystemProxy::unsupported(SystemProxyIssue::Exception);
    return SystemProxy::manual(std::move(*config));
}

SystemProxy system_proxy_snapshot() { return snapshot_from_reading(read_system_proxy()); }

std::string_view as_str(ProxyProblem problem) {
    return enum_text::name(kProblems, problem, "configuration");
}

}  // namespace proxy
