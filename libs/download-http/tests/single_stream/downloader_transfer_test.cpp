// Single-stream transfers against the test server on 127.0.0.1 with a real
// store: pause and resume, refusals of a resumed answer, the finish, stalls,
// cuts, cancel and the bandwidth limit.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "downloader_env.hpp"
#include "test_support/scripted_server.hpp"

namespace single_stream_test {
namespace {

using download_http::RedirectErrorKind;

constexpr std::int64_t MiB = 1024 * 1024;

class SingleStream : public EnvTest {
  protected:
    download_core::DownloadRecord record(const download_core::DownloadId& id) {
        return env_->store().run(persistence::get_download, id).value();
    }
};

TEST_F(SingleStream, PausedNearTheMiddleThenResumedWithRangeAndIfRange) {
    const auto body = Body::generated(10 * MiB, 7);
    Resource resource;
    resource.body = body;
    resource.etag = "\"big-1\"";
    resource.last_modified = "Tue, 15 Nov 1994 12:45:26 GMT";
    resource.rate_limit = 8 * MiB;  // about 1.3 s in all: the pause lands mid-way
    server().set("/big.bin", resource);
    const auto url = server().url("/big.bin");
    const auto dest = path("big.bin");
    const auto id = env().new_download(url, dest);

    Handles first;
    auto request = env().request(id, {.url = url, .destination = dest}, first);
    first.reports->hook = [&first](const hd::TransferProgress& p) {
        if (p.downloaded >= 4 * MiB) first.control->send(runtime::control_pause);
    };
    const auto paused = env().run(std::move(request), first);
    ASSERT_NE(as<hd::Paused>(paused), nullptr) << describe(paused);
    const std::int64_t held = as<hd::Paused>(paused)->bytes;
    EXPECT_GE(held, 4 * MiB);
    EXPECT_LT(held, 10 * MiB);
    // The partial file holds exactly the bytes counted, all of them right.
    const auto partial = read_file(part(dest));
    ASSERT_EQ(static_cast<std::int64_t>(partial.size()), held);
    EXPECT_TRUE(partial == body.slice(0, partial.size()));

    // The validators and the size were stored; the clock stopped at the pause.
    auto stored = record(id);
    EXPECT_EQ(stored.source_validators.etag, "\"big-1\"");
    EXPECT_EQ(stored.source_validators.last_modified, "Tue, 15 Nov 1994 12:45:26 GMT");
    EXPECT_EQ(stored.expected_size, 10 * MiB);
    EXPECT_EQ(first.context->expected_size(), 10 * MiB);
    const auto frozen = hd::transfer_elapsed_ms(*first.clock);
    ASSERT_TRUE(frozen.has_value());
    EXPECT_EQ(hd::transfer_elapsed_ms(*first.clock, std::chrono::steady_clock::now() + 1h), frozen);
    for (const auto& report : first.reports->all()) {
        EXPECT_EQ(report.expected, 10 * MiB);
        EXPECT_TRUE(report.speed_bps.has_value());
    }
    EXPECT_TRUE(first.context->peak_speed().has_value());

    // Resume from what the store and the file say.
    Handles second;
    AttemptSpec spec{.url = url,
                     .destination = dest,
                     .resume_offset = held,
                     .expected_size = stored.expected_size,
                     .if_range = stored.source_validators.etag,
                     .baseline = hd::StoredBaseline{stored.expected_size, stored.source_validators},
                     .earlier_transfer_ms = *frozen};
    const auto done = env().run(env().request(id, spec, second), second);
    ASSERT_NE(as<hd::Completed>(done), nullptr) << describe(done);
    EXPECT_EQ(as<hd::Completed>(done)->bytes, 10 * MiB);
    EXPECT_EQ(as<hd::Completed>(done)->destination, dest);
    EXPECT_FALSE(std::filesystem::exists(part(dest)));
    EXPECT_EQ(file_sha256(dest), body.sha256());
    EXPECT_EQ(record(id).status, download_core::DownloadStatus::Verifying);

    const auto log = server().requests("/big.bin");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].header("Range"), std::nullopt);
    EXPECT_EQ(log[0].header("Accept-Encoding"), "identity");
    EXPECT_EQ(log[0].header("User-Agent"), "TavrineDownload/1.0.2");
    EXPECT_EQ(log[1].header("Range"), "bytes=" + std::to_string(held) + "-");
    EXPECT_EQ(log[1].header("If-Range"), "\"big-1\"");

    // The final report has the whole size, no speed, and counts the first
    // attempt's time.
    const auto reports = second.reports->all();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().downloaded, 10 * MiB);
    EXPECT_FALSE(reports.back().speed_bps.has_value());
    EXPECT_FALSE(reports.back().eta_seconds.has_value());
    EXPECT_GE(reports.back().elapsed_ms.value_or(-1), *frozen);
}

TEST_F(SingleStream, ResumeAnswered200IsRangeIgnoredAndLeavesThePartialFile) {
    const auto body = Body::generated(4000, 3);
    Resource resource;
    resource.body = body;
    resource.etag = "\"a\"";
    resource.ranges = false;
    server().set("/f", resource);
    const auto dest = path("f.bin");
    const auto id = env().new_download(server().url("/f"), dest);
    write_file(part(dest), body.slice(0, 1000));

    Handles h;
    const auto out = env().run(env().request(id,
                                             {.url = server().url("/f"),
                                              .destination = dest,
                                              .resume_offset = 1000,
                                              .if_range = "\"a\""},
                                             h),
                               h);
    EXPECT_EQ(failure(out), DownloadError::of(Kind::RangeIgnored)) << describe(out);
    EXPECT_EQ(read_file(part(dest)), body.slice(0, 1000));
    EXPECT_FALSE(std::filesystem::exists(dest));
    // Nothing was stored.
    EXPECT_EQ(record(id).source_validators, download_core::SourceValidators{});
}

