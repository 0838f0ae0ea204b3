// The serving rules over a small table of our own, and the table this
// build embeds: every path answers a file or the page, pages carry the
// extended policy with a fresh style nonce each time.
#include "app_context/serving.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <deque>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app_context/configuration.hpp"
#include "app_context/embedded_files.hpp"

namespace app_context {
namespace {

// The buffer holds the worst case; size goes in as capacity and comes back as the compressed
// length, hence the resize. The check is an EXPECT because a fatal assertion cannot be used in a
// function that returns a value.
std::vector<unsigned char> brotli(std::string_view text) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    EXPECT_EQ(
        BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                              reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()),
        BROTLI_TRUE);
    out.resize(size);
    return out;
}

// Two style elements, so that a nonce for each element can be told from one nonce for the whole
// page.
constexpr std::string_view kPage =
    "<!doctype html><style nonce=\"__TAVRINE_STYLE_NONCE__\">a{}</style>"
    "<style nonce=\"__TAVRINE_STYLE_NONCE__\">b{}</style><div id=root></div>";

// A table like the generated one, over texts of the test's own.
class Table {
  public:
    // Compresses each text into blobs_ and records a view of it in files_. The paths are stored as
    // views too, so the caller's strings must outlive the table; the string literals used here do.
    Table(std::initializer_list<std::pair<std::string_view, std::string_view>> files) {
        for (const auto& [path, text] : files) {
            blobs_.push_back(brotli(text));
            files_.push_back({path, blobs_.back(), text.size()});
        }
        // Taken only after the loop, because a growing files_ may move its elements and leave an
        // earlier view dangling.
        assets_ = {files_, sources_};
    }
    const EmbeddedAssets& assets() const { return assets_; }
    // Spoils one file's compressed bytes.
    void corrupt(std::size_t index) {
        // The recorded size stays as it was. assets_ views the elements of files_, so the change
        // shows there at once. The index follows the order of the constructor's list.
        files_[index].compressed = std::span<const unsigned char>(bad_);
    }

  private:
    // A deque leaves its elements in place when it grows at the end, so the spans in files_ stay
    // valid.
    std::deque<std::vector<unsigned char>> blobs_;
    std::vector<EmbeddedFile> files_;
    std::array<std::string_view, 2> sources_{"'sha256-AAA='", "'sha256-BBB='"};
    std::array<unsigned char, 4> bad_{1, 2, 3, 4};
    EmbeddedAssets assets_;
};

// The table is built directly in the caller's variable. It must not be copied or moved, since
// assets_ would go on viewing the sources_ array of the object it came from.
Table sample() {
    return Table{{"/index.html", kPage},
                 {"/theme-bootstrap.js", "boot();"},
                 {"/assets/index-abc.js", "main();"},
                 {"/assets/index-abc.css", "body{}"},
                 {"/assets/index-abc.js.map", "{}"},
                 {"/about.html", "<p>about</p>"},
                 {"/docs/index.html", "<p>docs</p>"}};
}

// "%61" and "%2D" decode to 'a' and '-', giving a real file. "/docs" is found at the third try,
// after "docs" and "docs.html". "/../index.html" is not normalised: "../index.html" is no key, so
// it falls back to the page, as do the undecodable "%zz" and the zero byte of "%00".
TEST(PageServing, EveryPathNamesAFileOrThePage) {
    const auto table = sample();
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {"/", "index.html"},
        {"", "index.html"},
        {"/index.html", "index.html"},
        {"/theme-bootstrap.js", "theme-bootstrap.js"},
        {"/assets/index-abc.js", "assets/index-abc.js"},
        {"/assets/index-abc.js/", "assets/index-abc.js"},
        {"/%61ssets/index%2Dabc.css", "assets/index-abc.css"},
        {"/about", "about.html"},
        {"/docs", "docs/index.html"},
        {"/docs/", "docs/index.html"},
        {"/downloads/settings", "index.html"},  // a made-up view path
        {"/assets/missing.js", "index.html"},
        {"/%zz", "index.html"},
        {"/../index.html", "index.html"},
        {"/%00", "index.html"},
    };
    for (const auto& [request, key] : cases)
        EXPECT_EQ(resolve_path(table.assets(), request), key) << request;
}

