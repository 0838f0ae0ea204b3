/*
 * Collects the proxy variables of the process and turns them into a reading of servers plus a
 * bypass list. proxy_environment copies the variables that are set into a map, and
 * read_proxy_environment works on such a map alone, so it can be given one made by hand. Entries
 * of the no-proxy list pass one by one through normalize_no_proxy_entry, and a single entry that
 * cannot become a rule turns the whole reading into an Exception.
 */
#include <arpa/inet.h>

#include <cstdlib>

#include "platform/system_proxy.hpp"

namespace platform {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Brackets around the text are dropped first, so "[::1]" is tested as "::1". The copy is needed
// because inet_pton wants a terminated string.
bool is_ip_address(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    std::string copy(text);
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, copy.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, copy.c_str(), buffer) == 1;
}

// Lower-case name first: that is the form most tools read.
std::optional<std::string> lookup(const Environment& environment, const char* lower,
                                  const char* upper) {
    for (const char* name : {lower, upper}) {
        auto it = environment.find(name);
        if (it == environment.end()) continue;
        auto value = trim(it->second);
        // A variable that is set but blank does not end the search: with http_proxy=" " the
        // upper-case name is still tried.
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

constexpr const char* variable_names[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                          "HTTPS_PROXY", "no_proxy",   "NO_PROXY"};

}  // namespace

Environment proxy_environment() {
    Environment environment;
    for (const char* name : variable_names) {
        if (const char* value = std::getenv(name)) environment[name] = value;
    }
    return environment;
}

NoProxyEntry normalize_no_proxy_entry(std::string_view entry) {
    entry = trim(entry);
    if (entry.empty()) return {NoProxyEntry::Kind::Skip, {}};
    if (entry == "*") return {NoProxyEntry::Kind::Keep, "*"};
    std::string text;
    // "*.example.org" becomes ".example.org"; the star has to go before the wildcard test below,
    // which would reject it.
    if (entry.starts_with("*.")) {
        text = "." + std::string(entry.substr(2));
    } else {
        text = std::string(entry);
    }
    // A wildcard anywhere else, or a range, cannot become a bypass rule.
    if (text.find_first_of("*/") != std::string::npos) return {NoProxyEntry::Kind::Exception, {}};
    // This test has to precede the one for colons, or a plain "::1" would be taken for a host with
    // a port.
    if (is_ip_address(text)) return {NoProxyEntry::Kind::Keep, std::move(text)};
    // A port ("host:8080", "[::1]:80") would silently widen or narrow the rule.
    if (text.find_first_of(":[]") != std::string::npos) return {NoProxyEntry::Kind::Exception, {}};
    return {NoProxyEntry::Kind::Keep, std::move(text)};
}

SystemProxyEnvReading read_proxy_environment(const Environment& environment) {
    SystemProxyEnvReading reading;
    reading.http = lookup(environment, "http_proxy", "HTTP_PROXY");
    reading.https = lookup(environment, "https_proxy", "HTTPS_PROXY");
    // Without a server there is nothing to bypass, so the no-proxy list is not even examined.
    if (!reading.http && !reading.https) return {};

    const std::string no_proxy = lookup(environment, "no_proxy", "NO_PROXY").value_or("");
    std::string_view rest = no_proxy;
    while (!rest.empty()) {
        std::size_t cut = 0;
        while (cut < rest.size() && rest[cut] != ',' && !is_space(rest[cut])) ++cut;
        NoProxyEntry entry = normalize_no_proxy_entry(rest.substr(0, cut));
        // The separator goes too. In "a, b" the comma and the space each end an entry; the empty
        // one between them comes back as Skip.
        rest.remove_prefix(cut < rest.size() ? cut + 1 : cut);
        switch (entry.kind) {
            case NoProxyEntry::Kind::Skip:
                break;
            case NoProxyEntry::Kind::Exception:
                // The servers and the rules gathered so far are dropped with it.
                return {SystemProxyEnvReading::Kind::Exception, {}, {}, {}};
            case NoProxyEntry::Kind::Keep:
                if (!reading.bypass.empty()) reading.bypass += ", ";
                reading.bypass += entry.text;
                break;
        }
    }
    reading.kind = SystemProxyEnvReading::Kind::Servers;
    return reading;
}

}  // namespace platform