// The caller may let a whole-file answer to a resume start the file over
// (an automatic retry does): the partial file is rewritten from byte 0, but
// only with the file the baseline describes, its size included.
TEST_F(SingleStream, AResumeAllowedToRestartTakesTheWholeAnswerOfTheSameFileOnly) {
    struct Case {
        const char* name;
        const char* route;
        const char* served_etag;
        std::uint64_t served_size;
        bool completes;
    };
    const Case cases[] = {{"same file", "/r-same", "\"a\"", 4000, true},
                          {"another file", "/r-other", "\"b\"", 4000, false},
                          {"same tag, another size", "/r-resized", "\"a\"", 3990, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto body = Body::generated(c.served_size, 3);
        Resource resource;
        resource.body = body;
        resource.etag = c.served_etag;
        resource.ranges = false;
        const std::string route = c.route;
        server().set(route, resource);
        const auto dest = path(route.substr(1) + ".bin");
        const auto id = env().new_download(server().url(route), dest);
        write_file(part(dest), std::string(1000, 'x'));  // bytes a resume would keep

        Handles h;
        auto request = env().request(
            id,
            {.url = server().url(route),
             .destination = dest,
             .resume_offset = 1000,
             .expected_size = 4000,
             .if_range = "\"a\"",
             .baseline = hd::StoredBaseline{4000, download_core::SourceValidators{"\"a\"", {}}}},
            h);
        request.restart_if_range_ignored = true;
        const auto out = env().run(std::move(request), h);
        if (c.completes) {
            ASSERT_NE(as<hd::Completed>(out), nullptr) << describe(out);
            EXPECT_EQ(read_file(dest), body.all());
        } else {
            EXPECT_EQ(failure(out), DownloadError::of(Kind::RepresentationMismatch))
                << describe(out);
            EXPECT_EQ(read_file(part(dest)), std::string(1000, 'x'));
        }
    }
}

// Told that the probe saw a file, the downloader refuses an answer the page
// rules call a web page before anything is stored, opened or written; an
// attachment is a file whatever its type.
TEST_F(SingleStream, APageWhereAFileWasExpectedIsRefusedUntouched) {
    const std::string page = "<html><body>Sign in to continue</body></html>";
    for (const bool attachment : {false, true}) {
        SCOPED_TRACE(attachment);
        Resource resource = test_support::html_page(page);
        if (attachment) resource.content_disposition = "attachment; filename=\"a.html\"";
        const std::string route = attachment ? "/attached" : "/page";
        server().set(route, resource);
        const auto dest = path(route.substr(1) + ".bin");
        const auto id = env().new_download(server().url(route), dest);
        Handles h;
        auto request = env().request(id, {.url = server().url(route), .destination = dest}, h);
        request.expect_file = true;
        const auto out = env().run(std::move(request), h);
        if (attachment) {
            ASSERT_NE(as<hd::Completed>(out), nullptr) << describe(out);
            EXPECT_EQ(read_file(dest), page);
            continue;
        }
        EXPECT_EQ(failure(out), DownloadError::of(Kind::ResponseIsPage)) << describe(out);
        EXPECT_FALSE(std::filesystem::exists(part(dest)));
        EXPECT_FALSE(std::filesystem::exists(dest));
        EXPECT_EQ(record(id).source_validators, download_core::SourceValidators{});
    }
}

// New bytes go right after the counted ones: a partial file longer than the
// offset is cut back to it; one shorter than the offset has lost bytes and
// is not resumed into (that would leave a hole).
TEST_F(SingleStream, ResumeWritesRightAfterTheCountedBytes) {
    const auto body = Body::generated(4000, 15);
    Resource resource;
    resource.body = body;
    server().set("/g", resource);

    {
        const auto dest = path("longer.bin");
        const auto id = env().new_download(server().url("/g"), dest);
        write_file(part(dest), body.slice(0, 1000) + std::string(500, 'z'));
        Handles h;
        const auto out = env().run(
            env().request(
                id, {.url = server().url("/g"), .destination = dest, .resume_offset = 1000}, h),
            h);
        ASSERT_NE(as<hd::Completed>(out), nullptr) << describe(out);
        EXPECT_EQ(read_file(dest), body.all());
    }
    {
        const auto dest = path("shorter.bin");
        const auto id = env().new_download(server().url("/g"), dest);
        write_file(part(dest), body.slice(0, 600));
        Handles h;
        const auto out = env().run(
            env().request(
                id, {.url = server().url("/g"), .destination = dest, .resume_offset = 1000}, h),
            h);
        EXPECT_EQ(failure(out), DownloadError::of(Kind::DiskWrite)) << describe(out);
        EXPECT_EQ(read_file(part(dest)), body.slice(0, 600));
    }
}

// The stored baseline against a resumed 206.
TEST_F(SingleStream, ResumedAnswerIsComparedWithTheStoredBaseline) {
    struct Case {
        const char* name;
        std::optional<std::string> server_etag;
        hd::StoredBaseline baseline;
        bool accepted;
    };
    const Case cases[] = {
        {"another ETag", "\"v2\"", {4000, {"\"v1\"", std::nullopt}}, false},
        {"no ETag at all", std::nullopt, {4000, {"\"v1\"", std::nullopt}}, true},
        {"same ETag, another total", "\"v1\"", {5000, {"\"v1\"", std::nullopt}}, false},
        {"same ETag and total", "\"v1\"", {4000, {"\"v1\"", std::nullopt}}, true},
    };
    const auto body = Body::generated(4000, 5);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string route = "/r" + std::to_string(n);
        const auto dest = path("r" + std::to_string(n++) + ".bin");
        Resource resource;
        resource.body = body;
        resource.etag = c.server_etag;
        server().set(route, resource);
        const auto id = env().new_download(server().url(route), dest);
        write_file(part(dest), body.slice(0, 1000));

        Handles h;
        // No If-Range: the server answers 206 whatever its tag, and the
        // comparison is ours.
        const auto out = env().run(env().request(id,
                                                 {.url = server().url(route),
                                                  .destination = dest,
                                                  .resume_offset = 1000,
                                                  .baseline = c.baseline},
                                                 h),
                                   h);
        ASSERT_EQ(server().requests(route).size(), 1u);
        EXPECT_EQ(server().requests(route)[0].header("Range"), "bytes=1000-");
        if (c.accepted) {
            ASSERT_NE(as<hd::Completed>(out), nullptr) << describe(out);
            EXPECT_EQ(read_file(dest), body.all());
        } else {
            EXPECT_EQ(failure(out), DownloadError::of(Kind::RepresentationMismatch))
                << describe(out);
            EXPECT_EQ(read_file(part(dest)), body.slice(0, 1000));
        }
        // With a baseline nothing is stored.
        EXPECT_EQ(record(id).source_validators, download_core::SourceValidators{});
    }
}

