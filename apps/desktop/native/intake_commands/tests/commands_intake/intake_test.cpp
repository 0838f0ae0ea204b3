// The link check, intake verification and link collection through the
// tavrine_headless process, against the local test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "headless_process.hpp"
#include "test_support/http_server.hpp"
#include "test_support/temp_dir.hpp"

namespace intake_test {
namespace {

namespace fs = std::filesystem;
using test_support::Body;
using test_support::HttpServer;
using test_support::Resource;

// 2 * 1024 * 1024 bytes, inclusive: a page of exactly this size is still read.
constexpr std::size_t kPageLimit = 2'097'152;

// Each test sets resources on its own server_, sends commands to its own process, then checks both
// the answer and the request log the server kept.
class IntakeCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        // The download folder lies below the temporary directory and the database beside it, so
        // the two do not mix. It is created before the process is given its path.
        folder_ = temp_.path() / "downloads";
        fs::create_directories(folder_);
        process_.emplace(std::vector<std::string>{"--db", (temp_.path() / "downloads.db").string(),
                                                  "--folder", folder_.string()});
        ASSERT_TRUE(process_->started());
    }

    static Resource file(std::uint64_t size, std::string type = "application/zip") {
        Resource r;
        r.body = Body::generated(size);
        r.content_type = std::move(type);
        return r;
    }

    // The delay holds the HEAD answer back, which keeps a probe in flight long enough for others
    // to overlap it. The 100-byte size is what the verification test expects in its rows.
    static Resource slow(std::chrono::milliseconds delay) {
        Resource r = file(100);
        r.head_delay = delay;
        return r;
    }

    // Returns the whole reply, which holds either "answer" or "rejection", so one helper serves
    // tests of both outcomes.
    json probe(const std::string& url) {
        return process_->call("probe_url", {{"request", {{"url", url}}}});
    }

    // In this mode the process fetches the page itself, so status, media type, coding and size of
    // the response all come into play.
    json collect_page(const std::string& url) {
        return process_->call("collect_links",
                              {{"request", {{"source", {{"mode", "pageUrl"}, {"url", url}}}}}});
    }

    // No page is fetched here. The base is json rather than a string so that a test can send null,
    // which is also the default.
    json collect_pasted(const std::string& html, const json& base = nullptr) {
        return process_->call(
            "collect_links",
            {{"request",
              {{"source", {{"mode", "pastedHtml"}, {"html", html}, {"baseUrl", base}}}}}});
    }

    // Members are destroyed in reverse order, so the process goes first, while the server and the
    // folders it uses still exist.
    test_support::TempDir temp_;
    fs::path folder_;
    HttpServer server_;
    std::optional<HeadlessProcess> process_;
};

TEST_F(IntakeCommands, ProbeUrlAsksAgainWithARangedGetWhenHeadIsRefused) {
    struct Case {
        // Empty leaves HEAD answered normally. A value replaces only the HEAD status, so a
        // following GET still finds the file.
        std::optional<int> head_status;
        std::string method;
    };
    for (const Case& c : {Case{std::nullopt, "head"}, Case{405, "range_get"},
                          Case{501, "range_get"}, Case{403, "range_get"}}) {
        SCOPED_TRACE(c.method + " " + std::to_string(c.head_status.value_or(0)));
        // The path is the same in every case and requests are counted below, so the log must start
        // empty each time.
        server_.clear_log();
        Resource r = file(5000);
        r.etag = "\"v1\"";
        r.head_status = c.head_status;
        server_.set("/file.zip", r);
        auto answer = probe(server_.url("/file.zip?token=secret"));
        ASSERT_TRUE(answer.contains("answer")) << answer.dump();
        const auto& report = answer["answer"];
        EXPECT_EQ(report["probeMethod"], c.method);
        // A reply to bytes=0-0 carries a single byte, so after a refused HEAD the 5000 has to come
        // from the total in Content-Range and not from the length of the body.
        EXPECT_EQ(report["contentLength"], 5000);
        EXPECT_EQ(report["rangeSupport"], "supported");
        EXPECT_EQ(report["resumePossible"], true);
        EXPECT_EQ(report["requestedUrl"], server_.url("/file.zip"));  // no query shown
        const auto requests = server_.requests("/file.zip");
        // A HEAD that worked must not be followed by a second request; a refused one is followed
        // by exactly one.
        ASSERT_EQ(requests.size(), c.head_status ? 2u : 1u);
        EXPECT_EQ(requests[0].method, "HEAD");
        if (c.head_status) {
            EXPECT_EQ(requests[1].method, "GET");
            EXPECT_EQ(requests[1].header("Range"), "bytes=0-0");
            // The status reported is that of the request that succeeded, not the 403, 405 or 501
            // that came before it.
            EXPECT_EQ(report["status"], 206);
        }
    }
}

