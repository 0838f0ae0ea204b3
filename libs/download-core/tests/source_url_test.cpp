/*
 * Runs tables of addresses through the two parsers, one for absolute text and one that joins a
 * reference to a base, and compares the serialised result or the exact DomainError. Accepted
 * addresses then go to the functions that derive the display form, host, file name and the keys
 * that group addresses by server. Tests of derived values build their input through one shared
 * helper, while tests of refusals call the parsers directly to read the error. The last test
 * covers the length limit and the separate reader for stored rows, which does not apply it.
 */
#include "download_core/source_url.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unordered_set>

namespace download_core {
namespace {

// Throws on a refused address, so a typing slip in a table ends the test with the offending text
// instead of dereferencing an empty result.
whatwg::Url url(std::string_view text) {
    auto parsed = parse_source_url(text);
    if (!parsed) throw std::runtime_error("test address refused: " + std::string(text));
    return *parsed;
}

TEST(SourceUrl, AcceptsHttpAndHttpsAddresses) {
    // The surrounding spaces and line break go before parsing; the query and fragment are part of
    // the address and stay in href().
    const auto trimmed = parse_source_url("  https://example.com/a/b.zip?x=1#frag \r\n");
    ASSERT_TRUE(trimmed.has_value());
    EXPECT_EQ(trimmed->href(), "https://example.com/a/b.zip?x=1#frag");

    // Scheme and host are folded to lower case, but the path keeps its case, since a server may
    // tell Path.ZIP from path.zip.
    const auto upper = parse_source_url("HTTP://EXAMPLE.Com/Some/Path.ZIP");
    ASSERT_TRUE(upper.has_value());
    EXPECT_EQ(upper->scheme, "http");
    EXPECT_EQ(upper->host, "example.com");
    EXPECT_EQ(upper->pathname(), "/Some/Path.ZIP");
}

TEST(SourceUrl, RefusesWithTheMatchingError) {
    struct Case {
        std::string_view text;
        DomainError error;
    };
    for (const Case& c : {
             // The error carries the scheme in lower case, so FTP and ftp compare equal. Text
             // without a scheme is malformed rather than completed with a guessed https, and an
             // http address with an empty host is reported as malformed too, not as a missing
             // host.
             Case{"ftp://example.com/file", DomainError::unsupported_scheme("ftp")},
             Case{"FTP://example.com/file", DomainError::unsupported_scheme("ftp")},
             Case{"file:///etc/passwd", DomainError::unsupported_scheme("file")},
             Case{"mailto:someone@example.com", DomainError::unsupported_scheme("mailto")},
             Case{"example.com/file.zip", DomainError::malformed_url()},
             Case{"http://", DomainError::malformed_url()},
             Case{"", DomainError::malformed_url()},
             Case{"   ", DomainError::malformed_url()},
             Case{"https://exa mple.com/", DomainError::malformed_url()},
         }) {
        const auto parsed = parse_source_url(c.text);
        // Stops the test at the first accepted address, because error() may be read only from a
        // result that holds one.
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text << " gave " << parsed.error().debug();
    }
}

TEST(SourceUrl, ResolvesAgainstABase) {
    const whatwg::Url base = url("https://example.com/dir/page.html?q=1");
    struct Case {
        std::string_view text;
        // A row sets exactly one of href and error: the loop picks its branch by href and
        // dereferences error in the other one.
        std::optional<std::string_view> href;
        std::optional<DomainError> error;
    };
    for (const Case& c : {
             // Against /dir/page.html?q=1, a bare name replaces page.html and drops the query,
             // ".." climbs from /dir/ to the root, "//" borrows just the https scheme, and
             // "?page=2" keeps the path but replaces q=1. An absolute reference ignores the base,
             // yet its scheme is still checked.
             Case{" file.zip ", "https://example.com/dir/file.zip", std::nullopt},
             Case{"../up.bin", "https://example.com/up.bin", std::nullopt},
             Case{"//cdn.example.net/x", "https://cdn.example.net/x", std::nullopt},
             Case{"?page=2", "https://example.com/dir/page.html?page=2", std::nullopt},
             Case{"http://other.org/", "http://other.org/", std::nullopt},
             Case{"mailto:a@b.c", std::nullopt, DomainError::unsupported_scheme("mailto")},
             Case{"javascript:void(0)", std::nullopt,
                  DomainError::unsupported_scheme("javascript")},
             Case{"http://[::1", std::nullopt, DomainError::malformed_url()},
         }) {
        const auto joined = parse_source_url_with_base(base, c.text);
        if (c.href) {
            ASSERT_TRUE(joined.has_value()) << c.text;
            EXPECT_EQ(joined->href(), *c.href);
        } else {
            ASSERT_FALSE(joined.has_value()) << c.text;
            EXPECT_EQ(joined.error(), *c.error) << c.text;
        }
    }
}

TEST(SourceUrl, DisplayFormDropsCredentialsQueryAndFragment) {
    struct Case {
        std::string_view text;
        std::string_view display;
    };
    for (const Case& c : {
             // Port 8080 stays because it is not the default for https, whereas 443 and 80
             // disappear with their own schemes. The literal with the non-ASCII host is split
             // after \xBC because the following "c" is a hex digit and would be read as part of
             // the escape.
             Case{"https://user:secret@[2001:db8::1]:8080/a/b.iso?token=x#f",
                  "https://[2001:db8::1]:8080/a/b.iso"},
             Case{"https://example.com:443/x", "https://example.com/x"},
             Case{"http://example.com:80", "http://example.com/"},
             Case{"http://example.com:8443/a%20b/", "http://example.com:8443/a%20b/"},
             Case{"https://b\xC3\xBC"
                  "cher.example/f",
                  "https://xn--bcher-kva.example/f"},
         }) {
        const whatwg::Url u = url(c.text);
        EXPECT_EQ(display_url(u), c.display) << c.text;
        // The DisplayUrl wrapper must format to the same text as display_url, with the surrounding
        // format text intact.
        EXPECT_EQ(fmt::format("<{}>", DisplayUrl(u)), fmt::format("<{}>", c.display));
    }
}

TEST(SourceUrl, HostAndFileName) {
    struct Case {
        std::string_view text;
        std::string_view host;
        std::string_view file_name;
    };
    for (const Case& c : {
             // With nothing after the last slash the file name falls back to the host, so /dir/
             // gives example.com and not dir. Percent escapes stay encoded, and the query and
             // fragment are cut off.
             Case{"https://Example.COM", "example.com", "example.com"},
             Case{"https://example.com/dir/", "example.com", "example.com"},
             Case{"https://example.com/dir/my%20file.zip?x=1", "example.com", "my%20file.zip"},
             Case{"https://example.com/dir/file.zip#part", "example.com", "file.zip"},
             Case{"http://[::1]:9000/a", "[::1]", "a"},
             Case{"http://127.0.0.1/", "127.0.0.1", "127.0.0.1"},
         }) {
        const whatwg::Url u = url(c.text);
        EXPECT_EQ(url_host(u), c.host) << c.text;
        EXPECT_EQ(host_key(u), c.host) << c.text;
        EXPECT_EQ(file_name_from_url(u), c.file_name) << c.text;
    }
    // A default-constructed Url has neither host nor path; both functions answer with empty text
    // instead of failing.
    EXPECT_EQ(url_host(whatwg::Url{}), "");
    EXPECT_EQ(file_name_from_url(whatwg::Url{}), "");
}

// A fully qualified name with its root dot is the same server: it must not
// count as a second host for the per-host limit nor take its own permits.
TEST(SourceUrl, TrailingDotNamesTheSameHost) {
    struct Case {
        std::string_view a;
        std::string_view b;
    };
    for (const Case& c : {
             Case{"http://example.com./a.iso", "http://example.com/b.iso"},
             Case{"https://Example.COM.:443/", "https://example.com/"},
             Case{"https://b\xC3\xBC"
                  "cher.example./f",
                  "https://xn--bcher-kva.example/g"},
         }) {
        EXPECT_EQ(host_key(url(c.a)), host_key(url(c.b))) << c.a;
        EXPECT_EQ(authority_key(url(c.a)), authority_key(url(c.b))) << c.a;
    }
    // Only the one root dot goes; the address keeps it.
    EXPECT_EQ(host_key(url("http://example.com./")), "example.com");
    EXPECT_EQ(url_host(url("http://example.com./")), "example.com.");
    // The file name fallback uses the host as the address spells it, dot included, not the
    // shortened key.
    EXPECT_EQ(file_name_from_url(url("http://example.com./")), "example.com.");
}

TEST(SourceUrl, AuthorityKeys) {
    const auto key = [](std::string_view text) { return authority_key(url(text)); };
    EXPECT_EQ(key("https://example.com:443/a"), key("https://example.com/b?c"));
    // A default port is held as no port, which is what makes ":443" and no port the same https
    // key.
    EXPECT_EQ(key("https://example.com/"), (AuthorityKey{"https", "example.com", std::nullopt}));
    EXPECT_EQ(key("https://example.com:8443/"), (AuthorityKey{"https", "example.com", 8443}));
    // The scheme and the full host name are part of the key; the path, query and credentials are
    // not.
    EXPECT_NE(key("http://example.com/"), key("https://example.com/"));
    EXPECT_NE(key("https://example.com/"), key("https://www.example.com/"));
    EXPECT_EQ(key("https://user:pw@EXAMPLE.com/"), key("https://example.com/"));

    std::unordered_set<AuthorityKey> set{
        key("https://example.com/"), key("https://example.com:443/"),
        key("https://example.com:8443/"), key("http://example.com/")};
    // Four addresses leave three keys: the first two differ merely by the explicit 443 and
    // collapse, which needs the hash to agree with equality.
    EXPECT_EQ(set.size(), 3u);
}

// A source address is stored and sent again in every listing: one longer
// than kMaxSourceUrlBytes, as given or once serialised, is refused. A row
// stored before the limit still reads.
TEST(SourceUrl, RefusesAnAddressLongerThanTheLimit) {
    const std::string prefix = "https://example.com/";
    // The prefix is 20 bytes, so 65,516 letters fill the address to exactly 65,536, which is still
    // accepted; one more byte is refused.
    const std::string at_limit = prefix + std::string(kMaxSourceUrlBytes - prefix.size(), 'a');
    ASSERT_TRUE(parse_source_url(at_limit).has_value());
    EXPECT_EQ(parse_source_url(at_limit + "a").error(), DomainError::url_too_long());
    EXPECT_EQ(parse_source_url(prefix + std::string(10'000'000, 'a')).error(),
              DomainError::url_too_long());
    // Short as given, but three times longer once its bytes are escaped.
    const std::string escaped_later = prefix + std::string(kMaxSourceUrlBytes / 2, '\x7f');
    EXPECT_EQ(parse_source_url(escaped_later).error(), DomainError::url_too_long());
    const auto base = parse_source_url(prefix).value();
    // The reference alone is exactly at the limit, but joined to the 20-byte base it makes 65,556
    // bytes, so the joined address has to be measured as well.
    EXPECT_EQ(parse_source_url_with_base(base, std::string(kMaxSourceUrlBytes, 'b')).error(),
              DomainError::url_too_long());
    EXPECT_EQ(DomainError::url_too_long().message(), "the URL is longer than 65536 bytes");

    const auto stored = parse_stored_source_url(prefix + std::string(kMaxSourceUrlBytes, 'a'));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->href().size(), prefix.size() + kMaxSourceUrlBytes);
}

}  // namespace
}  // namespace download_core
