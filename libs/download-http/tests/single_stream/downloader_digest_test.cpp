// The SHA-256 a single stream takes of its file as it writes it, against the
// test server and a real store: it is the saved file's own digest (checked
// with another implementation) whenever the stream wrote the file whole from
// byte 0, over one batch or many, with the finish in the last write's job or
// in a trip of its own; a resumed stream, which never saw the bytes before
// its start, hands none back.
#include <gtest/gtest.h>

#include "download_http/body_loop.hpp"
#include "downloader_env.hpp"
#include "persistence/details.hpp"

namespace single_stream_test {
namespace {

constexpr std::int64_t KiB = 1024;

class DigestAsWrittenTest : public EnvTest {
  protected:
    // `final_progress`: the finish runs on the pool, in the last write's job
    // (or a trip of its own when nothing was left to write).
    hd::SingleStreamRequest request(const download_core::DownloadId& id, const AttemptSpec& spec,
                                    Handles& handles, bool final_progress) {
        auto request = env().request(id, spec, handles);
        request.digest_as_written = true;
        if (final_progress) {
            request.final_progress = [](hd::SingleStreamContext&, hd::TransferProgress,
                                        persistence::Connection&) {
                return std::function<void()>{};
            };
        }
        return request;
    }
};

TEST_F(DigestAsWrittenTest, AFileWrittenWholeFromByteZeroCarriesItsOwnDigest) {
    struct Case {
        const char* name;
        std::uint64_t size;
        bool final_progress;
        std::uint64_t rate;  // 0: unthrottled
    };
    const Case cases[] = {
        {"one batch, finish on the last write", 64 * KiB, true, 0},
        {"one batch, finish in trips of its own", 64 * KiB, false, 0},
        // Paced, so the body comes in many chunks and goes out in many
        // batches: their order is the file's.
        {"many batches", 3 * download_http::body::write_batch_bytes + 12345, true, 16 << 20},
        {"empty body", 0, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto body = Body::generated(c.size, 11 + static_cast<std::uint32_t>(&c - cases));
        Resource resource;
        resource.body = body;
        if (c.rate) resource.rate_limit = c.rate;
        const std::string route = "/d-" + std::to_string(&c - cases);
        server().set(route, resource);
        const auto dest = path(route.substr(1) + ".bin");
        const auto id = env().new_download(server().url(route), dest);

        Handles h;
        const auto out = env().run(
            request(id, {.url = server().url(route), .destination = dest}, h, c.final_progress), h);
        const auto* done = as<hd::Completed>(out);
        ASSERT_NE(done, nullptr) << describe(out);
        ASSERT_TRUE(done->sha256.has_value());
        EXPECT_EQ(*done->sha256, file_sha256(dest));
        EXPECT_EQ(*done->sha256, body.sha256());
    }
}

TEST_F(DigestAsWrittenTest, OnlyAStreamThatWroteTheWholeFileHandsADigestBack) {
    const auto body = Body::generated(200 * KiB, 5);
    Resource resource;
    resource.body = body;
    resource.etag = "\"r\"";
    server().set("/r", resource);
    Resource whole = resource;
    whole.ranges = false;
    server().set("/w", whole);
    const hd::StoredBaseline baseline{200 * KiB, download_core::SourceValidators{"\"r\"", {}}};

    {
        SCOPED_TRACE("resumed from the middle");
        const auto dest = path("r.bin");
        const auto id = env().new_download(server().url("/r"), dest);
        write_file(part(dest), body.slice(0, 70 * KiB));
        Handles h;
        const auto out = env().run(request(id,
                                           {.url = server().url("/r"),
                                            .destination = dest,
                                            .resume_offset = 70 * KiB,
                                            .expected_size = 200 * KiB,
                                            .if_range = "\"r\"",
                                            .baseline = baseline},
                                           h, true),
                                   h);
        ASSERT_NE(as<hd::Completed>(out), nullptr) << describe(out);
        EXPECT_EQ(as<hd::Completed>(out)->sha256, std::nullopt);
        EXPECT_EQ(file_sha256(dest), body.sha256());
    }
    {
        SCOPED_TRACE("a resume answered with the whole file starts over from byte 0");
        const auto dest = path("w.bin");
        const auto id = env().new_download(server().url("/w"), dest);
        write_file(part(dest), std::string(70 * KiB, 'x'));
        Handles h;
        auto restarting = request(id,
                                  {.url = server().url("/w"),
                                   .destination = dest,
                                   .resume_offset = 70 * KiB,
                                   .expected_size = 200 * KiB,
                                   .if_range = "\"r\"",
                                   .baseline = baseline},
                                  h, true);
        restarting.restart_if_range_ignored = true;
        const auto out = env().run(std::move(restarting), h);
        ASSERT_NE(as<hd::Completed>(out), nullptr) << describe(out);
        ASSERT_TRUE(as<hd::Completed>(out)->sha256.has_value());
        EXPECT_EQ(*as<hd::Completed>(out)->sha256, file_sha256(dest));
        EXPECT_EQ(*as<hd::Completed>(out)->sha256, body.sha256());
    }
    {
        SCOPED_TRACE("not asked for");
        const auto dest = path("n.bin");
        const auto id = env().new_download(server().url("/r"), dest);
        Handles h;
        auto plain = request(id, {.url = server().url("/r"), .destination = dest}, h, true);
        plain.digest_as_written = false;
        const auto out = env().run(std::move(plain), h);
        ASSERT_NE(as<hd::Completed>(out), nullptr) << describe(out);
        EXPECT_EQ(as<hd::Completed>(out)->sha256, std::nullopt);
    }
}

}  // namespace
}  // namespace single_stream_test
