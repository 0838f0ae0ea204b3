/*
 * Checks that classify_integrity answers verified or mismatch only when both digests are present,
 * and not_verified as soon as either is missing, along with the text that as_str gives for each
 * verdict.
 */
#include "download_core/integrity.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using download_core::classify_integrity;
using download_core::IntegrityVerdict;
using download_core::Sha256Hex;

// Repeats one character to the required 64. It must be a hex digit, because the parse result is
// dereferenced unchecked and would hold no digest otherwise.
std::optional<Sha256Hex> digest(char fill) { return *Sha256Hex::parse(std::string(64, fill)); }

TEST(ClassifyIntegrity, NeedsBothDigestsToAnswer) {
    const struct {
        std::optional<Sha256Hex> expected;
        std::optional<Sha256Hex> actual;
        IntegrityVerdict verdict;
        std::string_view text;
    } cases[] = {
        {digest('a'), digest('a'), IntegrityVerdict::Verified, "verified"},
        // Upper-case input is held lower-case, so it still matches.
        {*Sha256Hex::parse(std::string(64, 'A')), digest('a'), IntegrityVerdict::Verified,
         "verified"},
        {digest('a'), digest('b'), IntegrityVerdict::Mismatch, "mismatch"},
        {std::nullopt, digest('a'), IntegrityVerdict::NotVerified, "not_verified"},
        {digest('a'), std::nullopt, IntegrityVerdict::NotVerified, "not_verified"},
        {std::nullopt, std::nullopt, IntegrityVerdict::NotVerified, "not_verified"},
    };
    for (const auto& c : cases) {
        const auto verdict = classify_integrity(c.expected, c.actual);
        EXPECT_EQ(verdict, c.verdict);
        EXPECT_EQ(as_str(verdict), c.text);
    }
}

}  // namespace