TEST(PageServing, ContentTypesFollowTheExtension) {
    const auto table = sample();
    EXPECT_EQ(serve(table.assets(), "/").content_type, "text/html");
    EXPECT_EQ(serve(table.assets(), "/theme-bootstrap.js").content_type, "text/javascript");
    EXPECT_EQ(serve(table.assets(), "/assets/index-abc.js").content_type, "text/javascript");
    EXPECT_EQ(serve(table.assets(), "/assets/index-abc.css").content_type, "text/css");
    // The type comes from the resolved key, so an unknown path is HTML like the page it receives.
    EXPECT_EQ(serve(table.assets(), "/nowhere").content_type, "text/html");
    EXPECT_EQ(serve(table.assets(), "/assets/index-abc.js").body, "main();");
}

TEST(PageServing, OnlyPagesCarryThePolicy) {
    const auto table = sample();
    // "/made/up" names no file, yet carries the policy because the fallback page is what goes out.
    for (const auto path : {"/", "/about", "/docs/", "/made/up"})
        EXPECT_TRUE(serve(table.assets(), path).security_policy.has_value()) << path;
    for (const auto path : {"/theme-bootstrap.js", "/assets/index-abc.css"})
        EXPECT_FALSE(serve(table.assets(), path).security_policy.has_value()) << path;
}

TEST(PageServing, EachStyleElementGetsAFreshNonceNamedInThePolicy) {
    const auto table = sample();
    std::uint64_t next = 1000;
    // A counter in place of the random source makes the nonces, and so the whole body and header,
    // predictable.
    const auto served = serve(table.assets(), "/", kSecurityPolicy, [&] { return next++; });
    EXPECT_EQ(served.body,
              "<!doctype html><style nonce=\"1000\">a{}</style>"
              "<style nonce=\"1001\">b{}</style><div id=root></div>");
    // Directives keep their order and new sources go to the end of their own directive. 'self'
    // already stands in script-src and is not repeated. Browsers that support nonces ignore
    // 'unsafe-inline' once one is listed, so each inline style element depends on its own.
    EXPECT_EQ(*served.security_policy,
              "default-src 'self'; img-src 'self' asset: data:; "
              "style-src 'self' 'unsafe-inline' 'nonce-1000' 'nonce-1001'; "
              "script-src 'self' 'sha256-AAA=' 'sha256-BBB='; connect-src 'self' ipc:");
}

TEST(PageServing, TwoLoadsGetTwoRandomNonces) {
    const auto table = sample();
    // Accepts digits only, so a placeholder left in the page would not match.
    const std::regex nonce("nonce=\"([0-9]+)\"");
    std::set<std::string> seen;
    for (int i = 0; i < 2; ++i) {
        const auto served = serve(table.assets(), "/index.html");
        std::smatch match;
        // Finds the first nonce of each load. It is fatal because the lines below read the
        // captured group.
        ASSERT_TRUE(std::regex_search(served.body, match, nonce));
        EXPECT_NE(served.security_policy->find("'nonce-" + match[1].str() + "'"),
                  std::string::npos);
        EXPECT_EQ(served.body.find(kStyleNoncePlaceholder), std::string::npos);
        seen.insert(match[1].str());
    }
    // Compares the first nonces of the two loads; two random 64-bit values coincide once in 2^64.
    EXPECT_EQ(seen.size(), 2u);
}

// Covers a missing script-src, a hash already listed, a directive lacking 'self', and a missing
// style-src. Empty nonces add no style-src, and the blank part after the last ';' adds no
// directive.
TEST(PageServing, ExtendingAddsWhatIsMissingOnce) {
    const std::array<std::string_view, 1> sources{"'sha256-X='"};
    EXPECT_EQ(extend_policy("default-src 'self'", sources, {}),
              "default-src 'self'; script-src 'self' 'sha256-X='");
    EXPECT_EQ(extend_policy("script-src 'self' 'sha256-X='", sources, {}),
              "script-src 'self' 'sha256-X='");
    EXPECT_EQ(extend_policy("script-src https://cdn", {}, {}), "script-src https://cdn 'self'");
    const std::array<std::uint64_t, 1> nonce{7};
    EXPECT_EQ(extend_policy("default-src 'self';  ", {}, nonce),
              "default-src 'self'; script-src 'self'; style-src 'nonce-7'");
}