TEST_F(IntakeCommands, ProbeReportShowsAddressesWithoutTheirQuery) {
    // Both the address asked for and the redirect target carry a query, so each place an address
    // appears in the report has something to remove.
    server_.set("/go", test_support::redirect(302, server_.url("/file.zip?token=secret")));
    server_.set("/file.zip", file(10));
    auto answer = probe(server_.url("/go?session=abc"));
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    const auto& report = answer["answer"];
    EXPECT_EQ(report["requestedUrl"], server_.url("/go"));
    EXPECT_EQ(report["finalUrl"], server_.url("/file.zip"));
    EXPECT_EQ(
        report["redirects"],
        json::array(
            {{{"from", server_.url("/go")}, {"to", server_.url("/file.zip")}, {"status", 302}}}));
    // Searching the whole dump also covers fields that are not compared above.
    EXPECT_EQ(answer.dump().find("secret"), std::string::npos);
}

TEST_F(IntakeCommands, OnlyOneLinkCheckRunsAtATime) {
    // Long enough that the first check is still waiting for its HEAD when the second command
    // arrives.
    server_.set("/slow.zip", slow(std::chrono::milliseconds(800)));
    const std::string url = server_.url("/slow.zip");
    // Two checks at once: one reports, the other is refused at once.
    const int one = process_->next_id();
    const int two = process_->next_id();
    process_->send("probe_url", {{"request", {{"url", url}}}}, one, true);
    process_->send("probe_url", {{"request", {{"url", url}}}}, two, true);
    const auto first = process_->wait_answer(one);
    const auto second = process_->wait_answer(two);
    const bool first_busy = first.contains("rejection");
    // Exactly one of the two must be refused, but which one is not fixed, so the test sorts them
    // out afterwards instead of assuming the first one wins.
    ASSERT_NE(first_busy, second.contains("rejection")) << first.dump() << second.dump();
    const auto& busy = first_busy ? first : second;
    const auto& reported = first_busy ? second : first;
    EXPECT_EQ(busy["rejection"],
              rejection("probe_busy",
                        "Another link check is already in progress. Wait for it to finish before "
                        "starting a new one."));
    EXPECT_EQ(reported["answer"]["status"], 200);
    // One request in the log means the refused check never reached the server.
    EXPECT_EQ(server_.requests("/slow.zip").size(), 1u);

    // While one runs, a bad address is refused for itself, not as busy.
    const int three = process_->next_id();
    process_->send("probe_url", {{"request", {{"url", url}}}}, three, true);
    // The log already holds the request of the earlier check, so the second one belongs to this
    // probe. Once it has arrived, the check is certainly running and stays so for the delay;
    // without this wait the next two probes could get in ahead of it.
    ASSERT_TRUE(server_.wait_for_requests(2, std::chrono::seconds(10)));
    EXPECT_EQ(probe("not a link")["rejection"]["code"], "malformed_url");
    EXPECT_EQ(probe(url)["rejection"]["code"], "probe_busy");
    EXPECT_TRUE(process_->wait_answer(three).contains("answer"));
    // The permit came back with the answer.
    EXPECT_TRUE(probe(url).contains("answer"));
}

TEST_F(IntakeCommands, ProbeFailuresAreCommandErrors) {
    // The loopback's port 1 is expected to have no listener, so the connection itself fails. The
    // ftp address is turned down for its scheme instead.
    EXPECT_EQ(probe("http://127.0.0.1:1/x.bin")["rejection"]["code"], "connect_failed");
    EXPECT_EQ(probe("ftp://127.0.0.1/x")["rejection"]["code"], "unsupported_scheme");
}

