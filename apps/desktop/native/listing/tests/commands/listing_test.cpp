// list_downloads and get_download_details over a seeded database in a temp
// folder: queue ranks, the retry part, recovery from the latest failure
// event, the size and digest verdicts, and the error forms.
#include "listing/listing.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "persistence/creation.hpp"
#include "persistence/events.hpp"
#include "test_support/temp_dir.hpp"

namespace listing {
namespace {

using download_core::DownloadId;
using download_core::DownloadStatus;
using download_core::FailureCause;
using download_core::SafeDetail;
using nlohmann::json;

// Column values a seeded row may set beyond creation's own.
struct Row {
    // Designated initializers must follow the order of declaration, so moving a field here breaks
    // the seed calls that name it together with its neighbours.
    std::string name = {};
    std::string status = "queued";
    std::int64_t created_at = 0;
    // Empty optionals are written as SQL NULL over whatever creation stored, so a row that leaves
    // this out has no place in the queue sequence.
    std::optional<std::int64_t> queue_seq = {};
    std::int64_t priority = 0;
    std::int64_t downloaded = 0;
    std::optional<std::int64_t> expected = {};
    std::optional<std::int64_t> duration = {};
    std::optional<std::int64_t> peak = {};
    std::optional<std::int64_t> retry_attempt = {};
    std::optional<std::int64_t> retry_next_at = {};
    std::optional<std::string> retry_category = {};
    std::optional<std::int64_t> retry_auto = {};
    std::optional<std::string> expected_sha = {};
    std::optional<std::string> actual_sha = {};
    std::optional<std::string> last_error = {};
    // Zero means not given: seed then uses created_at, so a test cannot store a real update time
    // of 0 unless created_at is 0 too.
    std::int64_t updated_at = 0;
};

// Runs the commands through a real bus and database: seed and event write rows directly, and the
// invoke helpers read them back as JSON. That way the tests check the field names and null forms a
// client receives, not just the C++ structs.
class ListingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto store = persistence::open_database(temp_.path() / "downloads.db");
        ASSERT_TRUE(store.has_value()) << store.error().message();
        store_.emplace(std::move(*store));
        bus_ = std::make_unique<command_bus::CommandBus>();
        // The bus receives a copy of the store, while the fixture keeps its own for seeding. The
        // tests count on both reaching the same database.
        register_commands(*bus_, *store_);
    }

    // Inserts the record through the normal creation path, then overwrites the other columns with
    // plain SQL. This allows states that would otherwise take a whole download to reach, such as a
    // completed row with a wrong digest.
    DownloadId seed(const Row& row) {
        const auto id = DownloadId::generate();
        // The address carries a user, a password, a port and a query on purpose, so a test can
        // check which parts survive in host and displayUrl.
        download_core::DownloadRecord record(
            id, whatwg::parse("https://user:pw@files.example.com:8443/dir/" + row.name + "?q=1")
                    .value());
        record.display_name = row.name;
        record.created_at = row.created_at;
        record.updated_at = row.updated_at ? row.updated_at : row.created_at;
        auto done = store_->write(
            [&](persistence::Connection& c) -> std::expected<void, persistence::StoreError> {
                if (auto inserted = persistence::insert_download(c, record); !inserted)
                    return inserted;
                // The values are bound by position, so their order must match the SET list
                // exactly, with the id last for the WHERE clause. A swapped pair of integer
                // columns would still run and merely store the wrong state.
                auto updated = c.execute(
                    "UPDATE downloads SET status = ?, queue_seq = ?, queue_priority = ?, "
                    "downloaded_bytes = ?, expected_size = ?, transfer_duration_ms = ?, "
                    "peak_speed_bps = ?, retry_attempt = ?, retry_next_at = ?, retry_category = ?, "
                    "retry_auto = ?, expected_sha256 = ?, actual_sha256 = ?, last_error = ? "
                    "WHERE id = ?",
                    {row.status, row.queue_seq, row.priority, row.downloaded, row.expected,
                     row.duration, row.peak, row.retry_attempt, row.retry_next_at,
                     row.retry_category, row.retry_auto, row.expected_sha, row.actual_sha,
                     row.last_error, id.text()});
                if (!updated) return std::unexpected(updated.error());
                return {};
            });
        EXPECT_TRUE(done.has_value()) << done.error().message();
        return id;
    }

