/*
 * Checks how a download request turns into its first stored record. One test covers the name shown
 * at the start, the other the values the record holds before a byte is transferred. Both begin
 * with request(), which fills in just the address, and then set the further fields a case needs.
 * The request's own choices must arrive in the record, while progress, error, retry and queue
 * fields start empty or at their defaults.
 */
#include "download_core/record.hpp"

#include <gtest/gtest.h>

#include "download_core/source_url.hpp"

namespace download_core {
namespace {

// Leaves the optional fields of the request untouched, so a test sees the defaults unless it sets
// them itself.
NewDownload request(std::string_view address) {
    NewDownload r;
    r.url = parse_source_url(address).value();
    return r;
}

TEST(NewDownload, InitialDisplayName) {
    struct Case {
        std::string_view address;
        std::optional<std::string> name;
        std::string_view expected;
    };
    // A missing or blank name falls back to the last path segment, still percent-encoded
    // ("a%20b.zip"), or to the host when the path has no segment. A name with visible text is kept
    // exactly, outer spaces included.
    for (const Case& c : {
             Case{"https://example.com/dir/a%20b.zip", std::nullopt, "a%20b.zip"},
             Case{"https://example.com/dir/a.zip", "   ", "a.zip"},
             Case{"https://example.com/dir/a.zip", "\t\n", "a.zip"},
             Case{"https://example.com/dir/a.zip", "", "a.zip"},
             Case{"https://example.com/dir/a.zip", " my file ", " my file "},
             Case{"https://example.com/", std::nullopt, "example.com"},
         }) {
        NewDownload r = request(c.address);
        r.display_name = c.name;
        EXPECT_EQ(initial_display_name(r), c.expected) << c.address;
    }
}

TEST(NewDownload, RecordOfANewDownload) {
    NewDownload r = request("https://example.com/files/report.pdf?sig=abc");
    r.rename = RenameInputs{"*name*-*num*", 7, 1'700'000'000'000, "Report"};
    // Upper-case digits go in on purpose: the record must give the hash back in lower case.
    r.expected_sha256 = Sha256Hex::parse(std::string(64, 'F')).value();
    r.destination_directory = "/home/me/Downloads";
    const DownloadId id = DownloadId::generate();

    // The single time argument, 1234, must end up in both created_at and updated_at.
    const DownloadRecord record = new_download_record(id, r, 1234);
    EXPECT_EQ(record.id, id);
    EXPECT_EQ(record.original_url.href(), "https://example.com/files/report.pdf?sig=abc");
    EXPECT_EQ(record.display_name, "report.pdf");
    EXPECT_EQ(record.status, DownloadStatus::Queued);
    EXPECT_EQ(record.rename, r.rename);
    EXPECT_EQ(record.created_at, 1234);
    EXPECT_EQ(record.updated_at, 1234);
    EXPECT_EQ(record.destination_directory, "/home/me/Downloads");
    EXPECT_FALSE(record.destination.has_value());
    EXPECT_FALSE(record.expected_size.has_value());
    EXPECT_EQ(record.downloaded_bytes, 0);
    EXPECT_EQ(record.source_validators, SourceValidators{});
    EXPECT_FALSE(record.last_error.has_value());
    EXPECT_FALSE(record.peak_speed_bps.has_value());
    EXPECT_FALSE(record.transfer_duration_ms.has_value());
    EXPECT_FALSE(record.queue_intent.has_value());
    EXPECT_FALSE(record.queue_seq.has_value());
    EXPECT_EQ(record.queue_priority, QueuePriority::Normal);
    EXPECT_FALSE(record.scheduled_start_at.has_value());
    EXPECT_EQ(record.retry_attempt, 0u);
    EXPECT_FALSE(record.retry_next_at.has_value());
    EXPECT_FALSE(record.retry_category.has_value());
    EXPECT_TRUE(record.retry_auto);
    EXPECT_EQ(record.expected_sha256->as_str(), std::string(64, 'f'));
    EXPECT_FALSE(record.actual_sha256.has_value());

    // Options left out of the request must stay absent in the record and not turn into empty
    // values.
    const DownloadRecord bare = new_download_record(id, request("https://example.com/x"), 5);
    EXPECT_FALSE(bare.rename.has_value());
    EXPECT_FALSE(bare.expected_sha256.has_value());
    EXPECT_FALSE(bare.destination_directory.has_value());
}

}  // namespace
}  // namespace download_core
