/*
 * Pins how proxy settings turn into a routing decision. Stored or environment texts are parsed
 * into endpoints, bypass rules and a credential; these form a setup, and the setup answers for a
 * scheme and host with a proxy URL or with nothing, which means a direct connection. The first
 * tests call the parsers on their own, the later ones build a whole setup, mostly through
 * manual_setup, and ask route_for or proxy_url_for. Cases sit in tables that hold the input beside
 * the exact expected result. Environment variables are passed in as a map rather than taken from
 * the process.
 */
#include <gtest/gtest.h>

#include "download_http/proxy.hpp"
#include "download_http/proxy_system.hpp"

using namespace proxy;
using E = ProxyConfigError;

namespace {

// Goes through resolve_stored_settings, so the texts get the same parsing as saved ones, with no
// user name or password. Pass only valid texts: a rejected one yields an unusable setup, which is
// reported here but still returned. Since route_for answers nullopt for an unusable setup, later
// checks that expect a direct route would then pass for the wrong reason.
ProxySetup manual_setup(std::optional<std::string> http, std::optional<std::string> https,
                        std::string bypass = "") {
    StoredProxyTexts texts;
    texts.mode = "manual";
    texts.http = std::move(http);
    texts.https = std::move(https);
    texts.bypass = std::move(bypass);
    auto setup = resolve_stored_settings(texts, std::nullopt);
    EXPECT_TRUE(setup.is_manual());
    return setup;
}

}  // namespace

// Messages are compared whole, so rewording one means changing its row too. The table is written
// by hand: a new error value is not covered until it gets a row.
TEST(ProxyRules, ErrorTexts) {
    const std::pair<E, std::string_view> cases[] = {
        {E::UnsupportedScheme, "only an http:// proxy is supported"},
        {E::CredentialsInEndpoint,
         "a proxy that needs a username and password is not supported yet"},
        {E::PathInEndpoint, "enter only a host and a port, with no path"},
        {E::InvalidHost, "that is not a usable proxy host"},
        {E::InvalidPort, "that is not a usable proxy port"},
        {E::InvalidBypassEntry, "a bypass entry must be a host or a domain, not an address range"},
        {E::NoEndpoint, "set at least one proxy endpoint, or choose Direct"},
        {E::PasswordMissing, "the saved proxy password is missing; enter it again"},
        {E::InvalidUsername, "that is not a usable proxy user name"},
    };
    for (auto [error, text] : cases) EXPECT_EQ(message(error), text);
    EXPECT_EQ(as_str(Route::Proxied), "proxied");
    EXPECT_EQ(as_str(Route::Direct), "direct");
}

