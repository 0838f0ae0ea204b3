// The trust step's pure checks: minisign signatures made with Debian's
// minisign, and the signed metadata document's bounds and members.
#include <gtest/gtest.h>

#include "support/update_fixture.hpp"
#include "updates/minisign.hpp"
#include "updates/release_metadata.hpp"

namespace {

using namespace update_testing;
using updates::ExpectedRelease;
using updates::NotOfferedReason;
using updates::verify_release_metadata;

// Has the form of a SHA-256 digest in lower-case hex. No artifact is passed to the metadata check,
// so it need not match a real file.
const std::string kDigest(64, 'a');

// Has to agree with what metadata_json writes, because the check compares the document's version,
// product, platform and arch with these values.
ExpectedRelease expected(std::string version = "1.1.0") {
    return ExpectedRelease{std::string(kProductId), std::move(version), "linux", "x86_64"};
}

// Both keys are shared by the whole suite, so a test must not replace or change them. The second
// key exists to make signatures that are well formed but come from the wrong signer.
class Trust : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        key_ = std::make_unique<SigningKey>();
        other_key_ = std::make_unique<SigningKey>();
    }
    // Frees the keys when the suite ends instead of leaving them to static destruction at process
    // exit.
    static void TearDownTestSuite() {
        key_.reset();
        other_key_.reset();
    }

    // Signed with the build's key unless `by` is given.
    static std::expected<updates::VerifiedRelease, NotOfferedReason> verify(
        const std::string& document, const SigningKey* by = nullptr, bool legacy = false) {
        // `by` changes the signer alone; the check below still uses the public key of key_.
        // Passing other_key_ therefore gives a valid signature that must not be accepted.
        const auto signature = (by ? by : key_.get())->sign(document, legacy);
        return verify_release_metadata(bytes_of(document), signature, key_->public_key(),
                                       expected());
    }

    static inline std::unique_ptr<SigningKey> key_;
    static inline std::unique_ptr<SigningKey> other_key_;
};

TEST_F(Trust, PrehashedAndLegacySignaturesOfDebiansMinisignBothVerify) {
    const auto document = metadata_json("1.1.0", kDigest);
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        // The parser takes the plain text of the signature file, whereas verify_release_metadata
        // takes that text in base64, as sign returns it.
        auto file = updates::minisign::parse_signature_file(key_->signature_file(document, legacy));
        ASSERT_TRUE(file);
        EXPECT_EQ(file->prehashed, !legacy);
        EXPECT_EQ(file->trusted_comment, "release test");
        auto verified = verify(document, nullptr, legacy);
        ASSERT_TRUE(verified);
        EXPECT_EQ(verified->version, "1.1.0");
        EXPECT_EQ(verified->artifact_sha256, kDigest);
        // 2025-03-01T12:00:00Z in milliseconds since the Unix epoch.
        EXPECT_EQ(verified->released_at_ms, 1'740'830'400'000);
    }
}

TEST_F(Trust, AnotherKeysSignatureOrOneChangedByteIsRefused) {
    const auto document = metadata_json("1.1.0", kDigest);
    EXPECT_EQ(verify(document, other_key_.get()), std::unexpected(NotOfferedReason{}));
    const auto signature = key_->sign(document);
    // First, middle and last byte, so a check that covered only part of the document would show
    // up.
    for (std::size_t at : {std::size_t{0}, document.size() / 2, document.size() - 1}) {
        std::string tampered = document;
        // Flipping the lowest bit guarantees a different byte, and the fresh copy in each round
        // keeps it to a single change.
        tampered[at] = static_cast<char>(tampered[at] ^ 0x01);
        EXPECT_FALSE(
            verify_release_metadata(bytes_of(tampered), signature, key_->public_key(), expected()))
            << "byte " << at;
    }
    // The control: the same signature passes for the untouched document, so the refusals above
    // come from the changed byte.
    EXPECT_TRUE(
        verify_release_metadata(bytes_of(document), signature, key_->public_key(), expected()));
}

TEST_F(Trust, ATamperedTrustedCommentOrMalformedFilesAreRefused) {
    const auto document = metadata_json("1.1.0", kDigest);
    auto file = key_->signature_file(document);
    const auto comment = file.find("trusted comment: release test");
    ASSERT_NE(comment, std::string::npos);
    std::string changed_comment = file;
    // 29 is the length of the searched text, so just the last letter changes and the layout stays
    // intact. The document's own signature remains valid; minisign's second signature, which
    // covers the trusted comment, has to catch this.
    changed_comment.replace(comment, 29, "trusted comment: release tesT");
    // After the altered comment come text that is not base64, a file with just its first line, a
    // file cut in half, and a good signature behind one stray byte.
    const std::string cases[] = {
        base64(changed_comment),
        "not base64!",
        base64("untrusted comment: nothing else\n"),
        base64(file.substr(0, file.size() / 2)),
        "\xff" + key_->sign(document),
    };
    for (const auto& signature : cases) {
        EXPECT_FALSE(
            verify_release_metadata(bytes_of(document), signature, key_->public_key(), expected()))
            << signature;
    }
    // Here document and signature are good and the public key is at fault: "AAAA" is valid base64
    // but decodes to three bytes, far too short for a key.
    EXPECT_FALSE(
        verify_release_metadata(bytes_of(document), key_->sign(document), "AAAA", expected()));
}

TEST_F(Trust, TheDocumentIsBoundedTo8192Bytes) {
    auto padded = [](std::size_t size) {
        std::string document = metadata_json("1.1.0", kDigest);
        // Spaces before the closing brace keep the JSON valid, leaving size as the one difference.
        // The requested size must not be below the document's own, or the unsigned subtraction
        // wraps.
        document.insert(document.size() - 1, size - document.size(), ' ');
        return document;
    };
    EXPECT_TRUE(verify(padded(8192)));
    EXPECT_FALSE(verify(padded(8193)));
}