    // Writes one event with its kind as raw text, so these strings must match what persistence
    // maps to a FailureCause. The detail is passed as a view into the by-value parameter, which
    // lives until the call is done.
    void event(const DownloadId& id, std::int64_t at, std::string kind,
               std::optional<std::string> detail = std::nullopt) {
        auto done = store_->run(persistence::insert_event, id, at, std::string_view(kind),
                                detail ? std::optional<std::string_view>(*detail) : std::nullopt);
        ASSERT_TRUE(done.has_value()) << done.error().message();
    }

    // A rejection is reported with its JSON and then answered with a null value, because EXPECT
    // does not stop the test. A following at() on that null throws, which ends the test at that
    // point.
    json invoke_ok(std::string_view name, std::string_view args) {
        auto answer = bus_->invoke(name, args);
        EXPECT_TRUE(answer.has_value())
            << name << ": " << command_bus::rejection_json(answer.error());
        return answer ? json::parse(*answer) : json();
    }

    json details(const DownloadId& id) {
        return invoke_ok("get_download_details",
                         std::string(R"({"request":{"id":")") + id.text() + "\"}}");
    }

    // Returns a reference into the list passed in, so the caller has to keep that list in a
    // variable. A missing id throws, since there is no entry to return.
    static const json& by_id(const json& list, const DownloadId& id) {
        for (const auto& entry : list) {
            if (entry.at("id") == id.text()) return entry;
        }
        throw std::runtime_error("not listed");
    }

    // Members are destroyed in reverse order: the bus with its store copy goes first, then the
    // fixture's store, and the folder object last, after the users of the database inside it.
    test_support::TempDir temp_;
    std::optional<persistence::Store> store_;
    std::unique_ptr<command_bus::CommandBus> bus_;
};

TEST_F(ListingTest, EmptyDatabaseListsNothing) {
    EXPECT_EQ(invoke_ok("list_downloads", ""), json::array());
    // The list command takes no request, so unrelated arguments are ignored and not refused; an
    // empty argument text works as well.
    EXPECT_EQ(invoke_ok("list_downloads", R"({"request":{"anything":1},"x":[]})"), json::array());
}

// Creation times and queue order disagree on purpose, so a list sorted by rank or ranks counted in
// list order would both fail.
TEST_F(ListingTest, NewestFirstWithRanksInDispatchOrder) {
    const auto normal = seed({.name = "n.zip", .created_at = 100, .queue_seq = 1});
    const auto held = seed({.name = "h.zip", .status = "held", .created_at = 200, .queue_seq = 2});
    const auto low = seed({.name = "l.zip", .created_at = 300, .queue_seq = 3, .priority = -1});
    const auto high = seed({.name = "z.zip", .created_at = 400, .queue_seq = 9, .priority = 1});
    // A held download counts as queued only with a sequence number; this one has none and must
    // stay without a rank.
    const auto unsequenced_held = seed({.name = "u.zip", .status = "held", .created_at = 500});
    // The opposite case: a sequence number is stored, but the paused status keeps the download out
    // of the queue.
    const auto paused =
        seed({.name = "p.zip", .status = "paused", .created_at = 600, .queue_seq = 4});

    const auto list = invoke_ok("list_downloads", "");
    ASSERT_EQ(list.size(), 6u);
    const std::vector<DownloadId> newest_first = {paused, unsequenced_held, high, low, held,
                                                  normal};
    for (std::size_t i = 0; i < newest_first.size(); ++i) {
        EXPECT_EQ(list[i].at("id"), newest_first[i].text()) << i;
    }
    // Priority comes before sequence: high leads in spite of its sequence 9, normal and held share
    // priority 0 and follow by sequence 1 and 2, and low comes last with -1.
    EXPECT_EQ(by_id(list, high).at("queueRank"), 1);
    EXPECT_EQ(by_id(list, normal).at("queueRank"), 2);
    EXPECT_EQ(by_id(list, held).at("queueRank"), 3);
    EXPECT_EQ(by_id(list, low).at("queueRank"), 4);
    EXPECT_TRUE(by_id(list, unsequenced_held).at("queueRank").is_null());
    EXPECT_TRUE(by_id(list, paused).at("queueRank").is_null());
    EXPECT_EQ(by_id(list, high).at("queuePriority"), "high");
    EXPECT_EQ(by_id(list, low).at("queuePriority"), "low");

    // The address travels without user information and query.
    EXPECT_EQ(by_id(list, high).at("host"), "files.example.com");
    // The port stays in the display address but not in the host, while user, password and the
    // query are gone from both.
    EXPECT_EQ(by_id(list, high).at("displayUrl"), "https://files.example.com:8443/dir/z.zip");
    EXPECT_EQ(by_id(list, high).at("presentationKind"), "archive");
}