TEST_F(IntakeCommands, VerificationKeepsAtMostSixProbesInFlight) {
    std::vector<json> candidates;
    // Ten candidates against a limit of six: six can overlap during the 300 ms delay and the other
    // four have to wait for a free place.
    for (int i = 0; i < 10; ++i) {
        const std::string path = "/slow" + std::to_string(i) + ".zip";
        server_.set(path, slow(std::chrono::milliseconds(300)));
        candidates.push_back(candidate(std::to_string(i), server_.url(path)));
    }
    auto answer = process_->call(
        "verify_intake", {{"request", {{"candidates", candidates}, {"renameMask", nullptr}}}});
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    const auto& rows = answer["answer"]["rows"];
    ASSERT_EQ(rows.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        // Probes may finish in any order, but the rows must not show it.
        EXPECT_EQ(rows[i]["id"], std::to_string(i));  // the request's order
        EXPECT_EQ(rows[i]["status"], 200);
        EXPECT_EQ(rows[i]["sizeBytes"], 100);
    }
    // Equality checks both sides: seven would break the limit, and fewer than six would mean the
    // probes are not run side by side as far as allowed.
    EXPECT_EQ(server_.peak_in_flight(), 6u);
    EXPECT_TRUE(answer["answer"]["provisional"].empty());
}

TEST_F(IntakeCommands, VerificationTakesTwoHundredCandidatesAndRefusesMore) {
    std::vector<json> candidates;
    // Malformed addresses still produce a row each, so the count can be tested without two hundred
    // network requests.
    for (int i = 0; i < 200; ++i) candidates.push_back(candidate(std::to_string(i), "bad link"));
    auto answer = process_->call(
        "verify_intake", {{"request", {{"candidates", candidates}, {"renameMask", nullptr}}}});
    ASSERT_TRUE(answer.contains("answer")) << answer.dump().substr(0, 300);
    EXPECT_EQ(answer["answer"]["rows"].size(), 200u);
    EXPECT_EQ(answer["answer"]["rows"][199]["rejection"]["code"], "malformed_url");

    // The 201st candidate turns the whole request down; it is not cut to the first two hundred.
    candidates.push_back(candidate("200", "bad link"));
    EXPECT_EQ(
        process_->call(
            "verify_intake",
            {{"request", {{"candidates", candidates}, {"renameMask", nullptr}}}})["rejection"],
        rejection("batch_too_large", "too many links to add at once"));
    // A mask of blanks is not the same as null: it is given but invalid, and that is reported even
    // with no candidate to rename.
    EXPECT_EQ(process_->call("verify_intake", {{"request",
                                                {{"candidates", json::array()},
                                                 {"renameMask", "  "}}}})["rejection"]["code"],
              "invalid_rename_mask");
}

TEST_F(IntakeCommands, PreviewMarksExactDuplicatesAndKeepsNumbersOfSkippedCandidates) {
    // The number is the candidate's place in the request. The bad link b gets no row yet uses up
    // 2, so a, c and d become 1, 3 and 4. Candidate c has no text, so its name ends after the dash
    // and the token is listed as unavailable.
    auto answer = process_->call(
        "preview_rename",
        {{"request",
          {{"mask", "*num*-*text*"},
           {"candidates",
            {candidate("a", "http://127.0.0.1:9/one.zip", "Same"),
             candidate("b", "bad link", "Same"), candidate("c", "http://127.0.0.1:9/two.zip"),
             candidate("d", "http://127.0.0.1:9/3.zip", "Same")}}}}});
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    const auto& rows = answer["answer"]["rows"];
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["name"], "1-Same");
    EXPECT_EQ(rows[1]["name"], "3-");
    EXPECT_EQ(rows[1]["unavailable"], json::array({"*text*"}));
    EXPECT_EQ(rows[2]["name"], "4-Same");
    // Rows a and d share the text "Same", but 1-Same and 4-Same differ, so it is the finished name
    // that is compared and not its parts.
    EXPECT_FALSE(rows[0]["duplicate"].get<bool>());

    // Without a number the finished names can collide. Both members of a pair are marked, the
    // first included, and the comparison is case-sensitive, so NAME stands apart from Name.
    answer =
        process_->call("preview_rename", {{"request",
                                           {{"mask", "*text*"},
                                            {"candidates",
                                             {candidate("a", "http://127.0.0.1:9/1", "Name"),
                                              candidate("b", "http://127.0.0.1:9/2", "Name"),
                                              candidate("c", "http://127.0.0.1:9/3", "NAME")}}}}});
    const auto& marked = answer["answer"]["rows"];
    EXPECT_TRUE(marked[0]["duplicate"].get<bool>());
    EXPECT_TRUE(marked[1]["duplicate"].get<bool>());
    EXPECT_FALSE(marked[2]["duplicate"].get<bool>());
}