TEST_F(Trust, MembersMustBeExactlyTheSevenWithTheExpectedValues) {
    struct Case {
        const char* name;
        // The ordered JSON type keeps members in insertion order; the default type sorts them by
        // name, and the case with another order would then test nothing.
        std::function<void(nlohmann::ordered_json&)> change;
        bool accepted;
    };
    // Values must match in type and in text: 1.0 and "1" are not the integer 1, and "1.1.0 " is
    // not trimmed. Order is free, and released_at may carry a fraction and an offset but needs a
    // time of day.
    const Case cases[] = {
        {"as published", [](auto&) {}, true},
        {"another order",
         [](auto& d) {
             nlohmann::ordered_json r;
             for (auto it = d.rbegin(); it != d.rend(); ++it) r[it.key()] = it.value();
             d = r;
         },
         true},
        {"an eighth member", [](auto& d) { d["notes"] = "x"; }, false},
        {"a missing member", [](auto& d) { d.erase("arch"); }, false},
        {"schema 2", [](auto& d) { d["schema_version"] = 2; }, false},
        {"schema 1.0", [](auto& d) { d["schema_version"] = 1.0; }, false},
        {"schema as text", [](auto& d) { d["schema_version"] = "1"; }, false},
        {"another product", [](auto& d) { d["product_id"] = "app.other.download"; }, false},
        {"another version", [](auto& d) { d["version"] = "1.1.0 "; }, false},
        {"another platform", [](auto& d) { d["platform"] = "windows"; }, false},
        {"another arch", [](auto& d) { d["arch"] = "aarch64"; }, false},
        {"fractions and offset",
         [](auto& d) { d["released_at"] = "2025-03-01T13:00:00.123456+01:00"; }, true},
        {"a date only", [](auto& d) { d["released_at"] = "2025-03-01"; }, false},
        {"upper-case digest", [](auto& d) { d["artifact_sha256"] = std::string(64, 'A'); }, false},
        {"63 digits", [](auto& d) { d["artifact_sha256"] = std::string(63, 'a'); }, false},
        {"65 digits", [](auto& d) { d["artifact_sha256"] = std::string(65, 'a'); }, false},
    };
    for (const auto& c : cases) {
        auto doc = nlohmann::ordered_json::parse(metadata_json("1.1.0", kDigest));
        c.change(doc);
        // verify signs the changed document afresh, so a refusal here comes from the member rules
        // and not from a broken signature.
        EXPECT_EQ(verify(doc.dump()).has_value(), c.accepted) << c.name;
    }
    // Written by hand: a repeated member, and a byte order mark before the object.
    const auto document = metadata_json("1.1.0", kDigest);
    // A JSON object in memory cannot hold the same name twice, so the repeat is spliced into the
    // text; substr(1) drops the original opening brace.
    EXPECT_FALSE(verify("{\"arch\":\"x86_64\"," + document.substr(1)));
    EXPECT_FALSE(verify("\xEF\xBB\xBF" + document));
    // Plain JSON whitespace around the object is allowed, unlike the byte order mark.
    EXPECT_TRUE(verify("\r\n\t " + document + "\n"));
}

TEST(ReleaseRules, VersionTextsTimesAndDigests) {
    EXPECT_TRUE(updates::is_release_version("1.1.0"));
    EXPECT_TRUE(updates::is_release_version("2.0.0-rc.1+build.7"));
    // Stricter than parse_semantic_version, which accepts a leading "v".
    EXPECT_FALSE(updates::is_release_version("v1.1.0"));
    EXPECT_FALSE(updates::is_release_version(""));
    EXPECT_FALSE(updates::is_release_version("1.1.0/../x"));
    // 65 characters are refused and the 64 below are accepted. That accepted text has no dots, so
    // this check alone does not prove a full three-part version.
    EXPECT_FALSE(updates::is_release_version("1" + std::string(64, '0')));
    EXPECT_TRUE(updates::is_release_version("1" + std::string(63, '0')));

    using updates::parse_rfc3339_ms;
    EXPECT_EQ(parse_rfc3339_ms("1970-01-01T00:00:00Z"), 0);
    // Lower-case "t" and "z" are accepted, and the fraction is cut, not rounded: .9999 gives 999
    // ms.
    EXPECT_EQ(parse_rfc3339_ms("1970-01-01t00:00:01.9999z"), 1999);
    EXPECT_EQ(parse_rfc3339_ms("1970-01-01 01:00:00+01:00"), 0);
    // A negative offset is added to reach UTC, so this is 00:30 UTC on a leap day.
    EXPECT_EQ(parse_rfc3339_ms("2024-02-29T00:00:00-00:30"), 1'709'166'600'000);
    // Before the epoch the fraction still counts forward: one second before zero plus 500 ms gives
    // -500.
    EXPECT_EQ(parse_rfc3339_ms("1969-12-31T23:59:59.5Z"), -500);
    // In turn: 29 February outside a leap year, hour 24, no offset, a dot without digits, no
    // seconds, an offset without its colon, a one-digit month, and a trailing space.
    for (const char* bad :
         {"2025-02-29T00:00:00Z", "2025-03-01T24:00:00Z", "2025-03-01T12:00:00",
          "2025-03-01T12:00:00.Z", "2025-03-01T12:00Z", "2025-03-01T12:00:00+0100",
          "2025-3-01T12:00:00Z", "2025-03-01T12:00:00Z "}) {
        EXPECT_FALSE(parse_rfc3339_ms(bad)) << bad;
    }
}

}  // namespace