TEST(PageServing, AFileThatNoLongerDecompressesIsAnError) {
    auto table = sample();
    // Index 2 is "/assets/index-abc.js" in sample()'s list.
    table.corrupt(2);
    const auto served = serve(table.assets(), "/assets/index-abc.js");
    EXPECT_EQ(served.status, 500);
    // A failed file sends no bytes at all, not a partly decoded body.
    EXPECT_TRUE(served.body.empty());
}

TEST(PageServing, ThePolicyIsOneLineOfFiveDirectives) {
    // A name counts only at the start or after "; ", so words inside a source list are passed
    // over. The space after it means a directive without sources would not be counted.
    const std::regex directive("(^|; )([a-z-]+) ");
    std::vector<std::string> names;
    const std::string policy(kSecurityPolicy);
    for (std::sregex_iterator it(policy.begin(), policy.end(), directive), end; it != end; ++it)
        names.push_back((*it)[2]);
    EXPECT_EQ(names, (std::vector<std::string>{"default-src", "img-src", "style-src", "script-src",
                                               "connect-src"}));
    EXPECT_EQ(policy.find('\n'), std::string::npos);
}

TEST(EmbeddedOrigin, OnlyTheProgramsOwnOriginCounts) {
    const std::vector<std::pair<std::string_view, bool>> cases{
        {"tavrine://app/index.html", true},
        {"tavrine://app/", true},
        {"tavrine://app", true},
        {"tavrine://app/assets/x.js?y#z", true},
        {"tavrine://app.evil/index.html", false},
        {"tavrine://app:8080/index.html", false},
        {"tavrine://app@evil/index.html", false},
        {"tavrine://other/index.html", false},
        {"http://app/index.html", false},
        {"file:///tmp/index.html", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& [uri, embedded] : cases) EXPECT_EQ(is_embedded_origin(uri), embedded) << uri;
    EXPECT_EQ(start_address(), "tavrine://app/index.html");
}

// The table this build carries: the page, its scripts with their hash
// sources, and every file the page names.
TEST(EmbeddedInterface, TheBuildsPageAndScriptsAreAllThere) {
    // sodium_init returns 0 the first time and 1 when already done; only a negative value is a
    // failure.
    ASSERT_GE(sodium_init(), 0);
    const auto& assets = embedded_assets();
    ASSERT_NE(find_file(assets, "/index.html"), nullptr);
    // Holds the scripts outside "/assets/"; those inside go to module_sources. Both keep the
    // table's order.
    std::vector<std::string> expected_sources;
    std::vector<std::string> module_sources;
    for (const auto& file : assets.files) {
        const auto bytes = decompress(file);
        // Fatal, because the hash below reads the bytes.
        ASSERT_TRUE(bytes) << file.path;
        if (!file.path.ends_with(".js")) continue;
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes->data()),
                           bytes->size());
        // A 32-byte digest takes 44 base64 characters and a terminator, so 64 is enough.
        char text[64];
        sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
        (file.path.starts_with("/assets/") ? module_sources : expected_sources)
            .insert((file.path.starts_with("/assets/") ? module_sources : expected_sources).end(),
                    "'sha256-" + std::string(text) + "'");
    }
    // Modules first, then the others, the order in which the embedding tool writes them.
    module_sources.insert(module_sources.end(), expected_sources.begin(), expected_sources.end());
    const std::vector<std::string> actual(assets.script_sources.begin(),
                                          assets.script_sources.end());
    // Compares order as well as content, so a stale, missing or misplaced hash fails.
    EXPECT_EQ(actual, module_sources);

    const auto page = serve(assets, "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find(kStyleNoncePlaceholder), std::string::npos);
    // Picks out references that start with '/'. They are looked up with find_file, not through
    // serve, whose fallback to the page would hide a missing file.
    const std::regex reference("(src|href)=\"(/[^\"]*)\"");
    int references = 0;
    for (std::sregex_iterator it(page.body.begin(), page.body.end(), reference), end; it != end;
         ++it, ++references)
        EXPECT_NE(find_file(assets, (*it)[2].str()), nullptr) << (*it)[2].str();
    // Without this, a page in which the pattern matched nothing would pass the loop unchecked.
    EXPECT_GE(references, 1);
    for (const auto& source : assets.script_sources)
        EXPECT_NE(page.security_policy->find(source), std::string::npos) << source;
}

}  // namespace
}  // namespace app_context