// A page padded to `size` bytes with one link in it.
std::string page_of(std::size_t size) {
    std::string page = "<html><body><a href=\"/only.zip\">only</a><!--";
    const std::string tail = "--></body></html>";
    // The padding sits inside an HTML comment, so the page has one link whatever its size. size
    // must cover the markup before and after it, because the unsigned subtraction would wrap
    // otherwise.
    page.append(size - page.size() - tail.size(), 'x');
    return page + tail;
}

TEST_F(IntakeCommands, PagesUpToTheSizeLimitAreReadAndLargerOnesRefused) {
    // A chunked page states no length in advance, so its excess can only be noticed while reading;
    // otherwise the declared length already tells.
    struct Case {
        std::string name;
        std::size_t size;
        bool chunked;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"declared at the limit", kPageLimit, false, true},
        {"declared one byte over", kPageLimit + 1, false, false},
        {"chunked at the limit", kPageLimit, true, true},
        {"chunked growing past the limit", kPageLimit + 1, true, false},
        {"chunked far past the limit", 3 * kPageLimit, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Resource r = test_support::html_page(page_of(c.size));
        r.chunked = c.chunked;
        // At 64 KiB a chunk, the limit is exactly 32 chunks, and the page one byte over needs a
        // 33rd holding a single byte.
        r.chunk_size = 64 * 1024;
        server_.set("/page", r);
        auto answer = collect_page(server_.url("/page"));
        if (c.accepted) {
            ASSERT_TRUE(answer.contains("answer")) << answer.dump().substr(0, 300);
            ASSERT_EQ(answer["answer"]["candidates"].size(), 1u);
            // The page's link is only a path, so the full address shows it was resolved against
            // the address of the page.
            EXPECT_EQ(answer["answer"]["candidates"][0]["url"], server_.url("/only.zip"));
        } else {
            EXPECT_EQ(answer["rejection"],
                      rejection("page_too_large", "that page is too large to inspect"));
        }
    }
}

TEST_F(IntakeCommands, PageFetchRefusalsFollowStatusAndMediaType) {
    // An empty type sends the page without a media type; an empty code means the page is expected
    // to be read.
    struct Case {
        std::string name;
        int status;
        std::optional<std::string> type;
        std::optional<std::string> code;
    };
    // The 404 row has an acceptable media type, so only its status can be the reason for the
    // refusal, while the json row has a good status and fails on its type alone.
    const std::vector<Case> cases = {
        {"no media type", 200, std::nullopt, std::nullopt},
        {"latin charset", 200, "text/html; charset=iso-8859-1", std::nullopt},
        {"xhtml", 200, "application/xhtml+xml", std::nullopt},
        {"json", 200, "application/json", "not_a_web_page"},
        {"404 page", 404, "text/html", "page_unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Resource r = test_support::html_page("<a href=\"a.zip\">a</a>");
        r.status = c.status;
        r.content_type = c.type;
        server_.set("/p", r);
        auto answer = collect_page(server_.url("/p"));
        if (c.code) {
            EXPECT_EQ(answer["rejection"]["code"], *c.code) << answer.dump();
        } else {
            ASSERT_TRUE(answer.contains("answer")) << answer.dump();
            EXPECT_EQ(answer["answer"]["candidates"][0]["url"], server_.url("/a.zip"));
        }
    }
}

std::string links_page(const HttpServer& server, int count) {
    // Addresses are absolute, so the page works without a base, and each carries its index so that
    // a test can tell which links were kept.
    std::string html = "<html><body>";
    for (int i = 0; i < count; ++i)
        html += "<a href=\"" + server.url("/l" + std::to_string(i) + ".zip") + "\">" +
                std::to_string(i) + "</a>";
    return html + "</body></html>";
}