TEST_F(ListingTest, RetryPartOnlyWithinARetryCycle) {
    // An explicit 0 attempts with no next time is no retry cycle, so the part is null and not an
    // object with zeros.
    const auto none = seed({.name = "a.bin", .created_at = 1, .retry_attempt = 0});
    const auto counted = seed({.name = "b.bin", .created_at = 2, .retry_attempt = 2});
    const auto waiting = seed({.name = "c.bin",
                               .status = "retry_wait",
                               .created_at = 3,
                               .retry_attempt = 1,
                               .retry_next_at = 5000,
                               .retry_category = "server_busy",
                               .retry_auto = 0});
    // retry_auto is left NULL here, and such a row must read as automatic retry allowed, just like
    // the counted row above.
    const auto legacy_null = seed({.name = "d.bin", .created_at = 4, .retry_attempt = 3});
    const auto list = invoke_ok("list_downloads", "");
    EXPECT_TRUE(by_id(list, none).at("retry").is_null());
    EXPECT_EQ(
        by_id(list, counted).at("retry"),
        json::parse(
            R"({"attempt":2,"maxAttempts":5,"nextAt":null,"category":null,"autoAllowed":true})"));
    EXPECT_EQ(
        by_id(list, waiting).at("retry"),
        json::parse(
            R"({"attempt":1,"maxAttempts":5,"nextAt":5000,"category":"server_busy","autoAllowed":false})"));
    EXPECT_EQ(by_id(list, legacy_null).at("retry").at("autoAllowed"), true);
    // List and details must build the same retry part, so one is compared with the other instead
    // of repeating the JSON.
    EXPECT_EQ(details(waiting).at("retry"), by_id(list, waiting).at("retry"));
}

TEST_F(ListingTest, RecoveryFromTheLatestFailureEventOfFailedDownloadsOnly) {
    // Failed without any event: the case that must come out as legacyUnclassified with cause,
    // detail and time all null.
    const auto legacy = seed({.name = "legacy.iso", .status = "failed", .created_at = 1});
    const auto busy = seed({.name = "busy.iso", .status = "failed", .created_at = 2});
    // Two events on one download show that the later one counts: the network failure at 10 must
    // give way to the 503 at 20.
    event(busy, 10, "failure.network");
    event(busy, 20, "failure.http_status", "503");
    const auto missing = seed({.name = "missing.iso", .status = "failed", .created_at = 3});
    event(missing, 20, "failure.http_status", "404");
    const auto page = seed({.name = "page.iso", .status = "failed", .created_at = 4});
    event(page, 5, "failure.response_is_page");
    const auto captured = seed({.name = "cap.iso", .status = "failed", .created_at = 5});
    event(captured, 7, "failure.capture_identity_mismatch", "length");
    // Queued again after a failure, so the event remains while the status has moved on. The list
    // must hide it and the details must show it.
    const auto retried =
        seed({.name = "again.iso", .status = "queued", .created_at = 6, .queue_seq = 1});
    event(retried, 30, "failure.destination_or_disk");
    const auto paused = seed({.name = "p.iso", .status = "paused", .created_at = 7});

    const auto list = invoke_ok("list_downloads", "");
    EXPECT_EQ(
        by_id(list, legacy).at("recovery"),
        json::parse(
            R"({"failureCause":null,"disposition":"legacyUnclassified","safeDetail":null,"failureRecordedAt":null})"));
    EXPECT_EQ(
        by_id(list, busy).at("recovery"),
        json::parse(
            R"({"failureCause":"httpStatus","disposition":"retryAsIs","safeDetail":"503","failureRecordedAt":20})"));
    // 404 is not among the transient statuses, so the disposition is unknown, yet the status
    // itself still reaches the client as the detail.
    EXPECT_EQ(by_id(list, missing).at("recovery").at("disposition"), "unknown");
    EXPECT_EQ(by_id(list, missing).at("recovery").at("safeDetail"), "404");
    EXPECT_EQ(by_id(list, page).at("recovery").at("disposition"), "tryAgainFromBrowser");
    EXPECT_EQ(by_id(list, page).at("recovery").at("failureCause"), "responseIsPage");
    EXPECT_EQ(
        by_id(list, captured).at("recovery"),
        json::parse(
            R"({"failureCause":"captureIdentityMismatch","disposition":"integrityBlocked","safeDetail":"length","failureRecordedAt":7})"));
    EXPECT_TRUE(by_id(list, retried).at("recovery").is_null());
    EXPECT_TRUE(by_id(list, paused).at("recovery").is_null());

    // Details keep the old failure of a download that was retried since.
    EXPECT_EQ(
        details(retried).at("recovery"),
        json::parse(
            R"({"failureCause":"destinationOrDisk","disposition":"retryAsIs","safeDetail":null,"failureRecordedAt":30})"));
    EXPECT_EQ(details(legacy).at("recovery").at("disposition"), "legacyUnclassified");
    // Neither failed nor with an event, so the details have nothing to report either.
    EXPECT_TRUE(details(paused).at("recovery").is_null());
}

