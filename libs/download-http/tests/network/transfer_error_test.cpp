/*
 * Pins the texts and debug forms of download errors, and the delay read from a Retry-After header.
 * Errors come from factory functions that take the data of their kind, or from DownloadError::of
 * for a bare kind. The header test passes the current time in, so its date rows give the same
 * result on any day.
 */
#include "download_http/transfer_error.hpp"

#include <gtest/gtest.h>

namespace {

using download_http::DownloadError;
using download_http::RedirectErrorKind;
using Kind = DownloadError::Kind;

// The text comes from message() and from the fmt formatter, and both must agree. Data that is not
// part of the text is left out: a 503 with a retry delay shows only its status.
TEST(DownloadError, EveryKindDisplaysItsFixedText) {
    struct Case {
        DownloadError error;
        const char* text;
    };
    const Case cases[] = {
        {DownloadError::http_status(503, 120'000), "the server responded with HTTP status 503"},
        {DownloadError::http_status(404, std::nullopt),
         "the server responded with HTTP status 404"},
        {DownloadError::of(Kind::Network), "the network connection was interrupted"},
        {DownloadError::of(Kind::Timeout), "the network connection timed out"},
        {DownloadError::of(Kind::UnexpectedEof),
         "the connection ended before the download was complete"},
        {DownloadError::size_mismatch(1000, 900), "downloaded 900 bytes but expected 1000"},
        {DownloadError::of(Kind::RangeIgnored), "the server ignored the resume range request"},
        {DownloadError::of(Kind::InvalidContentRange), "the server sent an invalid content range"},
        {DownloadError::of(Kind::RangeUnsatisfiable), "the requested range is not satisfiable"},
        {DownloadError::of(Kind::DiskFull), "the destination volume is full"},
        {DownloadError::of(Kind::MetadataPersistFailed), "could not record the download metadata"},
        {DownloadError::of(Kind::RepresentationMismatch), "the server representation changed"},
        {DownloadError::of(Kind::ControlChannelClosed), "the download control channel closed"},
        {DownloadError::redirect_error(RedirectErrorKind::MissingLocation),
         "the server sent a redirect without a destination"},
        {DownloadError::redirect_error(RedirectErrorKind::UnusableTarget),
         "the server redirected to an invalid or unsupported destination"},
        {DownloadError::redirect_error(RedirectErrorKind::LimitExceeded),
         "the server redirected too many times"},
        {DownloadError::redirect_error(RedirectErrorKind::InsecureDowngrade),
         "the server tried to redirect to an insecure HTTP connection"},
        {DownloadError::redirect_error(RedirectErrorKind::RedirectLoop), "redirect loop detected"},
        {DownloadError::of(Kind::DiskWrite), "failed to write to disk"},
        {DownloadError::of(Kind::Finalize), "failed to finalize the downloaded file"},
        {DownloadError::of(Kind::ClientBuild), "could not initialize the HTTP client"},
        {DownloadError::of(Kind::ResponseIsPage), "the server sent a web page instead of the file"},
        {DownloadError::no_answer_error(), "the server closed the connection without answering"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
    }
    // The kinds keep their declared order (the service stores nothing else).
    EXPECT_EQ(static_cast<int>(Kind::HttpStatus), 0);
    // A kind inserted ahead of one of these shifts its number and fails here; one added after
    // ResponseIsPage does not.
    EXPECT_EQ(static_cast<int>(Kind::Redirect), 12);
    EXPECT_EQ(static_cast<int>(Kind::ClientBuild), 15);
    EXPECT_EQ(static_cast<int>(Kind::ResponseIsPage), 16);
}

TEST(DownloadError, DebugFormNamesTheKindAndItsFields) {
    // The arguments are expected, then actual. The display text names them the other way round,
    // actual first.
    EXPECT_EQ(DownloadError::size_mismatch(1000, 900).debug(),
              "SizeMismatch { expected: 1000, actual: 900 }");
    EXPECT_EQ(DownloadError::http_status(429, 5000).debug(),
              "HttpStatus { status: 429, retry_after_ms: Some(5000) }");
    EXPECT_EQ(DownloadError::redirect_error(RedirectErrorKind::LimitExceeded).debug(),
              "Redirect(LimitExceeded)");
    EXPECT_EQ(DownloadError::of(Kind::DiskFull).debug(), "DiskFull");
}

// A header is either a count of seconds or a date, and both become milliseconds from now. A date
// must lie ahead of now: 22:14:50 less 22:13:20 is 90 s, so 90'000, while a date equal to now
// gives nothing, although a plain "0" gives 0.
TEST(RetryAfter, ReadsDelaySecondsAndFixDates) {
    // 2023-11-14 22:13:20 UTC
    constexpr std::int64_t now = 1'700'000'000;
    struct Case {
        std::optional<std::string_view> header;
        std::optional<std::int64_t> ms;
    };
    // The largest 64-bit count of seconds would overflow when multiplied by 1000, so the result
    // stops at the 64-bit maximum; a year far in the future ends there too. Second 60 counts as
    // the next minute, so 22:13:60 is 40 s ahead. Only spaces and tabs are trimmed, so a no-break
    // space before the 5 is refused; that literal is cut in two because the escape would otherwise
    // take in the 5.
    const Case cases[] = {
        {"120", 120'000},
        {" \t+5 ", 5'000},
        {"0", 0},
        {"-0", 0},
        {"-5", std::nullopt},
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"12s", std::nullopt},
        {"120\x80", std::nullopt},
        {"\xc2\xa0"
         "5",
         std::nullopt},
        {"9223372036854775807", 9'223'372'036'854'775'807},  // saturates
        {"99999999999999999999", std::nullopt},              // too large, and no date
        {"Tue, 14 Nov 2023 22:14:50 GMT", 90'000},
        {"Tue, 14 Nov 2023 22:13:21 GMT", 1'000},
        {"Tue, 14 Nov 2023 22:13:20 GMT", std::nullopt},  // not a second ahead
        {"Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},  // in the past
        {"Tue, 14 Nov 2023 22:14:50 UTC", std::nullopt},
        {"Tue, 14 nov 2023 22:14:50 GMT", std::nullopt},
        {"Tue, 32 Nov 2023 22:14:50 GMT", std::nullopt},
        {"Tue, 14 Nov 2023 24:00:00 GMT", std::nullopt},
        {"Tue, 14 Nov 2023 22:13:60 GMT", 40'000},  // a leap second is accepted
        {"Tue, 14 Nov 2023 22:14 GMT", std::nullopt},
        {"Tue, 14  Nov 2023 22:14:50 GMT", std::nullopt},  // fields split at single spaces
        {"Tue, 14 Nov 2023 22:14:50 GMT trailing", 90'000},
        {"14 Nov 2023 22:14:50 GMT", std::nullopt},  // no ", "
        {"Tue, 14 Nov 99999999999 22:14:50 GMT", 9'223'372'036'854'775'807},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(download_http::parse_retry_after_ms_at(c.header, now), c.ms)
            << (c.header ? *c.header : "(absent)");
    }
    // With a current time before 1970 a date gives no delay, even though it lies ahead.
    EXPECT_EQ(download_http::parse_retry_after_ms_at("Tue, 14 Nov 2023 22:14:50 GMT", -1),
              std::nullopt);
    // This form takes no time argument, so it is checked with a count of seconds, whose result
    // does not depend on the clock.
    EXPECT_EQ(download_http::parse_retry_after_ms("120"), 120'000);
}

}  // namespace