TEST_F(IntakeCommands, MoreReferencesThanTheLimitSetTheFlag) {
    // 2000 fills the limit without passing it. With 2001 the list is still 2000 long and only the
    // flag tells that something was left out.
    for (int count : {2000, 2001}) {
        SCOPED_TRACE(count);
        auto answer = collect_pasted(links_page(server_, count));
        ASSERT_TRUE(answer.contains("answer")) << answer.dump().substr(0, 300);
        EXPECT_EQ(answer["answer"]["candidates"].size(), 2000u);
        EXPECT_EQ(answer["answer"]["beyondBound"], count > 2000);
        // The last one kept is number 1999, so it is the end of the page that is dropped and the
        // order of the rest is unchanged.
        EXPECT_EQ(answer["answer"]["candidates"][1999]["url"], server_.url("/l1999.zip"));
    }
}

TEST_F(IntakeCommands, OnlyTheFirstSixtyAdmissibleLinksAreProbed) {
    // The declared type disagrees with the .zip extension on purpose: "video" can only come from a
    // probe, "archive" only from the name.
    for (int i = 0; i < 100; ++i)
        server_.set("/l" + std::to_string(i) + ".zip", file(10, "video/mp4"));
    // An excluded link first: it takes nothing of the budget.
    auto answer =
        collect_pasted("<a href=\"mailto:x@example.com\">mail</a>" + links_page(server_, 100));
    ASSERT_TRUE(answer.contains("answer")) << answer.dump().substr(0, 300);
    const auto& candidates = answer["answer"]["candidates"];
    // The mail link is kept as a row at index 0, so candidate i stands for link i - 1 and the
    // probed ones are /l0.zip to /l59.zip.
    ASSERT_EQ(candidates.size(), 101u);
    EXPECT_EQ(candidates[0]["exclusion"],
              (json{{"reason", "unsupportedScheme"}, {"scheme", "mailto"}}));
    // An excluded link is still listed, with its reason, but offers no address to download.
    EXPECT_TRUE(candidates[0]["url"].is_null());
    for (int i = 1; i <= 100; ++i) {
        SCOPED_TRACE(i);
        const bool probed = i <= 60;
        // Both branches are wrapped in json because a conditional needs one common type for the
        // number and the null.
        EXPECT_EQ(candidates[i]["sizeBytes"], probed ? json(10) : json(nullptr));
        EXPECT_EQ(candidates[i]["kind"], probed ? "video" : "archive");
        EXPECT_EQ(candidates[i]["classifiedBy"], probed ? "declared" : "inferredFromExtension");
        EXPECT_EQ(candidates[i]["candidacy"], "likelyDownload");
    }
    std::size_t probed_paths = 0;
    // Counts paths that were asked for at all, not requests, since one probe may need a HEAD and
    // then a GET.
    for (int i = 0; i < 100; ++i)
        probed_paths += !server_.requests("/l" + std::to_string(i) + ".zip").empty();
    EXPECT_EQ(probed_paths, 60u);
    // Only an upper bound here: these answers come without delay, so six need not overlap on every
    // run.
    EXPECT_LE(server_.peak_in_flight(), 6u);
}

TEST_F(IntakeCommands, PastedHtmlResolvesAgainstItsBaseOnlyWhenOneIsGiven) {
    // Both links name one address once resolved, the first relative, the second absolute, which
    // lets the same markup test the missing base and the merging of duplicates.
    const std::string html =
        "<a href=\"files/a.zip\">A</a><a href=\"" + server_.url("/files/a.zip") + "\">again</a>";
    // A base of blanks counts as none. The relative link then cannot be resolved, so it is listed
    // as excluded and its id is the href as written.
    auto without = collect_pasted(html, "   ");
    ASSERT_TRUE(without.contains("answer")) << without.dump();
    EXPECT_EQ(without["answer"]["candidates"][0]["exclusion"]["reason"], "relativeWithoutBase");
    EXPECT_EQ(without["answer"]["candidates"][0]["id"], "files/a.zip");

    auto with = collect_pasted(html, server_.url("/"));
    ASSERT_TRUE(with.contains("answer")) << with.dump();
    ASSERT_EQ(with["answer"]["candidates"].size(), 1u);  // one address, first place
    // The text is that of the first occurrence; "again" is dropped with the second.
    EXPECT_EQ(with["answer"]["candidates"][0]["text"], "A");

    // A base that is given but malformed refuses the request; it is not treated like an absent
    // one.
    EXPECT_EQ(collect_pasted(html, "not a base")["rejection"]["code"], "malformed_url");
}

