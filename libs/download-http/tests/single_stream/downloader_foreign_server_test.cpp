// Single-stream transfers against servers that answer what was not asked:
// partial answers to a plain GET, encoded answers to a resume. Bytes that
// do not belong at their place in the file must never reach it, or a later
// resume continues after them and the file completes corrupted.
#include <gtest/gtest.h>

#include "downloader_env.hpp"
#include "persistence/details.hpp"
#include "test_support/content.hpp"

namespace single_stream_test {
namespace {

using ForeignServer = EnvTest;

// A plain GET (no Range) answered 206: only a range starting at the first
// byte can be written from the start of the file, and only a known total
// can tell whether the range is the whole file.
TEST_F(ForeignServer, PartialAnswerToAPlainGetMustStartAtTheFirstByte) {
    struct Case {
        const char* name;
        std::uint64_t first;
        std::optional<std::string> content_range;
        bool accepted;
    };
    const Case cases[] = {
        {"from the first byte", 0, "bytes 0-3999/4000", true},
        {"from the first byte, no total", 0, "bytes 0-3999/*", false},
        {"from the middle", 2000, "bytes 2000-3999/4000", false},
        {"no Content-Range", 2000, std::nullopt, false},
        {"unreadable Content-Range", 2000, "bytes x-3999/4000", false},
    };
    const auto body = Body::generated(4000, 31);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string route = "/p" + std::to_string(n);
        const auto dest = path("p" + std::to_string(n++) + ".bin");
        Resource resource;
        resource.status = 206;
        resource.etag = "\"p1\"";
        resource.body = Body::text(body.slice(c.first, static_cast<std::size_t>(4000 - c.first)));
        if (c.content_range) resource.extra_headers = {{"Content-Range", *c.content_range}};
        server().set(route, resource);
        const auto id = env().new_download(server().url(route), dest);

        Handles h;
        const auto out =
            env().run(env().request(id, {.url = server().url(route), .destination = dest}, h), h);
        if (c.accepted) {
            ASSERT_NE(as<hd::Completed>(out), nullptr) << describe(out);
            EXPECT_EQ(read_file(dest), body.all());
        } else {
            EXPECT_EQ(failure(out), DownloadError::of(Kind::InvalidContentRange)) << describe(out);
            EXPECT_FALSE(std::filesystem::exists(part(dest)));
            EXPECT_FALSE(std::filesystem::exists(dest));
        }
    }
}

// What the misplaced bytes lead to: the first answer is cut short, the
// stored tag lets the next attempt resume after what is in the file, and
// that attempt (now answered properly) must not complete a file whose
// start holds the middle of the source.
TEST_F(ForeignServer, MisplacedPartialAnswerNeverCompletesACorruptedFile) {
    const auto body = Body::generated(4000, 32);
    server().set_handler("/m", [body](const test_support::RequestRecord&, std::uint64_t index) {
        Resource resource;
        resource.etag = "\"m1\"";
        resource.body = body;
        if (index == 0) {
            resource.status = 206;
            resource.body = Body::text(body.slice(2000, 2000));
            resource.extra_headers = {{"Content-Range", "bytes 2000-3999/4000"}};
            resource.cut_after = 500;
        }
        return resource;
    });
    const auto url = server().url("/m");
    const auto dest = path("m.bin");
    const auto id = env().new_download(url, dest);

    Handles h;
    const auto first = env().run(env().request(id, {.url = url, .destination = dest}, h), h);
    ASSERT_NE(as<hd::Failed>(first), nullptr) << describe(first);
    if (std::filesystem::exists(part(dest))) {
        const auto held = static_cast<std::int64_t>(std::filesystem::file_size(part(dest)));
        const auto again = env().resume(id, url, dest, held);
        if (as<hd::Completed>(again)) {
            EXPECT_EQ(read_file(dest), body.all());
        }
    }
}

// A resumed answer in another content coding carries bytes of another
// representation; appended after the identity bytes already held they
// corrupt the file.
TEST_F(ForeignServer, EncodedAnswerToAResumeLeavesThePartialFileAlone) {
    struct Case {
        const char* name;
        std::optional<std::string> coding;
        bool accepted;
    };
    const Case cases[] = {
        {"gzip", "gzip", false},
        {"br", "br", false},
        {"gzip after identity", "identity, gzip", false},
        {"identity", "identity", true},
        {"IDENTITY padded", "  IDENTITY ", true},
        {"none", std::nullopt, true},
    };
    const auto body = Body::generated(4000, 33);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string route = "/e" + std::to_string(n);
        const auto dest = path("e" + std::to_string(n++) + ".bin");
        Resource resource;
        resource.status = 206;
        resource.etag = "\"e1\"";
        resource.body = c.accepted ? Body::text(body.slice(1000, 3000))
                                   : Body::text(test_support::gzip_stored(body.slice(1000, 3000)));
        resource.extra_headers = {{"Content-Range", "bytes 1000-3999/4000"}};
        if (c.coding) resource.extra_headers.push_back({"Content-Encoding", *c.coding});
        server().set(route, resource);
        const auto id = env().new_download(server().url(route), dest);
        write_file(part(dest), body.slice(0, 1000));

        Handles h;
        const auto out =
            env().run(env().request(id,
                                    {.url = server().url(route),
                                     .destination = dest,
                                     .resume_offset = 1000,
                                     .expected_size = 4000,
                                     .if_range = "\"e1\"",
                                     .baseline = hd::StoredBaseline{4000, {"\"e1\"", {}}}},
                                    h),
                      h);
        if (c.accepted) {
            ASSERT_NE(as<hd::Completed>(out), nullptr) << describe(out);
            EXPECT_EQ(read_file(dest), body.all());
        } else {
            EXPECT_EQ(failure(out), DownloadError::of(Kind::InvalidContentRange)) << describe(out);
            EXPECT_EQ(read_file(part(dest)), body.slice(0, 1000));
        }
    }
}

