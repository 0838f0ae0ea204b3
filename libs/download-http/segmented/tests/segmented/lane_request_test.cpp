// A lane's range request and the checks on its answer, before any write.
#include "segmented/lane_request.hpp"

#include <gtest/gtest.h>

namespace segmented::protocol {
namespace {

using download_http::DownloadError;
using VCode = ProtocolViolation::Code;

// The tests use the default total of 16,777,216 bytes, so their Content-Range values and the
// strong tag "abc" have to agree with this probe.
OriginRangeProbe seed(std::int64_t total = 16'777'216) {
    return OriginRangeProbe{whatwg::parse("http://127.0.0.1:8080/file.bin").value(),
                            download_core::StrongEtag::parse("\"abc\"").value(), std::nullopt,
                            total};
}

TEST(UnitRangeTest, RefusesInvalidUnitsWithoutARequest) {
    struct Case {
        std::int64_t start, end, next, total;
    };
    // Each row breaks one rule on start, end, next offset or total, and all must give the same
    // BadRangeRequest error. The end is exclusive and may equal the total but not pass it.
    const Case bad[] = {
        {0, 10, 10, 10},   // nothing left
        {0, 20, 5, 10},    // beyond the total
        {-1, 10, 0, 10},   // negative start
        {10, 10, 10, 20},  // empty unit
        {10, 20, 9, 20},   // next before start
    };
    for (const auto& c : bad) {
        EXPECT_EQ(unit_request_length(c.start, c.end, c.next, c.total).error(),
                  ProtocolViolation::of(VCode::BadRangeRequest));
    }
    // The smallest request still allowed: with next at 9 and an exclusive end of 10, one byte is
    // left.
    EXPECT_EQ(unit_request_length(0, 10, 9, 10).value(), 1);
}

TEST(UnitRangeTest, RangeHeaderAndRequestShape) {
    // The unit is the second half of the file. Its exclusive end 16,777,216 turns into the
    // inclusive last byte 16,777,215 that the Range header needs; without that step the request
    // would reach one byte past the unit.
    const auto range = unit_range(8'388'608, 16'777'216, 8'388'608, 16'777'216).value();
    EXPECT_EQ(range_header_value(range), "bytes=8388608-16777215");
    const auto request = lane_request(seed(), range);
    EXPECT_EQ(request.url, "http://127.0.0.1:8080/file.bin");
    EXPECT_EQ(http_client::find_header(request.headers, "Range"), "bytes=8388608-16777215");
    // Makes the request conditional on the probed version, so a changed file is answered with 412
    // and not with bytes that don't fit those already written.
    EXPECT_EQ(http_client::find_header(request.headers, "If-Match"), "\"abc\"");
    // Offsets count bytes of the plain file, so a compressed answer could not be written at the
    // unit's position.
    EXPECT_EQ(http_client::find_header(request.headers, "Accept-Encoding"), "identity");
    EXPECT_EQ(request.version, http_client::VersionPreference::Http11Only);
}

// The least an acceptable answer holds: status 206 and a Content-Range. The ETag, length and
// encoding stay unset, and the first acceptance check shows that their absence is no failure.
LaneAnswer partial(std::string content_range) {
    LaneAnswer a;
    a.status = 206;
    a.content_range = std::move(content_range);
    return a;
}

TEST(ValidateUnitResponseTest, AcceptsTheRightRange) {
    // First byte, inclusive last byte and length: 199 - 100 + 1 = 100.
    const UnitRange range{100, 199, 100};
    auto answer = partial("bytes 100-199/16777216");
    EXPECT_TRUE(validate_unit_response(answer, seed(), range).has_value());
    answer.etag = "\"abc\"";
    answer.content_length = 100;
    // Upper case on purpose, as the encoding name must be compared without regard to case.
    answer.content_encoding = "IDENTITY";
    EXPECT_TRUE(validate_unit_response(answer, seed(), range).has_value());
}

TEST(ValidateUnitResponseTest, RefusesABrokenContract) {
    const UnitRange range{100, 199, 100};
    struct Case {
        const char* name;
        LaneAnswer answer;
        SegmentFailure failure;
    };
    // Takes the answer by value, so each row changes its own copy and ok stays valid for the next
    // one.
    auto with = [](LaneAnswer a, auto&& change) {
        change(a);
        return a;
    };
    const auto ok = partial("bytes 100-199/16777216");
    const auto protocol = [](ProtocolViolation v) { return SegmentFailure::protocol(v); };
    // Apart from the gzip row, each row spoils a single property of a good answer, so the expected
    // failure points to one check. Rows with another status keep the valid Content-Range, which
    // shows that the status alone is enough to refuse them.
    const Case cases[] = {
        {"whole body", with(ok, [](auto& a) { a.status = 200; }),
         protocol(ProtocolViolation::of(VCode::FullBodyReturned))},
        {"wrong first byte", partial("bytes 0-199/16777216"),
         protocol(ProtocolViolation::of(VCode::ContentRangeMismatch))},
        {"wrong last byte", partial("bytes 100-200/16777216"),
         protocol(ProtocolViolation::of(VCode::ContentRangeMismatch))},
        {"wrong total", partial("bytes 100-199/16777217"),
         protocol(ProtocolViolation::of(VCode::ContentRangeMismatch))},
        {"unknown total", partial("bytes 100-199/*"),
         protocol(ProtocolViolation::of(VCode::ContentRangeMismatch))},
        {"no content range", with(ok, [](auto& a) { a.content_range.reset(); }),
         protocol(ProtocolViolation::of(VCode::ContentRangeMismatch))},
        {"other etag", with(ok, [](auto& a) { a.etag = "\"xyz\""; }),
         protocol(ProtocolViolation::of(VCode::RepresentationChanged))},
        {"weak etag", with(ok, [](auto& a) { a.etag = "W/\"abc\""; }),
         protocol(ProtocolViolation::of(VCode::RepresentationChanged))},
        // Encoding is judged before the ETag and the range.
        {"gzip",
         with(partial("bytes 0-0/1"),
              [](auto& a) {
                  a.content_encoding = "gzip";
                  a.etag = "\"xyz\"";
              }),
         protocol(ProtocolViolation::of(VCode::EncodedBody))},
        {"length", with(ok, [](auto& a) { a.content_length = 101; }),
         protocol(ProtocolViolation::length_mismatch(100, 101))},
        {"moved", with(ok, [](auto& a) { a.status = 301; }),
         protocol(ProtocolViolation::redirected(301))},
        {"precondition", with(ok, [](auto& a) { a.status = 412; }),
         protocol(ProtocolViolation::of(VCode::RepresentationChanged))},
        {"unsatisfiable", with(ok, [](auto& a) { a.status = 416; }),
         protocol(ProtocolViolation::of(VCode::RangeNotSatisfiable))},
        {"busy",
         with(ok,
              [](auto& a) {
                  a.status = 503;
                  // Retry-After is in seconds and the error holds milliseconds, so 120 becomes
                  // 120'000. A busy or failing server counts as a transfer failure, not a protocol
                  // violation; the 500 row has no such header and so carries no delay.
                  a.retry_after = "120";
              }),
         SegmentFailure::transfer(DownloadError::http_status(503, 120'000))},
        {"server error", with(ok, [](auto& a) { a.status = 500; }),
         SegmentFailure::transfer(DownloadError::http_status(500, std::nullopt))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = validate_unit_response(c.answer, seed(), range);
        // Stops at the first answer wrongly accepted, because error() must not be read from a
        // result that holds a value. The trace above names the row.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.failure) << result.error().debug();
    }
}

}  // namespace
}  // namespace segmented::protocol