// Formatting elements closed by the block around them are rebuilt for every
// later text: 50 KB of such markup asks the parser for about a gigabyte.
// The collection is refused instead of taking the memory (or the process).
TEST_F(IntakeCommands, MarkupThatMultipliesInTheParserIsTooLargeToInspect) {
    std::string html = "<div>";
    // The ids differ because an HTML parser keeps at most three identical formatting elements to
    // reopen. With distinct attributes all 2000 stay on its list after the closing div.
    for (int i = 0; i < 2000; ++i) html += "<b id=" + std::to_string(i) + ">";
    html += "</div>";
    // Each x makes the parser reopen all 2000 b elements inside its own div: 2200 * 2000 is 4.4
    // million elements. The markup itself is far below the 2 MiB limit, so its length cannot be
    // the cause of the refusal.
    for (int i = 0; i < 2200; ++i) html += "<div>x</div>";
    html += "<a href=\"/file.zip\">file</a>";
    auto answer = collect_pasted(html, server_.url("/"));
    EXPECT_EQ(answer["rejection"], rejection("page_too_large", "that page is too large to inspect"))
        << answer.dump().substr(0, 300);
}

// Pasted markup is held to a fetched page's limits: more than 2 MiB is too
// large before anything is parsed, and markup within it whose parse would
// take minutes (deeply nested lists) is too large once the parse's time is
// up, so the command answers within seconds either way.
// A page sent compressed though only identity was asked for cannot be read;
// the answer says so rather than that the server could not be reached.
TEST_F(IntakeCommands, APageInACodingNotAskedForIsWordedAsSuch) {
    Resource page = test_support::html_page(test_support::gzip_stored("<a href=\"/f.zip\">f</a>"));
    // The response is labelled gzip whatever the request accepted; the last check below confirms
    // that the process had asked for identity.
    page.content_encoding = "gzip";
    server_.set("/gz", page);
    auto answer = collect_page(server_.url("/gz"));
    EXPECT_EQ(answer["rejection"],
              rejection("page_encoded",
                        "the server sent the page in a content coding that was not asked for"))
        << answer.dump();
    const auto asked = server_.requests("/gz");
    // Must be fatal, because back() on an empty list is undefined.
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().header("Accept-Encoding"), "identity");
}

TEST_F(IntakeCommands, PastedHtmlIsHeldToThePageLimits) {
    const std::string link = "<a href=\"/file.zip\">file</a>";
    std::string nested;
    // 100,000 repeats of 8 bytes are 800,000 bytes, well within the size limit, so only the
    // nesting can get this markup refused.
    for (int i = 0; i < 100'000; ++i) nested += "<ul><li>";
    struct Case {
        const char* name;
        std::string html;
    };
    // The first case is padded with blanks after the link to 2,097,153 bytes in total, one more
    // than allowed.
    const Case cases[] = {
        {"one byte over the limit", link + std::string(2'097'153 - link.size(), ' ')},
        {"nested lists within the limit", nested + link},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A steady clock, so an adjustment of the system time cannot distort the measurement.
        const auto started = std::chrono::steady_clock::now();
        auto answer = collect_pasted(c.html, server_.url("/"));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        EXPECT_EQ(answer["rejection"],
                  rejection("page_too_large", "that page is too large to inspect"))
            << answer.dump().substr(0, 300);
    }
    // Exactly at the limit still reads.
    auto at_limit =
        collect_pasted(link + std::string(2'097'152 - link.size(), ' '), server_.url("/"));
    ASSERT_TRUE(at_limit.contains("answer")) << at_limit.dump().substr(0, 300);
    // The padding differs from the refused case by a single blank, so the limit itself belongs to
    // the accepted sizes.
    EXPECT_EQ(at_limit["answer"]["candidates"].size(), 1u);
}

}  // namespace
}  // namespace intake_test
