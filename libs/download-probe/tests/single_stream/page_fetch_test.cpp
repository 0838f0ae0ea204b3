// The page fetch against the project's test server on 127.0.0.1, and the
// links collected from what it fetched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download_probe/html_fetch.hpp"
#include "probe_fixture.hpp"
#include "test_support/content.hpp"

namespace {

using namespace probe_test;
using download_probe::html_fetch::FetchedPage;
using download_probe::html_fetch::kMaxLinks;
using download_probe::html_fetch::kMaxPageBytes;
using download_probe::http_probe::ProbeError;
using Kind = ProbeError::Kind;
using test_support::Body;
using test_support::HttpServer;
using test_support::Resource;
using test_support::run_async;

using FetchResult = std::expected<FetchedPage, ProbeError>;

// GoogleTest builds a new fixture object for each test, so the server, its resources and its log
// of requests start empty every time. Paths such as "/big" can be reused between tests without
// clashing.
class PageFetch : public ::testing::Test {
  protected:
    // Blocks the test by running the fetch on io until it ends or 20 seconds pass. Two layers come
    // back: the outer result says whether the fetch finished at all, the inner one holds the page
    // or a ProbeError. Only the inner layer is returned for the tests to inspect. A new client is
    // made on each call, so limits given to one fetch do not carry over to the next.
    FetchResult fetch(const std::string& address, ClientLimits limits = {}) {
        auto client = make_client(io, std::move(limits));
        auto result =
            run_async(io, download_probe::html_fetch::fetch_page(client, url(address)), 20s);
        // A fetch that never ends is thrown, not returned, so a test that expects an error cannot
        // mistake a hang for the refusal it is looking for.
        if (!result) throw std::runtime_error("the fetch did not finish");
        return std::move(*result);
    }

    asio::io_context io;
    HttpServer server;
};

TEST_F(PageFetch, LinksOfARedirectedPageAreCutAtTheLimitAndFlagged) {
    std::string html = "<!doctype html><title>many</title>";
    // The links run from f/0.zip to f/2499.zip, more than the collector keeps. Their addresses are
    // relative, so the result also shows which page they were resolved against.
    for (int i = 0; i < 2500; ++i)
        html += "<a href=\"f/" + std::to_string(i) + ".zip\">file " + std::to_string(i) + "</a>\n";
    html += "<a href=\"#top\">top</a>";
    server.set("/old", test_support::redirect(301, "/pages/list.html"));
    server.set("/pages/list.html", test_support::html_page(html));

    const auto page = fetch(server.url("/old"));
    ASSERT_TRUE(page) << page.error().debug();
    EXPECT_EQ(page->final_url.href(), server.url("/pages/list.html"));
    // The log is kept by path, so this reads the request made after the redirect was followed, not
    // the first one to /old. at(0) throws if that request never came.
    EXPECT_EQ(server.requests("/pages/list.html").at(0).header("User-Agent"),
              std::string(kUserAgent));
    // A page is asked for whole; a Range header here would mean it was requested like a piece of a
    // download.
    EXPECT_FALSE(server.requests("/pages/list.html").at(0).header("Range"));

    // The caller's side: the final address is the base.
    const auto links =
        download_probe::html_fetch::collect_links_from_html(page->text, &page->final_url);
    EXPECT_TRUE(links.truncated);
    ASSERT_EQ(links.links.size(), kMaxLinks);
    // Resolved against /pages/list.html, "f/0.zip" becomes /pages/f/0.zip. Against the address
    // first asked for, /old, it would become /f/0.zip, so this fails if the base is not the final
    // address.
    EXPECT_EQ(links.links.front().url, server.url("/pages/f/0.zip"));
    // Links are kept in document order and cut from the end: counting from 0, the 2000th link is
    // f/1999.zip. Changing kMaxLinks means changing this number and the label below, and keeping
    // the loop above longer than the limit.
    EXPECT_EQ(links.links.back().url, server.url("/pages/f/1999.zip"));
    EXPECT_EQ(links.links.back().label, "file 1999");
}

TEST_F(PageFetch, PageSizeLimitByDeclaredLengthAndByBytesReceived) {
    // Declared too large, body never sent: refused on the head alone.
    Resource declared = test_support::html_page("<p>short</p>");
    // The length claimed is one byte over the limit while the real body is a few bytes, so only
    // the header can cause the refusal.
    declared.override_headers = {{"Content-Length", std::to_string(kMaxPageBytes + 1)}};
    declared.stall = test_support::Stall::AfterHead;
    server.set("/declared", declared);
    const auto started = std::chrono::steady_clock::now();
    const auto refused = fetch(server.url("/declared"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ProbeError::html_too_large(kMaxPageBytes));
    // The bound is well under the 20 seconds that fetch allows, so a client that sat waiting for
    // the stalled body until that guard ran out would not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    // No length declared: refused while reading; exactly the limit is fine.
    for (std::uint64_t size : {kMaxPageBytes + 1, kMaxPageBytes}) {
        SCOPED_TRACE(size);
        Resource r = test_support::html_page("");
        r.body = Body::text(std::string(size, 'x'));
        // Chunked transfer carries no Content-Length, which leaves counting the received bytes as
        // the only way to notice the size.
        r.chunked = true;
        server.set("/big", r);
        const auto got = fetch(server.url("/big"));
        // One byte over the limit must fail and the limit itself must pass, which pins the
        // comparison as "greater than". The second round replaces the resource at /big.
        if (size > kMaxPageBytes) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), ProbeError::html_too_large(kMaxPageBytes));
        } else {
            ASSERT_TRUE(got) << got.error().debug();
            EXPECT_EQ(got->text.size(), kMaxPageBytes);
        }
    }
}

