// Fresh runs against servers that answer the way real ones do: HEAD refused
// or answered unlike GET, authentication refusals, redirects, odd
// Content-Disposition names, empty and cut bodies, busy answers.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "run_fixture.hpp"
#include "runner/file_name.hpp"

namespace {

using namespace std::chrono_literals;
using download_core::DownloadStatus;
namespace fs = std::filesystem;

class ForeignServerTest : public run_testing::RunFixture {
  protected:
    std::string read_all(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

TEST_F(ForeignServerTest, ARefusedHeadFallsBackToGet) {
    for (int refusal : {403, 405, 501}) {
        SCOPED_TRACE(refusal);
        auto resource = file(70'000, false);
        resource.head_status = refusal;
        const std::string path = "/nohead" + std::to_string(refusal);
        server_.set(path, resource);
        const auto id = claimed(path, "x.bin");
        run(id);
        const auto r = row(id);
        ASSERT_EQ(r.status, DownloadStatus::Completed) << r.last_error.value_or("");
        EXPECT_EQ(read_all(*r.destination), resource.body.slice(0, 70'000));
    }
}

TEST_F(ForeignServerTest, AHeadThatDisagreesWithGetKeepsWhatGetSent) {
    struct Case {
        std::string name;
        std::optional<std::string> head_length;
    };
    const std::vector<Case> cases = {
        {"zero", "0"}, {"more", "900000"}, {"less", "10"}, {"none", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = file(50'000, false);
        const std::string path = "/differ-" + c.name;
        server_.set_handler(
            path, [body, c](const test_support::RequestRecord& request, std::uint64_t) {
                auto answer = body;
                if (request.method == "HEAD") {
                    answer.content_type = "text/html";
                    answer.advertise_ranges = false;
                    answer.override_headers.push_back({"Content-Length", c.head_length});
                }
                return answer;
            });
        const auto id = claimed(path, c.name + ".bin");
        run(id);
        const auto r = row(id);
        ASSERT_EQ(r.status, DownloadStatus::Completed) << r.last_error.value_or("");
        EXPECT_EQ(read_all(*r.destination), body.body.slice(0, 50'000));
        EXPECT_EQ(r.expected_size, 50'000);
        EXPECT_EQ(r.downloaded_bytes, 50'000);
        EXPECT_EQ(sink_->last()["expectedSize"], 50'000);
        EXPECT_EQ(sink_->last()["downloadedBytes"], 50'000);
    }
}

TEST_F(ForeignServerTest, AnEmptyFileCompletesAsAnEmptyFile) {
    for (bool ranged : {false, true}) {
        SCOPED_TRACE(ranged);
        auto empty = file(0, ranged);
        const std::string path = std::string("/empty") + (ranged ? "r" : "");
        server_.set(path, empty);
        const auto id = claimed(path, "e.bin");
        run(id);
        const auto r = row(id);
        ASSERT_EQ(r.status, DownloadStatus::Completed) << r.last_error.value_or("");
        ASSERT_TRUE(r.destination);
        EXPECT_TRUE(fs::exists(*r.destination));
        EXPECT_EQ(fs::file_size(*r.destination), 0u);
        EXPECT_FALSE(fs::exists(runner::part_path(*r.destination)));
        EXPECT_EQ(sink_->last()["status"], "completed");
    }
}

// With HEAD refused, the probe asks for the first byte; an empty file has
// none, and its server says so with a 416 naming the size 0.
TEST_F(ForeignServerTest, AnEmptyFileBehindARefusedHeadCompletes) {
    auto empty = file(0, true);
    empty.head_status = 403;
    server_.set("/empty-nohead", empty);
    const auto id = claimed("/empty-nohead", "en.bin");
    run(id);
    const auto r = row(id);
    ASSERT_EQ(r.status, DownloadStatus::Completed) << r.last_error.value_or("");
    EXPECT_EQ(fs::file_size(*r.destination), 0u);
    EXPECT_EQ(sink_->last()["status"], "completed");
}

TEST_F(ForeignServerTest, DispositionNamesStayInsideTheFolder) {
    struct Case {
        std::string header;
        std::string saved;
    };
    const std::vector<Case> cases = {
        {"attachment; filename*=UTF-8''na%C3%AFve%20file.txt", "na\xC3\xAFve file.txt"},
        {"attachment; filename=\"../../escape.sh\"", "escape.sh"},
        {"attachment; filename=\"..\\\\..\\\\win.exe\"", "win.exe"},
        {"attachment; filename=\"plain.pdf\"; filename*=UTF-8''%E2%82%AC.pdf", "\xE2\x82\xAC.pdf"},
        {"attachment; filename=\"\"", "cd4"},
        {"attachment; filename=\"..\"", "cd5"},
        {"attachment; filename*=UTF-8''", "cd6"},
        {"attachment; filename=\"/\"", "cd7"},
        {"attachment; filename*=UTF-8'en'%E2%82%AC%20rates.pdf", "\xE2\x82\xAC rates.pdf"},
        {"attachment;filename=report.pdf", "report.pdf"},
        {"attachment; filename=\"" + std::string(400, 'n') + ".pdf\"",
         std::string(246, 'n') + ".pdf"},
        {"attachment; filename=\"CON.txt\"", "_CON.txt"},
        {"attachment; filename=\"what?.txt \"", "what.txt"},
        {"attachment; filename*=UTF-8''%F0%9F%98%80%FF.bin", "\xF0\x9F\x98\x80\xEF\xBF\xBD.bin"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        auto resource = file(100, false);
        resource.content_disposition = c.header;
        const std::string path = "/cd" + std::to_string(n++);
        server_.set(path, resource);
        const auto id = claimed(path, "placeholder" + std::to_string(n));
        run(id);
        const auto r = row(id);
        ASSERT_EQ(r.status, DownloadStatus::Completed) << r.last_error.value_or("");
        EXPECT_EQ(r.destination, (folder() / c.saved).string());
        EXPECT_EQ(fs::file_size(folder() / c.saved), 100u);
    }
}

TEST_F(ForeignServerTest, AuthenticationRefusalsFailWithTheirStatus) {
    for (int status : {401, 403, 407}) {
        SCOPED_TRACE(status);
        test_support::Resource refused;
        refused.status = status;
        refused.body = test_support::Body::text("no");
        const std::string path = "/auth" + std::to_string(status);
        server_.set(path, refused);
        const auto id = claimed(path, "a" + std::to_string(status) + ".bin");
        run(id);
        const auto r = row(id);
        EXPECT_EQ(r.status, DownloadStatus::Failed);
        EXPECT_EQ(r.last_error, "the server returned HTTP " + std::to_string(status));
        EXPECT_EQ(sink_->last()["status"], "failed");
    }
}

TEST_F(ForeignServerTest, AGetRefusedAfterAnAcceptedHeadFailsWithItsStatus) {
    for (int status : {401, 404, 410}) {
        SCOPED_TRACE(status);
        test_support::Resource refused;
        refused.status = status;
        refused.head_status = 200;
        refused.body = test_support::Body::text("no");
        const std::string path = "/get" + std::to_string(status);
        server_.set(path, refused);
        const auto id = claimed(path, "g" + std::to_string(status) + ".bin");
        run(id);
        const auto r = row(id);
        EXPECT_EQ(r.status, DownloadStatus::Failed);
        EXPECT_EQ(r.last_error, "the server returned HTTP " + std::to_string(status));
        EXPECT_FALSE(fs::exists(folder() / "g.bin"));
        EXPECT_FALSE(fs::exists(folder() / "g.bin.part"));
    }
}

TEST_F(ForeignServerTest, RedirectsToAnotherHostAndInLoops) {
    server_.set("/target/real-name.bin", file(2000, false));
    server_.set("/hop",
                test_support::redirect(302, "http://localhost:" + std::to_string(server_.port()) +
                                                "/target/real-name.bin"));
    const auto moved = claimed("/hop", "hop.bin");
    run(moved);
    EXPECT_EQ(row(moved).status, DownloadStatus::Completed) << row(moved).last_error.value_or("");
    EXPECT_EQ(row(moved).destination, (folder() / "real-name.bin").string());

    server_.set("/loop-a", test_support::redirect(302, "/loop-b"));
    server_.set("/loop-b", test_support::redirect(301, "/loop-a"));
    const auto looped = claimed("/loop-a", "loop.bin");
    run(looped);
    const auto r = row(looped);
    EXPECT_EQ(r.status, DownloadStatus::Failed);
    EXPECT_TRUE(r.last_error && !r.last_error->empty());
}

TEST_F(ForeignServerTest, ACutBodyIsRetriedOnlyWithValidators) {
    auto tagged = file(100'000, false);
    tagged.cut_after = 30'000;
    server_.set("/cut-tagged", tagged);
    const auto retried = claimed("/cut-tagged", "t.bin");
    run(retried);
    auto r = row(retried);
    EXPECT_EQ(r.status, DownloadStatus::RetryWait) << r.last_error.value_or("");
    EXPECT_EQ(r.retry_category, "truncated");

    auto bare = file(100'000, false);
    bare.etag.reset();
    bare.cut_after = 30'000;
    server_.set("/cut-bare", bare);
    const auto failed = claimed("/cut-bare", "b.bin");
    run(failed);
    r = row(failed);
    EXPECT_EQ(r.status, DownloadStatus::Interrupted);
    EXPECT_EQ(r.last_error, "the server closed the connection early");
}

TEST_F(ForeignServerTest, BusyTransferWaitsTheServersHint) {
    struct Case {
        std::string name;
        std::string retry_after;
        std::int64_t wait_ms;
    };
    const auto later = std::chrono::system_clock::now() + 50s;
    const std::time_t t = std::chrono::system_clock::to_time_t(later);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    const std::vector<Case> cases = {{"seconds", "30", 30'000}, {"date", date, 50'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::Resource busy;
        busy.status = 429;
        busy.head_status = 200;
        busy.retry_after = c.retry_after;
        busy.body = test_support::Body::text("slow down");
        server_.set("/busy-" + c.name, busy);
        const auto id = claimed("/busy-" + c.name, c.name + ".bin");
        run(id);
        const auto r = row(id);
        ASSERT_EQ(r.status, DownloadStatus::RetryWait) << r.last_error.value_or("");
        EXPECT_EQ(r.retry_category, "server_busy");
        ASSERT_TRUE(r.retry_next_at);
        EXPECT_NEAR(static_cast<double>(*r.retry_next_at - run_testing::kNow),
                    static_cast<double>(c.wait_ms), 3000.0);
    }
}

}  // namespace

namespace {

TEST_F(ForeignServerTest, ALargeHeadOverASmallerRangedFileSavesTheFileSent) {
    constexpr std::int64_t kMiB = 1024 * 1024;
    struct Case {
        std::string name;
        std::int64_t head_size;
        std::int64_t size;
    };
    const std::vector<Case> cases = {{"bigger", 40 * kMiB, 20 * kMiB},
                                     {"smaller", 20 * kMiB, 24 * kMiB},
                                     {"tiny", 20 * kMiB, 5000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = file(c.size, true);
        const std::string path = "/liar-" + c.name;
        server_.set_handler(path, [body, c](const test_support::RequestRecord& request,
                                            std::uint64_t) {
            auto answer = body;
            if (request.method == "HEAD")
                answer.override_headers.push_back({"Content-Length", std::to_string(c.head_size)});
            return answer;
        });
        const auto id = claimed(path, c.name + ".bin");
        run(id);
        const auto r = row(id);
        ASSERT_EQ(r.status, DownloadStatus::Completed) << r.last_error.value_or("");
        ASSERT_EQ(fs::file_size(*r.destination), static_cast<std::uintmax_t>(c.size));
        EXPECT_EQ(read_all(*r.destination), body.body.all());
        EXPECT_EQ(r.expected_size, c.size);
        EXPECT_EQ(sink_->last()["expectedSize"], c.size);
    }
}

}  // namespace

namespace {

// A busy server refuses HEAD as it refuses GET: its hint counts from the
// first answer, not only once a transfer is under way.
TEST_F(ForeignServerTest, ABusyAnswerToTheProbeWaitsTheServersHint) {
    for (int status : {429, 503}) {
        SCOPED_TRACE(status);
        test_support::Resource busy;
        busy.status = status;
        busy.retry_after = "45";
        busy.body = test_support::Body::text("later");
        const std::string path = "/probe-busy" + std::to_string(status);
        server_.set(path, busy);
        const auto id = claimed(path, "pb" + std::to_string(status) + ".bin");
        run(id);
        const auto r = row(id);
        ASSERT_EQ(r.status, DownloadStatus::RetryWait) << r.last_error.value_or("");
        EXPECT_EQ(r.retry_category, "server_busy");
        EXPECT_EQ(r.retry_next_at, run_testing::kNow + 45'000);
    }
}

}  // namespace

namespace {

// A server that takes too long to start its answer, or stops sending in
// the middle, is a time-out automatic retry takes up; the bytes already
// received stay in the partial file.
TEST_F(ForeignServerTest, ASlowServerIsRetriedAsATimeOut) {
    auto limited = *services_->downloader;
    limited.response_head_limit = 400ms;
    limited.body_idle_limit = 400ms;
    services_->downloader =
        std::make_shared<const download_http::http_downloader::HttpDownloader>(limited);

    auto late = file(20'000, false);
    server_.set_handler("/late", [late](const test_support::RequestRecord& request, std::uint64_t) {
        auto answer = late;
        if (request.method == "GET") answer.head_delay = 3s;
        return answer;
    });
    const auto slow_head = claimed("/late", "late.bin");
    run(slow_head);
    auto r = row(slow_head);
    EXPECT_EQ(r.status, DownloadStatus::RetryWait) << r.last_error.value_or("");
    EXPECT_EQ(r.retry_category, "timeout");

    auto stalled = file(200'000, false);
    stalled.gate = std::make_shared<test_support::Gate>();
    server_.set("/stalled", stalled);
    const auto slow_body = claimed("/stalled", "stalled.bin");
    run(slow_body);
    r = row(slow_body);
    EXPECT_EQ(r.status, DownloadStatus::RetryWait) << r.last_error.value_or("");
    EXPECT_EQ(r.retry_category, "timeout");
}

}  // namespace

namespace {

// A large ranged file whose GETs are refused as busy: the hint holds
// whichever road meets the refusal first.
TEST_F(ForeignServerTest, ABusyAnswerToTheEnginesGetWaitsTheServersHint) {
    auto big = file(24 * 1024 * 1024, true);
    server_.set_handler("/big-busy",
                        [big](const test_support::RequestRecord& request, std::uint64_t) {
                            if (request.method == "HEAD") return big;
                            test_support::Resource busy;
                            busy.status = 503;
                            busy.retry_after = "45";
                            busy.body = test_support::Body::text("later");
                            return busy;
                        });
    const auto id = claimed("/big-busy", "big-busy.bin");
    run(id);
    const auto r = row(id);
    ASSERT_EQ(r.status, DownloadStatus::RetryWait) << r.last_error.value_or("");
    EXPECT_EQ(r.retry_category, "server_busy");
    EXPECT_EQ(r.retry_next_at, run_testing::kNow + 45'000);
}

// The probe saw a file; the transfer's own answer is a web page (a login or
// an expired link's page sent with 200): it is refused, never saved as the
// file. Where the probe saw the page too, or the page comes as an
// attachment, it is what was asked for and is saved; so is a picture or a
// text file where the probe saw a file of another type.
TEST_F(ForeignServerTest, APageWhereTheProbeSawAFileIsRefused) {
    struct Case {
        const char* name;
        bool head_says_file;
        std::optional<std::string> disposition;
        bool refused;
        std::optional<std::string> type = std::nullopt;  // the GET's, when not the page's
    };
    const Case cases[] = {
        {"page after a file's head", true, std::nullopt, true},
        {"xhtml page after a file's head", true, std::nullopt, true, "application/xhtml+xml"},
        {"page after a page's head", false, std::nullopt, false},
        {"page sent as an attachment", true, "attachment; filename=\"p.html\"", false},
        {"picture after a file's head", true, std::nullopt, false, "image/png"},
        {"text after a file's head", true, std::nullopt, false, "text/plain; charset=utf-8"},
    };
    const std::string page = "<html><body>Your session has expired.</body></html>";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/page-") + std::to_string(&c - cases) + ".bin";
        server_.set_handler(path,
                            [c, page](const test_support::RequestRecord& request, std::uint64_t) {
                                test_support::Resource r = test_support::html_page(page);
                                r.content_disposition = c.disposition;
                                if (c.type) r.content_type = *c.type;
                                if (request.method == "HEAD" && c.head_says_file) {
                                    r.content_type = "application/octet-stream";
                                    r.override_headers.push_back({"Content-Length", "16777216"});
                                }
                                return r;
                            });
        const auto id = claimed(path, path.substr(1));
        run(id);
        const auto r = row(id);
        if (c.refused) {
            EXPECT_EQ(r.status, DownloadStatus::Failed) << r.last_error.value_or("");
            EXPECT_EQ(r.last_error,
                      "This link opened a web page instead of a file. Open it in "
                      "your browser to continue.");
            EXPECT_EQ(sink_->last()["status"], "failed");
            ASSERT_TRUE(r.destination);
            EXPECT_FALSE(fs::exists(*r.destination));
            EXPECT_FALSE(fs::exists(runner::part_path(*r.destination)));
        } else {
            ASSERT_EQ(r.status, DownloadStatus::Completed) << r.last_error.value_or("");
            EXPECT_EQ(read_all(*r.destination), page);
        }
    }
}

// A probe whose answer named no media type saw no file: whatever type the
// transfer's own answer names, a picture, a document or a page, it is what
// the address serves, and it is saved.
TEST_F(ForeignServerTest, AnAnswerAfterAHeadWithoutATypeIsSaved) {
    const std::pair<const char*, const char*> cases[] = {
        {"a picture", "image/png"},
        {"a document", "application/pdf"},
        {"a page", "text/html; charset=utf-8"},
    };
    const std::string body = "what the address serves, whatever its type";
    int n = 0;
    for (const auto& [name, type] : cases) {
        SCOPED_TRACE(name);
        const std::string path = "/typeless-" + std::to_string(n++) + ".bin";
        server_.set_handler(
            path, [type, body](const test_support::RequestRecord& request, std::uint64_t) {
                test_support::Resource r;
                r.body = test_support::Body::text(body);
                if (request.method == "HEAD")
                    r.content_type.reset();
                else
                    r.content_type = type;
                return r;
            });
        const auto id = claimed(path, path.substr(1));
        run(id);
        const auto r = row(id);
        ASSERT_EQ(r.status, DownloadStatus::Completed) << r.last_error.value_or("");
        ASSERT_TRUE(r.destination);
        EXPECT_EQ(read_all(*r.destination), body);
    }
}

// A server that allows one connection per client: the probe's connection
// carries the single stream's GET, and is let go before the segmented
// engine's range probe and lanes connect, so no connection a transfer needs
// is the one turned away. Both roads.
class OneConnectionServer : public run_testing::RunFixture {
  protected:
    struct Road {
        const char* name;
        std::int64_t size;
        bool ranges;
        // The connections one attempt needs: the probe's (which the single
        // stream's GET takes), then the range probe's and the first lane's.
        std::size_t connections;
    };
    static constexpr Road kRoads[] = {{"single stream", 300'000, false, 1},
                                      {"segmented", 20 * 1024 * 1024, true, 3}};

    static test_support::ServerOptions one_connection() {
        test_support::ServerOptions options;
        options.max_connections = 1;
        return options;
    }
    // A download of `path` on `server`, saved as `name`, ready to run.
    download_core::DownloadId probing(const test_support::HttpServer& server,
                                      const std::string& path, const std::string& name) {
        download_core::NewDownload request{
            download_core::parse_source_url(server.url(path)).value(), std::nullopt, std::nullopt,
            std::nullopt, std::nullopt};
        std::vector<std::string> candidates{(folder() / name).string()};
        const auto id = store_.run(persistence::create_download, request, candidates).value().id;
        exec("UPDATE downloads SET status = 'probing' WHERE id = ?", {id.text()});
        return id;
    }
    // The first `needed` connections were all served, and the single
    // stream's requests went over as many as its attempts.
    static void expect_served(const test_support::HttpServer& server, const Road& road,
                              std::size_t attempts) {
        const auto connections = server.connections();
        const std::size_t needed = road.connections * attempts;
        ASSERT_GE(connections.size(), needed);
        for (std::size_t i = 0; i < needed; ++i)
            EXPECT_FALSE(connections[i].refused) << "connection " << connections[i].id;
        if (road.ranges) return;  // extra lanes may be turned away; the others finish
        EXPECT_EQ(connections.size(), attempts);
        for (const auto& r : server.requests())
            EXPECT_LT(r.connection_id, connections.front().id + attempts) << r.method;
    }
};

TEST_F(OneConnectionServer, TheProbesConnectionCarriesTheSingleStreamOrIsLetGoFirst) {
    for (const Road& c : kRoads) {
        SCOPED_TRACE(c.name);
        test_support::HttpServer server(one_connection());
        server.set("/one.bin", file(c.size, c.ranges));
        const auto id = probing(server, "/one.bin", c.ranges ? "one-s.bin" : "one.bin");
        run(id);
        const auto r = row(id);
        EXPECT_EQ(r.status, DownloadStatus::Completed) << r.last_error.value_or("");
        expect_served(server, c, 1);
        if (!c.ranges) {
            // The HEAD and the GET on the one connection.
            const auto requests = server.requests();
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_EQ(requests[0].method, "HEAD");
            EXPECT_EQ(requests[1].method, "GET");
            EXPECT_EQ(requests[0].connection_id, requests[1].connection_id);
        }
    }
}

// The transfer's own connections are not kept either: after a busy answer
// (to the single stream's GET, or to a lane's range) the next attempt's
// probe finds the server's one connection free.
TEST_F(OneConnectionServer, ATransfersConnectionIsNotKeptForTheNextAttempt) {
    for (const Road& c : kRoads) {
        SCOPED_TRACE(c.name);
        test_support::HttpServer server(one_connection());
        const auto resource = file(c.size, c.ranges);
        auto first_get = std::make_shared<std::atomic<bool>>(true);
        server.set_handler("/busy.bin", [resource, first_get](const test_support::RequestRecord& r,
                                                              std::uint64_t) {
            if (r.method == "GET" && r.header("Range") != "bytes=0-0" &&
                first_get->exchange(false)) {
                test_support::Resource busy;
                busy.status = 503;
                busy.retry_after = "1";
                busy.body = test_support::Body::text("busy");
                return busy;
            }
            return resource;
        });
        const auto id = probing(server, "/busy.bin", c.ranges ? "busy-s.bin" : "busy.bin");
        run(id);
        ASSERT_EQ(row(id).status, DownloadStatus::RetryWait) << row(id).last_error.value_or("");
        exec("UPDATE downloads SET status = 'probing' WHERE id = ?", {id.text()});
        run(id);
        EXPECT_EQ(row(id).status, DownloadStatus::Completed) << row(id).last_error.value_or("");
        // Both attempts' connections: none turned away.
        expect_served(server, c, 2);
    }
}

// The probe's connection is never kept past the run: where no transfer
// takes it (a refusal, a busy answer) and where the single stream did.
TEST_F(OneConnectionServer, TheProbesConnectionIsClosedByTheEndOfTheRun) {
    struct Case {
        const char* name;
        int status;
        DownloadStatus ends;
    };
    const Case cases[] = {{"not found", 404, DownloadStatus::Failed},
                          {"busy", 503, DownloadStatus::RetryWait},
                          {"served", 200, DownloadStatus::Completed}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::HttpServer server(one_connection());
        auto resource = file(5000, false);
        resource.status = c.status;
        if (c.status == 503) resource.retry_after = "30";
        server.set("/f.bin", resource);
        const auto id = probing(server, "/f.bin", std::string("closed-") + c.name + ".bin");
        run(id);
        EXPECT_EQ(row(id).status, c.ends) << row(id).last_error.value_or("");
        const auto connections = server.connections();
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_TRUE(server.wait_for_close(connections[0].id, 5s));
        EXPECT_EQ(server.connection(connections[0].id)->reason, test_support::CloseReason::Peer);
    }
}

// A kept connection that the server closed meanwhile does not fail the
// transfer: whether it went before the GET was sent (found closed) or as
// the GET came (no answer on a reused connection, sent again on a new one).
TEST_F(OneConnectionServer, AKeptConnectionTheServerClosedDoesNotFailTheTransfer) {
    struct Case {
        const char* name;
        bool after_head;  // else at the GET's arrival
    };
    const Case cases[] = {{"closed after the probe's answer", true},
                          {"closed as the transfer's request came", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::HttpServer server(one_connection());
        const auto resource = file(300'000, false);
        auto first_get = std::make_shared<std::atomic<bool>>(true);
        server.set_handler("/stale.bin", [resource, first_get, c](
                                             const test_support::RequestRecord& r, std::uint64_t) {
            auto answer = resource;
            if (r.method == "HEAD") answer.close_unannounced = c.after_head;
            if (r.method == "GET" && !c.after_head && first_get->exchange(false))
                answer.close_unanswered = true;
            return answer;
        });
        const std::string name = std::string("stale-") + (c.after_head ? "a" : "b") + ".bin";
        const auto id = probing(server, "/stale.bin", name);
        run(id);
        const auto r = row(id);
        ASSERT_EQ(r.status, DownloadStatus::Completed) << r.last_error.value_or("");
        ASSERT_TRUE(r.destination);
        EXPECT_EQ(fs::file_size(*r.destination), 300'000u);
        const auto connections = server.connections();
        ASSERT_EQ(connections.size(), 2u);
        for (const auto& connection : connections) EXPECT_FALSE(connection.refused);
        const auto gets = server.requests("/stale.bin");
        ASSERT_FALSE(gets.empty());
        EXPECT_EQ(gets.back().method, "GET");
        EXPECT_EQ(gets.back().connection_id, connections[1].id);
    }
}

// Redirects: within one origin the hops and the transfer share the one
// connection; to another origin (the same server under another name) the
// first connection is let go before the next hop connects.
TEST_F(OneConnectionServer, RedirectedProbesKeepOnlyTheFinalOriginsConnection) {
    struct Case {
        const char* name;
        bool other_origin;
        bool head_refused;  // there: the GET goes from the first address again
        std::size_t connections;
    };
    const Case cases[] = {{"same origin", false, false, 1},
                          {"another origin", true, false, 2},
                          {"another origin refusing HEAD", true, true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::HttpServer server(one_connection());
        auto moved = file(5000, false);
        if (c.head_refused) moved.head_status = 405;
        server.set("/target/moved.bin", moved);
        const std::string target =
            c.other_origin
                ? "http://localhost:" + std::to_string(server.port()) + "/target/moved.bin"
                : "/target/moved.bin";
        server.set("/hop", test_support::redirect(302, target));
        const auto id = probing(server, "/hop", std::string("hop-") + c.name + ".bin");
        run(id);
        const auto r = row(id);
        EXPECT_EQ(r.status, DownloadStatus::Completed) << r.last_error.value_or("");
        const auto connections = server.connections();
        for (const auto& connection : connections) EXPECT_FALSE(connection.refused);
        if (c.head_refused) continue;  // the hops of two walks, each let go in turn
        ASSERT_EQ(connections.size(), c.connections);
        // The final origin's probe and the GET on one connection.
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[1].connection_id, requests[2].connection_id);
        EXPECT_EQ(requests[2].method, "GET");
    }
}

}  // namespace
