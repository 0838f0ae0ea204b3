/*
 * Runs integrity::verify_download against real files and database rows, and checks both things it
 * leaves behind: the verdict or refusal it returns and the actual_sha256 column. A typical case
 * adds a row, puts something at its destination, edits columns directly with SQL where the seed
 * does not cover them, and then verifies. The cases reuse the path f.bin, so within a test a row
 * has to be verified before the next file is written over it.
 */
#include "integrity/integrity.hpp"

#include <gtest/gtest.h>

#include "seeded_store.hpp"

namespace {

using download_core::IntegrityVerdict;
using integrity::VerificationRefusal;
using recovery_testing::Seed;
using recovery_testing::SeededStore;

// SHA-256 of "abc".
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// SHA-256 of nothing.
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class IntegrityTest : public SeededStore {
  protected:
    // The temporary stream closes at the end of its statement, so the content is in the file
    // before any check reads it. Without `expected` the column stays as the seed left it, which
    // leads to NotVerified.
    download_core::DownloadId saved(const std::string& content,
                                    std::optional<std::string> expected = std::nullopt) {
        const auto id = add(Seed{.status = "completed", .destination = "f.bin"});
        std::ofstream(path_of("f.bin"), std::ios::binary) << content;
        if (expected)
            exec("UPDATE downloads SET expected_sha256 = ? WHERE id = ?", {*expected, id.text()});
        return id;
    }
};

TEST_F(IntegrityTest, ExpectedDigestGivesVerifiedOrMismatchAndStoresTheActualOne) {
    const auto good = saved("abc", std::string(kAbc));
    EXPECT_EQ(integrity::verify_download(store(), good), IntegrityVerdict::Verified);
    EXPECT_EQ(text_column(good, "actual_sha256"), kAbc);

    // One changed letter gives a different digest, while the expected one still belongs to "abc".
    const auto bad = saved("abd", std::string(kAbc));
    EXPECT_EQ(integrity::verify_download(store(), bad), IntegrityVerdict::Mismatch);

    // With nothing to compare against, the digest is still computed and stored; an empty file
    // hashes to kEmpty and is not taken for a missing one.
    const auto none = saved("");
    EXPECT_EQ(integrity::verify_download(store(), none), IntegrityVerdict::NotVerified);
    EXPECT_EQ(text_column(none, "actual_sha256"), kEmpty);
}

TEST_F(IntegrityTest, EveryRefusalClearsAStaleDigest) {
    const auto paused = add(Seed{.status = "paused", .destination = "p.bin"});
    // Planted so that the null read afterwards proves a clearing; a row that never had a digest
    // would read null anyway.
    exec("UPDATE downloads SET actual_sha256 = ? WHERE id = ?", {std::string(kAbc), paused.text()});
    EXPECT_EQ(integrity::verify_download(store(), paused),
              std::unexpected(VerificationRefusal::NotFinished));
    EXPECT_EQ(text_column(paused, "actual_sha256"), std::nullopt);

    const auto moved = saved("abc");
    exec("UPDATE downloads SET actual_sha256 = ? WHERE id = ?", {std::string(kAbc), moved.text()});
    // A directory takes the file's place, so the path still exists; existence alone must not pass
    // for the saved file.
    std::filesystem::remove(path_of("f.bin"));
    std::filesystem::create_directory(path_of("f.bin"));
    EXPECT_EQ(integrity::verify_download(store(), moved),
              std::unexpected(VerificationRefusal::FileMoved));
    EXPECT_EQ(text_column(moved, "actual_sha256"), std::nullopt);

    // A fresh id has no row at all, which is a different refusal from a row whose file is gone.
    EXPECT_EQ(integrity::verify_download(store(), download_core::DownloadId::generate()),
              std::unexpected(VerificationRefusal::NoSavedFile));
    EXPECT_EQ(integrity::message(VerificationRefusal::ChangedWhileChecked),
              "The file changed while it was being checked.");
}

// A file moved away and linked back from where it was saved is still the
// saved file: the check reads what the link leads to.
TEST_F(IntegrityTest, ASavedFileReachedThroughALinkIsChecked) {
    const auto id = add(Seed{.status = "completed", .destination = "f.bin"});
    exec("UPDATE downloads SET expected_sha256 = ? WHERE id = ?", {std::string(kAbc), id.text()});
    std::ofstream(path_of("moved.bin"), std::ios::binary) << "abc";
    std::filesystem::create_symlink(path_of("moved.bin"), path_of("f.bin"));
    EXPECT_EQ(integrity::verify_download(store(), id), IntegrityVerdict::Verified);
    EXPECT_EQ(text_column(id, "actual_sha256"), kAbc);
}

// An edited destination with a NUL byte names no file; the file named by
// the bytes before it is someone else's and must not answer for it.
TEST_F(IntegrityTest, ADestinationWithANulByteNamesNoFile) {
    const auto id = add(Seed{.status = "completed", .destination = "f.bin"});
    std::ofstream(path_of("f.bin"), std::ios::binary) << "abc";
    // The NUL is added as a one-character string because a plain literal would end at it. Cut at
    // that byte, the destination would name f.bin, whose content matches kAbc, and the check would
    // answer Verified.
    exec("UPDATE downloads SET expected_sha256 = ?, destination = ? WHERE id = ?",
         {std::string(kAbc), path_of("f.bin") + std::string(1, '\0') + ".old", id.text()});
    EXPECT_EQ(integrity::verify_download(store(), id),
              std::unexpected(VerificationRefusal::FileMoved));
    EXPECT_EQ(text_column(id, "actual_sha256"), std::nullopt);
}

}  // namespace