TEST_F(SingleStream, DestinationCreatedDuringTheTransferKeepsThePartialFile) {
    const auto body = Body::generated(256 * 1024, 11);
    Resource resource;
    resource.body = body;
    resource.rate_limit = 512 * 1024;  // about half a second: reports come in between
    server().set("/d", resource);
    const auto dest = path("d.bin");
    const auto id = env().new_download(server().url("/d"), dest);

    Handles h;
    auto request = env().request(id, {.url = server().url("/d"), .destination = dest}, h);
    h.reports->hook = [dest](const hd::TransferProgress&) {
        if (!std::filesystem::exists(dest)) write_file(dest, "someone else's file");
    };
    const auto out = env().run(std::move(request), h);
    EXPECT_EQ(failure(out), DownloadError::of(Kind::Finalize)) << describe(out);
    // Committed before the move was tried: start-up recovery reads it.
    EXPECT_EQ(record(id).status, download_core::DownloadStatus::Verifying);
    EXPECT_EQ(read_file(dest), "someone else's file");
    EXPECT_EQ(read_file(part(dest)), body.all());
}

// The caller found the partial file's place free; another program's file
// (or, on a disk that ignores case, another download's "A.BIN.part") took
// it before the answer came: it is never opened, emptied or written. A
// start over, whose partial file is its own, still empties it.
TEST_F(SingleStream, APartialFileThatMustBeNewNeverOpensAFileThatTookItsPlace) {
    const auto body = Body::generated(64 * 1024, 5);
    Resource resource;
    resource.body = body;
    server().set("/n", resource);
    for (const bool is_new : {true, false}) {
        SCOPED_TRACE(is_new ? "must be new" : "start over");
        const auto dest = path(is_new ? "new.bin" : "over.bin");
        const auto id = env().new_download(server().url("/n"), dest);
        write_file(part(dest), "someone else's file");
        Handles h;
        auto request = env().request(id, {.url = server().url("/n"), .destination = dest}, h);
        request.partial_is_new = is_new;
        const auto out = env().run(std::move(request), h);
        if (is_new) {
            EXPECT_EQ(failure(out), DownloadError::of(Kind::PlaceTaken)) << describe(out);
            EXPECT_EQ(read_file(part(dest)), "someone else's file");
            EXPECT_FALSE(std::filesystem::exists(dest));
        } else {
            ASSERT_NE(as<hd::Completed>(out), nullptr) << describe(out);
            EXPECT_EQ(read_file(dest), body.all());
        }
    }
}

// A length curl reads otherwise than we would: the leading digits of
// "0x3e8" make it stop after none of the 1000 bytes sent, and a number
// past 64 bits makes it read to the close, which here comes early. Neither
// end proves the file whole.
TEST_F(SingleStream, ABodyWhoseLengthCannotBeReadIsNeverTakenAsTheWholeFile) {
    const std::string body(1000, 'x');
    for (const std::string length : {"0x3e8", "18446744073709551615"}) {
        SCOPED_TRACE(length);
        test_support::KeepAliveScriptedServer raw(
            [&](const test_support::KeepAliveScriptedServer::Seen&) {
                return test_support::KeepAliveScriptedServer::Answer{
                    {{"HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n" + body}}, true};
            });
        const auto dest = path("odd-" + std::to_string(length.size()) + ".bin");
        const auto id = env().new_download(raw.url("/odd"), dest);
        Handles h;
        const auto out =
            env().run(env().request(id, {.url = raw.url("/odd"), .destination = dest}, h), h);
        EXPECT_EQ(failure(out), DownloadError::of(Kind::Network)) << describe(out);
        EXPECT_FALSE(std::filesystem::exists(dest));
    }
}

// A chunked body is framed by its chunks, whatever Content-Length says:
// curl does not read the length then, and the last chunk proves the end.
// An HTTP/1.0 answer may not take a transfer coding; whatever curl makes
// of one, a short body is never taken as the whole file.
TEST_F(SingleStream, AChunkedBodyIsTakenWhateverItsContentLengthSays) {
    struct Case {
        const char* version;
        const char* length;
        bool whole;  // taken as the whole file
    };
    const Case cases[] = {
        {"HTTP/1.1", "0x3e8", true},
        {"HTTP/1.1", "1000, 2000", true},
        {"HTTP/1.1", "18446744073709551615", true},
        {"HTTP/1.0", "0x3e8", false},
    };
    const std::string body(1000, 'x');
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.length);
        test_support::KeepAliveScriptedServer raw(
            [&](const test_support::KeepAliveScriptedServer::Seen&) {
                return test_support::KeepAliveScriptedServer::Answer{
                    {{std::string(c.version) + " 200 OK\r\nContent-Length: " + c.length +
                      "\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + body + "\r\n0\r\n\r\n"}},
                    true};
            });
        const auto dest = path("chunked-" + std::to_string(n++) + ".bin");
        const auto id = env().new_download(raw.url("/chunked"), dest);
        Handles h;
        const auto out =
            env().run(env().request(id, {.url = raw.url("/chunked"), .destination = dest}, h), h);
        if (c.whole) {
            ASSERT_NE(as<hd::Completed>(out), nullptr) << describe(out);
        }
        if (as<hd::Completed>(out)) EXPECT_EQ(read_file(dest), body) << describe(out);
    }
}

