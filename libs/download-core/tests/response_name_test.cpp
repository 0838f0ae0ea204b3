/*
 * Checks how a finished name is picked for a download when the server, the browser that handed it
 * over and the address may each offer one. choose_file_name() decides which source wins and
 * reports it with the name, and fix_extension() works out whether a name's extension suits the
 * media type. name_response() is tested on the joint outcome, starting from a whole probe report.
 * The source matters for that outcome: a name taken from the address may gain an extension that a
 * server or captured name doesn't get.
 */
#include "download_core/response_name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <whatwg/url.hpp>

namespace {

using download_core::probe::DispositionKind;
using download_core::request_credentials::CapturedName;
using download_core::response_name::choose_file_name;
using download_core::response_name::ChosenName;
using download_core::response_name::fix_extension;
using download_core::response_name::is_safari;
using download_core::response_name::NameSource;

TEST(ChooseFileName, PicksServerCapturedOrAddressName) {
    const auto same = CapturedName::create("Browser Name.pdf", "https://example.com");
    const auto other = CapturedName::create("Browser Name.pdf", "https://other.example");
    const std::string_view final_url = "https://Example.com/dl/file.bin?token=1";
    // Without a capture the server's name comes first, then the address. With a capture from the
    // same origin the order is server, then captured. With one from another origin both are passed
    // over in favour of the address, unless the answer is an attachment. A final address that
    // doesn't parse has no origin and so can't match. Blank names count as missing. Escapes in the
    // address name are decoded only if the bytes form UTF-8, so "%FF%FE.bin" stays as written.
    const struct {
        const char* what;
        std::optional<std::string_view> server;
        DispositionKind disposition;
        std::optional<CapturedName> captured;
        std::string_view final_url;
        std::string_view url_name;
        std::optional<ChosenName> expected;
    } cases[] = {
        {"no capture: server", " report.pdf ", DispositionKind::Inline, std::nullopt, final_url,
         "file.bin", ChosenName{"report.pdf", NameSource::Server}},
        {"inline, other origin: address", "report.pdf", DispositionKind::Inline, other, final_url,
         "file.bin", ChosenName{"file.bin", NameSource::Url}},
        {"attachment, other origin: server", "report.pdf", DispositionKind::Attachment, other,
         final_url, "file.bin", ChosenName{"report.pdf", NameSource::Server}},
        {"attachment, other origin, no server: captured", std::nullopt, DispositionKind::Attachment,
         other, final_url, "file.bin", ChosenName{"Browser Name.pdf", NameSource::Captured}},
        {"absent, same origin: captured", std::nullopt, DispositionKind::Absent, same, final_url,
         "file.bin", ChosenName{"Browser Name.pdf", NameSource::Captured}},
        {"same origin: server before captured", "report.pdf", DispositionKind::Absent, same,
         final_url, "file.bin", ChosenName{"report.pdf", NameSource::Server}},
        {"blank server: captured", "   ", DispositionKind::Absent, same, final_url, "file.bin",
         ChosenName{"Browser Name.pdf", NameSource::Captured}},
        {"final address without origin", "report.pdf", DispositionKind::Inline, same,
         "not an address", "file.bin", ChosenName{"file.bin", NameSource::Url}},
        {"blank everything", "   ", DispositionKind::Inline, std::nullopt, final_url, " ",
         std::nullopt},
        {"escaped space", std::nullopt, DispositionKind::Absent, std::nullopt, final_url,
         " my%20file.txt ", ChosenName{"my file.txt", NameSource::Url}},
        {"escaped UTF-8", std::nullopt, DispositionKind::Absent, std::nullopt, final_url,
         "%E2%82%AC.txt", ChosenName{"\u20AC.txt", NameSource::Url}},
        {"escapes that are not UTF-8", std::nullopt, DispositionKind::Absent, std::nullopt,
         final_url, " %FF%FE.bin ", ChosenName{"%FF%FE.bin", NameSource::Url}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_file_name(c.server, c.disposition, c.captured, c.final_url, c.url_name),
                  c.expected)
            << c.what;
    }
}

TEST(FixExtension, GivesThePagesTypeItsExtension) {
    // An empty result means that the name already fits and should be kept. Otherwise the last
    // extension is replaced, as in "a.b.c" to "a.b.png", or one is added if there is none. The
    // leading dot of ".hidden" starts no extension, so ".png" is appended, and "file." reuses its
    // trailing dot. Several extensions can suit one type: "HTM" and "shtml" both pass for
    // text/html, in any case.
    const struct {
        std::string_view name;
        std::string_view essence;
        std::optional<std::string> expected;
    } cases[] = {
        {"index", "text/html", "index.html"},
        {"page.HTM", "text/html", std::nullopt},
        {"page.shtml", "text/html", std::nullopt},
        {"download.php", "application/pdf", "download.pdf"},
        {"x.PDF", "application/pdf", std::nullopt},
        {".hidden", "image/png", ".hidden.png"},
        {"a.b.c", "image/png", "a.b.png"},
        {"file.", "application/pdf", "file.pdf"},
        {"shot.png", "image/png", std::nullopt},
        {"shot.jpg", "image/jpeg", std::nullopt},
        {"notes.txt", "text/plain", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fix_extension(c.name, c.essence), c.expected) << c.name << " " << c.essence;
    }
}

// One answer named for each hand-over: the address's name gets a page's
// extension only when a browser other than Safari handed it over.
TEST(NameResponse, NamesTheAnswerAsTheDownloadSavesIt) {
    using download_core::CaptureBrowser;
    using download_core::probe::ProbeReport;
    // Takes only addresses that parse, because the result is dereferenced without a check.
    auto url = [](std::string_view text) { return *whatwg::parse(text); };
    // Builds a successful report holding just the fields the naming depends on; a case varies the
    // final address, the type and the server's name.
    auto answer = [&](std::string_view final_url, std::optional<std::string> type,
                      std::optional<std::string> disposition_name) {
        ProbeReport r;
        r.status = 200;
        r.final_url = url(final_url);
        r.content_type = std::move(type);
        r.disposition_filename = std::move(disposition_name);
        // Tests the report's field and not the parameter, which has been moved from. A server name
        // here implies an attachment; without one the disposition keeps its default.
        if (r.disposition_filename) r.disposition = DispositionKind::Attachment;
        return r;
    };
    // Stays the same for the whole table, so differences in the result come from the report, the
    // capture and the browser.
    const auto original = url("https://example.com/start");
    // Its origin is example.com. For the answer from other.example it is therefore passed over,
    // and the address name "page" is used.
    const auto captured = CapturedName::create("Browser Name.pdf", "https://example.com");
    struct Case {
        ProbeReport report;
        std::optional<CapturedName> captured;
        CaptureBrowser browser;
        ChosenName want;
    };
    // The same "page" of type text/html stays bare for None and Safari and becomes "page.html" for
    // Other. "Browser Name.pdf" and "Server.pdf" keep their extension despite the text/html type,
    // as they don't come from the address. "%E2%80%AE" is the escaped form of U+202E, so
    // reordering controls have to be removed after decoding; stripping the raw address would miss
    // it.
    const Case cases[] = {
        {answer("https://example.com/a%20b.zip", "application/zip", std::nullopt),
         std::nullopt,
         CaptureBrowser::None,
         {"a b.zip", NameSource::Url}},
        {answer("https://example.com/page", "text/html", std::nullopt),
         std::nullopt,
         CaptureBrowser::None,
         {"page", NameSource::Url}},
        {answer("https://example.com/page", "text/html", std::nullopt),
         std::nullopt,
         CaptureBrowser::Safari,
         {"page", NameSource::Url}},
        {answer("https://other.example/page", "text/html", std::nullopt),
         captured,
         CaptureBrowser::Other,
         {"page.html", NameSource::Url}},
        {answer("https://example.com/x", "text/html", std::nullopt),
         captured,
         CaptureBrowser::Other,
         {"Browser Name.pdf", NameSource::Captured}},
        {answer("https://example.com/x", "text/html", "Server.pdf"),
         std::nullopt,
         CaptureBrowser::Other,
         {"Server.pdf", NameSource::Server}},
        // Reordering controls go from every source, escaped ones too.
        {answer("https://example.com/invoice%E2%80%AEfdp.exe", "application/zip", std::nullopt),
         std::nullopt,
         CaptureBrowser::None,
         {"invoicefdp.exe", NameSource::Url}},
        {answer("https://example.com/x", "text/html", std::nullopt),
         CapturedName::create("photo\u2067gpj.sh\u2069", "https://example.com"),
         CaptureBrowser::Other,
         {"photogpj.sh", NameSource::Captured}},
        // No name of its own: the host's.
        {answer("https://example.com/", "application/zip", std::nullopt),
         std::nullopt,
         CaptureBrowser::None,
         {"example.com", NameSource::Url}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(download_core::name_response(c.report, original, c.captured, c.browser), c.want)
            << c.report.final_url.href();
}

// Only letter case is forgiven. A trailing space or a longer name that begins with "safari"
// doesn't match, so such a browser is treated like the others.
TEST(IsSafari, ExactNameInAnyCase) {
    EXPECT_TRUE(is_safari("safari"));
    EXPECT_TRUE(is_safari("Safari"));
    EXPECT_TRUE(is_safari("SAFARI"));
    EXPECT_FALSE(is_safari("safari "));
    EXPECT_FALSE(is_safari("safari-technology-preview"));
    EXPECT_FALSE(is_safari("chrome"));
    EXPECT_FALSE(is_safari(""));
}

}  // namespace
