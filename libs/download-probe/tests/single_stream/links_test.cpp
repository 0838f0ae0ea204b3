#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download_probe/html_links.hpp"
#include "platform/cpu_time.hpp"

namespace {

using namespace download_probe::html_fetch;
using Problem = LinkProblem::Kind;

whatwg::Url url(std::string_view text) {
    auto u = whatwg::parse(text);
    EXPECT_TRUE(u.has_value()) << text;
    return u.value_or(whatwg::Url{});
}

std::vector<std::string> urls_of(const CollectedLinks& links) {
    std::vector<std::string> out;
    for (const auto& l : links.links) out.push_back(l.url);
    return out;
}

TEST(CollectLinks, FindsEachSelectedElementInDocumentOrder) {
    const std::string page = R"html(<!doctype html><title>t</title>
      <p>Intro <a>no href</a> <a href="/a.zip"> The <b>big</b>
         archive </a></p>
      <img src="/pic.png" alt="ignored">
      <video src="/clip.mp4"><source src="/clip.webm"><source src=""></video>
      <audio src="/song.mp3">Your <i>browser</i></audio>
      <template><a href="/inside-template">x</a></template>
      <svg><a href="/svg-link"><text>shape</text></a></svg>
      <img href="/not-an-img-src"><a src="/not-an-a-href">x</a>
      <source src="   ">)html";
    const auto base = url("https://example.com/dir/page.html");
    const auto got = collect_links_from_html(page, &base);

    struct Want {
        std::string url;
        ElementKind kind;
        std::optional<std::string> label;
    };
    const std::vector<Want> want = {
        {"https://example.com/a.zip", ElementKind::Link, "The big\n         archive"},
        {"https://example.com/pic.png", ElementKind::Image, std::nullopt},
        {"https://example.com/clip.mp4", ElementKind::Video, std::nullopt},
        {"https://example.com/clip.webm", ElementKind::Source, std::nullopt},
        {"https://example.com/song.mp3", ElementKind::Audio, "Your browser"},
        {"https://example.com/svg-link", ElementKind::Link, "shape"},
    };
    EXPECT_FALSE(got.truncated);
    ASSERT_EQ(got.links.size(), want.size()) << ::testing::PrintToString(urls_of(got));
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& l = got.links[i];
        EXPECT_EQ(l.url, want[i].url) << i;
        EXPECT_EQ(l.element, want[i].kind) << i;
        EXPECT_EQ(l.label, want[i].label) << i;
        ASSERT_TRUE(l.address.has_value()) << i;
        EXPECT_EQ(l.address->href(), l.url);
        EXPECT_FALSE(l.problem.has_value()) << i;
    }
}

TEST(CollectLinks, ResolvesAgainstThePageAddress) {
    const std::string page = R"html(<head><base target="_blank"></head>
      <a href="file.zip">1</a>
      <a href="../up.bin">2</a>
      <a href="#top">3</a>
      <a href="#bottom">4</a>
      <a href="//cdn.example.net/x?y=1">5</a>
      <a href="  HTTP://EXAMPLE.COM:80/Mixed/Case  ">6</a>
      <a href="&#x20;query?a=b&amp;c=d">7</a>)html";
    const auto base = url("https://example.com/dir/page.html?q=1");
    const auto got = collect_links_from_html(page, &base);
    EXPECT_EQ(urls_of(got), (std::vector<std::string>{
                                "https://example.com/dir/file.zip",
                                "https://example.com/up.bin",
                                "https://example.com/dir/page.html?q=1#top",
                                "https://example.com/dir/page.html?q=1#bottom",
                                "https://cdn.example.net/x?y=1",
                                "http://example.com/Mixed/Case",
                                "https://example.com/dir/query?a=b&c=d",
                            }));
    ASSERT_EQ(got.links.size(), 7u);
    EXPECT_EQ(got.links[5].raw, "HTTP://EXAMPLE.COM:80/Mixed/Case");  // trimmed, not normalised
    EXPECT_EQ(got.links[6].raw, "query?a=b&c=d");
}

