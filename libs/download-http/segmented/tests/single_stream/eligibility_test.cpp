// The pure half of the range probe: the verdict and the header readers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "segmented/protocol.hpp"
#include "segmented/request_error.hpp"

namespace {

using segmented::Ineligibility;
using segmented::protocol::check_eligibility;
using segmented::protocol::ContentRange;
using segmented::protocol::ProbeResponse;
using K = Ineligibility::Kind;

// Checks the decisions around a range probe that need no network. check_eligibility weighs the
// caller's settings and the probe's answer against a fixed sequence of rules and returns either
// the seed of a plan or the first rule broken. parse_content_range and header_text read raw header
// text, and classify_request_error turns a transport error and its stage into a download error.
// The tests start from one good answer and spoil it a little at a time; this size must match the
// total in that answer's Content-Range.
constexpr std::int64_t kTotal = 20'000'000;

// Passes all the rules when paired with kTotal, so a row that edits one field shows the effect of
// that field alone. Changing a value here shifts the meaning of the whole table below.
ProbeResponse eligible_response() {
    ProbeResponse r;
    r.final_url = whatwg::parse("https://files.test/big.iso").value();
    r.status = 206;
    r.content_range = "bytes 0-0/20000000";
    r.content_length = 1;
    r.body_bytes = 1;
    r.etag = "\"abc\"";
    r.last_modified = "Sun, 06 Nov 1994 08:49:37 GMT";
    return r;
}

TEST(Eligibility, EligibleAnswerSeedsThePlan) {
    // The credentials play no part in the verdict checked here; they are passed in to show that
    // they reach the plan with their cookie.
    auto credentials =
        download_core::CaptureCredentials::create("https://files.test/", {{"sid", "1", "", true}});
    ASSERT_TRUE(credentials);
    const auto got = check_eligibility(true, kTotal, eligible_response(), credentials);
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(got->final_url.href(), "https://files.test/big.iso");
    EXPECT_EQ(got->etag.as_str(), "\"abc\"");
    EXPECT_EQ(got->total, kTotal);
    ASSERT_TRUE(got->credentials);
    EXPECT_EQ(got->credentials->cookies().size(), 1u);

    // No declared length is fine; the size bound is inclusive.
    auto edge = eligible_response();
    edge.content_length.reset();
    // The expected size below has to change together with this total, or the mismatch rule would
    // refuse the answer. 16,777,216 is the smallest size allowed.
    edge.content_range = "bytes 0-0/16777216";
    EXPECT_TRUE(check_eligibility(true, 16'777'216, edge, std::nullopt));
}

TEST(Eligibility, EachRuleGivesItsVerdictInOrder) {
    // The defaults describe the good request. Edit is a plain function pointer, which lambdas
    // without captures convert to, and null leaves the answer as it is.
    struct Case {
        std::string what;
        bool allowed = true;
        std::optional<std::int64_t> expected = kTotal;
        void (*edit)(ProbeResponse&) = nullptr;
        Ineligibility want;
    };
    // Three checks guard the single probed byte: the range must be 0-0, the body must hold exactly
    // one byte, and a declared length must be 1. They share one verdict, BadContentRange. For
    // validators, a tag that is present but weak or unquoted gets its own verdict even though
    // Last-Modified is there; LastModifiedOnly needs the tag to be absent.
    const std::vector<Case> cases = {
        {"segmentation off", false, kTotal, nullptr, Ineligibility::of(K::SegmentationOff)},
        {"no size", true, std::nullopt, nullptr, Ineligibility::of(K::SizeUnknown)},
        {"one byte short of 16 MiB", true, 16'777'215, nullptr,
         Ineligibility::too_small(16'777'215)},
        {"negative size", true, -1, nullptr, Ineligibility::too_small(-1)},
        {"gzip beats a good 206", true, kTotal,
         [](ProbeResponse& r) { r.content_encoding = "gzip"; },
         Ineligibility::encoded_content("gzip")},
        {"gzip is checked before the status", true, kTotal,
         [](ProbeResponse& r) {
             // Breaks two rules at once, which is what proves the order: if the status were looked
             // at first, the verdict would be NotPartialContent with 200.
             r.content_encoding = "gzip";
             r.status = 200;
         },
         Ineligibility::encoded_content("gzip")},
        {"range ignored", true, kTotal, [](ProbeResponse& r) { r.status = 200; },
         Ineligibility::not_partial_content(200)},
        {"asterisk total", true, kTotal, [](ProbeResponse& r) { r.content_range = "bytes 0-0/*"; },
         Ineligibility::of(K::BadContentRange)},
        {"no content range", true, kTotal, [](ProbeResponse& r) { r.content_range.reset(); },
         Ineligibility::of(K::BadContentRange)},
        {"two bytes asked back", true, kTotal,
         [](ProbeResponse& r) { r.content_range = "bytes 0-1/20000000"; },
         Ineligibility::of(K::BadContentRange)},
        {"not from the start", true, kTotal,
         [](ProbeResponse& r) { r.content_range = "bytes 1-1/20000000"; },
         Ineligibility::of(K::BadContentRange)},
        {"two body bytes", true, kTotal, [](ProbeResponse& r) { r.body_bytes = 2; },
         Ineligibility::of(K::BadContentRange)},
        {"empty body", true, kTotal, [](ProbeResponse& r) { r.body_bytes = 0; },
         Ineligibility::of(K::BadContentRange)},
        {"declared length 2", true, kTotal, [](ProbeResponse& r) { r.content_length = 2; },
         Ineligibility::of(K::BadContentRange)},
        {"total differs", true, kTotal + 1, nullptr,
         Ineligibility::total_mismatch(kTotal, kTotal + 1)},
        {"weak tag", true, kTotal, [](ProbeResponse& r) { r.etag = "W/\"abc\""; },
         Ineligibility::of(K::WeakEtag)},
        {"unquoted tag", true, kTotal, [](ProbeResponse& r) { r.etag = "abc"; },
         Ineligibility::of(K::NoUsableEtag)},
        {"only Last-Modified", true, kTotal, [](ProbeResponse& r) { r.etag.reset(); },
         Ineligibility::of(K::LastModifiedOnly)},
        {"no validator", true, kTotal,
         [](ProbeResponse& r) {
             r.etag.reset();
             r.last_modified.reset();
         },
         Ineligibility::of(K::NoUsableEtag)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each row so that one edit cannot leak into the next.
        auto response = eligible_response();
        if (c.edit) c.edit(response);
        const auto got = check_eligibility(c.allowed, c.expected, response, std::nullopt);
        // Fatal, because reading the error of a result that holds a value is not allowed.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.want) << got.error().debug();
    }

    // Identity in any case passes the encoding rule.
    auto identity = eligible_response();
    identity.content_encoding = "IDENTITY";
    EXPECT_TRUE(check_eligibility(true, kTotal, identity, std::nullopt));
    // The total from the answer comes first and the expected size second; swapping the two would
    // still compile.
    EXPECT_EQ(Ineligibility::total_mismatch(1, 2).debug(),
              "TotalMismatch { total: 1, expected: 2 }");
}

TEST(ContentRangeReader, AcceptsOnlyOrderedNumericRanges) {
    using segmented::protocol::parse_content_range;
    struct Case {
        std::string text;
        std::optional<ContentRange> want;
    };
    // Blanks around the numbers and a leading plus are accepted, but the unit must be lower-case
    // bytes. The last position is inclusive, so it has to stay below the total: 5-9/10 is fine and
    // 0-10/10 is not. An unknown total counts as unreadable. The final pair sits on the edge of a
    // signed 64-bit number: 9223372036854775807 fits, and one more must be refused, not wrapped.
    const std::vector<Case> cases = {
        {"bytes 0-0/1048576", ContentRange{0, 0, 1'048'576}},
        {"  bytes   5 - 9 / 10 ", ContentRange{5, 9, 10}},
        {"bytes +0-+0/+2", ContentRange{0, 0, 2}},
        {"bytes 0-0/*", std::nullopt},
        {"Bytes 0-0/10", std::nullopt},
        {"items 0-0/10", std::nullopt},
        {"bytes 0-0", std::nullopt},
        {"bytes 0/10", std::nullopt},
        {"bytes -0/10", std::nullopt},
        {"bytes 3-2/10", std::nullopt},
        {"bytes 0-10/10", std::nullopt},
        {"bytes -1-0/10", std::nullopt},
        {"bytes 0x1-2/10", std::nullopt},
        {"bytes 0-0/9223372036854775808", std::nullopt},
        {"bytes 0-0/9223372036854775807", ContentRange{0, 0, 9'223'372'036'854'775'807}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_content_range(c.text), c.want) << c.text;
}

TEST(HeaderText, TrimsAndRefusesUnreadableOrEmptyValues) {
    using segmented::protocol::header_text;
    // Names are stored in mixed case so that the lookups also test case-blind matching. X-High
    // holds two bytes outside ASCII and X-Control a control byte; both make the whole value
    // unreadable.
    const http_client::Headers headers = {
        {"ETag", " \t\"v1\"\t "}, {"Content-Encoding", "   "}, {"X-High", "\"caf\xC3\xA9\""},
        {"X-Control", "a\x01z"},  {"x-twice", "first"},        {"X-Twice", "second"},
    };
    EXPECT_EQ(header_text(headers, "etag"), "\"v1\"");
    // A value of blanks alone is treated like an absent header, so callers need not test for empty
    // text.
    EXPECT_EQ(header_text(headers, "Content-Encoding"), std::nullopt);
    EXPECT_EQ(header_text(headers, "X-High"), std::nullopt);
    EXPECT_EQ(header_text(headers, "X-Control"), std::nullopt);
    // With a repeated header the first one wins, even though the second matches the asked spelling
    // exactly.
    EXPECT_EQ(header_text(headers, "X-Twice"), "first");
    EXPECT_EQ(header_text(headers, "Missing"), std::nullopt);
}

TEST(RequestErrorRule, TimeOutBodyOrNetwork) {
    using download_http::classify_request_error;
    using download_http::DownloadError;
    using download_http::RequestStage;
    using TK = http_client::TransportErrorKind;
    // Varies the kind alone; the other two fields stay at zero and empty in these checks.
    const auto error = [](TK kind) { return http_client::TransportError{kind, 0, ""}; };
    EXPECT_EQ(classify_request_error(error(TK::Timeout), RequestStage::Body).kind,
              DownloadError::Kind::Timeout);
    // A body cut short becomes UnexpectedEof, which keeps it apart from a connection that failed
    // to open, a Network error.
    EXPECT_EQ(classify_request_error(error(TK::Incomplete), RequestStage::Body).kind,
              DownloadError::Kind::UnexpectedEof);
    EXPECT_EQ(classify_request_error(error(TK::ConnectFailed), RequestStage::Send).kind,
              DownloadError::Kind::Network);
    // A connection the server closed before any of its answer is said so.
    EXPECT_EQ(classify_request_error(error(TK::NoAnswer), RequestStage::Send),
              DownloadError::no_answer_error());
    // The kind is the same Network that a failed connect gives, so the check above compares the
    // whole error and not just its kind.
    EXPECT_EQ(DownloadError::no_answer_error().kind, DownloadError::Kind::Network);
}

}  // namespace
