/*
 * Checks the answers that ProbeReport derives from its stored fields: whether the request
 * succeeded, whether the size is known, whether resuming or splitting is possible and whether the
 * response looks like a page. The tests start from a report that has only a status, set the fields
 * a question depends on and then ask it. Answers follow the current field values, so a test may
 * change one report step by step. The last test fixes the texts for protocol versions and probe
 * methods.
 */
#include "download_core/probe_report.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using download_core::probe::DispositionKind;
using download_core::probe::HttpVersion;
using download_core::probe::ProbeMethod;
using download_core::probe::ProbeReport;
using download_core::probe::RangeSupport;

// Leaves the other fields at their defaults, so a test has to set whatever else its question
// depends on.
ProbeReport report(std::uint16_t status) {
    ProbeReport r;
    r.status = status;
    return r;
}

// Success covers 200 to 299, with 199 and 300 just outside. 204 and 205 are successes that by
// definition carry no content, so the two predicates part there.
TEST(ProbeReportPredicates, SuccessAndContentByStatus) {
    const struct {
        std::uint16_t status;
        bool success;
        bool with_content;
    } cases[] = {
        {199, false, false}, {200, true, true}, {204, true, false},  {205, true, false},
        {206, true, true},   {299, true, true}, {300, false, false}, {304, false, false},
        {404, false, false}, {0, false, false},
    };
    for (const auto& c : cases) {
        const auto r = report(c.status);
        EXPECT_EQ(r.is_success(), c.success) << c.status;
        EXPECT_EQ(r.is_success_with_content(), c.with_content) << c.status;
    }
}

TEST(ProbeReportPredicates, ChunkedAnswerHasNoKnownSize) {
    auto r = report(200);
    r.content_length = 10;
    EXPECT_FALSE(r.is_chunked());
    EXPECT_TRUE(r.has_known_size());

    // Chunked coding overrides the stated length of 10, and it is found in a comma-separated list
    // and in any letter case.
    r.transfer_encoding = "gzip, Chunked";
    EXPECT_TRUE(r.is_chunked());
    EXPECT_FALSE(r.has_known_size());

    r.transfer_encoding = "gzip";
    EXPECT_FALSE(r.is_chunked());

    // Without chunked coding the size still needs a stated length to be known.
    r.content_length.reset();
    EXPECT_FALSE(r.has_known_size());
}

// Resuming needs a successful status and confirmed range support; Unknown counts as no. Splitting
// also needs a known size of at least 2 bytes, so a length of 2 allows both, while 1, an absent
// length or 4096 with chunked coding allows only resuming.
TEST(ProbeReportPredicates, ResumeAndSegmentation) {
    const struct {
        std::uint16_t status;
        RangeSupport ranges;
        std::optional<std::uint64_t> length;
        std::optional<std::string> transfer_encoding;
        bool resume;
        bool segments;
    } cases[] = {
        {200, RangeSupport::Supported, 2, std::nullopt, true, true},
        {206, RangeSupport::Supported, 1048576, std::nullopt, true, true},
        {200, RangeSupport::Supported, 1, std::nullopt, true, false},
        {200, RangeSupport::Supported, 0, std::nullopt, true, false},
        {200, RangeSupport::Supported, std::nullopt, std::nullopt, true, false},
        {200, RangeSupport::Supported, 4096, "chunked", true, false},
        {200, RangeSupport::Unknown, 4096, std::nullopt, false, false},
        {200, RangeSupport::Unsupported, 4096, std::nullopt, false, false},
        {404, RangeSupport::Supported, 4096, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        auto r = report(c.status);
        r.range_support = c.ranges;
        r.content_length = c.length;
        r.transfer_encoding = c.transfer_encoding;
        // An absent length prints as 0 here, so a failure in that row reads like one in the row
        // with length 0.
        EXPECT_EQ(r.resume_possible(), c.resume) << c.status << " " << c.length.value_or(0);
        EXPECT_EQ(r.segmentation_possible(), c.segments) << c.status << " " << c.length.value_or(0);
    }
}

// A type is returned, as its lower-case essence, only for a successful status, a disposition other
// than attachment and a type from the page-like group; zip, csv and octet-stream fall outside it.
// The 204 row shows that success is enough and content is not required.
TEST(ProbeReportPredicates, PageMediaType) {
    const struct {
        std::uint16_t status;
        DispositionKind disposition;
        std::optional<std::string> content_type;
        std::optional<std::string> expected;
    } cases[] = {
        {200, DispositionKind::Absent, "Text/HTML; charset=UTF-8", "text/html"},
        {200, DispositionKind::Attachment, "text/html", std::nullopt},
        {200, DispositionKind::Inline, "application/pdf", "application/pdf"},
        {200, DispositionKind::Absent, "image/svg+xml", "image/svg+xml"},
        {200, DispositionKind::Absent, "video/mp4", "video/mp4"},
        {200, DispositionKind::Absent, "font/woff2", "font/woff2"},
        {200, DispositionKind::Absent, "application/xhtml+xml", "application/xhtml+xml"},
        {200, DispositionKind::Absent, "application/ecmascript", "application/ecmascript"},
        {200, DispositionKind::Absent, "application/octet-stream", std::nullopt},
        {200, DispositionKind::Absent, "application/zip", std::nullopt},
        {200, DispositionKind::Absent, "text/csv", std::nullopt},
        {200, DispositionKind::Absent, "; charset=utf-8", std::nullopt},
        {200, DispositionKind::Absent, std::nullopt, std::nullopt},
        {404, DispositionKind::Absent, "text/html", std::nullopt},
        {204, DispositionKind::Absent, "text/html", "text/html"},
    };
    for (const auto& c : cases) {
        auto r = report(c.status);
        r.disposition = c.disposition;
        r.content_type = c.content_type;
        EXPECT_EQ(r.page_media_type(), c.expected) << c.content_type.value_or("<none>");
        // The yes-or-no form must agree with whether page_media_type returned a value.
        EXPECT_EQ(r.is_page_like(), c.expected.has_value()) << c.content_type.value_or("<none>");
    }
}

// Known versions are given as a Kind, which converts to HttpVersion, while other() carries a text
// that is returned unchanged.
TEST(ProbeReportTexts, HttpVersionAndProbeMethod) {
    auto r = report(200);
    const struct {
        HttpVersion version;
        std::string text;
    } cases[] = {
        {HttpVersion::Kind::Http09, "HTTP/0.9"}, {HttpVersion::Kind::Http10, "HTTP/1.0"},
        {HttpVersion::Kind::Http11, "HTTP/1.1"}, {HttpVersion::Kind::Http2, "HTTP/2"},
        {HttpVersion::Kind::Http3, "HTTP/3"},    {HttpVersion::other("HTTP/4"), "HTTP/4"},
    };
    for (const auto& c : cases) {
        r.http_version = c.version;
        EXPECT_EQ(r.http_version_text(), c.text);
    }
    EXPECT_EQ(as_str(ProbeMethod::Head), "head");
    EXPECT_EQ(as_str(ProbeMethod::RangeGet), "range_get");
}

}  // namespace