// A page's own base element moves where its relative links lead, as in a
// browser: the first base with an href counts, itself resolved against the
// page's address; one that does not parse leaves the page's address.
TEST(CollectLinks, ABaseElementMovesRelativeLinks) {
    struct Case {
        std::string head;
        std::optional<std::string> page;
        std::vector<std::string> want;
    };
    const std::string body = R"html(<a href="file.zip">1</a><a href="../up.bin">2</a>
      <a href="#top">3</a><a href="https://example.com/abs">4</a>)html";
    const std::vector<Case> cases = {
        {R"(<base href="https://mirror.org/pub/x/">)",
         "https://example.com/dir/page.html",
         {"https://mirror.org/pub/x/file.zip", "https://mirror.org/pub/up.bin",
          "https://mirror.org/pub/x/#top", "https://example.com/abs"}},
        {R"(<base target="_self"><svg><base href="https://svg.org/"/></svg>)"
         R"(<base href=" /files/ "><base href="https://ignored.org/">)",
         "https://example.com/dir/page.html",
         {"https://example.com/files/file.zip", "https://example.com/up.bin",
          "https://example.com/files/#top", "https://example.com/abs"}},
        {R"(<base href="http://exa mple.com/">)",
         "https://example.com/dir/page.html",
         {"https://example.com/dir/file.zip", "https://example.com/up.bin",
          "https://example.com/dir/page.html#top", "https://example.com/abs"}},
        // A data: or javascript: base is no base: the page address stays.
        {R"x(<base href="javascript:void(0)">)x",
         "https://example.com/dir/page.html",
         {"https://example.com/dir/file.zip", "https://example.com/up.bin",
          "https://example.com/dir/page.html#top", "https://example.com/abs"}},
        {R"(<base href="data:text/html,x">)",
         "https://example.com/dir/page.html",
         {"https://example.com/dir/file.zip", "https://example.com/up.bin",
          "https://example.com/dir/page.html#top", "https://example.com/abs"}},
        // Pasted without an address: an absolute base is enough.
        {R"(<base href="http://host.example/a/b/">)",
         std::nullopt,
         {"http://host.example/a/b/file.zip", "http://host.example/a/up.bin",
          "http://host.example/a/b/#top", "https://example.com/abs"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        const std::string page = "<head>" + c.head + "</head>" + body;
        const auto base = c.page ? std::optional<whatwg::Url>(url(*c.page)) : std::nullopt;
        const auto got = collect_links_from_html(page, base ? &*base : nullptr);
        EXPECT_EQ(urls_of(got), c.want);
        for (const auto& l : got.links) EXPECT_FALSE(l.problem.has_value()) << l.url;
    }
    // A relative base with no page address resolves nothing.
    const auto got =
        collect_links_from_html(R"(<base href="/files/"><a href="file.zip">1</a>)", nullptr);
    ASSERT_EQ(got.links.size(), 1u);
    EXPECT_EQ(got.links[0].problem->kind, Problem::RelativeWithoutBase);
}

TEST(CollectLinks, KeepsUnusableLinksWithTheirProblem) {
    const std::string page = R"html(
      <a href="relative/file.zip">r</a>
      <a href="mailto:someone@example.com">m</a>
      <a href="javascript:void(0)">j</a>
      <img src="data:image/png;base64,AAAA">
      <a href="FTP://files.example.com/x">f</a>
      <a href="http://">empty host</a>
      <a href="https://[::1">broken</a>
      <a href="https://ok.example.com/x">ok</a>)html";

    struct Want {
        std::string url;
        std::optional<Problem> problem;
        std::string scheme;
    };
    const auto check = [&](const CollectedLinks& got, const std::vector<Want>& want) {
        ASSERT_EQ(got.links.size(), want.size()) << ::testing::PrintToString(urls_of(got));
        for (std::size_t i = 0; i < want.size(); ++i) {
            const auto& l = got.links[i];
            EXPECT_EQ(l.url, want[i].url) << i;
            EXPECT_EQ(l.address.has_value(), !want[i].problem.has_value()) << i;
            ASSERT_EQ(l.problem.has_value(), want[i].problem.has_value()) << i;
            if (l.problem) {
                EXPECT_EQ(l.problem->kind, *want[i].problem) << i;
                EXPECT_EQ(l.problem->scheme, want[i].scheme) << i;
            }
        }
    };

    // Without a base every relative reference is RelativeWithoutBase, and so
    // is anything else that does not parse.
    check(collect_links_from_html(page, nullptr),
          {
              {"relative/file.zip", Problem::RelativeWithoutBase, ""},
              {"mailto:someone@example.com", Problem::UnsupportedScheme, "mailto"},
              {"javascript:void(0)", Problem::UnsupportedScheme, "javascript"},
              {"data:image/png;base64,AAAA", Problem::UnsupportedScheme, "data"},
              {"FTP://files.example.com/x", Problem::UnsupportedScheme, "ftp"},
              {"http://", Problem::RelativeWithoutBase, ""},
              {"https://[::1", Problem::RelativeWithoutBase, ""},
              {"https://ok.example.com/x", std::nullopt, ""},
          });

    const auto base = url("https://example.com/");
    check(collect_links_from_html(page, &base),
          {
              {"https://example.com/relative/file.zip", std::nullopt, ""},
              {"mailto:someone@example.com", Problem::UnsupportedScheme, "mailto"},
              {"javascript:void(0)", Problem::UnsupportedScheme, "javascript"},
              {"data:image/png;base64,AAAA", Problem::UnsupportedScheme, "data"},
              {"FTP://files.example.com/x", Problem::UnsupportedScheme, "ftp"},
              {"http://", Problem::Malformed, ""},
              {"https://[::1", Problem::Malformed, ""},
              {"https://ok.example.com/x", std::nullopt, ""},
          });

    EXPECT_EQ(as_str(Problem::UnsupportedScheme), "unsupportedScheme");
    EXPECT_EQ(as_str(Problem::RelativeWithoutBase), "relativeWithoutBase");
    EXPECT_EQ(as_str(Problem::Malformed), "malformed");
    EXPECT_EQ(as_str(Problem::MissingHost), "missingHost");
}

