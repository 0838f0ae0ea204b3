// A file stored with a content coding (a .tar.gz served with
// Content-Encoding: gzip) is saved as sent: its bytes are the coded ones,
// and a resume continues them only with an answer in the same coding.
#include <gtest/gtest.h>

#include "downloader_env.hpp"
#include "persistence/details.hpp"
#include "test_support/content.hpp"

namespace single_stream_test {
namespace {

class ContentCoding : public EnvTest {
  protected:
    download_core::DownloadRecord record(const download_core::DownloadId& id) {
        return env_->store().run(persistence::get_download, id).value();
    }
    std::int64_t held(const std::filesystem::path& dest) {
        if (!std::filesystem::exists(part(dest))) return 0;
        return static_cast<std::int64_t>(std::filesystem::file_size(part(dest)));
    }
};

// The object as the server stores it: a gzip member, sent as is.
Resource coded_object(const Body& stored, const std::string& etag) {
    Resource resource;
    resource.body = stored;
    resource.content_encoding = "gzip";
    resource.content_type = "application/x-tar";
    resource.etag = etag;
    return resource;
}

// Cut by the server or paused by the user part way through the first
// answer, the next attempt resumes with a ranged GET answered in gzip and
// completes the file byte for byte as stored.
TEST_F(ContentCoding, ACodedFileStoppedMidBodyResumesToTheStoredBytes) {
    const Body stored =
        Body::text(test_support::gzip_stored(Body::generated(1024 * 1024, 41).all()));
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "cut");
        const std::string route = paused ? "/paused.tar.gz" : "/cut.tar.gz";
        auto resource = coded_object(stored, "\"t1\"");
        if (paused) {
            resource.rate_limit = 1024 * 1024;  // about a second: the pause lands early
            server().set(route, resource);
        } else {
            server().set_handler(
                route, [resource](const test_support::RequestRecord&, std::uint64_t index) {
                    auto answer = resource;
                    if (index == 0) answer.cut_after = 300'000;
                    return answer;
                });
        }
        const auto url = server().url(route);
        const auto dest = path(route.substr(1));
        const auto id = env().new_download(url, dest);

        Handles first;
        auto request = env().request(id, {.url = url, .destination = dest}, first);
        if (paused)
            first.reports->hook = [&first](const hd::TransferProgress& p) {
                if (p.downloaded > 0) first.control->send(runtime::control_pause);
            };
        const auto stopped = env().run(std::move(request), first);
        if (paused) {
            ASSERT_NE(as<hd::Paused>(stopped), nullptr) << describe(stopped);
        } else {
            ASSERT_NE(as<hd::Failed>(stopped), nullptr) << describe(stopped);
        }
        const auto bytes = held(dest);
        ASSERT_GT(bytes, 0);
        ASSERT_LT(bytes, static_cast<std::int64_t>(stored.size()));
        EXPECT_EQ(record(id).source_validators.content_coding, "gzip");

        const auto done = env().resume(id, url, dest, bytes);
        ASSERT_NE(as<hd::Completed>(done), nullptr) << describe(done);
        EXPECT_EQ(file_sha256(dest), stored.sha256());
        const auto log = server().requests(route);
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[1].header("Range"), "bytes=" + std::to_string(bytes) + "-");
    }
}