TEST_F(PageFetch, MediaTypeAndStatusChecks) {
    Resource json = test_support::html_page("{}");
    // Mixed case and a parameter are used on purpose: the error expected below carries the bare
    // type in lower case, "application/json", without the charset.
    json.content_type = "Application/JSON; charset=utf-8";
    server.set("/data", json);
    Resource untyped = test_support::html_page("<a href=x>x</a>");
    // With no Content-Type at all the page is still accepted as HTML; only a type that is present
    // and is not HTML is refused.
    untyped.content_type.reset();
    server.set("/untyped", untyped);
    Resource xhtml = test_support::html_page("<p/>");
    xhtml.content_type = "application/xhtml+xml";
    server.set("/xhtml", xhtml);
    // Byte E9 is "é" in ISO-8859-1 but an incomplete sequence in UTF-8. Decoding by the declared
    // charset gives C3 A9; ignoring it would give a replacement character.
    Resource latin = test_support::html_page("caf\xE9 ok");
    latin.content_type = "text/html; charset=ISO-8859-1";
    server.set("/latin", latin);

    const auto data = fetch(server.url("/data"));
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error(), ProbeError::not_html("application/json"));

    EXPECT_TRUE(fetch(server.url("/untyped")));
    EXPECT_TRUE(fetch(server.url("/xhtml")));

    // Read in the charset the page declares.
    const auto decoded = fetch(server.url("/latin"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->text, "caf\xC3\xA9 ok");

    // Nothing was set for this path, so the server's 404 has to come back as the status inside the
    // error.
    const auto missing = fetch(server.url("/nowhere"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ProbeError::page_unavailable(404));
}

TEST_F(PageFetch, TimeOutBeforeTheHeadButTransportDuringTheBody) {
    Resource silent = test_support::html_page("<p>x</p>");
    silent.stall = test_support::Stall::BeforeHead;
    server.set("/silent", silent);
    Resource slow = test_support::html_page(std::string(200'000, 'y'));
    slow.rate_limit = 20'000;  // ten seconds for the whole page
    server.set("/slow", slow);

    // No head ever arrives, so running out of the total time is reported as Timeout.
    const auto quiet = fetch(server.url("/silent"), {.total = 300ms});
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().kind, Kind::Timeout);

    // The same kind of limit runs out here, but after the head: at 20,000 bytes a second about
    // 10,000 of the 200,000 bytes fit into 500 ms. The kind is then Transport, so callers cannot
    // rely on Timeout alone to recognise an expired total.
    const auto dragging = fetch(server.url("/slow"), {.total = 500ms});
    ASSERT_FALSE(dragging);
    EXPECT_EQ(dragging.error().kind, Kind::Transport);
}

TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSubpart) {
    using download_probe::html_fetch::decode_utf8_lossy;
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, want;
    };
    // A replacement covers the longest run that could still have begun a valid character. E2 82 is
    // a good start of three bytes, so it yields one. After ED only 80 to 9F may follow, so ED A0
    // 80 breaks at once and each byte yields its own; F4 90 fails likewise, as F4 allows only 80
    // to 8F. The byte that breaks a sequence is read again, which is why "z" survives.
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\xE9z", "a" + r + "z"},
        {"\xE2\x82", r},                      // truncated at the end
        {"\xE2\x82z", r + "z"},               // one replacement for the valid prefix
        {"\xC0\xAF", r + r},                  // overlong lead
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\x80\xBF", r + r},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.want) << c.in;
}