// Each seeded row isolates one outcome: all checks passing, a size and digest mismatch, no size
// given, a transfer still running, and a product beyond 64 bits.
TEST_F(ListingTest, DetailsVerdictsAndSpeeds) {
    const std::string digest(64, 'a');
    const std::string other(64, 'b');
    const auto verified = seed({.name = "v.pdf",
                                .status = "completed",
                                .created_at = 1,
                                .downloaded = 1000,
                                .expected = 1000,
                                .duration = 250,
                                .peak = 9000,
                                .expected_sha = digest,
                                .actual_sha = digest,
                                .updated_at = 77});
    // One byte more than expected is already a failure, and the duration of 0 must give no speed
    // instead of a division by zero.
    const auto short_file = seed({.name = "s.pdf",
                                  .status = "completed",
                                  .created_at = 2,
                                  .downloaded = 1000,
                                  .expected = 999,
                                  .duration = 0,
                                  .expected_sha = digest,
                                  .actual_sha = other});
    // Has an expected digest but no actual one, which must read as not verified and not as a
    // mismatch.
    const auto unsized = seed({.name = "u.pdf",
                               .status = "completed",
                               .created_at = 3,
                               .downloaded = 10,
                               .expected_sha = digest});
    // The byte count already equals the expected size, so only the status keeps the size verdict
    // at not verified.
    const auto running = seed({.name = "r.pdf",
                               .status = "downloading",
                               .created_at = 4,
                               .downloaded = 1000,
                               .expected = 1000,
                               .duration = 3});
    // A tenth of the maximum times 1000 overflows, so the product is held at the maximum and
    // divided by 1 ms.
    const auto huge = seed({.name = "h.pdf",
                            .status = "paused",
                            .created_at = 5,
                            .downloaded = std::numeric_limits<std::int64_t>::max() / 10,
                            .duration = 1});

    auto d = details(verified);
    EXPECT_EQ(d.at("fileName"), "v.pdf");
    // 1000 bytes × 1000 / 250 ms = 4000 bytes per second.
    EXPECT_EQ(d.at("averageSpeedBps"), 4000);
    EXPECT_EQ(d.at("peakSpeedBps"), 9000);
    EXPECT_EQ(d.at("verification"), "Size verified");
    EXPECT_EQ(d.at("integrity"), "Verified");
    EXPECT_EQ(d.at("integrityCode"), "verified");
    EXPECT_EQ(d.at("expectedSha256"), digest);
    // The completion time is the row's updated_at of 77, not its created_at of 1.
    EXPECT_EQ(d.at("completedAt"), 77);
    EXPECT_TRUE(d.at("recovery").is_null());

    d = details(short_file);
    EXPECT_TRUE(d.at("averageSpeedBps").is_null());
    EXPECT_EQ(d.at("verification"), "Verification failed");
    EXPECT_EQ(d.at("integrityCode"), "mismatch");
    EXPECT_EQ(d.at("integrity"), "Mismatch");

    d = details(unsized);
    EXPECT_TRUE(d.at("averageSpeedBps").is_null());
    EXPECT_TRUE(d.at("expectedSize").is_null());
    EXPECT_EQ(d.at("verification"), "Transfer completed \u2014 size not provided by server");
    EXPECT_EQ(d.at("integrityCode"), "not_verified");
    EXPECT_EQ(d.at("integrity"), "Not verified");

    d = details(running);
    EXPECT_EQ(d.at("verification"), "Not verified");
    EXPECT_TRUE(d.at("completedAt").is_null());
    // 1000 × 1000 / 3 = 333333.3, which integer division cuts to 333333. The speed is given for an
    // unfinished transfer too.
    EXPECT_EQ(d.at("averageSpeedBps"), 333333);

    EXPECT_EQ(details(huge).at("averageSpeedBps"), std::numeric_limits<std::int64_t>::max());
}

