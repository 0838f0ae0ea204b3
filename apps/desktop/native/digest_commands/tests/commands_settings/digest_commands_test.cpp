// The expected-digest and integrity commands over a real database and file.
#include "digest_commands/digest_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "persistence/creation.hpp"
#include "test_support/temp_dir.hpp"
#include "whatwg/url.hpp"

namespace fs = std::filesystem;
using namespace digest_commands;
using download_core::DownloadId;
using download_core::IntegrityVerdict;

namespace {

// SHA-256 of "hello\n".
constexpr std::string_view kHello =
    "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
constexpr std::string_view kOther =
    "0000000000000000000000000000000000000000000000000000000000000000";

// GoogleTest builds a new fixture for each test, so every test starts with its own directory,
// database and hello.txt, and removing the file in one test does not affect another.
class DigestTest : public ::testing::Test {
  protected:
    // Setup failures throw because the ASSERT macros return from the function they are in, which a
    // constructor does not allow.
    DigestTest() {
        auto store = persistence::open_database(dir_.path() / "downloads.db");
        if (!store) throw std::runtime_error("store did not open");
        store_.emplace(std::move(*store));
        file_ = dir_.path() / "hello.txt";
        // Binary mode keeps the newline a single byte on Windows too; otherwise the file would not
        // hash to kHello. The temporary stream closes at the end of the statement, so the bytes
        // are written before any test reads them.
        std::ofstream(file_, std::ios::binary) << "hello\n";
    }

    // Puts a row straight into the wanted state without running a download: the insert and the
    // update share one write call, and the id comes back as text because the commands take it so.
    // A nullopt destination gives a download with no saved file.
    std::string seed(std::string_view status, std::optional<std::string> destination) {
        const auto id = DownloadId::generate();
        download_core::DownloadRecord record(
            id, whatwg::parse("https://files.example.com/hello.txt").value());
        record.display_name = "hello.txt";
        auto done = store_->write(
            [&](persistence::Connection& c) -> std::expected<void, persistence::StoreError> {
                if (auto inserted = persistence::insert_download(c, record); !inserted)
                    return inserted;
                auto updated =
                    c.execute("UPDATE downloads SET status = ?, destination = ? WHERE id = ?",
                              {std::string(status), destination, id.text()});
                if (!updated) return std::unexpected(updated.error());
                return {};
            });
        if (!done) throw std::runtime_error("seed failed");
        return id.text();
    }

    // Declared before store_, so it is destroyed after it: the store goes before the directory
    // that holds its database.
    test_support::TempDir dir_{"tavrine-digest"};
    std::optional<persistence::Store> store_;
    fs::path file_;
};

std::string upper(std::string_view text) {
    std::string out(text);
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

TEST_F(DigestTest, ExpectedDigestIsStoredInLowerCase) {
    const auto id = seed("queued", std::nullopt);
    auto answer = set_download_expected_digest(*store_, id, "  " + upper(kHello) + " \n");
    ASSERT_TRUE(answer) << answer.error().code;
    EXPECT_EQ(answer->expected_sha256, std::string(kHello));
    EXPECT_EQ(answer->integrity, IntegrityVerdict::NotVerified);

    // Blank input trims down to nothing, which clears the stored digest instead of failing as
    // malformed.
    auto cleared = set_download_expected_digest(*store_, id, "   ");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->expected_sha256, std::nullopt);
}

TEST_F(DigestTest, MalformedDigestsAndUnknownIds) {
    const auto id = seed("queued", std::nullopt);
    // Lengths 63 and 65 lie on either side of the limit; the third value has the right 64
    // characters, so only its "g" can get it refused.
    for (const std::string& bad :
         {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
        auto answer = set_download_expected_digest(*store_, id, bad);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code, "invalid_digest");
        EXPECT_EQ(answer.error().message, "A SHA-256 is 64 characters, 0-9 and a-f.");
    }
    // The digest is valid here, so the answer depends on the id alone: a well-formed id without a
    // row is "not_found", while "x" below does not parse as an id.
    EXPECT_EQ(
        set_download_expected_digest(*store_, DownloadId::generate().text(), kHello).error().code,
        "not_found");
    EXPECT_EQ(set_download_expected_digest(*store_, "x", kHello).error().code, "invalid_id");
    // Verifying an unknown id gives the same sentence as a row without a destination.
    EXPECT_EQ(verify_download_integrity(*store_, DownloadId::generate().text()).error().message,
              "There is no saved file for this download.");
}

TEST_F(DigestTest, VerifyGivesVerifiedOrMismatchAndANewDigestClearsTheAnswer) {
    const auto id = seed("completed", file_.string());
    ASSERT_TRUE(set_download_expected_digest(*store_, id, kHello));
    auto verified = verify_download_integrity(*store_, id);
    ASSERT_TRUE(verified) << verified.error().message;
    EXPECT_EQ(verified->integrity, IntegrityVerdict::Verified);

    // Even the same digest given again takes the verdict from Verified back to NotVerified.
    auto again = set_download_expected_digest(*store_, id, kHello);
    EXPECT_EQ(again->integrity, IntegrityVerdict::NotVerified);

    ASSERT_TRUE(set_download_expected_digest(*store_, id, kOther));
    auto mismatch = verify_download_integrity(*store_, id);
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->integrity, IntegrityVerdict::Mismatch);
}

// A digest given or checked days later is not a new completion: the
// details keep saying when the file was finished.
TEST_F(DigestTest, GivingOrCheckingADigestKeepsTheCompletionTime) {
    const auto id = seed("completed", file_.string());
    // Written into updated_at, which the answers report as completed_at; a command that touched
    // that column would return another number.
    constexpr std::int64_t kFinished = 1'600'000'000'000;
    ASSERT_TRUE(store_->run([&](persistence::Connection& c) {
        return c.execute("UPDATE downloads SET updated_at = ? WHERE id = ?", {kFinished, id});
    }));
    auto given = set_download_expected_digest(*store_, id, kHello);
    ASSERT_TRUE(given);
    EXPECT_EQ(given->completed_at, kFinished);
    auto verified = verify_download_integrity(*store_, id);
    ASSERT_TRUE(verified) << verified.error().message;
    EXPECT_EQ(verified->integrity, IntegrityVerdict::Verified);
    EXPECT_EQ(verified->completed_at, kFinished);
    // With the file gone the check fails, and the clear that follows shows that the failed check
    // left the time alone as well.
    fs::remove(file_);
    EXPECT_FALSE(verify_download_integrity(*store_, id));
    auto cleared = set_download_expected_digest(*store_, id, "");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->completed_at, kFinished);
}

TEST_F(DigestTest, VerifyRefusals) {
    // The file exists at this destination, so the refusal can only come from the status.
    auto still = verify_download_integrity(*store_, seed("downloading", file_.string()));
    EXPECT_EQ(still.error().code, "verification_refused");
    EXPECT_EQ(still.error().message, "This download has not finished yet.");
    EXPECT_EQ(verify_download_integrity(*store_, seed("completed", std::nullopt)).error().message,
              "There is no saved file for this download.");
    EXPECT_EQ(verify_download_integrity(*store_, seed("completed", (dir_.path() / "gone").string()))
                  .error()
                  .message,
              "The saved file is no longer where Tavrine put it.");
    // Something does exist at this path, but it is a directory, which counts as no saved file.
    EXPECT_EQ(
        verify_download_integrity(*store_, seed("completed", dir_.path().string())).error().message,
        "The saved file is no longer where Tavrine put it.");
}

}  // namespace