// "файл" in windows-1251, in Shift_JIS ("ファイル") and in UTF-16 LE.
TEST(DecodePage, ReadsTheCharsetABrowserWouldReadIn) {
    const std::string cp1251 = "\xF4\xE0\xE9\xEB";
    const std::string file_ru = "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB";
    const std::string sjis = "\x83\x74\x83\x40\x83\x43\x83\x8B";
    const std::string file_ja = "\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB";
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        // Rows with zero bytes pass an explicit length, since a plain literal would end at the
        // first zero: the marked UTF-16 row is 2 bytes of mark plus 4 units of 2 bytes, 10 in all.
        std::string bytes;
        // The raw Content-Type value; nullopt stands for a response without that header.
        std::optional<std::string_view> type;
        std::string want;
    };
    // The rows fix an order: byte order mark, then a known charset in the header, then a meta tag,
    // then UTF-8 with replacements. An unknown header label does not end the search, so "None"
    // still lets the meta decide. A UTF-8 mark stays in the text while the UTF-16 one is dropped.
    // A meta naming utf-16 is read as UTF-8, because a tag legible as single bytes cannot be in
    // UTF-16. In the Shift_JIS row "b" is a separate string, since \xA0b would be taken as one
    // escape.
    const Case cases[] = {
        {"header", cp1251, "text/html; charset=windows-1251", file_ru},
        {"quoted header", cp1251, "text/html;Charset=\"Windows-1251\"", file_ru},
        {"meta charset", "<meta charset=shift_jis>" + sjis, std::nullopt,
         "<meta charset=shift_jis>" + file_ja},
        {"meta http-equiv",
         "<META http-equiv=Content-Type content='text/html; charset=windows-1251'>" + cp1251,
         "text/html",
         "<META http-equiv=Content-Type content='text/html; charset=windows-1251'>" + file_ru},
        {"the header wins", "<meta charset=shift_jis>" + file_ru, "text/html; charset=utf-8",
         "<meta charset=shift_jis>" + file_ru},
        {"a byte order mark wins", "\xEF\xBB\xBF" + file_ru, "text/html; charset=windows-1251",
         "\xEF\xBB\xBF" + file_ru},
        {"UTF-16 by its mark", std::string("\xFF\xFE<\0a\0>\0\x44\x04", 10), std::nullopt,
         "<a>\xD1\x84"},
        {"UTF-16 LE by its name", std::string("<\0a\0>\0\x44\x04", 8),
         "text/html; charset=utf-16le", "<a>\xD1\x84"},
        {"UTF-16 BE by its name", std::string("\0<\0a\0>\x04\x44", 8),
         "text/html; charset=UTF-16BE", "<a>\xD1\x84"},
        {"Latin-1 read as windows-1252", "\x80\xE9", "text/html; charset=ISO-8859-1",
         "\xE2\x82\xAC\xC3\xA9"},
        {"bytes Shift_JIS has no character for", std::string("a\x80\xA0") + "b",
         "text/html; charset=shift_jis", "a" + r + r + "b"},
        {"none named", file_ru + "\xE9", std::nullopt, file_ru + r},
        {"unknown name", "a\xE9", "text/html; charset=no-such-charset", "a" + r},
        {"UTF-16 named in the page", "<meta charset=utf-16>a\xE9", std::nullopt,
         "<meta charset=utf-16>a" + r},
        {"charset in another attribute's text",
         "<meta name=description content=\"charset=windows-1251\">" + file_ru, std::nullopt,
         "<meta name=description content=\"charset=windows-1251\">" + file_ru},
        {"quoted meta charset after others", "<meta  name=x CHARSET = 'windows-1251' />" + cp1251,
         std::nullopt, "<meta  name=x CHARSET = 'windows-1251' />" + file_ru},
        {"gb2312 read as GBK, as browsers do", "\x81\x40", "text/html; charset=gb2312",
         "\xE4\xB8\x82"},
        {"euc-kr read as windows-949", "\x81\x41", "text/html; charset=euc-kr", "\xEA\xB0\x82"},
        {"iso-8859-9 read as windows-1254", "\x80", "text/html; charset=iso-8859-9",
         "\xE2\x82\xAC"},
        {"an unknown header label leaves the meta's", "<meta charset=windows-1251>" + cp1251,
         "text/html; charset=None", "<meta charset=windows-1251>" + file_ru},
        {"a label browsers refuse reads as UTF-8", "a+AGQ-\xE9", "text/html; charset=utf-7",
         "a+AGQ-" + r},
        {"a meta in a comment", "<!-- <meta charset=windows-1251> -->" + file_ru, std::nullopt,
         "<!-- <meta charset=windows-1251> -->" + file_ru},
        {"a meta right after a comment", "<!-- x --><meta charset=windows-1251>" + cp1251,
         std::nullopt, "<!-- x --><meta charset=windows-1251>" + file_ru},
        {"a meta past the first 1024 bytes", std::string(1030, ' ') + "<meta charset=koi8-r>",
         std::nullopt, std::string(1030, ' ') + "<meta charset=koi8-r>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(download_probe::html_fetch::decode_page(c.bytes, c.type), c.want) << c.name;
}

// A page in windows-1251 names its file as a browser would ask for it.
TEST_F(PageFetch, LinksOfAPageInALegacyCharsetResolveAsInABrowser) {
    // The same four windows-1251 bytes serve as address and label, and they come out differently
    // below: the address as percent-encoded UTF-8, %D1%84 for the first letter and not %F4, the
    // label as plain UTF-8.
    auto page_bytes = std::string("<a href=\"/f/\xF4\xE0\xE9\xEB.zip\">\xF4\xE0\xE9\xEB</a>");
    auto page = test_support::html_page(page_bytes);
    page.content_type = "text/html; charset=windows-1251";
    server.set("/ru.html", page);
    const auto fetched = fetch(server.url("/ru.html"));
    ASSERT_TRUE(fetched) << fetched.error().debug();
    const auto links =
        download_probe::html_fetch::collect_links_from_html(fetched->text, &fetched->final_url);
    ASSERT_EQ(links.links.size(), 1u);
    EXPECT_EQ(links.links[0].url, server.url("/f/%D1%84%D0%B0%D0%B9%D0%BB.zip"));
    EXPECT_EQ(links.links[0].label, "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB");
}

}  // namespace