TEST(ProxyRules, Endpoints) {
    struct Case {
        const char* text;
        std::expected<ProxyEndpoint, E> expected;
        // What endpoint_text must give back: no scheme, the port written out even when it is 80,
        // and an IPv6 host in brackets although the endpoint stores it without them. It is not
        // read for rows that expect an error.
        const char* normal;
    };
    // The error rows also fix which fault is named. Ports run from 1 to 65535 with at most one
    // plus sign, so p:+3128 gives 3128 and p:++1 fails. A colon with nothing after it is an error,
    // not a request for port 80. Whatever follows the closing bracket counts as the port part,
    // hence InvalidPort for [::1]x. Only a single closing slash is forgiven, so p:1// has a path.
    const Case cases[] = {
        {"  http://Proxy.Example.COM:8080/ ", ProxyEndpoint{"proxy.example.com", 8080},
         "proxy.example.com:8080"},
        {"p", ProxyEndpoint{"p", 80}, "p:80"},
        {"p:+3128", ProxyEndpoint{"p", 3128}, "p:3128"},
        {"p:65535", ProxyEndpoint{"p", 65535}, "p:65535"},
        {"under_score-1.x:1", ProxyEndpoint{"under_score-1.x", 1}, "under_score-1.x:1"},
        {"[2001:DB8::1]:8080", ProxyEndpoint{"2001:db8::1", 8080}, "[2001:db8::1]:8080"},
        {"[::1]", ProxyEndpoint{"::1", 80}, "[::1]:80"},
        {"HTTP://p:1", std::unexpected(E::UnsupportedScheme), ""},
        {"https://p:1", std::unexpected(E::UnsupportedScheme), ""},
        {"socks5://p:1", std::unexpected(E::UnsupportedScheme), ""},
        {"http://user:pw@p:1", std::unexpected(E::CredentialsInEndpoint), ""},
        {"p:1/path", std::unexpected(E::PathInEndpoint), ""},
        {"p:1//", std::unexpected(E::PathInEndpoint), ""},
        {"p?q", std::unexpected(E::PathInEndpoint), ""},
        {"p#f", std::unexpected(E::PathInEndpoint), ""},
        {"[::1", std::unexpected(E::InvalidHost), ""},
        {":8080", std::unexpected(E::InvalidHost), ""},
        {"pr oxy:80", std::unexpected(E::InvalidHost), ""},
        {"pröxy:80", std::unexpected(E::InvalidHost), ""},
        // A colon in the host is only for an IPv6 address in brackets: the
        // last group of a bare one would be taken for the port.
        {"fe80::1", std::unexpected(E::InvalidHost), ""},
        {"2001:db8::1:8080", std::unexpected(E::InvalidHost), ""},
        {"a:b:3128", std::unexpected(E::InvalidHost), ""},
        {"[a:b]:3128", std::unexpected(E::InvalidHost), ""},
        {"p:0", std::unexpected(E::InvalidPort), ""},
        {"p:65536", std::unexpected(E::InvalidPort), ""},
        {"p:99999999999999999999", std::unexpected(E::InvalidPort), ""},
        {"p:", std::unexpected(E::InvalidPort), ""},
        {"p:+", std::unexpected(E::InvalidPort), ""},
        {"p:-1", std::unexpected(E::InvalidPort), ""},
        {"p:++1", std::unexpected(E::InvalidPort), ""},
        {"p:8o", std::unexpected(E::InvalidPort), ""},
        {"[::1]x", std::unexpected(E::InvalidPort), ""},
        {"[::1]:", std::unexpected(E::InvalidPort), ""},
    };
    for (const auto& c : cases) {
        auto parsed = parse_endpoint(c.text);
        EXPECT_EQ(parsed, c.expected) << c.text;
        if (parsed) {
            EXPECT_EQ(endpoint_text(*parsed), c.normal) << c.text;
        }
    }
}

// parse_bypass returns both rules for matching and a tidied text. Entries are split at commas and
// semicolons, blanks around them are trimmed and empty pieces skipped. The two results can differ:
// ..Example.org gives a rule for example.org, while the text keeps both dots.
TEST(ProxyRules, BypassList) {
    auto parsed = parse_bypass("*.Corp.Example; 10.1.2.3,\n<LOCAL>");
    ASSERT_TRUE(parsed.has_value());
    // The size is asserted, not just expected, because the next lines index the vector and would
    // read past its end if an entry were lost.
    ASSERT_EQ(parsed->rules.size(), 3u);
    EXPECT_EQ(parsed->rules[0], BypassRule::for_domain("*.corp.example"));
    EXPECT_EQ(parsed->rules[1], BypassRule::for_address(*parse_ip_address("10.1.2.3")));
    EXPECT_EQ(parsed->rules[2], BypassRule::local());
    EXPECT_EQ(parsed->text, "*.corp.example, 10.1.2.3, <local>");

    auto more = parse_bypass(" ..Example.org ,, [::1] ; * ; fe80::2");
    ASSERT_TRUE(more.has_value());
    ASSERT_EQ(more->rules.size(), 4u);
    EXPECT_EQ(more->rules[0], BypassRule::for_domain("example.org"));
    EXPECT_EQ(more->rules[1], BypassRule::for_address(*parse_ip_address("::1")));
    EXPECT_EQ(more->rules[2], BypassRule::any());
    // An IPv6 address may stand here without brackets, whereas parse_endpoint refuses a bare one.
    EXPECT_EQ(more->rules[3].kind, BypassRule::Kind::Address);
    EXPECT_EQ(more->text, "..example.org, [::1], *, fe80::2");

    // An empty list, or one made only of separators, is valid and has no rules; it is not an
    // error.
    EXPECT_EQ(parse_bypass("")->text, "");
    EXPECT_TRUE(parse_bypass(" ; ,")->rules.empty());
    for (const char* bad : {"10.0.0.0/8", "a@b", "a b", "<loopback>", "<-loopback>", "...",
                            "ok.example, 192.168.0.0/16"}) {
        EXPECT_EQ(parse_bypass(bad), std::unexpected(E::InvalidBypassEntry)) << bad;
    }
}