// The first occurrence of a resolved address wins, whatever its kind.
TEST(CollectLinks, DropsLaterDuplicatesOfTheSameAddress) {
    const std::string page = R"html(
      <a href="/f.zip">first text</a>
      <a href="/f.zip">second text</a>
      <img src="https://example.com/f.zip">
      <a href="./f.zip?">query differs</a>
      <a href="/F.zip">case differs</a>
      <a href="/f.zip#x">fragment differs</a>
      <a href="rel">no base 1</a><a href="rel">no base 2</a>)html";
    const auto base = url("https://example.com/");
    const auto got = collect_links_from_html(page, &base);
    EXPECT_EQ(urls_of(got), (std::vector<std::string>{
                                "https://example.com/f.zip",
                                "https://example.com/f.zip?",
                                "https://example.com/F.zip",
                                "https://example.com/f.zip#x",
                                "https://example.com/rel",
                            }));
    ASSERT_FALSE(got.links.empty());
    EXPECT_EQ(got.links[0].label, "first text");
    EXPECT_EQ(got.links[0].element, ElementKind::Link);

    // Unresolved links are de-duplicated by their raw text.
    const auto unresolved = collect_links_from_html(page, nullptr);
    EXPECT_EQ(urls_of(unresolved),
              (std::vector<std::string>{"/f.zip", "https://example.com/f.zip", "./f.zip?", "/F.zip",
                                        "/f.zip#x", "rel"}));
    EXPECT_EQ(unresolved.links.back().label, "no base 1");
}

std::string anchors(int from, int to) {
    std::string s;
    for (int i = from; i < to; ++i)
        s += "<a href=\"/f" + std::to_string(i) + "\">" + std::to_string(i) + "</a>\n";
    return s;
}

TEST(CollectLinks, CapsDistinctLinksAndFlagsTheCut) {
    const auto base = url("https://example.com/");

    const auto many = collect_links_from_html(anchors(0, 2500), &base);
    EXPECT_TRUE(many.truncated);
    ASSERT_EQ(many.links.size(), kMaxLinks);
    EXPECT_EQ(many.links.front().url, "https://example.com/f0");
    EXPECT_EQ(many.links.back().url, "https://example.com/f1999");
    EXPECT_EQ(many.links.back().label, "1999");

    // Exactly the limit, followed by any number of duplicates: not cut.
    const auto exact =
        collect_links_from_html(anchors(0, 2000) + anchors(0, 2000) + anchors(1999, 2000), &base);
    EXPECT_FALSE(exact.truncated);
    EXPECT_EQ(exact.links.size(), kMaxLinks);

    // One more distinct link after the duplicates is cut.
    const auto one_more =
        collect_links_from_html(anchors(0, 2000) + anchors(0, 10) + anchors(2000, 2001), &base);
    EXPECT_TRUE(one_more.truncated);
    EXPECT_EQ(one_more.links.size(), kMaxLinks);
}

