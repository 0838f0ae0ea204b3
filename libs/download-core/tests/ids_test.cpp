/*
 * Checks two identifier types that move between text and value: DownloadId, a UUID that is
 * generated or parsed from several spellings, and Sha256Hex, a digest of 64 hex digits. Both read
 * either letter case and give back lower-case text, so comparison does not depend on how the input
 * was spelled. Bad input comes back as an error value, and the tables fix which error each kind of
 * mistake gives.
 */
#include "download_core/ids.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "download_core/sha256.hpp"

namespace download_core {
namespace {

constexpr std::string_view kCanonical = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

TEST(DownloadId, GeneratedIdsAreVersion4AndRoundTripThroughText) {
    std::set<DownloadId> seen;
    for (int i = 0; i < 200; ++i) {
        const DownloadId id = DownloadId::generate();
        // A UUID keeps its version in the high four bits of byte 6 and its variant in the top two
        // bits of byte 8, so a random one must show 4 and binary 10. In the text the version digit
        // is at index 14, after twelve digits and two hyphens.
        EXPECT_EQ(id.bytes()[6] >> 4, 4);
        EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
        const std::string text = id.text();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
        EXPECT_EQ(text[14], '4');
        const auto back = DownloadId::parse(text);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, id);
        seen.insert(id);
    }
    // The set drops equal ids, so 200 entries mean that no id was repeated.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(DownloadId, AcceptsEveryStandardTextForm) {
    const auto canonical = DownloadId::parse(kCanonical);
    ASSERT_TRUE(canonical.has_value());
    EXPECT_EQ(canonical->text(), kCanonical);
    for (const std::string_view form : {
             "6BA7B810-9DAD-41D1-80B4-00C04FD430C8",
             "6ba7b8109dad41d180b400c04fd430c8",
             "{6ba7b810-9dad-41d1-80b4-00c04fd430c8}",
             "{6BA7B8109DAD41D180B400C04FD430C8}",
             "urn:uuid:6ba7b810-9dad-41d1-80b4-00c04fd430c8",
         }) {
        const auto id = DownloadId::parse(form);
        ASSERT_TRUE(id.has_value()) << form;
        EXPECT_EQ(*id, *canonical) << form;
    }
}

TEST(DownloadId, RefusesOtherTexts) {
    struct Case {
        std::string_view text;
        UuidError error;
    };
    // Length is judged against the accepted forms first. A leading space makes 37 characters and
    // gives InvalidLength, but the text in round brackets has 38, like the braced form, and fails
    // on its characters. The urn prefix must be lower case and needs the hyphenated form after it.
    for (const Case& c : {
             Case{"", UuidError::InvalidLength},
             Case{"6ba7b810-9dad-41d1-80b4-00c04fd430c", UuidError::InvalidLength},
             Case{" 6ba7b810-9dad-41d1-80b4-00c04fd430c8", UuidError::InvalidLength},
             Case{"6ba7b810-9dad-41d1-80b4-00c04fd430cg", UuidError::InvalidCharacter},
             Case{"6ba7b8109-dad-41d1-80b4-00c04fd430c8", UuidError::InvalidCharacter},
             Case{"6ba7b810-9dad-41d1-80b4+00c04fd430c8", UuidError::InvalidCharacter},
             Case{"(6ba7b810-9dad-41d1-80b4-00c04fd430c8)", UuidError::InvalidCharacter},
             Case{"URN:UUID:6ba7b810-9dad-41d1-80b4-00c04fd430c8", UuidError::InvalidCharacter},
             Case{"urn:uuid:6ba7b8109dad41d180b400c04fd430c8", UuidError::InvalidLength},
         }) {
        const auto id = DownloadId::parse(c.text);
        ASSERT_FALSE(id.has_value()) << c.text;
        EXPECT_EQ(id.error(), c.error) << c.text;
    }
}

TEST(DownloadId, HashAndFormatFollowTheBytes) {
    const auto a = DownloadId::parse(kCanonical).value();
    const auto b = DownloadId::parse("{6BA7B810-9DAD-41D1-80B4-00C04FD430C8}").value();
    // The set ends up with one entry only if both the hash and the equality ignore the original
    // spelling.
    std::unordered_set<DownloadId> set{a, b};
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(fmt::format("{}", b), kCanonical);
}

TEST(Sha256Hex, ParsesTrimmedDigitsOfEitherCase) {
    const std::string upper(64, 'A');
    const auto digest = Sha256Hex::parse("  " + upper + "\n");
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(digest->as_str(), std::string(64, 'a'));

    const std::string mixed = "0123456789abcdefABCDEF" + std::string(42, '0');
    EXPECT_EQ(Sha256Hex::parse(mixed)->as_str(), "0123456789abcdefabcdef" + std::string(42, '0'));
}

// The row of 62 "g" characters is wrong in both ways and must report the length. An inner space is
// not trimmed: 32 + 1 + 31 makes 64 characters, so it passes the length check and fails as a
// digit.
TEST(Sha256Hex, ReportsLengthBeforeDigits) {
    struct Case {
        std::string text;
        Sha256Error error;
    };
    for (const Case& c : {
             Case{std::string(63, 'a'), Sha256Error::WrongLength},
             Case{std::string(65, 'a'), Sha256Error::WrongLength},
             Case{"", Sha256Error::WrongLength},
             Case{std::string(62, 'g'), Sha256Error::WrongLength},
             Case{std::string(63, 'a') + "g", Sha256Error::NonHexDigit},
             Case{std::string(32, 'a') + " " + std::string(31, 'a'), Sha256Error::NonHexDigit},
         }) {
        const auto digest = Sha256Hex::parse(c.text);
        ASSERT_FALSE(digest.has_value()) << c.text;
        EXPECT_EQ(digest.error(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace download_core