// A canceled download's partial file is gone, whatever count the row kept;
// the list and the details say so, as the cancel's update did.
TEST_F(ListingTest, ACanceledDownloadShowsNothingDownloaded) {
    const auto canceled = seed({.name = "c.iso",
                                .status = "canceled",
                                .created_at = 1,
                                .downloaded = 4096,
                                .expected = 9000});
    // The same count on a paused download must stay visible, which shows that the zero comes from
    // the status and not from the stored row.
    const auto paused = seed({.name = "p.iso",
                              .status = "paused",
                              .created_at = 2,
                              .downloaded = 4096,
                              .expected = 9000});
    const auto list = invoke_ok("list_downloads", "{}");
    EXPECT_EQ(by_id(list, canceled).at("downloadedBytes"), 0);
    EXPECT_EQ(by_id(list, paused).at("downloadedBytes"), 4096);
    EXPECT_EQ(details(canceled).at("downloadedBytes"), 0);
    EXPECT_EQ(details(paused).at("downloadedBytes"), 4096);
}

TEST_F(ListingTest, DetailsErrorForms) {
    struct Case {
        std::string args;
        std::string rejection;
    };
    // The first id is malformed and fails at parsing; the second is well formed but has no row, so
    // only that one gets as far as the store.
    const Case cases[] = {
        {R"({"request":{"id":"word"}})",
         R"({"code":"invalid_id","message":"invalid download id"})"},
        {std::string(R"({"request":{"id":")") + DownloadId::generate().text() + "\"}}",
         R"({"code":"not_found","message":"the record was not found"})"},
    };
    for (const auto& c : cases) {
        auto answer = bus_->invoke("get_download_details", c.args);
        ASSERT_FALSE(answer.has_value()) << c.args;
        EXPECT_EQ(command_bus::rejection_json(answer.error()), c.rejection);
    }
    // Unreadable requests never reach the body: plain text, not a CommandError.
    for (const char* args : {"", R"({"request":{"id":"x","more":1}})", R"({"request":["a","b"]})",
                             R"({"request":{"id":null}})", R"({"req":{"id":"x"}})"}) {
        auto answer = bus_->invoke("get_download_details", args);
        ASSERT_FALSE(answer.has_value()) << args;
        EXPECT_TRUE(std::holds_alternative<command_bus::Refusal>(answer.error())) << args;
        EXPECT_TRUE(json::parse(command_bus::rejection_json(answer.error())).is_string());
    }
    // Upper case, braces and urn forms are identifiers too.
    const auto id = seed({.name = "x.txt", .created_at = 1});
    std::string upper = id.text();
    // The cast to unsigned char is required, since toupper has undefined behavior for negative
    // values other than EOF, and plain char may be signed.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& form : {upper, "{" + id.text() + "}", "urn:uuid:" + id.text()}) {
        // The request is sent as a one-element array here, so this also covers fields given by
        // position. Whatever form went in, the answer carries the plain lower-case id.
        EXPECT_EQ(invoke_ok("get_download_details", R"({"request":[")" + form + "\"]}").at("id"),
                  id.text());
    }
}