namespace {

// Nothing but identity is asked for (Accept-Encoding "identity": without
// it a server may pick any coding): an encoded page is no markup. Read as
// markup it would give "no links" as a success; it is reported as a page
// in a coding that was not asked for, not as an unreachable server.
TEST_F(PageFetch, PageWithAnEncodingThatWasNotAskedForIsUnreadable) {
    const std::string html = "<a href=\"/file.zip\">file</a>";
    const struct {
        std::string path;
        // The Content-Encoding value as sent, with nullopt for no such header. "Identity" counts
        // as no coding whatever its case, so that page stays readable.
        std::optional<std::string> encoding;
        bool readable;
    } cases[] = {
        {"/gzip", "gzip", false},        {"/upper", " GZIP ", false},    {"/br", "br", false},
        {"/identity", "Identity", true}, {"/plain", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Every unreadable row gets the gzip body, even the one labelled br, while the "Identity"
        // row gets plain markup to match what its label promises.
        Resource page = test_support::html_page(
            c.encoding && c.readable == false ? test_support::gzip_stored(html) : html);
        page.content_encoding = c.encoding;
        server.set(c.path, page);
        const auto got = fetch(server.url(c.path));
        const auto asked = server.requests(c.path);
        // Exactly one request is allowed, so a refused coding must not lead to a second try.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].header("Accept-Encoding"), "identity");
        if (c.readable) {
            ASSERT_TRUE(got) << got.error().debug();
            EXPECT_EQ(got->text, html);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), ProbeError::of(Kind::EncodedPage));
            EXPECT_EQ(got.error().message(),
                      "the server sent the page in a content coding that was not asked for");
        }
    }
}

}  // namespace