// A page of 100 KB whose base is nearly the longest address accepted: every
// relative link resolves to some 65 KB, and 2000 of them made an answer of
// 260 MB. The kept addresses stop at their byte bound, flagged as cut.
TEST(CollectLinks, CapsTheBytesOfTheAddressesKept) {
    auto relative = [](int count) {
        std::string s;
        for (int i = 0; i < count; ++i) s += "<a href=\"f" + std::to_string(i) + "\">x</a>";
        return s;
    };
    const std::string base_href = "http://127.0.0.1:8080/" + std::string(65'000, 'd') + "/";
    const std::string page = "<base href=\"" + base_href + "\">" + relative(2000);
    ASSERT_LT(page.size(), kMaxPageBytes);
    const auto got = collect_links_from_html(page, nullptr);
    EXPECT_TRUE(got.truncated);
    ASSERT_FALSE(got.links.empty());
    std::size_t bytes = 0;
    for (const auto& link : got.links) bytes += link.url.size();
    EXPECT_LE(bytes, kMaxLinkAddressBytes);
    EXPECT_GT(bytes + got.links.back().url.size() + 16, kMaxLinkAddressBytes);
    EXPECT_EQ(got.links.front().url, base_href + "f0");

    // Ordinary long addresses are far from it.
    const auto base = url("https://example.com/" + std::string(1000, 'p') + "/");
    const auto ordinary = collect_links_from_html(relative(2000), &base);
    EXPECT_FALSE(ordinary.truncated);
    EXPECT_EQ(ordinary.links.size(), kMaxLinks);
}

TEST(CollectLinks, ReadsBrokenMarkupAsBrowsersDo) {
    // Unclosed elements, an anchor inside an anchor (which closes the
    // first), unquoted attributes, stray end tags, no html/body at all.
    const std::string page =
        "<div><a href=/one>One<a href='/two'>Two</div></span><p><img src=/three.png<b>"
        "<a href=\"/four\"\n>Fo&amp;ur &lt;x&gt;";
    const auto base = url("https://example.com/");
    const auto got = collect_links_from_html(page, &base);
    ASSERT_EQ(got.links.size(), 4u) << ::testing::PrintToString(urls_of(got));
    EXPECT_EQ(got.links[0].label, "One");
    EXPECT_EQ(got.links[1].label, "Two");
    EXPECT_EQ(got.links[2].url, "https://example.com/three.png%3Cb");
    EXPECT_EQ(got.links[3].label, "Fo&ur <x>");

    EXPECT_TRUE(collect_links_from_html("", &base).links.empty());
    EXPECT_TRUE(collect_links_from_html("\xff\xfe<a href=/x>\xc3", &base).links.size() == 1);
}

TEST(CollectLinks, TrimsUnicodeWhiteSpaceAndCapsLongLabels) {
    // NBSP, ideographic space and a line separator around both texts.
    const std::string page =
        "<a href=\"\u00A0\u3000/f.zip\u2028 \">\u00A0 caf\u00E9 \u3000</a>"
        "<a href=\"/long\">" +
        std::string(10, ' ') + std::string(kMaxLabelBytes - 1, 'x') +
        "\u00E9\u00E9 tail</a>"
        "<a href=\"/spaces\">\u3000 \u3000</a>";
    const auto base = url("https://example.com/");
    const auto got = collect_links_from_html(page, &base);
    ASSERT_EQ(got.links.size(), 3u);
    EXPECT_EQ(got.links[0].raw, "/f.zip");
    EXPECT_EQ(got.links[0].label, "caf\u00E9");
    // Cut at the last whole character within the cap.
    ASSERT_TRUE(got.links[1].label.has_value());
    EXPECT_EQ(*got.links[1].label, std::string(kMaxLabelBytes - 1, 'x'));
    EXPECT_FALSE(got.links[2].label.has_value());
}

// Nested link elements each carry the text below them; labels are capped,
// so a 2 MiB page cannot multiply into gigabytes.
TEST(CollectLinks, NestedElementsWithHugeTextStayBounded) {
    std::string page;
    for (int i = 0; i < 1500; ++i) page += "<audio src=\"/a" + std::to_string(i) + "\">";
    page += std::string(kMaxPageBytes - page.size() - 100, 'y');
    const auto base = url("https://example.com/");
    const auto got = collect_links_from_html(page, &base);
    ASSERT_EQ(got.links.size(), 1500u);
    std::size_t total = 0;
    for (const auto& l : got.links) total += l.label.value_or("").size();
    EXPECT_LE(total, 1500 * kMaxLabelBytes);
    EXPECT_EQ(got.links.front().label->size(), kMaxLabelBytes);
}

TEST(CollectLinks, SurvivesVeryDeepNesting) {
    std::string page;
    for (int i = 0; i < 200000; ++i) page += "<span>";
    page += "<a href=\"/deep\">deep</a>";
    const auto base = url("https://example.com/");
    const auto got = collect_links_from_html(page, &base);
    ASSERT_EQ(got.links.size(), 1u);
    EXPECT_EQ(got.links[0].url, "https://example.com/deep");
}

// A page within the size limit made of nothing but opening tags nests some
// 700,000 levels deep; freeing that tree must not take a stack frame a level.
TEST(CollectLinks, SurvivesTheDeepestNestingThePageLimitAllows) {
    const std::string link = "<a href=\"/deepest\">deepest</a>";
    std::string page;
    while (page.size() + 3 + link.size() <= kMaxPageBytes) page += "<q>";
    page += link;
    const auto base = url("https://example.com/");
    const auto got = collect_links_from_html(page, &base);
    ASSERT_EQ(got.links.size(), 1u);
    EXPECT_EQ(got.links[0].url, "https://example.com/deepest");
}

// The parser's memory is bounded, not the markup it accepts: sloppy markup
// filling the page limit still reads, while a few kilobytes that make the
// parser rebuild formatting elements for every later text are refused.
TEST(CollectLinks, ParserMemoryIsBoundedWithoutRefusingSloppyPages) {
    const auto base = url("https://example.com/");
    const std::string link = "<a href=\"/last\">last</a>";
    std::string sloppy;
    while (sloppy.size() + 6 + link.size() <= kMaxPageBytes) sloppy += "<p><b>";
    sloppy += link;
    const auto read = collect_links_from_html(sloppy, &base);
    EXPECT_FALSE(read.beyond_memory);
    EXPECT_EQ(urls_of(read), (std::vector<std::string>{"https://example.com/last"}));

    std::string multiplying = "<div>";
    for (int i = 0; i < 2000; ++i) multiplying += "<b id=" + std::to_string(i) + ">";
    multiplying += "</div>";
    for (int i = 0; i < 2200; ++i) multiplying += "<div>x</div>";
    multiplying += link;
    // Reaching the memory budget takes most of the parse time limit under
    // the sanitizers, and more on a loaded machine: a longer limit leaves
    // the refusal to the budget alone.
    const auto refused = collect_links_from_html(multiplying, &base, std::chrono::seconds(20));
    EXPECT_TRUE(refused.beyond_memory);
    EXPECT_TRUE(refused.links.empty());
}

// The parser's work per element grows with the depth of the open elements:
// a nested list of 100,000 levels (800 KB, well within the page limit)
// would take minutes. The parse is abandoned at its time limit instead, as
// at its memory budget, while markup as written reads well within it.
TEST(CollectLinks, ParseTimeIsBoundedAtAnyNesting) {
    const auto base = url("https://example.com/");
    std::string nested_lists;
    for (int i = 0; i < 100'000; ++i) nested_lists += "<ul><li>";
    nested_lists += "<a href=\"/deep\">deep</a>";
    // On the processor clock, as the limit: a loaded machine stretches the
    // wall time the same work takes.
    const auto started = platform::thread_cpu_time();
    const auto abandoned = collect_links_from_html(nested_lists, &base);
    const auto took = platform::thread_cpu_time() - started;
    EXPECT_TRUE(abandoned.beyond_time);
    EXPECT_FALSE(abandoned.beyond_memory);
    EXPECT_TRUE(abandoned.links.empty());
    EXPECT_LT(took, kParseTimeLimit + std::chrono::seconds(10));

    // A short limit shows the same on little markup; a flat page is read.
    std::string lists;
    for (int i = 0; i < 20'000; ++i) lists += "<ul><li>";
    EXPECT_TRUE(collect_links_from_html(lists, &base, std::chrono::milliseconds(50)).beyond_time);
    const auto flat = collect_links_from_html("<p><a href=\"/f.zip\">f</a></p>", &base);
    EXPECT_FALSE(flat.beyond_time);
    EXPECT_EQ(urls_of(flat), (std::vector<std::string>{"https://example.com/f.zip"}));
}

}  // namespace