TEST_F(SingleStream, StalledServerEndsInTimeout) {
    struct Case {
        const char* name;
        test_support::Stall stall;
    };
    for (const Case c : {Case{"never answers", test_support::Stall::BeforeHead},
                         Case{"head, then no body", test_support::Stall::AfterHead}}) {
        SCOPED_TRACE(c.name);
        Resource resource;
        resource.body = Body::generated(1000);
        resource.stall = c.stall;
        const std::string route = c.stall == test_support::Stall::BeforeHead ? "/s1" : "/s2";
        server().set(route, resource);
        const auto dest = path(route.substr(1));
        const auto id = env().new_download(server().url(route), dest);

        Handles h;
        const auto started = std::chrono::steady_clock::now();
        const auto out = env().run(
            env().request(id, {.url = server().url(route), .destination = dest}, h), h, 20s);
        EXPECT_EQ(failure(out), DownloadError::of(Kind::Timeout)) << describe(out);
        // The limits are 1 s here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        if (c.stall == test_support::Stall::AfterHead) {
            EXPECT_EQ(read_file(part(dest)), "");
        }
    }
}

TEST_F(SingleStream, Answer416ProvesCompletionOnlyForTheBytesHeld) {
    const auto body = Body::generated(1000, 9);
    Resource resource;
    resource.body = body;
    server().set("/c", resource);

    // All 1000 bytes are here: the server's "bytes */1000" proves it.
    {
        const auto dest = path("complete.bin");
        const auto id = env().new_download(server().url("/c"), dest);
        write_file(part(dest), body.all());
        Handles h;
        const auto out = env().run(env().request(id,
                                                 {.url = server().url("/c"),
                                                  .destination = dest,
                                                  .resume_offset = 1000,
                                                  .expected_size = 1000},
                                                 h),
                                   h);
        ASSERT_NE(as<hd::Completed>(out), nullptr) << describe(out);
        EXPECT_EQ(as<hd::Completed>(out)->bytes, 1000);
        EXPECT_EQ(read_file(dest), body.all());
        EXPECT_FALSE(std::filesystem::exists(part(dest)));
        EXPECT_EQ(record(id).status, download_core::DownloadStatus::Verifying);
    }
    // 1200 bytes held of a 1000-byte file: not proof.
    {
        const auto dest = path("longer.bin");
        const auto id = env().new_download(server().url("/c"), dest);
        write_file(part(dest), body.all() + std::string(200, 'x'));
        Handles h;
        const auto out = env().run(
            env().request(
                id, {.url = server().url("/c"), .destination = dest, .resume_offset = 1200}, h),
            h);
        EXPECT_EQ(failure(out), DownloadError::of(Kind::RangeUnsatisfiable)) << describe(out);
        EXPECT_FALSE(std::filesystem::exists(dest));
    }
}

TEST_F(SingleStream, TenRedirectsAreFollowedAndTheEleventhFails) {
    const auto body = Body::generated(3000, 4);
    Resource file;
    file.body = body;
    server().set("/file", file);
    // /a0 -> /a1 -> ... -> /a9 -> /file: ten redirects.
    for (int i = 0; i < 10; ++i) {
        const auto next = i == 9 ? std::string("/file") : "/a" + std::to_string(i + 1);
        server().set("/a" + std::to_string(i), test_support::redirect(i % 2 ? 302 : 307, next));
    }
    // /b0 -> ... -> /b10 -> /file: eleven.
    for (int i = 0; i <= 10; ++i) {
        const auto next = i == 10 ? std::string("/file") : "/b" + std::to_string(i + 1);
        server().set("/b" + std::to_string(i), test_support::redirect(301, next));
    }
    auto credentials =
        download_core::CaptureCredentials::create(server().url("/a0"), {{"sid", "abc", "", false}});
    ASSERT_TRUE(credentials.has_value());

    {
        const auto dest = path("ten.bin");
        const auto id = env().new_download(server().url("/a0"), dest);
        Handles h;
        const auto out = env().run(
            env().request(
                id, {.url = server().url("/a0"), .destination = dest, .credentials = credentials},
                h),
            h);
        ASSERT_NE(as<hd::Completed>(out), nullptr) << describe(out);
        EXPECT_EQ(read_file(dest), body.all());
        const auto log = server().requests();
        ASSERT_EQ(log.size(), 11u);
        for (const auto& r : log) EXPECT_EQ(r.header("Cookie"), "sid=abc") << r.path;
    }
    server().clear_log();
    {
        const auto dest = path("eleven.bin");
        const auto id = env().new_download(server().url("/b0"), dest);
        Handles h;
        const auto out =
            env().run(env().request(id, {.url = server().url("/b0"), .destination = dest}, h), h);
        EXPECT_EQ(failure(out), DownloadError::redirect_error(RedirectErrorKind::LimitExceeded))
            << describe(out);
        EXPECT_EQ(server().requests().size(), 11u);  // the eleventh answer is not followed
        EXPECT_TRUE(server().requests("/file").empty());
    }
}