// What the encoded bytes lead to: the encoded answer is cut short (a
// truncation the next attempt resumes from), and the next answer, a
// proper one, must not complete a file with the encoded bytes inside.
TEST_F(ForeignServer, EncodedResumeNeverCompletesACorruptedFile) {
    const auto body = Body::generated(4000, 34);
    server().set_handler("/z", [body](const test_support::RequestRecord&, std::uint64_t index) {
        Resource resource;
        resource.etag = "\"z1\"";
        resource.body = body;
        if (index == 0) {
            resource.status = 206;
            resource.body = Body::text(test_support::gzip_stored(body.slice(1000, 3000)));
            resource.extra_headers = {{"Content-Range", "bytes 1000-3999/4000"},
                                      {"Content-Encoding", "gzip"}};
            resource.cut_after = 1500;
        }
        return resource;
    });
    const auto url = server().url("/z");
    const auto dest = path("z.bin");
    const auto id = env().new_download(url, dest);
    const download_core::SourceValidators stored{"\"z1\"", std::nullopt};
    ASSERT_EQ(env().store().run(persistence::set_source_validators, id, stored,
                                std::optional<std::int64_t>(4000)),
              1);
    write_file(part(dest), body.slice(0, 1000));

    const auto first = env().resume(id, url, dest, 1000);
    ASSERT_NE(as<hd::Failed>(first), nullptr) << describe(first);
    const auto held = static_cast<std::int64_t>(std::filesystem::file_size(part(dest)));
    const auto again = env().resume(id, url, dest, held);
    if (as<hd::Completed>(again)) {
        EXPECT_EQ(read_file(dest), body.all());
    }
}

// A body that runs past the size its answer declared (no Content-Length
// holds it back) can be nothing the file needs: the transfer stops there
// instead of writing on until the body ends or the volume is full.
TEST_F(ForeignServer, BodyPastTheDeclaredTotalIsNotWritten) {
    struct Case {
        const char* name;
        std::optional<std::string> content_range;
        std::int64_t resume_offset;
    };
    const Case cases[] = {
        {"fresh 206 from the first byte", "bytes 0-3999/4000", 0},
        {"resumed 206", "bytes 1000-3999/4000", 1000},
        {"resumed 206 with an open total", "bytes 1000-3999/*", 1000},
    };
    const auto body = Body::generated(4000, 35);
    const auto endless = Body::generated(8 * 1024 * 1024, 35);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string route = "/o" + std::to_string(n);
        const auto dest = path("o" + std::to_string(n++) + ".bin");
        Resource resource;
        resource.status = 206;
        resource.etag = "\"o1\"";
        const auto from = static_cast<std::uint64_t>(c.resume_offset);
        resource.body =
            Body::text(endless.slice(from, static_cast<std::size_t>(endless.size() - from)));
        resource.chunked = true;
        resource.extra_headers = {{"Content-Range", *c.content_range}};
        server().set(route, resource);
        const auto id = env().new_download(server().url(route), dest);
        if (c.resume_offset > 0) write_file(part(dest), body.slice(0, 1000));

        Handles h;
        AttemptSpec spec{.url = server().url(route), .destination = dest};
        if (c.resume_offset > 0) {
            spec.resume_offset = c.resume_offset;
            spec.expected_size = 4000;
            spec.baseline = hd::StoredBaseline{4000, {"\"o1\"", {}}};
        }
        const auto out = env().run(env().request(id, spec, h), h);
        const auto error = failure(out);
        ASSERT_TRUE(error) << describe(out);
        EXPECT_EQ(error->kind, Kind::SizeMismatch) << describe(out);
        EXPECT_FALSE(std::filesystem::exists(dest));
        // What is held is the start of the file, and no more than it.
        const auto held = read_file(part(dest));
        EXPECT_LE(held.size(), 4000u);
        EXPECT_GE(held.size(), static_cast<std::size_t>(c.resume_offset));
        EXPECT_EQ(held, body.slice(0, std::min<std::size_t>(held.size(), 4000)));
    }
}

}  // namespace
}  // namespace single_stream_test
