// Behaviours the rest of the program relies on, beyond the shared test data:
// components as stored, credentials, ports, IDNA, IP hosts, resolution.
#include "whatwg/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using whatwg::parse;
using whatwg::Url;

struct HrefCase {
    const char* input;
    const char* base;  // nullptr: no base
    const char* href;  // nullptr: must fail
};

void expect_hrefs(const std::vector<HrefCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("input <") + c.input + "> base <" + (c.base ? c.base : "") + ">");
        const auto url = c.base ? parse(c.input, std::string_view(c.base)) : parse(c.input);
        if (!c.href) {
            EXPECT_FALSE(url.has_value()) << url->href();
            continue;
        }
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->href(), c.href);
        // Whatever we produce must read back as the same record.
        const auto again = parse(url->href());
        ASSERT_TRUE(again.has_value());
        EXPECT_TRUE(*again == *url);
    }
}

TEST(UrlComponents, StoredNormalisedAndPercentEncoded) {
    const auto url =
        parse("HTTPS://User:P%40ss:w rd@Example.COM:8443/a%2Fb/%7e/c d?q=a%20b&x='y#Frag ment");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->username, "User");
    EXPECT_EQ(url->password, "P%40ss%3Aw%20rd");
    EXPECT_TRUE(url->has_credentials());
    EXPECT_EQ(url->host, "example.com");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path, (std::vector<std::string>{"a%2Fb", "%7e", "c%20d"}));
    EXPECT_FALSE(url->opaque_path);
    EXPECT_EQ(url->query, "q=a%20b&x=%27y");
    EXPECT_EQ(url->fragment, "Frag%20ment");
    EXPECT_EQ(
        url->href(),
        "https://User:P%40ss%3Aw%20rd@example.com:8443/a%2Fb/%7e/c%20d?q=a%20b&x=%27y#Frag%20ment");
    EXPECT_EQ(url->href(true),
              "https://User:P%40ss%3Aw%20rd@example.com:8443/a%2Fb/%7e/c%20d?q=a%20b&x=%27y");
    EXPECT_EQ(url->origin(), "https://example.com:8443");
    EXPECT_EQ(url->protocol(), "https:");
    EXPECT_EQ(url->host_port(), "example.com:8443");
    EXPECT_EQ(url->hostname(), "example.com");
    EXPECT_EQ(url->port_text(), "8443");
    EXPECT_EQ(url->pathname(), "/a%2Fb/%7e/c%20d");
    EXPECT_EQ(url->search(), "?q=a%20b&x=%27y");
    EXPECT_EQ(url->hash(), "#Frag%20ment");
}

TEST(UrlComponents, EmptyQueryAndFragmentAreKeptButHiddenByGetters) {
    const auto url = parse("http://h/p?#");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->query, "");
    EXPECT_EQ(url->fragment, "");
    EXPECT_EQ(url->search(), "");
    EXPECT_EQ(url->hash(), "");
    EXPECT_EQ(url->href(), "http://h/p?#");

    const auto none = parse("http://h/p");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->query.has_value());
    EXPECT_FALSE(none->fragment.has_value());
}

TEST(UrlComponents, Credentials) {
    struct Case {
        const char* input;
        const char* username;
        const char* password;
        const char* host;
    };
    const Case cases[] = {
        {"http://user@host/", "user", "", "host"},
        {"http://:secret@host/", "", "secret", "host"},
        {"http://u:p@ss@host/", "u", "p%40ss", "host"},  // last "@" ends the userinfo
        {"ftp://anonymous:guest%40example.org@ftp.example/", "anonymous", "guest%40example.org",
         "ftp.example"},
        {"http://host/@not-userinfo", "", "", "host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto url = parse(c.input);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->username, c.username);
        EXPECT_EQ(url->password, c.password);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->has_credentials(), *c.username || *c.password);
    }
    EXPECT_FALSE(parse("http://user@/path").has_value());
}

