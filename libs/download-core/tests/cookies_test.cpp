/*
 * Checks how browser cookies are filtered and tied to an origin, and which of them a later request
 * may carry. CaptureCredentials::create yields a value only when the address has an origin and at
 * least one cookie is valid; cookie_header then compares a request address with that origin and
 * selects by path and secure flag. CapturedName ties a file name to an origin in a similar way,
 * but is stricter about what may follow the authority.
 */
#include "download_core/cookies.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download_core/captured_name.hpp"
#include "download_core/origin.hpp"

namespace {

using download_core::request_credentials::BrowserCookie;
using download_core::request_credentials::CaptureCredentials;
using download_core::request_credentials::CapturedName;
using download_core::request_credentials::cookie_header;
using download_core::request_credentials::cookie_is_valid;
using download_core::request_credentials::normalize_origin;

using Text = std::optional<std::string>;

TEST(NormalizeOrigin, LowerCasesSchemeAndAuthorityOnly) {
    const struct {
        std::string_view input;
        Text expected;
    } cases[] = {
        {"HTTPS://Example.COM:8443/A/b?q#f", "https://example.com:8443"},
        {"https://host:443/", "https://host:443"},  // default port kept
        {"https://User@Host/x", "https://user@host"},
        {"https://host?x=/y", "https://host"},
        {"https://host#frag", "https://host"},
        {"https://host", "https://host"},
        {"://host/x", "://host"},
        {" https://host", " https://host"},  // nothing is trimmed
        {"example.com/a", std::nullopt},
        {"https:///path", std::nullopt},
        {"https://", std::nullopt},
        {"https://?q", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_origin(c.input), c.expected) << c.input;
}

// The limits are inclusive: 256 characters for the name, 4096 for the value and 1024 for the path
// pass, and one more of any of them fails. An empty value or path is fine, an empty name is not.
// "=" is refused in a name but allowed in a value; ";" is refused in both but allowed in a path.
TEST(CookieIsValid, EnforcesLengthAndCharacterLimits) {
    const std::string a256(256, 'a');
    // Line breaks must be refused because a value ends up inside a header, where CR LF would begin
    // a new one. The rows with a NUL pass an explicit length, since a string built from the bare
    // literal would stop at the NUL and hold a valid cookie.
    const struct {
        BrowserCookie cookie;
        bool valid;
    } cases[] = {
        {{"sid", "", "", false}, true},
        {{"sid", "a=b,c d", "/p;q", true}, true},
        {{a256, std::string(4096, 'v'), std::string(1024, '/'), false}, true},
        {{a256 + "a", "v", "/", false}, false},
        {{"sid", std::string(4097, 'v'), "/", false}, false},
        {{"sid", "v", std::string(1025, '/'), false}, false},
        {{"", "v", "/", false}, false},
        {{"s=id", "v", "/", false}, false},
        {{"s;id", "v", "/", false}, false},
        {{"sid", "v;w", "/", false}, false},
        {{"sid", "v\r\nSet-Cookie: x=y", "/", false}, false},
        {{"sid", "v", "/a\nb", false}, false},
        {{std::string("s\0d", 3), "v", "/", false}, false},
        {{"sid", std::string("v\0", 2), "/", false}, false},
        {{"sid", "caf\u00E9", "/", false}, false},
        {{"sid", "v", "/caf\u00E9", false}, false},
    };
    // Only the first 20 characters are printed, because some rows hold thousands.
    for (const auto& c : cases) {
        EXPECT_EQ(cookie_is_valid(c.cookie), c.valid)
            << c.cookie.name.substr(0, 20) << "=" << c.cookie.value.substr(0, 20);
    }
}

TEST(CaptureCredentials, KeepsTheFirst64ValidCookiesInOrder) {
    std::vector<BrowserCookie> cookies;
    // Adds c0 to c69 with one invalid cookie after c3. The invalid one must not use up a slot:
    // index 4 holds c4 and the 64th kept cookie is c63. If it counted towards the limit, the last
    // one would be c62.
    for (int i = 0; i < 70; ++i) {
        cookies.push_back({"c" + std::to_string(i), "v", "/", false});
        if (i == 3) cookies.push_back({"bad;name", "v", "/", false});
    }
    const auto credentials =
        CaptureCredentials::create("HTTPS://Files.Example/dl/a.zip?t=1", cookies);
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->origin(), "https://files.example");
    ASSERT_EQ(credentials->cookies().size(), 64u);
    EXPECT_EQ(credentials->cookies()[3].name, "c3");
    EXPECT_EQ(credentials->cookies()[4].name, "c4");
    EXPECT_EQ(credentials->cookies().back().name, "c63");
}

// The valid list is paired with the bad addresses, and a good address with the bad lists, so each
// refusal has a single cause.
TEST(CaptureCredentials, RefusesWithoutOriginOrValidCookie) {
    const std::vector<BrowserCookie> valid = {{"sid", "1", "/", false}};
    const std::vector<BrowserCookie> invalid = {{"", "1", "/", false}, {"sid", "a;b", "/", false}};
    EXPECT_FALSE(CaptureCredentials::create("https://files.example/", invalid));
    EXPECT_FALSE(CaptureCredentials::create("https://files.example/", {}));
    EXPECT_FALSE(CaptureCredentials::create("files.example/a.zip", valid));
    EXPECT_FALSE(CaptureCredentials::create("https:///a.zip", valid));
}

// The result of create is dereferenced without a check, so the address must keep an origin and at
// least one cookie must stay valid; otherwise every test on this fixture reads an empty optional.
class CookieHeader : public ::testing::Test {
  protected:
    // Secure, directory-less, directory and root paths on an https origin.
    const CaptureCredentials credentials = *CaptureCredentials::create(
        "https://shop.example.com/downloads/file.zip", {
                                                           {"session", "1", "", true},
                                                           {"docs", "2", "/docs", false},
                                                           {"docsdir", "3", "/docs/", false},
                                                           {"root", "4", "/", false},
                                                       });
};

// Path matching respects segment borders: "/docs" covers "/docs", "/docs/" and "/docs/a/b.pdf" but
// not "/docsx", while "/docs/" does not cover "/docs" itself. The cookie with an empty path goes
// out for every path tried on this origin, and an address without a path is matched as "/".
TEST_F(CookieHeader, SelectsCookiesByOriginAndPath) {
    // The whole origin has to be equal, apart from letter case. Added user info, a port or the
    // right origin appearing later in the path is therefore not enough, and the result is then no
    // header rather than an empty one.
    const struct {
        std::string_view url;
        Text expected;
    } cases[] = {
        {"https://shop.example.com/docs", "session=1; docs=2; root=4"},
        {"https://shop.example.com/docs/", "session=1; docs=2; docsdir=3; root=4"},
        {"https://shop.example.com/docs/a/b.pdf?x=1", "session=1; docs=2; docsdir=3; root=4"},
        {"https://shop.example.com/docsx", "session=1; root=4"},
        {"https://shop.example.com/", "session=1; root=4"},
        {"https://shop.example.com", "session=1; root=4"},
        // The query and fragment are not part of the path.
        {"https://shop.example.com?next=/docs/", "session=1; root=4"},
        {"https://shop.example.com/x#/docs/", "session=1; root=4"},
        {"https://SHOP.Example.com/docs/", "session=1; docs=2; docsdir=3; root=4"},
        // Another origin gets nothing: scheme, subdomain, parent, port.
        {"http://shop.example.com/docs/", std::nullopt},
        {"https://cdn.shop.example.com/docs/", std::nullopt},
        {"https://example.com/docs/", std::nullopt},
        {"https://shop.example.com:8443/docs/", std::nullopt},
        {"https://evil.example/https://shop.example.com/docs/", std::nullopt},
        {"https://user@shop.example.com/docs/", std::nullopt},
        {"not an address", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cookie_header(credentials, c.url), c.expected) << c.url;
}

// A secure cookie from an http page is still stored, so the filter has to act when the header is
// built. Here "s" drops out and "p" remains; with nothing left the result is nullopt, not an empty
// text.
TEST(CookieHeaderPlainHttp, NeverSendsSecureCookies) {
    const auto mixed = *CaptureCredentials::create("http://site.test/",
                                                   {{"s", "1", "", true}, {"p", "2", "", false}});
    EXPECT_EQ(cookie_header(mixed, "http://site.test/file"), "p=2");

    const auto secure_only =
        *CaptureCredentials::create("http://site.test/", {{"s", "1", "", true}});
    EXPECT_EQ(cookie_header(secure_only, "http://site.test/file"), std::nullopt);
}

// Cookies go out in the order they were given and are not sorted by path length: "r" with "/"
// stays ahead of "deep" with "/a/b".
TEST(CookieHeaderOrder, KeepsTheBrowsersOrderAndSkipsUnmatchedPaths) {
    const auto credentials = *CaptureCredentials::create(
        "https://h.test/", {{"r", "1", "/", false}, {"deep", "2", "/a/b", false}});
    EXPECT_EQ(cookie_header(credentials, "https://h.test/a/b/c"), "r=1; deep=2");

    const auto only_deep =
        *CaptureCredentials::create("https://h.test/", {{"deep", "2", "/a/b", false}});
    // Matching only works downwards: "/a" is a parent of the cookie path "/a/b", so nothing is
    // sent.
    EXPECT_EQ(cookie_header(only_deep, "https://h.test/a"), std::nullopt);
}

// Blanks around the name are trimmed and a name of blanks alone is refused. The origin is not
// trimmed, and only slashes may follow its authority: a path or query that normalize_origin would
// cut off leads to refusal here.
TEST(CapturedName, AcceptsOnlyABareOrigin) {
    const struct {
        std::string_view name;
        std::string_view origin;
        std::optional<std::pair<std::string, std::string>> expected;
    } cases[] = {
        {" report.pdf ", "https://Example.com", {{"report.pdf", "https://example.com"}}},
        {"report.pdf", "https://example.com/", {{"report.pdf", "https://example.com"}}},
        {"report.pdf", "https://example.com///", {{"report.pdf", "https://example.com"}}},
        {"a.zip", "http://example.com:8080", {{"a.zip", "http://example.com:8080"}}},
        {"report.pdf", "https://example.com/path", std::nullopt},
        {"report.pdf", "https://example.com?x", std::nullopt},
        {"report.pdf", " https://example.com", std::nullopt},
        {"report.pdf", "https://example.com ", std::nullopt},
        {"report.pdf", "example.com", std::nullopt},
        {"report.pdf", "https://", std::nullopt},
        {" \t ", "https://example.com", std::nullopt},
        {"", "https://example.com", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto name = CapturedName::create(c.name, c.origin);
        // Once presence agrees on both sides, a present name implies a present expected pair, so
        // the dereferences below are valid.
        ASSERT_EQ(name.has_value(), c.expected.has_value()) << c.name << " @ " << c.origin;
        if (name) {
            EXPECT_EQ(name->name(), c.expected->first);
            EXPECT_EQ(name->origin(), c.expected->second);
        }
    }
}

}  // namespace
