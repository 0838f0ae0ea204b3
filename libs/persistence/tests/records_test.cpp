// Reading rows of `downloads` back as records.
#include "persistence/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "persistence/clock.hpp"
#include "persistence/listing.hpp"
#include "raw_rows.hpp"
#include "temp_database.hpp"

namespace persistence {
namespace {

using download_core::DownloadId;
using download_core::DownloadRecord;
using download_core::DownloadStatus;
using download_core::QueueIntent;
using download_core::QueuePriority;
using testing::insert_download_row;
using testing::kIdA;
using testing::kIdB;
using testing::kIdC;

// Unwraps the parse result without checking it, so pass only text known to be a valid id, such as
// the kId constants.
DownloadId id_of(const char* text) { return DownloadId::parse(text).value(); }

// Fixture that writes rows with plain SQL through raw() and reads them back through the store. The
// reading code is thereby tested on its own, with column values the test picks freely.
class RecordsTest : public testing::StoreTest {
  protected:
    // Runs before each test body, so store_ holds a value by the time read_back or a test
    // dereferences it.
    void SetUp() override { store_.emplace(open()); }

    // Stores one row under kIdA and fetches it by that id. Columns the caller leaves out keep the
    // completed-download defaults of insert_download_row. Each call inserts the same id, so a test
    // that calls it more than once has to empty the table in between.
    std::expected<DownloadRecord, StoreError> read_back(
        std::map<std::string, std::string> columns) {
        auto db = raw();
        // Lets a row hold what only a damaged database could.
        db.exec("PRAGMA ignore_check_constraints = ON");
        insert_download_row(db, kIdA, std::move(columns));
        return store_->run(get_download, id_of(kIdA));
    }