TEST(UrlComponents, DefaultPortsAreDropped) {
    struct Case {
        const char* input;
        std::optional<std::uint16_t> port;
        const char* href;
    };
    const Case cases[] = {
        {"http://h:80/", std::nullopt, "http://h/"},
        {"https://h:443/", std::nullopt, "https://h/"},
        {"ws://h:80/", std::nullopt, "ws://h/"},
        {"wss://h:443/", std::nullopt, "wss://h/"},
        {"ftp://h:21/", std::nullopt, "ftp://h/"},
        {"http://h:0080/", std::nullopt, "http://h/"},
        {"http://h:/", std::nullopt, "http://h/"},
        {"http://h:443/", 443, "http://h:443/"},
        {"https://h:80/", 80, "https://h:80/"},
        {"http://h:0/", 0, "http://h:0/"},
        {"http://h:65535/", 65535, "http://h:65535/"},
        {"foo://h:80/", 80, "foo://h:80/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto url = parse(c.input);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->href(), c.href);
    }
    EXPECT_EQ(parse("http://h/")->default_port(), 80);
    EXPECT_EQ(parse("file:///x")->default_port(), std::nullopt);
    expect_hrefs({
        {"http://h:65536/", nullptr, nullptr},
        {"http://h:99999999999999999999/", nullptr, nullptr},
        {"http://h:8o/", nullptr, nullptr},
        {"http://h:-1/", nullptr, nullptr},
    });
}

TEST(UrlHosts, SchemeAndHostAreLowerCased) {
    expect_hrefs({
        {"HTTP://EXAMPLE.COM/Path/To?Q=V#F", nullptr, "http://example.com/Path/To?Q=V#F"},
        {"HtTpS://WwW.ExAmPlE.oRg", nullptr, "https://www.example.org/"},
        // Non-special hosts are opaque: case is kept.
        {"Foo://Host.Example/", nullptr, "foo://Host.Example/"},
    });
}

TEST(UrlHosts, InternationalDomainsBecomeAscii) {
    expect_hrefs({
        {"http://bücher.example/", nullptr, "http://xn--bcher-kva.example/"},
        {"http://BÜCHER.example/", nullptr, "http://xn--bcher-kva.example/"},
        {"http://xn--bcher-kva.example/", nullptr, "http://xn--bcher-kva.example/"},
        {"http://XN--BCHER-KVA.example/", nullptr, "http://xn--bcher-kva.example/"},
        {"http://b%C3%BCcher.example/", nullptr, "http://xn--bcher-kva.example/"},
        {"https://faß.de/", nullptr, "https://xn--fa-hia.de/"},  // non-transitional
        {"http://ＥＸＡＭＰＬＥ。com/", nullptr, "http://example.com/"},
        {"http://日本語。ＪＰ/", nullptr, "http://xn--wgv71a119e.jp/"},
        // Allowed by UTS #46 though not by IDNA2008.
        {"http://💩.la/", nullptr, "http://xn--ls8h.la/"},
        // Hyphens are not checked (CheckHyphens is off).
        {"http://-ü.com/", nullptr, "http://xn----eha.com/"},
        {"http://ü-.com/", nullptr, "http://xn----dha.com/"},
        {"http://ab--ü.com/", nullptr, "http://xn--ab---3ra.com/"},
        {"http://-foo.ü.com/", nullptr, "http://-foo.xn--tda.com/"},
        {"http://ab--cd.example/", nullptr, "http://ab--cd.example/"},
        // No DNS length limits.
        {"http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com/",
         nullptr,
         "http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com/"},
        // Failures: invalid UTF-8, hidden forbidden code points, bad A-labels.
        {"http://a\xFF.com/", nullptr, nullptr},
        {"http://%C3.com/", nullptr, nullptr},
        {"http://ü%00.com/", nullptr, nullptr},
        {"http://ü%2F.com/", nullptr, nullptr},
        {"http://ü%25.com/", nullptr, nullptr},
        // Bad A-labels in a name that goes through ToASCII (it holds
        // non-ASCII); an all-ASCII name keeps them, see below.
        {"http://xn--a.ü.com/", nullptr, nullptr},     // decodes to a C1 control
        {"http://xn--abc-.ü.com/", nullptr, nullptr},  // spells plain ASCII
        {"http://xn--999999999.ü.com/", nullptr, nullptr},
        {"http://\xEF\xB7\x90.com/", nullptr, nullptr},  // U+FDD0 noncharacter
    });
}

TEST(UrlHosts, LongDomainsAreNotLimitedButHugeALabelsAreRefused) {
    std::string domain;
    for (int i = 0; i < 6; ++i) domain += std::string(50, 'A' + i) + ".";
    domain += "com";
    const auto url = parse("http://" + domain + "/");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host->size(), domain.size());
    EXPECT_EQ(url->host->substr(0, 3), "aaa");

    // Punycode work is quadratic; far past any DNS limit it is refused
    // wherever it would have to be decoded.
    EXPECT_FALSE(parse("http://xn--" + std::string(5000, 'a') + ".ü.com/").has_value());
}