TEST_F(ListingTest, StorageFailuresAnswerOnlyTheFixedMessage) {
    // The row has to be failed: without a failed download the list never reads the events, and the
    // broken table would go unnoticed.
    seed({.name = "f.txt", .status = "failed", .created_at = 1});
    // A broken events table makes the failure-event read fail after the
    // records were read: no partial list.
    auto broken = store_->run([](persistence::Connection& c) {
        return c.execute("ALTER TABLE download_events RENAME TO download_events_gone");
    });
    ASSERT_TRUE(broken.has_value());
    auto answer = bus_->invoke("list_downloads", "");
    ASSERT_FALSE(answer.has_value());
    // The answer must carry this fixed text alone, with nothing of the SQL error or the table
    // name.
    EXPECT_EQ(command_bus::rejection_json(answer.error()),
              R"({"code":"storage_error","message":"a storage error occurred"})");
}

// Both functions judge an HTTP failure by its status, so they run over the same codes: retryAsIs
// has to go with no refusal, and unknown with a refusal.
TEST(RecoveryRuleTest, DispositionAndManualRetryAgreeOnTransientStatuses) {
    const auto id = DownloadId::generate();
    auto http = [&](std::uint16_t status) {
        return std::optional<FailureEvent>(
            FailureEvent{id, 1, FailureCause::HttpStatus, SafeDetail::http_status(status)});
    };
    for (std::uint16_t status : {408, 425, 429, 500, 502, 503, 504, 508, 509}) {
        EXPECT_EQ(recovery_disposition(http(status)), RecoveryDisposition::RetryAsIs) << status;
        EXPECT_FALSE(manual_retry_refusal(http(status)).has_value()) << status;
    }
    // These include server errors such as 501, 505 and 507, so a rule that took every 5xx status
    // as transient would fail here.
    for (std::uint16_t status : {400, 401, 403, 404, 410, 501, 505, 507}) {
        EXPECT_EQ(recovery_disposition(http(status)), RecoveryDisposition::Unknown) << status;
        EXPECT_EQ(manual_retry_refusal(http(status))->message,
                  "there is no recovery known for this failure");
    }
    // An HTTP failure without a recorded status cannot be shown to be transient, so both functions
    // fall on the cautious side.
    const std::optional<FailureEvent> no_detail(FailureEvent{id, 1, FailureCause::HttpStatus, {}});
    EXPECT_EQ(recovery_disposition(no_detail), RecoveryDisposition::Unknown);
    EXPECT_TRUE(manual_retry_refusal(no_detail).has_value());
    // No event at all is treated differently from an event without detail: nothing is known
    // against a retry, so it is allowed.
    EXPECT_FALSE(manual_retry_refusal(std::nullopt).has_value());

    const std::optional<FailureEvent> mismatch(
        FailureEvent{id, 1, FailureCause::CaptureIdentityMismatch, std::nullopt});
    const auto refusal = manual_retry_refusal(mismatch);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->code, "recovery_not_retryable");
    // One space between the two halves of the sentence.
    EXPECT_EQ(refusal->message,
              "this download was stopped because the response did not match what was captured, "
              "and retrying would reach the same answer");
    // The message sends the user back to the browser, in line with the TryAgainFromBrowser
    // disposition for the same cause.
    EXPECT_EQ(manual_retry_refusal(std::optional<FailureEvent>(
                                       FailureEvent{id, 1, FailureCause::ResponseIsPage, {}}))
                  ->message,
              "this download needs a fresh attempt from your browser");
}

// Calls the function directly, because the bounds and negative counts checked here are easier to
// pass as arguments than to seed as rows.
TEST(AverageSpeedTest, SaturatesInsteadOfOverflowing) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(average_speed_bps(1000, 250), 4000);
    EXPECT_EQ(average_speed_bps(1000, std::nullopt), std::nullopt);
    EXPECT_EQ(average_speed_bps(1000, 0), std::nullopt);
    EXPECT_EQ(average_speed_bps(1000, -5), std::nullopt);
    // The product sticks at the maximum before the division, so the result is half the maximum and
    // not the true quotient, 500 times the maximum, which would not fit.
    EXPECT_EQ(average_speed_bps(kMax, 2), kMax / 2);
    // A negative count has to saturate toward the minimum; taking the maximum for both signs would
    // flip the sign of the result.
    EXPECT_EQ(average_speed_bps(kMin, 2), kMin / 2);
    // A negative count that does not overflow is divided as it is: -7 × 1000 / 2 = -3500.
    EXPECT_EQ(average_speed_bps(-7, 2), -3500);
}

}  // namespace
}  // namespace listing