    // Optional because the fixture object is constructed before SetUp opens the store.
    std::optional<Store> store_;
};

// The numbers and times all differ from one another, so two columns swapped in the reading code
// make an expectation fail instead of passing by chance.
TEST_F(RecordsTest, EveryColumnReachesItsField) {
    // Values are SQL literals: text carries its own single quotes inside the C++ string, while
    // numbers stand bare.
    auto record = read_back({
        {"status", "'paused'"},
        {"created_at", "1700000000000"},
        {"updated_at", "1700000000500"},
        {"destination_directory", "'/home/u/Downloads'"},
        {"destination", "'/home/u/Downloads/a.bin'"},
        {"expected_size", "4096"},
        {"downloaded_bytes", "1024"},
        {"source_validators",
         "'{\"etag\":\"\\\"v1\\\"\",\"last_modified\":\"Mon, 01 Jan 2024 00:00:00 GMT\"}'"},
        {"content_coding", "'gzip'"},
        {"last_error", "'the connection was reset'"},
        {"peak_speed_bps", "5000"},
        {"transfer_duration_ms", "800"},
        {"queue_intent", "'resume'"},
        {"queue_seq", "7"},
        {"queue_priority", "-1"},
        {"scheduled_start_at", "1700000100000"},
        {"retry_attempt", "2"},
        {"retry_next_at", "1700000002000"},
        {"retry_category", "'timeout'"},
        {"retry_auto", "0"},
        {"rename_mask", "'*name*-*num*'"},
        {"rename_num", "4"},
        {"rename_stamp_ms", "1699999999000"},
        {"rename_text", "'Link'"},
        {"expected_sha256", "'" + std::string(64, 'A') + "'"},
        {"actual_sha256", "'  " + std::string(64, 'b') + " '"},
    });
    ASSERT_TRUE(record.has_value()) << record.error().message();
    EXPECT_EQ(record->id.text(), kIdA);
    EXPECT_EQ(record->original_url.href(), "https://example.com/files/a.bin?token=1");
    EXPECT_EQ(record->display_name, "a.bin");
    EXPECT_EQ(record->status, DownloadStatus::Paused);
    ASSERT_TRUE(record->rename.has_value());
    // Four columns, rename_mask, rename_num, rename_stamp_ms and rename_text, are gathered into
    // one optional value, so they are compared as a unit.
    EXPECT_EQ(*record->rename,
              (download_core::RenameInputs{"*name*-*num*", 4, 1699999999000, "Link"}));
    EXPECT_EQ(record->created_at, 1700000000000);
    EXPECT_EQ(record->updated_at, 1700000000500);
    EXPECT_EQ(record->destination_directory, "/home/u/Downloads");
    EXPECT_EQ(record->destination, "/home/u/Downloads/a.bin");
    EXPECT_EQ(record->expected_size, 4096);
    EXPECT_EQ(record->downloaded_bytes, 1024);
    // The quotes belong to the etag. The C++ literal puts \"v1\" inside the JSON string, and
    // decoding the JSON leaves "v1" with its quotes.
    EXPECT_EQ(record->source_validators.etag, "\"v1\"");
    EXPECT_EQ(record->source_validators.last_modified, "Mon, 01 Jan 2024 00:00:00 GMT");
    // This value has a column of its own, yet it lands in the same struct as the two fields that
    // come from the source_validators JSON.
    EXPECT_EQ(record->source_validators.content_coding, "gzip");
    EXPECT_EQ(record->last_error, "the connection was reset");
    EXPECT_EQ(record->peak_speed_bps, 5000);
    EXPECT_EQ(record->transfer_duration_ms, 800);
    EXPECT_EQ(record->queue_intent, QueueIntent::Resume);
    EXPECT_EQ(record->queue_seq, 7);
    EXPECT_EQ(record->queue_priority, QueuePriority::Low);
    EXPECT_EQ(record->scheduled_start_at, 1700000100000);
    EXPECT_EQ(record->retry_attempt, 2u);
    EXPECT_EQ(record->retry_next_at, 1700000002000);
    EXPECT_EQ(record->retry_category, "timeout");
    // Stored as 0 on purpose: an unset retry_auto reads as true, so only a false result proves the
    // column was read.
    EXPECT_FALSE(record->retry_auto);
    ASSERT_TRUE(record->expected_sha256.has_value());
    // The row holds 64 capital A's, so this also pins that a digest is lowered to one case when
    // read.
    EXPECT_EQ(record->expected_sha256->as_str(), std::string(64, 'a'));
    ASSERT_TRUE(record->actual_sha256.has_value());
    // Stored with two spaces before and one after; the digest is trimmed before it is parsed.
    EXPECT_EQ(record->actual_sha256->as_str(), std::string(64, 'b'));
}

// One row that is odd but still readable. The columns override the default row, and check looks at
// the resulting record. The name becomes part of the test name, so it must be unique here and use
// only characters GoogleTest accepts there.
struct Normalisation {
    const char* name;
    std::map<std::string, std::string> columns;
    std::function<void(const DownloadRecord&)> check;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Failures then show the case name instead of a dump of bytes.
void PrintTo(const Normalisation& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds just the parameter. TestWithParam would bring in a second Test base
// beside the one RecordsTest already has.
class RecordNormalisationTest : public RecordsTest,
                                public ::testing::WithParamInterface<Normalisation> {};

// The read itself must succeed: these values are replaced or dropped, whereas those under
// UnreadableRowTest fail the row.
TEST_P(RecordNormalisationTest, ReadsTheSafeValue) {
    auto record = read_back(GetParam().columns);
    ASSERT_TRUE(record.has_value()) << record.error().message();
    GetParam().check(*record);
}

// Out-of-range numbers are not all treated alike. A retry attempt is clamped, so -3 reads as 0 and
// 5000000000 as 4294967295, while a bad rename number falls back to 1. Priorities other than 1 and
// -1, here 2 and -7, read as Normal. Text that fails to parse as an intent or digest reads as
// absent: 'Resume' has the wrong case, and the digest is one character short of 64. For codings, '
// Identity ' becomes none and 'GZIP,br' becomes "gzip, br".
INSTANTIATE_TEST_SUITE_P(
    Rows, RecordNormalisationTest,
    ::testing::Values(
        Normalisation{"RenameWithoutStampIsNoRename",
                      {{"rename_mask", "'*name*'"}, {"rename_num", "1"}, {"rename_text", "'t'"}},
                      [](const auto& r) { EXPECT_FALSE(r.rename.has_value()); }},
        Normalisation{"RenameNumberBelowRangeReadsOne",
                      {{"rename_mask", "'m'"}, {"rename_num", "-1"}, {"rename_stamp_ms", "5"}},
                      [](const auto& r) {
                          // Both -1 and 4294967296 lie outside the unsigned 32-bit range and read
                          // as 1. The ends of the range, 0 and 4294967295, are kept.
                          EXPECT_EQ(r.rename->num, 1u);
                          // A missing text leaves the rename in place, unlike a missing stamp,
                          // which drops the whole rename.
                          EXPECT_EQ(r.rename->text, std::nullopt);
                      }},
        Normalisation{
            "RenameNumberAboveRangeReadsOne",
            {{"rename_mask", "'m'"}, {"rename_num", "4294967296"}, {"rename_stamp_ms", "5"}},
            [](const auto& r) { EXPECT_EQ(r.rename->num, 1u); }},
        Normalisation{
            "RenameNumberAtTheTopStays",
            {{"rename_mask", "'m'"}, {"rename_num", "4294967295"}, {"rename_stamp_ms", "5"}},
            [](const auto& r) { EXPECT_EQ(r.rename->num, 4294967295u); }},
        Normalisation{"RenameNumberZeroStays",
                      {{"rename_mask", "'m'"}, {"rename_num", "0"}, {"rename_stamp_ms", "5"}},
                      [](const auto& r) { EXPECT_EQ(r.rename->num, 0u); }},
        Normalisation{"PriorityOneIsHigh",
                      {{"queue_priority", "1"}},
                      [](const auto& r) { EXPECT_EQ(r.queue_priority, QueuePriority::High); }},
        Normalisation{"PriorityTwoIsNormal",
                      {{"queue_priority", "2"}},
                      [](const auto& r) { EXPECT_EQ(r.queue_priority, QueuePriority::Normal); }},
        Normalisation{"PriorityMinusSevenIsNormal",
                      {{"queue_priority", "-7"}},
                      [](const auto& r) { EXPECT_EQ(r.queue_priority, QueuePriority::Normal); }},
        Normalisation{"IntentIsCaseSensitive",
                      {{"queue_intent", "'Resume'"}},
                      [](const auto& r) { EXPECT_EQ(r.queue_intent, std::nullopt); }},
        Normalisation{"EmptyIntentIsNone",
                      {{"queue_intent", "''"}},
                      [](const auto& r) { EXPECT_EQ(r.queue_intent, std::nullopt); }},
        Normalisation{"FreshIntent",
                      {{"queue_intent", "'fresh'"}},
                      [](const auto& r) { EXPECT_EQ(r.queue_intent, QueueIntent::Fresh); }},
        Normalisation{"NullRetryStateIsAFreshCycle",
                      {},
                      [](const auto& r) {
                          // The empty map leaves the retry and priority columns out of the INSERT,
                          // so this shows what unset columns read as.
                          EXPECT_EQ(r.retry_attempt, 0u);
                          EXPECT_TRUE(r.retry_auto);
                          EXPECT_EQ(r.queue_priority, QueuePriority::Normal);
                      }},
        Normalisation{"NegativeRetryAttemptIsZero",
                      {{"retry_attempt", "-3"}},
                      [](const auto& r) { EXPECT_EQ(r.retry_attempt, 0u); }},
        Normalisation{"HugeRetryAttemptSaturates",
                      {{"retry_attempt", "5000000000"}},
                      [](const auto& r) { EXPECT_EQ(r.retry_attempt, 4294967295u); }},
        Normalisation{"RetryAutoTwoIsAllowed",
                      {{"retry_auto", "2"}},
                      [](const auto& r) { EXPECT_TRUE(r.retry_auto); }},
        Normalisation{
            "NoContentCodingIsIdentity",
            {},
            [](const auto& r) { EXPECT_EQ(r.source_validators.content_coding, std::nullopt); }},
        Normalisation{
            "IdentityCodingIsNone",
            {{"content_coding", "' Identity '"}},
            [](const auto& r) { EXPECT_EQ(r.source_validators.content_coding, std::nullopt); }},
        Normalisation{
            "ContentCodingReadsAsOneList",
            {{"content_coding", "'GZIP,br'"}},
            [](const auto& r) { EXPECT_EQ(r.source_validators.content_coding, "gzip, br"); }},
        Normalisation{"ShortDigestIsAbsent",
                      {{"expected_sha256", "'" + std::string(63, 'a') + "'"}},
                      [](const auto& r) { EXPECT_EQ(r.expected_sha256, std::nullopt); }}),
    [](const auto& info) { return std::string(info.param.name); });

// One row that must fail to read, with the error it must give.
struct Unreadable {
    const char* name;
    std::map<std::string, std::string> columns;
    // A malformed id counts as Backend; a bad status, byte count or URL scheme counts as Domain.
    StoreError::Kind kind;
    // Compared in full. Backend messages carry the "storage backend error: " prefix, while Domain
    // messages stand alone. It is a std::string because one case builds its text at run time from
    // DomainError.
    std::string message;
};

void PrintTo(const Unreadable& c, std::ostream* os) { *os << c.name; }

class UnreadableRowTest : public RecordsTest, public ::testing::WithParamInterface<Unreadable> {};

// Reads through list_downloads rather than read_back, because a row whose id is malformed could
// not be found by looking up kIdA. The case with both a bad id and a bad status expects the id
// error, which fixes the order of the checks.
TEST_P(UnreadableRowTest, FailsWithTheFirstColumnsError) {
    auto db = raw();
    db.exec("PRAGMA ignore_check_constraints = ON");
    auto columns = GetParam().columns;
    const std::string id = columns.count("id") ? columns["id"] : std::string("'") + kIdA + "'";
    columns["id"] = id;
    // Overrides win over the helper's defaults, so a case's own id replaces the one built from
    // kIdA.
    insert_download_row(db, kIdA, columns);
    auto all = store_->run(list_downloads);
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().kind, GetParam().kind);
    EXPECT_EQ(all.error().message(), GetParam().message);
}

// 'Queued' fails because status text is case-sensitive. Unlike an unknown intent, which reads as
// none, an unknown status makes the row unreadable.
INSTANTIATE_TEST_SUITE_P(
    Rows, UnreadableRowTest,
    ::testing::Values(Unreadable{"IdNotAUuid",
                                 {{"id", "'not-a-uuid'"}},
                                 StoreError::Kind::Backend,
                                 "storage backend error: stored download id is not a valid UUID"},
                      Unreadable{"IdErrorComesBeforeStatus",
                                 {{"id", "'x'"}, {"status", "'Queued'"}},
                                 StoreError::Kind::Backend,
                                 "storage backend error: stored download id is not a valid UUID"},
                      Unreadable{"UnknownStatus",
                                 {{"status", "'Queued'"}},
                                 StoreError::Kind::Domain,
                                 "unknown download status"},
                      Unreadable{"NegativeBytes",
                                 {{"downloaded_bytes", "-1"}},
                                 StoreError::Kind::Domain,
                                 "a byte count cannot be negative"},
                      Unreadable{"NegativeExpectedSize",
                                 {{"expected_size", "-4"}},
                                 StoreError::Kind::Domain,
                                 "a byte count cannot be negative"},
                      Unreadable{"UnsupportedScheme",
                                 {{"original_url", "'ftp://example.com/a'"}},
                                 StoreError::Kind::Domain,
                                 download_core::DomainError::unsupported_scheme("ftp").message()}),
    [](const auto& info) { return std::string(info.param.name); });

// The JSON is well formed, but etag is a number where a string is needed. That fails the row
// instead of reading as no etag.
TEST_F(RecordsTest, BrokenValidatorsJsonIsABackendError) {
    auto record = read_back({{"source_validators", "'{\"etag\": 5}'"}});
    // Must stop the test here, since error() may only be called on an expected that holds no
    // value.
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error().kind, StoreError::Kind::Backend);
}

// Only absolute destinations are written; an edited relative one would
// name a file beside wherever the program runs.
TEST_F(RecordsTest, ARelativeDestinationReadsAsNone) {
    // Each pair is the SQL literal to store and the value to read. The empty text stays an empty
    // string and is not turned into nullopt, although it is not an absolute path either.
    for (const auto& [stored, read] :
         std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"'/dl/a.bin'", "/dl/a.bin"},
             {"'a.bin'", std::nullopt},
             {"'../dl/a.bin'", std::nullopt},
             {"''", ""}}) {
        SCOPED_TRACE(stored);
        // read_back inserts under kIdA on each pass, so the row of the previous pass has to go
        // first.
        raw().exec("DELETE FROM downloads");
        auto record = read_back({{"destination", stored}});
        ASSERT_TRUE(record.has_value()) << record.error().message();
        EXPECT_EQ(record->destination, read);
    }
}