// UTS #46 as the URL Standard configures it, on names with non-ASCII. Each
// group is a way a per-label IDNA2008 library got these wrong; expected
// values follow the UTS #46 mapping table, RFC 3492 and RFC 5893.
TEST(UrlHosts, NonAsciiDomainsFollowUts46) {
    expect_hrefs({
        // CheckBidi: once any label is right-to-left, every label, ASCII
        // ones included, must pass the Bidi rule.
        {"http://א.1a/", nullptr, nullptr},     // a label starting with a digit
        {"http://א.a-/", nullptr, nullptr},     // a label ending with a hyphen
        {"http://😀.א/", nullptr, nullptr},      // a label starting with a neutral
        {"http://ل١۱.com/", nullptr, nullptr},  // Arabic-Indic and European digits
        {"http://a1.א/", nullptr, "http://a1.xn--4db/"},
        // VerifyDnsLength is off: a converted label may pass 63 octets.
        {"http://üaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/", nullptr,
         "http://xn--aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-tgh/"},
        // UseSTD3ASCIIRules is off: ASCII symbols stay in a non-ASCII label.
        {"http://ü$/", nullptr, "http://xn--$-dha/"},
        {"http://ü*x/", nullptr, "http://xn--*x-wka/"},
        {"http://ü!/", nullptr, "http://xn--!-dha/"},
        {"http://ü(a)/", nullptr, "http://xn--(a)-goa/"},
        {"http://ü=a/", nullptr, "http://xn--=a-wka/"},
        // Characters mapped to U+002D, with CheckHyphens off.
        {"http://ü－/", nullptr, "http://xn----dha/"},  // U+FF0D
        {"http://﹣ü/", nullptr, "http://xn----eha/"},  // U+FE63
        // A combining mark is refused only at the start of a label.
        {"http://-\u0301ü/", nullptr, "http://xn----eha46m/"},
        {"http://ab--\u0301ü/", nullptr, "http://xn--ab---3ra512a/"},
        {"http://-\u0301/", nullptr, "http://xn----xbb/"},
        // Unicode 14 code points, valid in the UTS #46 table.
        {"http://\U0001E290/", nullptr, "http://xn--7z4h/"},  // TOTO LETTER PA
        {"http://\U0001FAE0/", nullptr, "http://xn--129h/"},  // MELTING FACE
        // An A-label in such a name must decode to a valid label that is
        // not empty, not plain ASCII and does not itself start "xn--".
        {"http://xn--.ü/", nullptr, nullptr},
        {"http://xn--xn---epa.ü/", nullptr, nullptr},
        {"http://xn--pokxncvks.ü/", nullptr, nullptr},  // decodes to mapped characters
        {"http://XN--BCHER-KVA.ü/", nullptr, "http://xn--bcher-kva.xn--tda/"},
        // Empty labels are kept (VerifyDnsLength is off).
        {"http://a..ü/", nullptr, "http://a..xn--tda/"},
    });
}

// An all-ASCII name never fails IDNA: where ToASCII would refuse it, the URL
// Standard keeps the lower-cased name, so A-labels pass as they are.
TEST(UrlHosts, AsciiDomainsAreOnlyLowerCased) {
    expect_hrefs({
        {"http://xn--a.com/", nullptr, "http://xn--a.com/"},
        {"http://XN--ABC-.com/", nullptr, "http://xn--abc-.com/"},
        {"http://xn--999999999.com/", nullptr, "http://xn--999999999.com/"},
        {"http://xn--4db.1a/", nullptr, "http://xn--4db.1a/"},  // no Bidi rule either
        {"http://xn--/", nullptr, "http://xn--/"},
        // Forbidden code points still fail.
        {"http://xn--a%7C.com/", nullptr, nullptr},
    });
    const std::string huge = "xn--" + std::string(5000, 'a');
    const auto url = parse("http://" + huge + ".com/");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host, huge + ".com");
}

