/*
 * Runs two tables of cases through the reading of proxy variables: one for a whole environment,
 * one for a single no_proxy entry. The environment is passed in as a map, so the process's own
 * variables play no part. The tables belong together: the kinds of entry refused in the second,
 * such as a range or a host with a port, turn the whole reading into Exception in the first.
 */
#include <gtest/gtest.h>

#include "platform/system_proxy.hpp"

using platform::Environment;
using platform::NoProxyEntry;
using platform::SystemProxyEnvReading;
using Kind = SystemProxyEnvReading::Kind;

TEST(SystemProxyEnvironment, ServersAndBypassFromVariables) {
    struct Case {
        const char* name;
        Environment env;
        Kind kind;
        // An empty optional means no server for that scheme, which differs from a server given as
        // an empty string.
        std::optional<std::string> http;
        std::optional<std::string> https;
        std::string bypass;
    };
    const Case cases[] = {
        {"nothing set", {}, Kind::Direct, {}, {}, ""},
        {"blank values", {{"http_proxy", "  "}, {"https_proxy", ""}}, Kind::Direct, {}, {}, ""},
        {"no_proxy alone", {{"no_proxy", "corp"}}, Kind::Direct, {}, {}, ""},
        {"http only",
         {{"http_proxy", " http://p:3128/ "}},
         Kind::Servers,
         "http://p:3128/",
         {},
         ""},
        {"upper case",
         {{"HTTPS_PROXY", "s:443"}, {"NO_PROXY", "a.b"}},
         Kind::Servers,
         {},
         "s:443",
         "a.b"},
        {"lower case wins",
         {{"http_proxy", "low:1"}, {"HTTP_PROXY", "up:2"}, {"no_proxy", "x"}, {"NO_PROXY", "y"}},
         Kind::Servers,
         "low:1",
         {},
         "x"},
        {"blank lower falls back",
         {{"http_proxy", ""}, {"HTTP_PROXY", "up:2"}},
         Kind::Servers,
         "up:2",
         {},
         ""},
        {"both servers",
         {{"http_proxy", "h:80"}, {"https_proxy", "s:443"}},
         Kind::Servers,
         "h:80",
         "s:443",
         ""},
        {"bypass list",
         {{"http_proxy", "h:80"},
          {"no_proxy", "localhost,127.0.0.1, .corp,,*.example.com example.org,[::1],::1"}},
         Kind::Servers,
         "h:80",
         {},
         "localhost, 127.0.0.1, .corp, .example.com, example.org, [::1], ::1"},
        {"any host", {{"http_proxy", "h:80"}, {"no_proxy", "*"}}, Kind::Servers, "h:80", {}, "*"},
        {"cidr range",
         {{"http_proxy", "h:80"}, {"no_proxy", "corp,10.0.0.0/8"}},
         Kind::Exception,
         {},
         {},
         ""},
        {"inner wildcard",
         {{"https_proxy", "h:80"}, {"no_proxy", "10.*"}},
         Kind::Exception,
         {},
         {},
         ""},
        {"host with port",
         {{"https_proxy", "h:80"}, {"no_proxy", "corp:8080"}},
         Kind::Exception,
         {},
         {},
         ""},
        {"bracketed with port",
         {{"https_proxy", "h:80"}, {"no_proxy", "[::1]:80"}},
         Kind::Exception,
         {},
         {},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reading = platform::read_proxy_environment(c.env);
        EXPECT_EQ(reading.kind, c.kind);
        EXPECT_EQ(reading.http, c.http);
        EXPECT_EQ(reading.https, c.https);
        EXPECT_EQ(reading.bypass, c.bypass);
    }
}

TEST(SystemProxyEnvironment, NoProxyEntries) {
    using K = NoProxyEntry::Kind;
    struct Case {
        const char* entry;
        K kind;
        const char* text;
    };
    // A colon alone does not decide: "fe80::1" is kept as an address, while "host:443" is refused
    // for its port. A leading "*." shrinks to ".", but a star left elsewhere refuses the entry, as
    // in "*.a*b". Letter case is kept.
    const Case cases[] = {
        {"  ", K::Skip, ""},
        {"*", K::Keep, "*"},
        {"*.corp.example", K::Keep, ".corp.example"},
        {".corp", K::Keep, ".corp"},
        {"Host.Example", K::Keep, "Host.Example"},
        {"192.168.1.10", K::Keep, "192.168.1.10"},
        {"fe80::1", K::Keep, "fe80::1"},
        {"[fe80::1]", K::Keep, "[fe80::1]"},
        {"*.a*b", K::Exception, ""},
        {"a*", K::Exception, ""},
        {"192.168.0.0/16", K::Exception, ""},
        {"fe80::/10", K::Exception, ""},
        {"host:443", K::Exception, ""},
    };
    for (const auto& c : cases) {
        auto entry = platform::normalize_no_proxy_entry(c.entry);
        EXPECT_EQ(entry.kind, c.kind) << c.entry;
        EXPECT_EQ(entry.text, c.text) << c.entry;
    }
}