// The coding recorded for the held bytes against the coding of the resumed
// answer: only the same list of codings (in any case) continues them.
TEST_F(ContentCoding, AResumeContinuesOnlyTheCodingOfTheHeldBytes) {
    struct Case {
        const char* name;
        std::optional<std::string> held;      // as recorded
        std::optional<std::string> answered;  // Content-Encoding of the 206
        bool accepted;
    };
    const Case cases[] = {
        {"identity held, gzip answered", std::nullopt, "gzip", false},
        {"gzip held, no coding answered", "gzip", std::nullopt, false},
        {"gzip held, identity answered", "gzip", "identity", false},
        {"gzip held, br answered", "gzip", "br", false},
        {"gzip held, gzip and br answered", "gzip", "gzip, br", false},
        {"gzip and br held, gzip answered", "gzip, br", "gzip", false},
        {"gzip held, GZIP answered", "gzip", " GZIP ", true},
        {"gzip and br held, the same list answered", "gzip, br", "gzip,BR", true},
        {"identity held, identity answered", std::nullopt, "identity", true},
        {"identity held, nothing answered", std::nullopt, std::nullopt, true},
    };
    const auto body = Body::generated(4000, 42);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string route = "/c" + std::to_string(n);
        const auto dest = path("c" + std::to_string(n++) + ".bin");
        Resource resource;
        resource.body = body;
        resource.etag = "\"c1\"";
        resource.content_encoding = c.answered;
        server().set(route, resource);
        const auto url = server().url(route);
        const auto id = env().new_download(url, dest);
        ASSERT_EQ(env().store().run(persistence::set_source_validators, id,
                                    download_core::SourceValidators{"\"c1\"", std::nullopt, c.held},
                                    std::optional<std::int64_t>(4000)),
                  1);
        write_file(part(dest), body.slice(0, 1000));

        const auto out = env().resume(id, url, dest, 1000);
        if (c.accepted) {
            ASSERT_NE(as<hd::Completed>(out), nullptr) << describe(out);
            EXPECT_EQ(read_file(dest), body.all());
        } else {
            EXPECT_EQ(failure(out), DownloadError::of(Kind::InvalidContentRange)) << describe(out);
            EXPECT_EQ(read_file(part(dest)), body.slice(0, 1000));
            EXPECT_FALSE(std::filesystem::exists(dest));
        }
        EXPECT_EQ(record(id).source_validators.content_coding, c.held);
    }
}

// An automatic retry whose resume is answered with the whole file starts
// the partial file over in that answer's coding: that coding is recorded,
// so the next resume continues it (and an identity one would not).
TEST_F(ContentCoding, AStartOverInAnotherCodingRecordsThatCoding) {
    const Body stored = Body::text(test_support::gzip_stored(Body::generated(200'000, 43).all()));
    auto resource = coded_object(stored, "\"s1\"");
    server().set_handler("/s", [resource](const test_support::RequestRecord&, std::uint64_t index) {
        auto answer = resource;
        if (index == 0) {
            answer.ranges = false;  // the whole file, 200, cut part way
            answer.cut_after = 50'000;
        }
        return answer;
    });
    const auto url = server().url("/s");
    const auto dest = path("s.tar.gz");
    const auto id = env().new_download(url, dest);
    // Recorded as identity (a row from before the coding was kept), with
    // bytes of an earlier attempt held.
    ASSERT_EQ(env().store().run(persistence::set_source_validators, id,
                                download_core::SourceValidators{"\"s1\"", std::nullopt},
                                std::optional<std::int64_t>(stored.size())),
              1);
    write_file(part(dest), std::string(1000, 'x'));

    Handles h;
    auto request = env().request(
        id,
        {.url = url,
         .destination = dest,
         .resume_offset = 1000,
         .expected_size = static_cast<std::int64_t>(stored.size()),
         .if_range = "\"s1\"",
         .baseline = hd::StoredBaseline{static_cast<std::int64_t>(stored.size()),
                                        download_core::SourceValidators{"\"s1\"", std::nullopt}}},
        h);
    request.restart_if_range_ignored = true;
    const auto cut = env().run(std::move(request), h);
    ASSERT_NE(as<hd::Failed>(cut), nullptr) << describe(cut);
    const auto bytes = held(dest);
    ASSERT_GT(bytes, 0);
    EXPECT_EQ(read_file(part(dest)), stored.slice(0, static_cast<std::size_t>(bytes)));
    const auto after = record(id);
    EXPECT_EQ(after.source_validators.content_coding, "gzip");
    EXPECT_EQ(after.source_validators.etag, "\"s1\"");
    EXPECT_EQ(after.expected_size, static_cast<std::int64_t>(stored.size()));

    const auto done = env().resume(id, url, dest, bytes);
    ASSERT_NE(as<hd::Completed>(done), nullptr) << describe(done);
    EXPECT_EQ(file_sha256(dest), stored.sha256());
}

}  // namespace
}  // namespace single_stream_test