TEST(UrlHosts, Ipv4) {
    expect_hrefs({
        {"http://127.0.0.1/", nullptr, "http://127.0.0.1/"},
        {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
        {"http://2130706433/", nullptr, "http://127.0.0.1/"},
        {"http://0177.0.0.01/", nullptr, "http://127.0.0.1/"},
        {"http://127.0.0.1./", nullptr, "http://127.0.0.1/"},
        {"http://0x/", nullptr, "http://0.0.0.0/"},
        {"http://256.0.0.1/", nullptr, nullptr},
        {"http://1.2.3.4.5/", nullptr, nullptr},
        {"http://foo.09/", nullptr, nullptr},
        {"http://0x100000000/", nullptr, nullptr},
        {"http://1.2.3.09/", nullptr, nullptr},
        // Not ending in a number: a domain.
        {"http://1.2.3.com/", nullptr, "http://1.2.3.com/"},
        {"http://0xg/", nullptr, "http://0xg/"},
    });
}

TEST(UrlHosts, Ipv6KeepsBracketsAndCompresses) {
    const auto url = parse("http://[0:0:0:0:0:0:0:1]:8080/x");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host, "[::1]");
    EXPECT_EQ(url->hostname(), "[::1]");
    EXPECT_EQ(url->host_port(), "[::1]:8080");
    EXPECT_EQ(url->origin(), "http://[::1]:8080");
    expect_hrefs({
        {"http://[2001:DB8:0:0:1:0:0:1]/", nullptr, "http://[2001:db8::1:0:0:1]/"},
        {"http://[2001:db8:0:0:0:0:2:1]/", nullptr, "http://[2001:db8::2:1]/"},
        {"http://[1:0:2:0:3:0:4:0]/", nullptr, "http://[1:0:2:0:3:0:4:0]/"},
        {"http://[1:2:3:4:5:6:7:8]/", nullptr, "http://[1:2:3:4:5:6:7:8]/"},
        {"http://[::]/", nullptr, "http://[::]/"},
        {"http://[1::]/", nullptr, "http://[1::]/"},
        {"http://[::ffff:192.168.0.1]/", nullptr, "http://[::ffff:c0a8:1]/"},
        {"foo://[::1]/", nullptr, "foo://[::1]/"},
        {"http://[::1/", nullptr, nullptr},
        {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr},
        {"http://[::1::]/", nullptr, nullptr},
        {"http://[::1.2.3]/", nullptr, nullptr},
        {"http://[::1.2.3.256]/", nullptr, nullptr},
        {"http://[12345::]/", nullptr, nullptr},
        {"http://[1:2:3:4:5:6:7]/", nullptr, nullptr},
        {"http://[::1]x/", nullptr, nullptr},
    });
}

TEST(UrlHosts, ForbiddenAndEmptyHosts) {
    expect_hrefs({
        {"http://exa mple.com/", nullptr, nullptr},
        {"http://exa<mple.com/", nullptr, nullptr},
        {"http://ex%20ample.com/", nullptr, nullptr},
        {"http:///", nullptr, nullptr},
        {"http://\xC2\xAD/", nullptr, nullptr},  // maps to nothing
        {"foo://a b/", nullptr, nullptr},
        {"foo://ex%20ample/", nullptr, "foo://ex%20ample/"},
        {"foo://ex\xC3\xA4mple/", nullptr, "foo://ex%C3%A4mple/"},
        {"foo:///path", nullptr, "foo:///path"},
        {"file://localhost/etc/hosts", nullptr, "file:///etc/hosts"},
        {"file://LOCALHOST/etc/hosts", nullptr, "file:///etc/hosts"},
        {"file://server/share", nullptr, "file://server/share"},
    });
}

TEST(UrlPaths, DotSegmentsAndDriveLetters) {
    expect_hrefs({
        {"http://h/a/./b/../c", nullptr, "http://h/a/c"},
        {"http://h/a/%2e/b/%2E%2e/c", nullptr, "http://h/a/c"},
        {"http://h/a/.%2e/..", nullptr, "http://h/"},
        {"http://h/../../x", nullptr, "http://h/x"},
        {"http://h/a/..", nullptr, "http://h/"},
        {"http://h/a/.", nullptr, "http://h/a/"},
        {"http://h\\a\\b", nullptr, "http://h/a/b"},
        {"foo://h/a\\b", nullptr, "foo://h/a\\b"},
        {"foo://h\\a", nullptr, nullptr},  // "\\" is a forbidden host code point
        {"http://h/a%2F..%2Fb", nullptr, "http://h/a%2F..%2Fb"},  // encoded slashes stay data
        {"http://h/a b/\xE2\x82\xAC/%zz", nullptr, "http://h/a%20b/%E2%82%AC/%zz"},
        {"file:///C|/x/../..", nullptr, "file:///C:/"},
        {"file:c:\\dir\\file.txt", nullptr, "file:///c:/dir/file.txt"},
        {"..", "file:///C:/a/b", "file:///C:/"},
        {"/x", "file:///C:/a", "file:///C:/x"},
        {"web+demo:/.//not-a-host/", nullptr, "web+demo:/.//not-a-host/"},
        {"mailto:someone@example.com", nullptr, "mailto:someone@example.com"},
    });
}

