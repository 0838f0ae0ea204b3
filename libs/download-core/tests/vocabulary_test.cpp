/*
 * Pins the texts that statuses, failure causes, failure details and domain errors turn into, and
 * the strict parsers that read them back. Statuses and causes are checked by position: an index is
 * cast to the enumerator and compared with the text at the same place in a list, so the order of
 * the enumerators counts as much as their spelling. A failure detail is parsed together with its
 * cause, which decides what text is allowed. Domain errors are compared in their message and their
 * diagnostic form.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "download_core/errors.hpp"
#include "download_core/status.hpp"

namespace download_core {
namespace {

TEST(DownloadStatus, TextsInOrderAndRoundTrip) {
    // Listed in the order of the enumerators, because the loop casts the index to a status. A
    // status added in the middle must be added at the same place here.
    const std::vector<std::string_view> texts = {"held",           "queued",
                                                 "probing",        "preparing",
                                                 "downloading",    "pausing",
                                                 "paused",         "retry_wait",
                                                 "verifying",      "completed",
                                                 "failed",         "canceled",
                                                 "interrupted",    "needs_authentication",
                                                 "source_changed", "disk_full"};
    // Has to come before the loop: it ties the list to the status count, so that no index is cast
    // to a value beyond the last status.
    ASSERT_EQ(texts.size(), kDownloadStatusCount);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto status = static_cast<DownloadStatus>(i);
        EXPECT_EQ(as_str(status), texts[i]);
        EXPECT_EQ(parse_status(texts[i]), status);
        EXPECT_EQ(fmt::format("{}", status), texts[i]);
        const DownloadStatus& ref = status;
        EXPECT_EQ(fmt::format("[{}]", ref), fmt::format("[{}]", texts[i]));
    }
    // The debug name is the enumerator's own spelling, unlike the lower-case text with underscores
    // that is parsed.
    EXPECT_EQ(debug_name(DownloadStatus::RetryWait), "RetryWait");
    EXPECT_EQ(debug_name(DownloadStatus::NeedsAuthentication), "NeedsAuthentication");
    EXPECT_EQ(debug_name(DownloadStatus::DiskFull), "DiskFull");
}

TEST(DownloadStatus, ParseIsExact) {
    // Nothing is trimmed, folded or respelled: a capital, a blank, a hyphen for the underscore or
    // the double "l" of "cancelled" makes the status unknown.
    for (const std::string_view text :
         {"Queued", "QUEUED", "queued ", " queued", "", "retry-wait", "cancelled"}) {
        const auto status = parse_status(text);
        ASSERT_FALSE(status.has_value()) << text;
        EXPECT_EQ(status.error(), DomainError::unknown_status());
        EXPECT_EQ(status.error().message(), "unknown download status");
    }
}

TEST(FailureCause, EventKinds) {
    // Also in enumerator order, from 0 for the network cause to 6 for the unknown one; a new cause
    // needs its kind at its own position.
    const std::vector<std::string_view> kinds = {
        "failure.network",       "failure.http_status",      "failure.destination_or_disk",
        "failure.unsafe_resume", "failure.response_is_page", "failure.capture_identity_mismatch",
        "failure.unknown"};
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const auto cause = static_cast<FailureCause>(i);
        EXPECT_EQ(event_kind(cause), kinds[i]);
        EXPECT_EQ(parse_failure_event_kind(kinds[i]), cause);
    }
    // The whole kind must match, prefix included: "network" alone is refused, and so is a known
    // kind with a character added.
    for (const std::string_view text : {"failure.Network", "failure.", "failure.unknown1",
                                        "created", "network", "failure.network ", ""}) {
        EXPECT_FALSE(parse_failure_event_kind(text).has_value()) << text;
    }
}

TEST(SafeDetail, ParsesOnlyWhatItsCauseAllows) {
    using C = FailureCause;
    struct Case {
        C cause;
        std::string_view text;
        std::optional<SafeDetail> expected;
    };
    // Short names for the two factories, to keep each row of the table on one line.
    const auto http = SafeDetail::http_status;
    const auto dim = SafeDetail::dimension;
    for (const Case& c : {
             // One plus sign and any run of leading zeros are accepted, and the value, not the
             // number of digits, is held to 65535: the long row of zeros ending in 503 is read as
             // 503, while 65536 is refused. A minus sign, a second plus or a blank is refused.
             // Text that suits one cause is nothing for another: "404" is no detail of a network
             // failure, nor of an identity mismatch.
             Case{C::HttpStatus, "404", http(404)},
             Case{C::HttpStatus, "+404", http(404)},
             Case{C::HttpStatus, "0404", http(404)},
             Case{C::HttpStatus, "0000000000000000000000503", http(503)},
             Case{C::HttpStatus, "65535", http(65535)},
             Case{C::HttpStatus, "0", http(0)},
             Case{C::HttpStatus, "65536", std::nullopt},
             Case{C::HttpStatus, "99999999999999999999", std::nullopt},
             Case{C::HttpStatus, "-1", std::nullopt},
             Case{C::HttpStatus, "", std::nullopt},
             Case{C::HttpStatus, "+", std::nullopt},
             Case{C::HttpStatus, "-", std::nullopt},
             Case{C::HttpStatus, "++404", std::nullopt},
             Case{C::HttpStatus, " 404", std::nullopt},
             Case{C::HttpStatus, "40x", std::nullopt},
             Case{C::Network, "404", std::nullopt},
             Case{C::Unknown, "authority", std::nullopt},
             Case{C::CaptureIdentityMismatch, "authority", dim(IdentityDimension::Authority)},
             Case{C::CaptureIdentityMismatch, "media_type", dim(IdentityDimension::MediaType)},
             Case{C::CaptureIdentityMismatch, "length", dim(IdentityDimension::Length)},
             Case{C::CaptureIdentityMismatch, "validator", dim(IdentityDimension::Validator)},
             Case{C::CaptureIdentityMismatch, "Authority", std::nullopt},
             Case{C::CaptureIdentityMismatch, "404", std::nullopt},
         }) {
        // Compares the optionals whole, so a refusal and a wrong value both show up, labelled with
        // cause and text.
        EXPECT_EQ(SafeDetail::parse(c.cause, c.text), c.expected)
            << as_str(c.cause) << " / " << c.text;
    }
}

TEST(SafeDetail, ToTextRoundTrips) {
    // Numbers print without padding, so status 0 gives "0" and not an empty text.
    EXPECT_EQ(SafeDetail::http_status(503).to_text(), "503");
    EXPECT_EQ(SafeDetail::http_status(0).to_text(), "0");
    EXPECT_EQ(SafeDetail::dimension(IdentityDimension::MediaType).to_text(), "media_type");
    const SafeDetail detail = SafeDetail::dimension(IdentityDimension::Validator);
    // The text does not say which kind of detail it is, so the cause has to be kept beside it to
    // read it back.
    EXPECT_EQ(SafeDetail::parse(FailureCause::CaptureIdentityMismatch, detail.to_text()), detail);
}

TEST(DomainError, MessagesAndDiagnostics) {
    struct Case {
        DomainError error;
        std::string_view message;
        std::string_view debug;
    };
    for (const Case& c : {
             // The message is a sentence for people, the debug form names the error and its
             // fields. A transition shows the difference: `paused` in the message is the status
             // text, Paused in the debug form is the debug name.
             Case{DomainError::malformed_url(), "the URL could not be parsed", "MalformedUrl"},
             Case{DomainError::unsupported_scheme("ftp"),
                  "unsupported URL scheme `ftp`; only http and https are accepted",
                  R"(UnsupportedScheme { scheme: "ftp" })"},
             Case{DomainError::missing_host(), "the URL is missing a host", "MissingHost"},
             Case{DomainError::invalid_transition(DownloadStatus::Paused, DownloadStatus::Held),
                  "invalid state transition from `paused` to `held`",
                  "InvalidTransition { from: Paused, to: Held }"},
             Case{DomainError::negative_byte_count(), "a byte count cannot be negative",
                  "NegativeByteCount"},
             Case{DomainError::out_of_range("retry attempt"), "value out of range: retry attempt",
                  R"(OutOfRange { what: "retry attempt" })"},
             Case{DomainError::unknown_status(), "unknown download status", "UnknownStatus"},
         }) {
        EXPECT_EQ(c.error.message(), c.message);
        // Formatting an error gives its message, not the debug form.
        EXPECT_EQ(fmt::format("{}", c.error), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
    // Equality looks at the carried scheme too, so a test that expects one refused scheme cannot
    // pass on another.
    EXPECT_NE(DomainError::unsupported_scheme("ftp"), DomainError::unsupported_scheme("file"));
}

}  // namespace
}  // namespace download_core