// The user name is trimmed, but the password is kept exactly as given, outer blanks included,
// because they may be part of it. An empty password is a valid one and differs from a missing
// password, which validate_manual_proxy reports as PasswordMissing.
TEST(ProxyRules, Credentials) {
    EXPECT_EQ(parse_credential("  alice ", " p w "), (ProxyCredential{"alice", " p w "}));
    EXPECT_EQ(parse_credential("bob", ""), (ProxyCredential{"bob", ""}));
    EXPECT_EQ(parse_credential("émile", "x"), (ProxyCredential{"émile", "x"}));
    // A colon is refused because Basic authentication splits name and password at the first one.
    // Blanks and control characters inside the name are refused beyond ASCII too, here as UTF-8
    // bytes, and so is a byte that is not valid UTF-8.
    for (const char* bad : {"", "   ", "a:b", "a b", "a\tb", "a\x7f", "a\xc2\x85z", "a\xc2\x9f",
                            "a\xc2\xa0z", "a\xe3\x80\x80z", "\xff"}) {
        EXPECT_EQ(parse_credential(bad, "pw"), std::unexpected(E::InvalidUsername)) << bad;
    }
}

// Rows with several faults settle which one is reported: user name and password before the
// endpoints, http before https, and a bad bypass entry before the lack of an endpoint. The first
// row has no password, port 0 and an address range, and must give PasswordMissing. Reordering the
// checks would change the message shown for the same input.
TEST(ProxyRules, ManualValidationOrder) {
    struct Case {
        const char* name;
        // Filled by position: mode, http, https, bypass, user name. The mode stays unset, as these
        // rows call the validation directly and do not go through the choice of mode.
        StoredProxyTexts texts;
        std::optional<std::string> password;
        // No value means that the texts must validate.
        std::optional<E> error;
    };
    // A text of blanks counts as unset. That is why "  " as the http endpoint ends in NoEndpoint,
    // and a blank user name needs no password.
    const Case cases[] = {
        {"user without password", {{}, "bad:0", {}, "10.0.0.0/8", "alice"}, {}, E::PasswordMissing},
        {"bad user first", {{}, "bad:0", {}, {}, "a:b"}, "pw", E::InvalidUsername},
        {"http before https", {{}, "p:0", "https://q", {}, {}}, {}, E::InvalidPort},
        {"https checked", {{}, "p", "https://q", {}, {}}, {}, E::UnsupportedScheme},
        {"bypass before endpoints", {{}, {}, {}, "1.2.3.0/24", {}}, {}, E::InvalidBypassEntry},
        {"no endpoint", {{}, "  ", {}, "a", "  "}, {}, E::NoEndpoint},
        {"blank user ignores password", {{}, "p", {}, {}, "  "}, {}, std::nullopt},
        {"https only", {{}, {}, "s:443", {}, {}}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto config = validate_manual_proxy(c.texts, c.password);
        if (c.error) {
            EXPECT_EQ(config, std::unexpected(*c.error)) << c.name;
        } else {
            EXPECT_TRUE(config.has_value()) << c.name;
        }
    }
    auto full = validate_manual_proxy({{}, "http://H:81/", "s", "Corp", " al "}, "secret");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->http, (ProxyEndpoint{"h", 81}));
    // The https slot names the requests the proxy serves, not how the proxy is reached, so a
    // missing port is 80 here as well, not 443.
    EXPECT_EQ(full->https, (ProxyEndpoint{"s", 80}));
    EXPECT_EQ(full->bypass_text, "corp");
    EXPECT_EQ(full->credential, (ProxyCredential{"al", "secret"}));
    EXPECT_EQ(clone_config(*full), *full);

    // A password without a user name is dropped.
    auto no_user = validate_manual_proxy({{}, "p", {}, {}, {}}, "secret");
    ASSERT_TRUE(no_user.has_value());
    EXPECT_FALSE(no_user->credential.has_value());
}