TEST(UrlResolution, RelativeReferencesAgainstABase) {
    const char* base = "http://a/b/c/d;p?q";
    expect_hrefs({
        {"g", base, "http://a/b/c/g"},
        {"./g", base, "http://a/b/c/g"},
        {"g/", base, "http://a/b/c/g/"},
        {"/g", base, "http://a/g"},
        {"//g", base, "http://g/"},
        {"?y", base, "http://a/b/c/d;p?y"},
        {"g?y", base, "http://a/b/c/g?y"},
        {"#s", base, "http://a/b/c/d;p?q#s"},
        {"g?y#s", base, "http://a/b/c/g?y#s"},
        {";x", base, "http://a/b/c/;x"},
        {"", base, "http://a/b/c/d;p?q"},
        {".", base, "http://a/b/c/"},
        {"..", base, "http://a/b/"},
        {"../g", base, "http://a/b/g"},
        {"../..", base, "http://a/"},
        {"../../../g", base, "http://a/g"},
        {"/./g", base, "http://a/g"},
        {"g.", base, "http://a/b/c/g."},
        {"..g", base, "http://a/b/c/..g"},
        {"./g/.", base, "http://a/b/c/g/"},
        {"g/../h", base, "http://a/b/c/h"},
        {"http:g", base, "http://a/b/c/g"},
        {"https:g", base, "https://g/"},
        {"\\\\other\\x", base, "http://other/x"},
        {"  /redirected?to=1\n", "https://user:pw@host:8443/a/b",
         "https://user:pw@host:8443/redirected?to=1"},
        {"https://elsewhere/", base, "https://elsewhere/"},
        {"x", "mailto:a@b", nullptr},
        {"#frag", "mailto:a@b", "mailto:a@b#frag"},
        {"x", "not a url", nullptr},
        {"relative/only", nullptr, nullptr},
    });

    const auto parsed_base = parse("https://host/dir/file?q");
    ASSERT_TRUE(parsed_base.has_value());
    const auto url = parse("other", &*parsed_base);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), "https://host/dir/other");
}

TEST(UrlInput, ControlCharactersAndWhitespace) {
    expect_hrefs({
        {" \x01http://h/p \x1F", nullptr, "http://h/p"},
        {"ht\ttp://h/\np\r", nullptr, "http://h/p"},
        {"http://h/a\x01\x7F", nullptr, "http://h/a%01%7F"},
        {"http://h/?a\"b'c", nullptr, "http://h/?a%22b%27c"},
        {"foo://h/?a\"b'c", nullptr, "foo://h/?a%22b'c"},
        {"http://h/#a`b", nullptr, "http://h/#a%60b"},
        {"non-special:opaque  ?q", nullptr, "non-special:opaque %20?q"},
        {"", nullptr, nullptr},
    });
}

TEST(UrlOrigin, TupleAndOpaqueOrigins) {
    struct Case {
        const char* input;
        const char* origin;
    };
    const Case cases[] = {
        {"http://h:80/x", "http://h"},
        {"https://u:p@H:444/", "https://h:444"},
        {"ws://h/", "ws://h"},
        {"ftp://h/", "ftp://h"},
        {"file:///etc", "null"},
        {"data:text/plain,x", "null"},
        {"blob:https://h:443/uuid", "https://h"},
        {"blob:ftp://h/uuid", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto url = parse(c.input);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->origin(), c.origin);
    }
}

TEST(UrlPercentDecode, DecodesValidEscapesOnly) {
    struct Case {
        const char* input;
        std::string output;
    };
    const Case cases[] = {
        {"%41%62c", "Abc"},
        {"%e2%82%AC", "\xE2\x82\xAC"},
        {"%zz%4", "%zz%4"},
        {"a%2", "a%2"},
        {"%", "%"},
        {"%%41", "%A"},
        {"%00x", std::string("\0x", 2)},
        {"plain+text", "plain+text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(whatwg::percent_decode(c.input), c.output);
    }
}

}  // namespace
