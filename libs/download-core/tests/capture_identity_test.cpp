/*
 * Pins down how check_capture_identity compares what was recorded at capture time with what the
 * server later states. Single-field builders make identities that carry one part at a time, so a
 * table row isolates one comparison, while full identities serve for missing parts and for the
 * reporting order. Equal or incomparable parts must give an empty result; a real difference must
 * give one IdentityMismatch, which holds the compared values and derives its dimension, word and
 * message from them.
 */
#include "download_core/capture_identity.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using download_core::IdentityDimension;
using download_core::request_credentials::CaptureIdentity;
using download_core::request_credentials::check_capture_identity;
using download_core::request_credentials::IdentityMismatch;
using Kind = IdentityMismatch::Kind;

// The four builders fill the aggregate by position: length, origin, media type, validator.
// Reordering those fields would still compile, because the last three each accept a string, but
// the rows would then test the wrong part.
CaptureIdentity length(std::uint64_t n) { return {n, std::nullopt, std::nullopt, std::nullopt}; }
CaptureIdentity origin(std::string s) { return {std::nullopt, s, std::nullopt, std::nullopt}; }
CaptureIdentity media(std::string s) { return {std::nullopt, std::nullopt, s, std::nullopt}; }
CaptureIdentity validator(std::string s) { return {std::nullopt, std::nullopt, std::nullopt, s}; }

TEST(CaptureIdentityCheck, MissingPartsNeverDiffer) {
    const CaptureIdentity full{100, "https://a.example/f", "video/mp4", "\"v1\""};
    EXPECT_TRUE(check_capture_identity({}, {}).empty());
    EXPECT_TRUE(check_capture_identity(full, {}).empty());
    EXPECT_TRUE(check_capture_identity({}, full).empty());
    EXPECT_TRUE(check_capture_identity(full, full).empty());
}

TEST(CaptureIdentityCheck, ComparableEqualParts) {
    const struct {
        CaptureIdentity captured;
        CaptureIdentity server;
    } cases[] = {
        // Parameters and letter case of the media type do not count.
        {media("text/html; charset=utf-8"), media("TEXT/HTML")},
        // A generic type on either side says nothing.
        {media("application/octet-stream"), media("video/mp4")},
        {media("video/mp4"), media("Binary/Octet-Stream")},
        // A type without an essence cannot be compared.
        {media("; charset=x"), media("video/mp4")},
        {origin("HTTPS://A.example/x"), origin("https://a.example/y?z")},
        {origin("a.example"), origin("https://b.example/")},
        // Weakness and surrounding space of the tag do not count.
        {validator("W/\"abc\""), validator("\"abc\"")},
        {validator(" \"abc\" "), validator("w/\"abc\"")},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(check_capture_identity(c.captured, c.server).empty())
            << c.captured.media_type.value_or("") << c.captured.origin.value_or("")
            << c.captured.validator.value_or("");
    }
}

TEST(CaptureIdentityCheck, ReportsEachDifferenceWithItsMessage) {
    // The expected values show what is normalised for reporting. The media type " Text/Html ;
    // charset=utf-8" becomes "text/html" and the origin loses its path and upper case, but the
    // validator keeps its raw text, including the W/ prefix that the comparison ignores.
    const struct {
        CaptureIdentity captured;
        CaptureIdentity server;
        IdentityMismatch expected;
        IdentityDimension dimension;
        std::string_view word;
        std::string message;
    } cases[] = {
        {length(100), length(101), IdentityMismatch::Length{100, 101}, IdentityDimension::Length,
         "length", "the capture recorded 100 bytes and the server sent 101"},
        {media("video/mp4"), media(" Text/Html ; charset=utf-8"),
         IdentityMismatch::MediaType{"video/mp4", "text/html"}, IdentityDimension::MediaType,
         "media_type", "the capture recorded video/mp4 and the server sent text/html"},
        {origin("https://A.example/file.zip"), origin("https://b.example/file.zip"),
         IdentityMismatch::Origin{"https://a.example", "https://b.example"},
         IdentityDimension::Authority, "authority",
         "the capture reached https://a.example and the server redirected to https://b.example"},
        {validator("W/\"abc\""), validator("\"abd\""),
         IdentityMismatch::Validator{"W/\"abc\"", "\"abd\""}, IdentityDimension::Validator,
         "validator", "the server's version of the file changed"},
    };
    for (const auto& c : cases) {
        const auto found = check_capture_identity(c.captured, c.server);
        // This must be an ASSERT: on an empty result the reads of found[0] below would be out of
        // bounds.
        ASSERT_EQ(found.size(), 1u) << c.word;
        EXPECT_EQ(found[0], c.expected) << c.word;
        EXPECT_EQ(found[0].dimension(), c.dimension);
        EXPECT_EQ(found[0].dimension_word(), c.word);
        EXPECT_EQ(found[0].message(), c.message);
    }
}

TEST(CaptureIdentityCheck, ListsDifferencesLengthFirstValidatorLast) {
    const CaptureIdentity captured{100, "https://a.example/f", "video/mp4", "\"v1\""};
    // A length of 0 is a known value, not a missing one, so 100 against 0 must still be reported.
    const CaptureIdentity server{0, "https://b.example/f", "text/html", "\"v2\""};
    std::vector<Kind> kinds;
    for (const auto& m : check_capture_identity(captured, server)) kinds.push_back(m.kind());
    // The reporting order is not the field order: media type comes before origin here, although
    // origin is the second field.
    EXPECT_EQ(kinds,
              (std::vector<Kind>{Kind::Length, Kind::MediaType, Kind::Origin, Kind::Validator}));
}

}  // namespace