// No partial list is returned: the good rows are lost along with the bad one. By created_at the
// bad row lies between two good ones, so it is neither the first nor the last in that order.
TEST_F(RecordsTest, OneBadRowFailsTheWholeList) {
    auto db = raw();
    insert_download_row(db, kIdA, {{"created_at", "3"}});
    // Check constraints are not switched off in this test, so it relies on the table accepting the
    // status text 'Paused'.
    insert_download_row(db, kIdB, {{"created_at", "2"}, {"status", "'Paused'"}});
    insert_download_row(db, kIdC, {{"created_at", "1"}});
    auto all = store_->run(list_downloads);
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().kind, StoreError::Kind::Domain);
}

TEST(StoredFormsTest, StatusTextsRoundTrip) {
    // The position in this array must equal the numeric value of the enumerator, so a status added
    // or moved in DownloadStatus needs the same change here. The loop runs over these names, so an
    // enumerator appended without a name would go unnoticed.
    const char* names[] = {"held",           "queued",
                           "probing",        "preparing",
                           "downloading",    "pausing",
                           "paused",         "retry_wait",
                           "verifying",      "completed",
                           "failed",         "canceled",
                           "interrupted",    "needs_authentication",
                           "source_changed", "disk_full"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        // For example, index 6 must be Paused, written as "paused" and parsed back to the same
        // value.
        const auto status = static_cast<DownloadStatus>(i);
        EXPECT_EQ(download_core::as_str(status), names[i]);
        EXPECT_EQ(download_core::parse_status(names[i]).value(), status);
    }
    EXPECT_EQ(download_core::parse_queue_intent("resume"), QueueIntent::Resume);
    EXPECT_EQ(download_core::parse_queue_intent("Fresh"), std::nullopt);
    EXPECT_EQ(download_core::as_str(QueueIntent::Fresh), "fresh");
    // The writing side of the mapping: 1 and -1 are the same numbers that read back as High and
    // Low in the record tests.
    EXPECT_EQ(queue_priority_value(QueuePriority::High), 1);
    EXPECT_EQ(queue_priority_value(QueuePriority::Low), -1);
}

// Brackets the call between two readings of the system clock, so no tolerance is needed. A result
// in another unit or from another epoch would fall outside. The bounds include equality because
// all three readings can share one millisecond; the clock must not be set back during the test.
TEST(ClockTest, NowIsWallClockMilliseconds) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const auto now = now_ms();
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

}  // namespace
}  // namespace persistence