// The mode is trimmed but its case matters: " manual\n" is Manual, while "Manual" is Unusable.
// Unset, empty and "direct" mean Direct. Any other word tried here gives Unusable instead of
// quietly becoming Direct, and that includes "system", which this function does not resolve.
TEST(ProxyRules, StoredModes) {
    const StoredProxyTexts manual_texts{{}, "p:3128", {}, {}, {}};
    // Copies the texts on each call, so one mode cannot leak into the next check. The endpoint is
    // valid throughout, which leaves the mode alone to decide the result.
    auto with_mode = [&](std::optional<std::string> mode) {
        auto texts = manual_texts;
        texts.mode = std::move(mode);
        return resolve_stored_settings(texts, std::nullopt).kind();
    };
    using K = ProxySetup::Kind;
    EXPECT_EQ(with_mode(std::nullopt), K::Direct);
    EXPECT_EQ(with_mode(""), K::Direct);
    EXPECT_EQ(with_mode(" direct "), K::Direct);
    EXPECT_EQ(with_mode(" manual\n"), K::Manual);
    EXPECT_EQ(with_mode("Manual"), K::Unusable);
    EXPECT_EQ(with_mode("system"), K::Unusable);
    EXPECT_EQ(with_mode("auto"), K::Unusable);

    // The mode is fine but port 0 fails validation, and that makes the whole setup Unusable.
    StoredProxyTexts broken{"manual", "p:0", {}, {}, {}};
    EXPECT_EQ(resolve_stored_settings(broken, std::nullopt).kind(), K::Unusable);
}

TEST(ProxyRules, Loopback) {
    // Covers localhost and names below it in any case, addresses starting with 127, and ::1 with
    // or without brackets. The long form 0:0:0:0:0:0:0:1 passes only if addresses are compared by
    // value and not as text.
    for (const char* host : {"localhost", "LocalHost", "a.localhost", "x.y.LOCALHOST", "127.0.0.1",
                             "127.255.1.2", "[::1]", "::1", "[0:0:0:0:0:0:0:1]"}) {
        EXPECT_TRUE(is_loopback_host(host)) << host;
    }
    // The name must match at a label border, so notlocalhost fails, and as the last label, so
    // localhost.com fails. An IPv4 loopback address mapped into IPv6 does not count as loopback.
    for (const char* host : {"localhost.com", "notlocalhost", "128.0.0.1", "[::2]",
                             "::ffff:127.0.0.1", "example.com", ""}) {
        EXPECT_FALSE(is_loopback_host(host)) << host;
    }
}