TEST_F(SingleStream, UnusableFinalStatusesAreHttpStatusWithTheRetryDelay) {
    struct Case {
        int status;
        std::optional<std::string> retry_after;
        std::optional<std::uint64_t> delay_ms;
    };
    const Case cases[] = {
        {503, "30", 30'000},
        {429, "abc", std::nullopt},
        {204, std::nullopt, std::nullopt},
        {304, std::nullopt, std::nullopt},
        {300, std::nullopt, std::nullopt},
        {404, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const auto route = "/status" + std::to_string(c.status);
        Resource resource;
        resource.status = c.status;
        resource.retry_after = c.retry_after;
        server().set(route, resource);
        const auto dest = path(route.substr(1));
        const auto id = env().new_download(server().url(route), dest);
        Handles h;
        const auto out =
            env().run(env().request(id, {.url = server().url(route), .destination = dest}, h), h);
        EXPECT_EQ(failure(out),
                  DownloadError::http_status(static_cast<std::uint16_t>(c.status), c.delay_ms))
            << describe(out);
        EXPECT_FALSE(std::filesystem::exists(part(dest)));
    }
}

TEST_F(SingleStream, ShortBodiesEndInSizeMismatchOrUnexpectedEof) {
    // A resumed answer whose Content-Range promises 1000 bytes in all but
    // whose body ends cleanly at 900.
    {
        const auto body = Body::generated(900, 6);
        Resource resource;
        resource.body = body;
        resource.chunked = true;
        resource.override_headers = {{"Content-Range", "bytes 100-999/1000"}};
        server().set("/short", resource);
        const auto dest = path("short.bin");
        const auto id = env().new_download(server().url("/short"), dest);
        write_file(part(dest), body.slice(0, 100));
        Handles h;
        const auto out = env().run(env().request(id,
                                                 {.url = server().url("/short"),
                                                  .destination = dest,
                                                  .resume_offset = 100,
                                                  .expected_size = 1000},
                                                 h),
                                   h);
        EXPECT_EQ(failure(out), DownloadError::size_mismatch(1000, 900)) << describe(out);
        EXPECT_EQ(read_file(part(dest)), body.all());
        EXPECT_FALSE(std::filesystem::exists(dest));
        // What the file holds goes back with the failure, for the caller to
        // record.
        ASSERT_NE(as<hd::Failed>(out), nullptr);
        EXPECT_EQ(as<hd::Failed>(out)->durable_bytes, 900);
    }
    // The connection closes after 900 of 1000 declared bytes.
    {
        const auto body = Body::generated(1000, 8);
        Resource resource;
        resource.body = body;
        resource.cut_after = 900;
        server().set("/cut", resource);
        const auto dest = path("cut.bin");
        const auto id = env().new_download(server().url("/cut"), dest);
        Handles h;
        const auto out =
            env().run(env().request(id, {.url = server().url("/cut"), .destination = dest}, h), h);
        EXPECT_EQ(failure(out), DownloadError::of(Kind::UnexpectedEof)) << describe(out);
        EXPECT_EQ(read_file(part(dest)), body.slice(0, 900));
        ASSERT_NE(as<hd::Failed>(out), nullptr);
        EXPECT_EQ(as<hd::Failed>(out)->durable_bytes, 900);
    }
    // A failure before the file was opened holds nothing of its own.
    {
        const auto dest = path("missing.bin");
        const auto id = env().new_download(server().url("/missing"), dest);
        Handles h;
        const auto out = env().run(
            env().request(id, {.url = server().url("/missing"), .destination = dest}, h), h);
        ASSERT_NE(as<hd::Failed>(out), nullptr) << describe(out);
        EXPECT_EQ(as<hd::Failed>(out)->durable_bytes, std::nullopt);
    }
}

// A resumed answer that leaves its total open ("*") still has to reach the
// size stored for the download: a server that sends less is no finished file.
TEST_F(SingleStream, ResumedAnswerWithoutATotalMustReachTheStoredSize) {
    const auto body = Body::generated(200, 21);
    Resource resource;
    resource.body = body;
    resource.override_headers = {{"Content-Range", "bytes 100-199/*"}};
    server().set("/open", resource);
    const auto dest = path("open.bin");
    const auto id = env().new_download(server().url("/open"), dest);
    write_file(part(dest), body.slice(0, 100));
    Handles h;
    const auto out = env().run(env().request(id,
                                             {.url = server().url("/open"),
                                              .destination = dest,
                                              .resume_offset = 100,
                                              .expected_size = 2000},
                                             h),
                               h);
    EXPECT_EQ(failure(out), DownloadError::size_mismatch(2000, 200)) << describe(out);
    EXPECT_FALSE(std::filesystem::exists(dest));
    EXPECT_EQ(read_file(part(dest)), body.all());
}

TEST_F(SingleStream, CancelLeavesThePartialFile) {
    const auto body = Body::generated(512 * 1024, 12);
    Resource resource;
    resource.body = body;
    resource.rate_limit = 256 * 1024;
    server().set("/x", resource);
    const auto dest = path("x.bin");
    const auto id = env().new_download(server().url("/x"), dest);

    Handles h;
    auto request = env().request(id, {.url = server().url("/x"), .destination = dest}, h);
    h.reports->hook = [&h](const hd::TransferProgress&) {
        h.control->send(runtime::control_cancel);
    };
    const auto out = env().run(std::move(request), h);
    ASSERT_NE(as<hd::Canceled>(out), nullptr) << describe(out);
    const auto partial = read_file(part(dest));
    ASSERT_FALSE(h.reports->all().empty());
    EXPECT_EQ(static_cast<std::int64_t>(partial.size()), h.reports->all().front().downloaded);
    EXPECT_GT(partial.size(), 0u);
    EXPECT_LT(partial.size(), body.size());
    EXPECT_TRUE(partial == body.slice(0, partial.size()));
    EXPECT_FALSE(std::filesystem::exists(dest));
    EXPECT_EQ(record(id).status, download_core::DownloadStatus::Queued);
}

TEST_F(SingleStream, ControlIsLookedAtBeforeAnythingIsSent) {
    Resource resource;
    resource.body = Body::generated(1000);
    server().set("/ctl", resource);
    const auto dest = path("ctl.bin");
    const auto id = env().new_download(server().url("/ctl"), dest);
    write_file(part(dest), std::string(300, 'p'));

    {
        Handles h;
        auto request = env().request(id, {.url = server().url("/ctl"), .destination = dest}, h);
        h.control->send(runtime::control_pause_all);
        const auto out = env().run(std::move(request), h);
        ASSERT_NE(as<hd::Paused>(out), nullptr) << describe(out);
        EXPECT_EQ(as<hd::Paused>(out)->bytes, 300);  // the partial file as it is
    }
    {
        Handles h;
        auto request = env().request(id, {.url = server().url("/ctl"), .destination = dest}, h);
        h.control->send(runtime::control_cancel);
        EXPECT_NE(as<hd::Canceled>(env().run(std::move(request), h)), nullptr);
    }
    {
        Handles h;
        auto request = env().request(id, {.url = server().url("/ctl"), .destination = dest}, h);
        h.control.reset();  // the registry entry is gone
        const auto out = env().run(std::move(request), h);
        EXPECT_EQ(failure(out), DownloadError::of(Kind::ControlChannelClosed)) << describe(out);
    }
    EXPECT_TRUE(server().requests().empty());
    EXPECT_EQ(read_file(part(dest)), std::string(300, 'p'));
}

TEST_F(SingleStream, ValidatorsThatCannotBeStoredStopBeforeTheFileIsOpened) {
    Resource resource;
    resource.body = Body::generated(1000);
    resource.etag = "\"e\"";
    server().set("/m", resource);
    const auto dest = path("m.bin");
    Handles h;
    // An identifier that no row has: the update changes nothing.
    const auto out = env().run(env().request(download_core::DownloadId::generate(),
                                             {.url = server().url("/m"), .destination = dest}, h),
                               h);
    EXPECT_EQ(failure(out), DownloadError::of(Kind::MetadataPersistFailed)) << describe(out);
    EXPECT_FALSE(std::filesystem::exists(part(dest)));
}

// A pause must not wait for a server that has gone quiet: it ends the wait
// for the answer's head and the wait for the next body chunk at once.
TEST_F(SingleStream, PauseEndsAWaitForAQuietServer) {
    env().downloader().response_head_limit = 30s;
    env().downloader().body_idle_limit = 30s;
    for (const auto stall : {test_support::Stall::BeforeHead, test_support::Stall::AfterHead}) {
        const bool head_sent = stall == test_support::Stall::AfterHead;
        SCOPED_TRACE(head_sent ? "waiting for the body" : "waiting for the head");
        const std::string route = head_sent ? "/quiet-body" : "/quiet-head";
        Resource resource;
        resource.body = Body::generated(1000);
        resource.stall = stall;
        server().set(route, resource);
        const auto dest = path(route.substr(1));
        const auto id = env().new_download(server().url(route), dest);

        Handles h;
        auto future = runtime::spawn(
            env().runtime().executor(),
            hd::download(env().downloader(),
                         env().request(id, {.url = server().url(route), .destination = dest}, h)),
            asio::use_future);
        ASSERT_TRUE(server().wait_for_requests(1, 10s));
        if (head_sent) {
            // The partial file is opened once the head is in.
            const auto opened_by = std::chrono::steady_clock::now() + 10s;
            while (!std::filesystem::exists(part(dest)) &&
                   std::chrono::steady_clock::now() < opened_by)
                std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(100ms);
        h.control->send(runtime::control_pause);
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        const auto out = future.get();
        ASSERT_NE(as<hd::Paused>(out), nullptr) << describe(out);
        EXPECT_EQ(as<hd::Paused>(out)->bytes, 0);
        EXPECT_EQ(std::filesystem::exists(part(dest)), head_sent);
        server().clear_log();
    }
}

// With 64 KiB/s the bucket holds a quarter second, 16384 bytes: time moves
// only when the test says, one second at a time, so between two steps the
// file may grow by at most one bucket.
TEST(SingleStreamLimit, At64KiBPerSecondNoWriteExceeds16384Bytes) {
    TempDir dir;
    auto clock = std::make_shared<download_http::bandwidth::ManualLimiterClock>();
    auto limiter = download_http::bandwidth::new_limiter(clock);
    download_http::bandwidth::set_limit(*limiter, 65'536);
    Env env(dir.path(), limiter);

    const auto body = Body::generated(80 * 1024, 13);
    Resource resource;
    resource.body = body;
    env.server().set("/slow", resource);
    const auto dest = dir.path() / "slow.bin";
    const auto id = env.new_download(env.server().url("/slow"), dest);

    Handles h;
    auto future = runtime::spawn(
        env.runtime().executor(),
        hd::download(env.downloader(), env.request(id, {env.server().url("/slow"), dest}, h)),
        asio::use_future);
    const auto partial = dest.string() + ".part";
    const auto size_now = [&] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(partial, ec);
        return ec ? std::uintmax_t{0} : size;
    };
    std::vector<std::uintmax_t> growth;
    std::uintmax_t last = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (future.wait_for(0s) != std::future_status::ready) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the transfer did not finish";
        // Quiet: the one request is queued and asleep on the clock, so no
        // write is under way and the bucket is empty.
        if (download_http::bandwidth::queued(*limiter) == 1 && clock->sleepers() >= 1) {
            const auto size = size_now();
            if (size != last) growth.push_back(size - last);
            last = size;
            clock->advance(1000);
        }
        std::this_thread::sleep_for(1ms);
    }
    const auto out = future.get();
    ASSERT_NE(as<hd::Completed>(out), nullptr) << describe(out);
    EXPECT_EQ(read_file(dest), body.all());
    growth.push_back(body.size() - last);  // the last step, up to the end
    ASSERT_FALSE(growth.empty());
    for (auto g : growth) EXPECT_LE(g, 16'384u);
    // 80 KiB in buckets of 16 KiB.
    EXPECT_GE(growth.size(), 4u);
}

// Under a low limit one received chunk takes many grants: progress goes
// on between them rather than waiting for the whole chunk.
TEST(SingleStreamLimit, ProgressIsReportedBetweenTheGrantsOfOneChunk) {
    TempDir dir;
    auto clock = std::make_shared<download_http::bandwidth::ManualLimiterClock>();
    auto limiter = download_http::bandwidth::new_limiter(clock);
    download_http::bandwidth::set_limit(*limiter, 65'536);
    Env env(dir.path(), limiter);

    const auto body = Body::generated(160 * 1024, 16);
    Resource resource;
    resource.body = body;
    env.server().set("/chunk", resource);
    const auto dest = dir.path() / "chunk.bin";
    const auto id = env.new_download(env.server().url("/chunk"), dest);

    Handles h;
    auto future = runtime::spawn(
        env.runtime().executor(),
        hd::download(env.downloader(), env.request(id, {env.server().url("/chunk"), dest}, h)),
        asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (future.wait_for(0s) != std::future_status::ready) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the transfer did not finish";
        if (download_http::bandwidth::queued(*limiter) == 1 && clock->sleepers() >= 1) {
            // Longer than the report interval, then one bucket (16 KiB).
            std::this_thread::sleep_for(250ms);
            clock->advance(1000);
        }
        std::this_thread::sleep_for(1ms);
    }
    const auto out = future.get();
    ASSERT_NE(as<hd::Completed>(out), nullptr) << describe(out);
    std::set<std::int64_t> counts;
    for (const auto& r : h.reports->all())
        if (r.downloaded > 0 && r.downloaded < static_cast<std::int64_t>(body.size()))
            counts.insert(r.downloaded);
    // Ten buckets in all: nearly every one is reported on its own.
    EXPECT_GE(counts.size(), 6u);
}

}  // namespace
}  // namespace single_stream_test

namespace single_stream_test {
namespace {

// A pause while the transfer waits for a bandwidth grant drops the rest of
// the chunk: the partial file keeps exactly the bytes written, and a resume
// continues from there.
TEST(SingleStreamLimit, PauseDuringABandwidthWaitKeepsExactlyTheBytesWritten) {
    TempDir dir;
    auto clock = std::make_shared<download_http::bandwidth::ManualLimiterClock>();
    auto limiter = download_http::bandwidth::new_limiter(clock);
    download_http::bandwidth::set_limit(*limiter, 65'536);
    Env env(dir.path(), limiter);

    const auto body = Body::generated(80 * 1024, 14);
    const auto [url, dest, id] = env.serve("p", body, dir.path());

    Handles h;
    auto future = runtime::spawn(env.runtime().executor(),
                                 hd::download(env.downloader(), env.request(id, {url, dest}, h)),
                                 asio::use_future);
    const auto quiet = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (download_http::bandwidth::queued(*limiter) == 1 && clock->sleepers() >= 1)
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };
    ASSERT_TRUE(quiet());
    clock->advance(1000);  // one bucket: 16384 bytes
    ASSERT_TRUE(quiet());
    h.control->send(runtime::control_pause);
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    const auto out = future.get();
    ASSERT_NE(as<hd::Paused>(out), nullptr) << describe(out);
    EXPECT_EQ(as<hd::Paused>(out)->bytes, 16'384);
    EXPECT_EQ(read_file(dest.string() + ".part"), body.slice(0, 16'384));
    EXPECT_EQ(download_http::bandwidth::queued(*limiter), 0u);  // the request was withdrawn

    download_http::bandwidth::set_limit(*limiter, std::nullopt);
    const auto done = env.resume(id, url, dest, 16'384);
    ASSERT_NE(as<hd::Completed>(done), nullptr) << describe(done);
    EXPECT_EQ(file_sha256(dest), body.sha256());
}

}  // namespace
}  // namespace single_stream_test

namespace single_stream_test {
namespace {

// Grants cut the client's 256 KiB chunks into pieces: below 32 KiB they are
// copied, from 32 KiB on they are written from the chunk itself, which the
// client must not get back (and refill with later bytes) before its last
// piece is on disk. The time steps leave a chunk partly granted across
// waits, and the pause comes while one is.
TEST(SingleStreamLimit, PiecesOfAChunkReachTheFileInOrderAlsoAcrossAPause) {
    struct Case {
        const char* name;
        std::uint64_t limit;    // bytes per second
        std::uint64_t step_ms;  // clock step once quiet
    };
    const Case cases[] = {
        {"16 KiB pieces, copied", 65'536, 250},
        {"64 KiB pieces and a 38 KiB rest, from the chunk", 1'048'576, 100},
        {"several grants a step under a fast limit", 33'554'432, 5},
    };
    for (const auto& c : cases) {
        for (const bool pause : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (pause ? ", paused" : ", to the end"));
            TempDir dir;
            auto clock = std::make_shared<download_http::bandwidth::ManualLimiterClock>();
            auto limiter = download_http::bandwidth::new_limiter(clock);
            download_http::bandwidth::set_limit(*limiter, c.limit);
            Env env(dir.path(), limiter);

            const auto body = Body::generated(c.limit == 65'536 ? 160 * 1024 : 1536 * 1024, 15);
            const auto [url, dest, id] = env.serve("c", body, dir.path());

            Handles h;
            auto future = runtime::spawn(
                env.runtime().executor(),
                hd::download(env.downloader(), env.request(id, {url, dest}, h)), asio::use_future);
            const auto quiet = [&] {
                return download_http::bandwidth::queued(*limiter) == 1 && clock->sleepers() >= 1;
            };
            int steps = 0;
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (future.wait_for(1ms) != std::future_status::ready) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the transfer did not end";
                if (!quiet()) continue;
                if (pause && steps == 5) {
                    h.control->send(runtime::control_pause);
                    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
                    break;
                }
                clock->advance(c.step_ms);
                ++steps;
            }
            const auto out = future.get();
            if (!pause) {
                ASSERT_NE(as<hd::Completed>(out), nullptr) << describe(out);
                EXPECT_EQ(file_sha256(dest), body.sha256());
                continue;
            }
            ASSERT_NE(as<hd::Paused>(out), nullptr) << describe(out);
            const std::int64_t held = as<hd::Paused>(out)->bytes;
            EXPECT_GT(held, 0);
            EXPECT_EQ(read_file(dest.string() + ".part"),
                      body.slice(0, static_cast<std::size_t>(held)));

            download_http::bandwidth::set_limit(*limiter, std::nullopt);
            const auto done = env.resume(id, url, dest, held);
            ASSERT_NE(as<hd::Completed>(done), nullptr) << describe(done);
            EXPECT_EQ(file_sha256(dest), body.sha256());
        }
    }
}

// On the steady clock the write of what was granted runs while the loop
// waits in the limiter's line. The file still grows at the limit: no second
// of its growth holds more than a second of the rate and the bucket, the
// bytes land in order, and a pause that comes during a wait keeps exactly
// the bytes counted.
TEST(SingleStreamLimit, OnTheSteadyClockTheFileGrowsAtTheLimitAndAPauseKeepsItWhole) {
    constexpr std::uint64_t limit = 1'048'576;
    const auto bucket = download_http::bandwidth::capacity(limit);
    for (const bool pause : {false, true}) {
        SCOPED_TRACE(pause ? "paused after 1 MiB" : "to the end");
        TempDir dir;
        auto limiter = download_http::bandwidth::new_limiter();
        download_http::bandwidth::set_limit(*limiter, limit);
        Env env(dir.path(), limiter);

        const auto body = Body::generated(5 * 512 * 1024, pause ? 17 : 18);
        const auto [url, dest, id] = env.serve("s", body, dir.path());

        Handles h;
        auto request = env.request(id, {url, dest}, h);
        if (pause) {
            h.reports->hook = [&h](const hd::TransferProgress& p) {
                if (p.downloaded >= MiB) h.control->send(runtime::control_pause);
            };
        }
        const auto began = std::chrono::steady_clock::now();
        auto future =
            runtime::spawn(env.runtime().executor(),
                           hd::download(env.downloader(), std::move(request)), asio::use_future);
        const auto partial = dest.string() + ".part";
        struct Sample {
            std::chrono::steady_clock::time_point at;
            std::uintmax_t size;
        };
        std::vector<Sample> samples;
        while (future.wait_for(5ms) != std::future_status::ready) {
            ASSERT_LT(std::chrono::steady_clock::now() - began, 30s) << "the transfer did not end";
            std::error_code ec;
            const auto size = std::filesystem::file_size(partial, ec);
            if (!ec) samples.push_back({std::chrono::steady_clock::now(), size});
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const auto out = future.get();

        // Every window of a second or more, from each sample on.
        double fastest = 0;
        for (std::size_t i = 0, j = 0; i < samples.size(); ++i) {
            while (j < samples.size() && samples[j].at - samples[i].at < 1s) ++j;
            if (j == samples.size()) break;
            const double span =
                std::chrono::duration<double>(samples[j].at - samples[i].at).count();
            fastest =
                std::max(fastest, static_cast<double>(samples[j].size - samples[i].size) / span);
        }
        EXPECT_LE(fastest, static_cast<double>(limit + bucket));

        if (!pause) {
            ASSERT_NE(as<hd::Completed>(out), nullptr) << describe(out);
            EXPECT_EQ(file_sha256(dest), body.sha256());
            EXPECT_GT(fastest, 0.0);
            // The bucket starts empty: no faster than the limit all through.
            EXPECT_GE(seconds, static_cast<double>(body.size() - bucket) / limit);
            continue;
        }
        ASSERT_NE(as<hd::Paused>(out), nullptr) << describe(out);
        const std::int64_t held = as<hd::Paused>(out)->bytes;
        EXPECT_GE(held, MiB);
        EXPECT_LT(held, static_cast<std::int64_t>(body.size()));
        EXPECT_EQ(read_file(partial), body.slice(0, static_cast<std::size_t>(held)));
        download_http::bandwidth::set_limit(*limiter, std::nullopt);
        const auto done = env.resume(id, url, dest, held);
        ASSERT_NE(as<hd::Completed>(done), nullptr) << describe(done);
        EXPECT_EQ(file_sha256(dest), body.sha256());
    }
}

// Under a limit the network side sleeps several of the limiter's pauses
// at a time, but the file still grows by one pause's share at a time.
TEST(SingleStreamLimit, OnTheSteadyClockTheFileGrowsByOnePausesShareAtATime) {
    constexpr std::uint64_t limit = 1'048'576;
    const auto step = limit * download_http::bandwidth::head_pause_ms(limit) / 1000;
    ASSERT_GT(download_http::bandwidth::paced_pause_ms(limit),
              2 * download_http::bandwidth::head_pause_ms(limit));
    TempDir dir;
    auto limiter = download_http::bandwidth::new_limiter();
    download_http::bandwidth::set_limit(*limiter, limit);
    Env env(dir.path(), limiter);

    const auto body = Body::generated(3 * MiB, 23);
    const auto [url, dest, id] = env.serve("p", body, dir.path());
    Handles h;
    auto future = runtime::spawn(env.runtime().executor(),
                                 hd::download(env.downloader(), env.request(id, {url, dest}, h)),
                                 asio::use_future);
    const auto partial = dest.string() + ".part";
    std::uintmax_t last = 0;
    auto last_at = std::chrono::steady_clock::now();
    // The last look before the size changed last: the write that changed
    // it came after that.
    auto unchanged_at = last_at;
    std::size_t grew = 0;
    std::size_t jumps = 0;     // growths past what the time between two looks explains
    std::size_t overruns = 0;  // growths past what accrued since the write before
    std::uintmax_t widest = 0;
    const auto began = std::chrono::steady_clock::now();
    while (future.wait_for(1ms) != std::future_status::ready) {
        ASSERT_LT(std::chrono::steady_clock::now() - began, 30s) << "the transfer did not end";
        std::error_code ec;
        const auto size = std::filesystem::file_size(partial, ec);
        const auto at = std::chrono::steady_clock::now();
        // The end writes what is left at once: only the first two thirds.
        // The write that opens the file holds what came before it: from the
        // first bytes on.
        if (ec || size > 2 * MiB) continue;
        const auto accrued = [&](std::chrono::steady_clock::time_point from) {
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at - from);
            return limit * static_cast<std::uint64_t>(us.count()) / 1'000'000;
        };
        if (last > 0 && size > last) {
            ++grew;
            // What accrued between the two looks, and two steps for a step
            // that came late (it writes what is due by then); a whole
            // sleep's grant at once is four steps, in a millisecond.
            if (size - last > accrued(last_at) + 2 * step) {
                ++jumps;
                widest = std::max(widest, size - last);
            }
            // A step that came later still writes no more than accrued
            // since the write before it.
            if (size - last > accrued(unchanged_at) + 2 * step) ++overruns;
        }
        if (size != last) unchanged_at = last_at;
        last = size;
        last_at = at;
    }
    const auto out = future.get();
    ASSERT_NE(as<hd::Completed>(out), nullptr) << describe(out);
    EXPECT_EQ(file_sha256(dest), body.sha256());
    EXPECT_GT(grew, 20u);
    EXPECT_EQ(overruns, 0u);
    // A step whose timer fired late on a loaded machine shows now and then
    // as a jump; a whole sleep's grant written at once makes nearly every
    // growth one.
    EXPECT_LE(jumps * 10, grew) << jumps << " of " << grew << " growths jumped; the widest grew "
                                << widest << " bytes; a step is " << step;
}

}  // namespace
}  // namespace single_stream_test
