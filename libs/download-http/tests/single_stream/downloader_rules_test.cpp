// The single-stream downloader's rules on their own: judging a resumed
// answer, reading Content-Range, resolving redirects, comparing the stored
// baseline, the progress arithmetic and the transfer clock.
#include <gtest/gtest.h>

#include <limits>

#include "download_core/source_url.hpp"
#include "download_http/http_downloader.hpp"

namespace {

namespace hd = download_http::http_downloader;
using download_http::DownloadError;
using download_http::RedirectErrorKind;
using Kind = DownloadError::Kind;
using hd::ResponseVerdict;

http_client::Headers headers(std::initializer_list<std::pair<const char*, const char*>> list) {
    http_client::Headers out;
    for (const auto& [name, value] : list) out.push_back({name, value});
    return out;
}

TEST(CheckResumeResponse, JudgesStatusAndContentRange) {
    struct Case {
        const char* name;
        int status;
        http_client::Headers headers;
        bool resuming;
        std::int64_t offset;
        std::optional<std::int64_t> expected;
        std::expected<ResponseVerdict, DownloadError> verdict;
    };
    const auto fail = [](Kind k) { return std::unexpected(DownloadError::of(k)); };
    const Case cases[] = {
        {"fresh 200", 200, {}, false, 0, std::nullopt, ResponseVerdict::FreshStart},
        {"fresh 203", 203, {}, false, 0, std::nullopt, ResponseVerdict::FreshStart},
        {"fresh 204",
         204,
         {},
         false,
         0,
         std::nullopt,
         std::unexpected(DownloadError::http_status(204, {}))},
        {"fresh 205",
         205,
         {},
         false,
         0,
         std::nullopt,
         std::unexpected(DownloadError::http_status(205, {}))},
        {"fresh 503 with Retry-After", 503, headers({{"Retry-After", "30"}}), false, 0,
         std::nullopt, std::unexpected(DownloadError::http_status(503, 30'000))},
        {"resume answered 200", 200, {}, true, 1000, 2000, fail(Kind::RangeIgnored)},
        {"206 from the offset, total as stored", 206,
         headers({{"Content-Range", "bytes 1000-1999/2000"}}), true, 1000, 2000,
         ResponseVerdict::ResumeAtOffset},
        {"206 from the start", 206, headers({{"Content-Range", "bytes 0-1999/2000"}}), true, 1000,
         2000, fail(Kind::InvalidContentRange)},
        {"206 without a total", 206, headers({{"Content-Range", "bytes 1000-1999/*"}}), true, 1000,
         2000, ResponseVerdict::ResumeAtOffset},
        {"206 with another total", 206, headers({{"Content-Range", "bytes 1000-1999/3000"}}), true,
         1000, 2000, fail(Kind::InvalidContentRange)},
        {"206, no stored size", 206, headers({{"Content-Range", "bytes 1000-1999/3000"}}), true,
         1000, std::nullopt, ResponseVerdict::ResumeAtOffset},
        {"206 without Content-Range", 206, {}, true, 1000, 2000, fail(Kind::InvalidContentRange)},
        {"206 with garbage", 206, headers({{"Content-Range", "items 1000-1999/2000"}}), true, 1000,
         2000, fail(Kind::InvalidContentRange)},
        {"416 proving the file complete", 416, headers({{"Content-Range", "bytes */1000"}}), true,
         1000, std::nullopt, ResponseVerdict::AlreadyComplete},
        {"416 with another size", 416, headers({{"Content-Range", "bytes */999"}}), true, 1000,
         std::nullopt, fail(Kind::RangeUnsatisfiable)},
        {"416 without Content-Range",
         416,
         {},
         true,
         1000,
         std::nullopt,
         fail(Kind::RangeUnsatisfiable)},
        {"resume answered 503", 503, headers({{"Retry-After", "7"}}), true, 1000, std::nullopt,
         std::unexpected(DownloadError::http_status(503, 7'000))},
        {"resume answered 304",
         304,
         {},
         true,
         1000,
         std::nullopt,
         std::unexpected(DownloadError::http_status(304, {}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hd::check_resume_response(static_cast<std::uint16_t>(c.status), c.headers,
                                            c.resuming, c.offset, c.expected),
                  c.verdict);
    }
}

// A 206 whose bytes could not go where the file needs them: from the
// middle for a plain GET, or in another content coding for a resume.
TEST(CheckResumeResponse, RefusesPartialAnswersThatDoNotFitTheFile) {
    struct Case {
        const char* name;
        http_client::Headers headers;
        bool resuming;
        bool accepted;
    };
    const Case cases[] = {
        {"fresh, from the first byte", headers({{"Content-Range", "bytes 0-999/2000"}}), false,
         true},
        {"fresh, no total", headers({{"Content-Range", "bytes 0-999/*"}}), false, false},
        {"fresh, from the middle", headers({{"Content-Range", "bytes 1000-1999/2000"}}), false,
         false},
        {"fresh, no Content-Range", {}, false, false},
        {"fresh, unknown unit", headers({{"Content-Range", "items 0-999/2000"}}), false, false},
        {"resume in gzip",
         headers({{"Content-Range", "bytes 1000-1999/2000"}, {"Content-Encoding", "gzip"}}), true,
         false},
        {"resume in br, second header",
         headers({{"Content-Range", "bytes 1000-1999/2000"},
                  {"Content-Encoding", "identity"},
                  {"content-encoding", "br"}}),
         true, false},
        {"resume in IDENTITY",
         headers({{"Content-Range", "bytes 1000-1999/2000"}, {"Content-Encoding", " IDENTITY "}}),
         true, true},
        {"resume with a blank coding",
         headers({{"Content-Range", "bytes 1000-1999/2000"}, {"Content-Encoding", "  "}}), true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto verdict =
            hd::check_resume_response(206, c.headers, c.resuming, c.resuming ? 1000 : 0, 2000);
        if (c.accepted) {
            EXPECT_EQ(verdict,
                      c.resuming ? ResponseVerdict::ResumeAtOffset : ResponseVerdict::FreshStart);
        } else {
            EXPECT_EQ(verdict, std::unexpected(DownloadError::of(Kind::InvalidContentRange)));
        }
    }
}

// A resume goes on only in the coding of the bytes held: the whole list of
// codings, every Content-Encoding field of the answer, without regard to
// case.
TEST(CheckResumeResponse, ContinuesOnlyTheCodingHeld) {
    struct Case {
        const char* name;
        std::optional<std::string> held;
        http_client::Headers codings;
        bool accepted;
    };
    const Case cases[] = {
        {"gzip held, gzip", "gzip", headers({{"Content-Encoding", "gzip"}}), true},
        {"gzip held, Gzip padded", "gzip", headers({{"Content-Encoding", "\tGzip "}}), true},
        {"gzip held, none", "gzip", {}, false},
        {"gzip held, identity", "gzip", headers({{"Content-Encoding", "identity"}}), false},
        {"gzip held, br", "gzip", headers({{"Content-Encoding", "br"}}), false},
        {"gzip held, gzip then br", "gzip", headers({{"Content-Encoding", "gzip, br"}}), false},
        {"gzip and br held, two fields", "gzip, br",
         headers({{"Content-Encoding", "gzip"}, {"content-encoding", "BR"}}), true},
        {"gzip and br held, br then gzip", "gzip, br", headers({{"Content-Encoding", "br, gzip"}}),
         false},
        {"identity held, gzip", std::nullopt, headers({{"Content-Encoding", "gzip"}}), false},
        {"identity held, two identity fields", std::nullopt,
         headers({{"Content-Encoding", "identity"}, {"Content-Encoding", "IDENTITY"}}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = c.codings;
        answer.push_back({"Content-Range", "bytes 1000-1999/2000"});
        const auto verdict = hd::check_resume_response(206, answer, true, 1000, 2000, c.held);
        if (c.accepted) {
            EXPECT_EQ(verdict, ResponseVerdict::ResumeAtOffset);
        } else {
            EXPECT_EQ(verdict, std::unexpected(DownloadError::of(Kind::InvalidContentRange)));
        }
    }
}

TEST(ParseContentRange, ReadsStartAndTotal) {
    using R = hd::ContentRange;
    struct Case {
        std::optional<std::string_view> text;
        std::optional<R> parsed;
    };
    const Case cases[] = {
        {"bytes 1000-1999/2000", R{1000, 2000}},
        {" \tbytes 5-9/*\t", R{5, std::nullopt}},
        {"bytes +7-9/10", R{7, 10}},
        {"bytes 7-/10", R{7, 10}},  // the end is not read
        {"bytes 7-9/-1", R{7, -1}},
        {"bytes 7-9", std::nullopt},
        {"bytes -9/10", std::nullopt},
        {"bytes=7-9/10", std::nullopt},
        {"Bytes 7-9/10", std::nullopt},
        {"bytes 7-9/1x", std::nullopt},
        {"bytes 99999999999999999999-1/2", std::nullopt},
        {"bytes 7-9/10\x80", std::nullopt},
        {"bytes  7-9/10", std::nullopt},  // blanks inside the value are not trimmed
        {"bytes 7 -9/10", std::nullopt},
        {"bytes 7-9/ 10", std::nullopt},
        {"bytes 7-9/ *", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(absent)"));
        EXPECT_EQ(hd::parse_content_range(c.text), c.parsed);
    }
}

TEST(ResolveRedirect, JoinsChecksAndRefusesDowngrades) {
    const auto https = download_core::parse_source_url("https://example.com/dir/file?x=1").value();
    const auto http = download_core::parse_source_url("http://example.com/dir/file").value();
    const auto with_user =
        download_core::parse_source_url("http://user:pw@example.com/dir/file").value();
    struct Case {
        const char* name;
        const whatwg::Url* from;
        http_client::Headers headers;
        std::expected<std::string, RedirectErrorKind> to;
    };
    const Case cases[] = {
        {"relative", &https, headers({{"Location", "other.bin"}}),
         "https://example.com/dir/other.bin"},
        {"absolute path", &https, headers({{"Location", " /top "}}), "https://example.com/top"},
        {"other host", &http, headers({{"Location", "https://mirror.example/f"}}),
         "https://mirror.example/f"},
        {"https to http", &https, headers({{"Location", "http://example.com/f"}}),
         std::unexpected(RedirectErrorKind::InsecureDowngrade)},
        {"no Location", &https, {}, std::unexpected(RedirectErrorKind::MissingLocation)},
        {"blank Location", &https, headers({{"Location", "  "}}),
         std::unexpected(RedirectErrorKind::MissingLocation)},
        {"byte out of range", &https, headers({{"Location", "/f\x7f"}}),
         std::unexpected(RedirectErrorKind::MissingLocation)},
        {"other scheme", &https, headers({{"Location", "ftp://example.com/f"}}),
         std::unexpected(RedirectErrorKind::UnusableTarget)},
        {"unparsable", &https, headers({{"Location", "http://[::1"}}),
         std::unexpected(RedirectErrorKind::UnusableTarget)},
        {"credentials", &http, headers({{"Location", "http://user:pw@example.com/f"}}),
         std::unexpected(RedirectErrorKind::UnusableTarget)},
        {"own credentials kept", &with_user, headers({{"Location", "other.bin"}}),
         "http://user:pw@example.com/dir/other.bin"},
        {"own credentials to another host", &with_user,
         headers({{"Location", "//mirror.example/f"}}), "http://mirror.example/f"},
        {"credentials swapped", &with_user,
         headers({{"Location", "http://user:other@example.com/f"}}),
         std::unexpected(RedirectErrorKind::UnusableTarget)},
        {"own credentials to another port", &with_user,
         headers({{"Location", "http://user:pw@example.com:8080/f"}}),
         std::unexpected(RedirectErrorKind::UnusableTarget)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto next = hd::resolve_redirect(*c.from, c.headers);
        if (c.to) {
            ASSERT_TRUE(next.has_value());
            EXPECT_EQ(next->href(), *c.to);
        } else {
            ASSERT_FALSE(next.has_value());
            EXPECT_EQ(next.error(), c.to.error());
        }
    }
}

TEST(MatchesBaseline, ComparesEtagThenLastModifiedThenTotal) {
    const auto meta = [](std::optional<std::string> etag, std::optional<std::string> lm,
                         std::optional<std::int64_t> total) {
        hd::ResponseMeta m;
        m.etag = std::move(etag);
        m.last_modified = std::move(lm);
        if (total) m.content_range = hd::ContentRange{0, total};
        return m;
    };
    const hd::StoredBaseline etag_base{100, {"\"a\"", "Mon"}};
    EXPECT_TRUE(hd::matches_baseline(etag_base, meta("\"a\"", "Tue", 100)));  // the ETag decides
    EXPECT_FALSE(hd::matches_baseline(etag_base, meta("\"b\"", "Mon", 100)));
    EXPECT_FALSE(hd::matches_baseline(etag_base, meta("W/\"a\"", std::nullopt, std::nullopt)));
    EXPECT_TRUE(hd::matches_baseline(etag_base, meta(std::nullopt, "Tue", std::nullopt)));
    EXPECT_FALSE(hd::matches_baseline(etag_base, meta("\"a\"", std::nullopt, 101)));

    // Without a range the length is the whole file's; with one it counts
    // only the rest, and a total left open says nothing of the size.
    const auto sized = [](std::optional<hd::ContentRange> range, std::int64_t length) {
        hd::ResponseMeta m;
        m.etag = "\"a\"";
        m.content_range = range;
        m.content_length = length;
        return m;
    };
    EXPECT_TRUE(hd::matches_baseline(etag_base, sized(std::nullopt, 100)));
    EXPECT_FALSE(hd::matches_baseline(etag_base, sized(std::nullopt, 99)));
    EXPECT_TRUE(hd::matches_baseline(etag_base, sized(hd::ContentRange{60, 100}, 40)));
    EXPECT_TRUE(hd::matches_baseline(etag_base, sized(hd::ContentRange{60, std::nullopt}, 40)));

    const hd::StoredBaseline lm_base{std::nullopt, {std::nullopt, "Mon"}};
    EXPECT_TRUE(hd::matches_baseline(lm_base, meta("\"x\"", "Mon", 5)));
    EXPECT_FALSE(hd::matches_baseline(lm_base, meta(std::nullopt, "Tue", std::nullopt)));
    EXPECT_TRUE(hd::matches_baseline(lm_base, meta(std::nullopt, std::nullopt, std::nullopt)));
}

// curl frames a body by its own reading of the length: the leading digits
// of "0x3e8", or up to the close for a number it cannot hold. Such a body
// could end early and still look whole, so it is never kept.
TEST(CheckResumeResponse, RefusesABodyWhoseLengthCannotBeRead) {
    struct Case {
        const char* name;
        http_client::Headers headers;
        std::optional<std::int64_t> length;  // when the answer is taken
    };
    const std::optional<std::int64_t> refused = -1;
    const Case cases[] = {
        {"no length", {}, std::nullopt},
        {"a number", headers({{"Content-Length", "1000"}}), 1000},
        {"spaces around it", headers({{"Content-Length", " 1000 "}}), 1000},
        {"a list of one number", headers({{"Content-Length", "1000, 1000"}}), 1000},
        {"two fields alike", headers({{"Content-Length", "1000"}, {"content-length", "1000"}}),
         1000},
        {"hexadecimal", headers({{"Content-Length", "0x3e8"}}), refused},
        {"an exponent", headers({{"Content-Length", "1e3"}}), refused},
        {"a sign", headers({{"Content-Length", "+1000"}}), refused},
        {"negative", headers({{"Content-Length", "-5"}}), refused},
        {"past 63 bits", headers({{"Content-Length", "9223372036854775808"}}), refused},
        {"past 64 bits", headers({{"Content-Length", "18446744073709551615"}}), refused},
        {"a list that disagrees", headers({{"Content-Length", "1000, 2000"}}), refused},
        {"fields that disagree", headers({{"Content-Length", "1000"}, {"Content-Length", "2000"}}),
         refused},
        {"an empty list element", headers({{"Content-Length", "1000,"}}), refused},
        {"blank", headers({{"Content-Length", " "}}), refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fresh = hd::check_resume_response(200, c.headers, false, 0, std::nullopt);
        auto ranged = c.headers;
        ranged.push_back({"Content-Range", "bytes 1000-1999/2000"});
        const auto resumed = hd::check_resume_response(206, ranged, true, 1000, 2000);
        if (c.length == refused) {
            EXPECT_EQ(fresh, std::unexpected(DownloadError::of(Kind::Network)));
            EXPECT_EQ(resumed, std::unexpected(DownloadError::of(Kind::Network)));
            EXPECT_EQ(hd::read_response_meta(200, c.headers).content_length, std::nullopt);
        } else {
            EXPECT_EQ(fresh, ResponseVerdict::FreshStart);
            EXPECT_EQ(resumed, ResponseVerdict::ResumeAtOffset);
            EXPECT_EQ(hd::read_response_meta(200, c.headers).content_length, c.length);
        }
    }
    // With no body to keep the length does not matter.
    EXPECT_EQ(hd::check_resume_response(
                  416, headers({{"Content-Range", "bytes */1000"}, {"Content-Length", "0x3e8"}}),
                  true, 1000, std::nullopt),
              ResponseVerdict::AlreadyComplete);
    EXPECT_EQ(hd::check_resume_response(404, headers({{"Content-Length", "0x3e8"}}), false, 0,
                                        std::nullopt),
              std::unexpected(DownloadError::http_status(404, {})));
}

// With a transfer coding the body is framed by it (the chunks, or the
// close), never by Content-Length: whatever that says refuses nothing.
TEST(CheckResumeResponse, TakesABodyFramedByATransferCodingWhateverItsLength) {
    for (const char* coding : {"chunked", "gzip, chunked", "gzip"}) {
        for (const char* length : {"0x3e8", "1000, 2000", "18446744073709551615"}) {
            SCOPED_TRACE(std::string(coding) + " / " + length);
            const auto fresh = headers({{"Content-Length", length}, {"Transfer-Encoding", coding}});
            EXPECT_EQ(hd::check_resume_response(200, fresh, false, 0, std::nullopt),
                      ResponseVerdict::FreshStart);
            auto ranged = fresh;
            ranged.push_back({"Content-Range", "bytes 1000-1999/2000"});
            EXPECT_EQ(hd::check_resume_response(206, ranged, true, 1000, 2000),
                      ResponseVerdict::ResumeAtOffset);
        }
    }
}

TEST(ResponseMeta, KeepsOnlyReadableHeaderValues) {
    const auto meta =
        hd::read_response_meta(206, headers({{"Content-Length", "900"},
                                             {"ETag", " \"v\" "},
                                             {"Last-Modified", "\xe9t\xe9"},
                                             {"Content-Range", "bytes 100-999/1000"}}));
    EXPECT_EQ(meta.status, 206);
    EXPECT_EQ(meta.content_length, 900);
    EXPECT_EQ(meta.etag, "\"v\"");
    EXPECT_EQ(meta.last_modified, std::nullopt);
    EXPECT_EQ(meta.content_range, (hd::ContentRange{100, 1000}));

    const auto odd =
        hd::read_response_meta(200, headers({{"Content-Length", "-5"}, {"ETag", "   "}}));
    EXPECT_EQ(odd.content_length, std::nullopt);
    EXPECT_EQ(odd.etag, std::nullopt);
}

TEST(Progress, SpeedAndTimeLeft) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(hd::speed_bps(1000, 200), 5000);
    EXPECT_EQ(hd::speed_bps(1000, 0), std::nullopt);
    EXPECT_EQ(hd::speed_bps(-1, 200), std::nullopt);
    EXPECT_EQ(hd::speed_bps(max / 10, 7), max / 7);  // the product would overflow

    EXPECT_EQ(hd::eta_seconds(10'000, 2'000, 4'000), 2);
    EXPECT_EQ(hd::eta_seconds(std::nullopt, 2'000, 4'000), std::nullopt);
    EXPECT_EQ(hd::eta_seconds(10'000, 2'000, 0), std::nullopt);
    EXPECT_EQ(hd::eta_seconds(1'000, 2'000, 4'000), std::nullopt);
    EXPECT_EQ(hd::eta_seconds(10'000, 2'000, std::nullopt), std::nullopt);
}

TEST(TransferClock, RunsFromTheStartUntilFrozen) {
    using namespace std::chrono_literals;
    hd::TransferClock clock;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(hd::transfer_elapsed_ms(clock, t0), std::nullopt);
    hd::start_clock(clock, t0);
    EXPECT_EQ(hd::transfer_elapsed_ms(clock, t0 + 1500ms), 1500);
    hd::freeze_clock(clock, 700);
    EXPECT_EQ(hd::transfer_elapsed_ms(clock, t0 + 9000ms), 700);
    hd::freeze_clock(clock, -3);
    EXPECT_EQ(hd::transfer_elapsed_ms(clock, t0), 0);
}

TEST(WriteErrorKind, OnlyAFullVolumeIsDiskFull) {
    EXPECT_EQ(hd::write_error_kind(platform::FileError::from_errno(ENOSPC)), Kind::DiskFull);
    EXPECT_EQ(hd::write_error_kind(platform::FileError::from_errno(EDQUOT)), Kind::DiskFull);
    EXPECT_EQ(hd::write_error_kind(platform::FileError::from_errno(EIO)), Kind::DiskWrite);
    EXPECT_EQ(hd::write_error_kind(platform::FileError{platform::FileErrorKind::NothingWritten, 0}),
              Kind::DiskWrite);
}

}  // namespace