// The request scheme selects the endpoint, and a loopback host or a matching bypass rule turns the
// answer into nullopt. Hosts come in any case and with IPv6 brackets, so they have to be
// normalized before matching.
TEST(ProxyRules, RoutePerRequest) {
    // The endpoints differ in host and port so that a row shows which of them was picked. The list
    // mixes domain, address and local rules.
    const auto both =
        manual_setup("hp:3128", "sp:3129", "corp.example, 10.1.2.3, <local>, [fe80::1]");
    struct Case {
        const char* scheme;
        const char* host;
        std::optional<std::string> route;
    };
    // The last row has no dot either, but it is an address and not the listed fe80::1, so neither
    // <local> nor the address rule applies and it goes to the proxy.
    const Case cases[] = {
        {"http", "example.com", "http://hp:3128"},
        {"https", "Example.COM", "http://sp:3129"},
        {"ftp", "example.com", std::nullopt},
        // Loopback is always direct.
        {"http", "localhost", std::nullopt},
        {"http", "dev.localhost", std::nullopt},
        {"https", "127.0.0.1", std::nullopt},
        {"https", "127.9.9.9", std::nullopt},
        {"https", "[::1]", std::nullopt},
        // Domain rule: itself and sub-domains, not look-alikes.
        {"http", "corp.example", std::nullopt},
        {"http", "a.b.CORP.example", std::nullopt},
        {"http", "notcorp.example", "http://hp:3128"},
        // Address rule: same family, same value.
        {"http", "10.1.2.3", std::nullopt},
        {"http", "10.1.2.4", "http://hp:3128"},
        {"https", "[FE80::1]", std::nullopt},
        {"https", "[::ffff:10.1.2.3]", "http://sp:3129"},
        // Local rule: no dot and not an address.
        {"http", "intranet", std::nullopt},
        {"http", "[fe80::2]", "http://hp:3128"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(route_for(both, c.scheme, c.host), c.route) << c.scheme << " " << c.host;
    }

    // An endpoint is not lent to the other scheme: with only http set, https requests go direct,
    // and the other way round.
    const auto http_only = manual_setup("hp:1", std::nullopt);
    EXPECT_EQ(route_for(http_only, "https", "example.com"), std::nullopt);
    EXPECT_EQ(route_for(http_only, "http", "example.com"), "http://hp:1");
    const auto https_only = manual_setup(std::nullopt, "sp:2");
    EXPECT_EQ(route_for(https_only, "http", "example.com"), std::nullopt);
    EXPECT_EQ(route_for(https_only, "https", "example.com"), "http://sp:2");

    // The stored host has no brackets; the route must put them back, or the port could not be told
    // from the address.
    const auto v6 = manual_setup("[2001:db8::5]:8080", std::nullopt);
    EXPECT_EQ(route_for(v6, "http", "example.com"), "http://[2001:db8::5]:8080");

    const auto any = manual_setup("hp:1", "sp:2", "*");
    EXPECT_EQ(route_for(any, "http", "example.com"), std::nullopt);
    // A "*." entry keeps its star and matches nothing.
    const auto star = manual_setup("hp:1", std::nullopt, "*.corp");
    EXPECT_EQ(route_for(star, "http", "a.corp"), "http://hp:1");

    // Direct and Unusable both give nullopt, so the route alone does not tell them apart; kind()
    // does.
    EXPECT_EQ(route_for(ProxySetup::direct(), "http", "example.com"), std::nullopt);
    EXPECT_EQ(route_for(ProxySetup::unusable(), "http", "example.com"), std::nullopt);
}

// A name with its root dot is the same host: it must not slip past the
// loopback rule or a bypass entry to the proxy, nor must an entry written
// with the dot miss the plain name.
TEST(ProxyRules, TrailingDotNamesTheSameHost) {
    const auto setup = manual_setup("hp:3128", "sp:3129", "corp.example, intranet., <local>");
    struct Case {
        const char* host;
        std::optional<std::string> route;
    };
    // Once its root dot is gone, "wiki." is a single label and falls under <local>. The last two
    // rows show that dropping the dot does not widen any rule.
    const Case cases[] = {
        {"localhost.", std::nullopt},
        {"dev.localhost.", std::nullopt},
        {"corp.example.", std::nullopt},
        {"a.corp.example.", std::nullopt},
        {"wiki.", std::nullopt},
        {"example.com.", "http://sp:3129"},
        {"notcorp.example.", "http://sp:3129"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(route_for(setup, "https", c.host), c.route) << c.host;
    }
    // The reverse case: the entry has the dot and the request host does not. Sub-domains must
    // still match.
    const auto dotted = manual_setup("hp:3128", std::nullopt, "corp.example.");
    EXPECT_EQ(route_for(dotted, "http", "corp.example"), std::nullopt);
    EXPECT_EQ(route_for(dotted, "http", "a.corp.example"), std::nullopt);
    EXPECT_EQ(route_for(dotted, "http", "example.com"), "http://hp:3128");
}

// Request hosts reach the router in the address parser's ASCII form, so an
// entry written in Unicode must be compared in that form too.
TEST(ProxyRules, InternationalBypassEntriesMatchTheirAsciiForm) {
    // The literals are cut after the escape because a hex escape takes in every hex digit that
    // follows, and the c of "cher" is one.
    const auto setup = manual_setup("hp:3128", std::nullopt,
                                    "b\xC3\xBC"
                                    "cher.example, .M\xC3\x9C"
                                    "NCHEN.example");
    struct Case {
        const char* host;
        std::optional<std::string> route;
    };
    // For matching, the capital umlaut has to be folded before conversion, as the host is the
    // lower-case form. bcher.example is the name with the umlaut simply left out; it is a
    // different host and must go to the proxy.
    const Case cases[] = {
        {"xn--bcher-kva.example", std::nullopt},  {"shop.xn--bcher-kva.example", std::nullopt},
        {"xn--mnchen-3ya.example", std::nullopt}, {"bcher.example", "http://hp:3128"},
        {"example.com", "http://hp:3128"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(route_for(setup, "http", c.host), c.route) << c.host;
    }
    // A port stays part of the entry, which then matches nothing, as in ASCII.
    const auto with_port = manual_setup("hp:3128", std::nullopt,
                                        "b\xC3\xBC"
                                        "cher.example:8080");
    EXPECT_EQ(route_for(with_port, "http", "xn--bcher-kva.example"), "http://hp:3128");
    // Bytes that are not UTF-8 stay as written and match nothing.
    const auto broken = manual_setup("hp:3128", std::nullopt, "\xFF\xFE.example, b\xC3");
    EXPECT_EQ(route_for(broken, "http", "example"), "http://hp:3128");
    // The list is kept as written.
    EXPECT_EQ(setup.config().bypass_text,
              "b\xC3\xBC"
              "cher.example, .m\xC3\x9C"
              "nchen.example");
}

// proxy_url_for makes the same choice as route_for and adds the credential. Name and password are
// percent-escaped separately: a raw @ or : would move the borders between name, password and host.
// So al@ice becomes al%40ice, and p:w/d% x becomes p%3Aw%2Fd%25%20x.
TEST(ProxyRules, ProxyUrlCarriesEscapedCredential) {
    StoredProxyTexts texts{"manual", "hp:3128", {}, "skip.example", "al@ice"};
    auto setup = resolve_stored_settings(texts, std::string_view("p:w/d% x"));
    ASSERT_TRUE(setup.is_manual());
    EXPECT_EQ(proxy_url_for(setup, "http", "example.com"),
              "http://al%40ice:p%3Aw%2Fd%25%20x@hp:3128");
    // With no proxy for the request there is no URL at all, so the credential is not handed out
    // either.
    EXPECT_EQ(proxy_url_for(setup, "http", "skip.example"), std::nullopt);
    EXPECT_EQ(proxy_url_for(setup, "https", "example.com"), std::nullopt);

    auto anonymous = manual_setup("hp:3128", std::nullopt);
    EXPECT_EQ(proxy_url_for(anonymous, "http", "example.com"), "http://hp:3128");
}

TEST(SystemProxySnapshot, FromEnvironment) {
    using Env = std::map<std::string, std::string>;
    using K = SystemProxy::Kind;

    // Joins the two steps, reading the variables and judging what was read, so each check sees
    // only the final snapshot.
    auto snap = [](const Env& env) { return snapshot_from_reading(read_system_proxy_from(env)); };

    EXPECT_EQ(snap({}).kind(), K::Direct);

    // Two spellings of one proxy must end up as equal endpoints.
    auto same = snap({{"http_proxy", "p:8080"}, {"https_proxy", "http://p:8080/"}});
    ASSERT_EQ(same.kind(), K::Manual);
    EXPECT_EQ(same.config().http, (ProxyEndpoint{"p", 8080}));
    EXPECT_EQ(same.config().https, (ProxyEndpoint{"p", 8080}));
    EXPECT_FALSE(same.config().credential.has_value());

    // Upper-case variable names are read too. The no_proxy list also splits at spaces, unlike a
    // stored list, and *.corp is rewritten to .corp, because a stored entry that keeps its star
    // would match nothing.
    auto bypass = snap({{"HTTPS_PROXY", "s:443"}, {"no_proxy", "*.corp,10.1.2.3 localhost"}});
    ASSERT_EQ(bypass.kind(), K::Manual);
    EXPECT_FALSE(bypass.config().http.has_value());
    EXPECT_EQ(bypass.config().bypass_text, ".corp, 10.1.2.3, localhost");

    // Anything that cannot be followed exactly is an exception, never a
    // silent fall-back to a direct connection.
    for (const Env& env :
         {Env{{"http_proxy", "https://h:8080"}}, Env{{"http_proxy", "socks5://h:1080"}},
          Env{{"http_proxy", "http://user:pw@h:8080"}}, Env{{"https_proxy", "h:0"}},
          Env{{"http_proxy", "h:1"}, {"no_proxy", "10.0.0.0/8"}},
          Env{{"http_proxy", "h:1"}, {"no_proxy", "10.*"}}}) {
        auto s = snap(env);
        EXPECT_EQ(s.kind(), K::Unsupported) << env.begin()->second;
        EXPECT_EQ(s.issue(), SystemProxyIssue::Exception);
    }

    EXPECT_EQ(
        message(SystemProxyIssue::Script),
        "this computer uses an automatic proxy configuration script, which is not supported yet");
    EXPECT_EQ(message(SystemProxyIssue::AutoDetect),
              "this computer discovers its proxy automatically, which is not supported yet");
    EXPECT_EQ(message(SystemProxyIssue::Exception),
              "one of this computer's proxy exceptions cannot be applied, so it was not used");
    // These short names are compared exactly, so renaming one breaks the test.
    EXPECT_EQ(as_str(ProxyProblem::Configuration), "configuration");
    EXPECT_EQ(as_str(ProxyProblem::Credential), "credential");
    EXPECT_EQ(as_str(ProxyProblem::SystemUnsupported), "systemUnsupported");
    EXPECT_EQ(as_str(ProxyProblem::SystemUnreadable), "systemUnreadable");
}
