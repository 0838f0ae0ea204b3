// Segment plans, browser captures and the failure timeline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download_core/source_url.hpp"
#include "persistence/captures.hpp"
#include "persistence/events.hpp"
#include "persistence/plans.hpp"
#include "persistence/removal.hpp"
#include "raw_rows.hpp"
#include "temp_database.hpp"

namespace persistence {
namespace {

using download_core::DownloadId;
using download_core::DownloadPlan;
using download_core::DownloadStatus;
using download_core::DownloadUnit;
using download_core::FailureCause;
using download_core::SafeDetail;
using ::testing::HasSubstr;
using testing::insert_download_row;
using testing::kIdA;
using testing::kIdB;
using testing::kIdC;
using ::testing::UnorderedElementsAre;

// Checks what the store keeps about a download beyond its own row: segment plans, browser captures
// and the event timeline. Each test seeds rows over a raw SQLite connection, calls the persistence
// functions through `run` or `write` on a store, and checks the answer or reads the tables back.
// The two connections share one database, so what one commits the other must see. The fixtures
// build on a common base whose `SetUp` has to run before anything touches the store or the raw
// connection. Identifiers go through `id_of`, whose `value()` throws on text that does not parse,
// so a bad constant fails the test.
DownloadId id_of(const char* text) { return DownloadId::parse(text).value(); }

class StoredHistoryTest : public testing::StoreTest {
  protected:
    void SetUp() override {
        store_.emplace(open());
        db_.emplace(raw());
    }
    // Both accessors dereference an optional, so they are valid only once `SetUp` has filled it.
    const Store& store() const { return *store_; }
    SQLite::Database& db() { return *db_; }
    // Returns the first column of the first row as an integer, so it serves for any single number,
    // such as `updated_at` below, and not just for `COUNT(*)`.
    std::int64_t count(const std::string& sql) { return db().execAndGet(sql).getInt64(); }

    // Optionals let construction wait for `SetUp`. Members are destroyed in reverse order, so the
    // raw connection goes before the store.
    std::optional<Store> store_;
    std::optional<SQLite::Database> db_;
};

// -- segment plans --------------------------------------------------------

class PlansTest : public StoredHistoryTest {
  protected:
    void SetUp() override {
        // The base must run first: `db()` has nothing to return until it has.
        StoredHistoryTest::SetUp();
        insert_download_row(db(), kIdA, {{"transfer_mode", "'segmented'"}});
        // The plan is at generation 3, yet one unit of generation 2 is left beside it, and the two
        // current units go in with ordinal 1 before ordinal 0. A load that ignored the generation
        // or relied on insertion order would show up.
        db().exec("INSERT INTO download_plans VALUES ('" + std::string(kIdA) +
                  "', 3, '\"v3\"', 300, 1, 2);"
                  "INSERT INTO download_units VALUES ('" +
                  kIdA +
                  "', 2, 0, 0, 100, 100);"
                  "INSERT INTO download_units VALUES ('" +
                  kIdA +
                  "', 3, 1, 150, 300, 200);"
                  "INSERT INTO download_units VALUES ('" +
                  kIdA + "', 3, 0, 0, 150, 150);");
    }
};

TEST_F(PlansTest, LoadsOnlyTheStoredGenerationInUnitOrder) {
    auto plan = store().run(load_plan, id_of(kIdA));
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    // Two layers: the outer one says whether the query worked, the inner one whether a plan is
    // stored.
    ASSERT_TRUE(plan->has_value());
    EXPECT_EQ(
        **plan,
        (DownloadPlan{
            3, "\"v3\"", 300, {DownloadUnit{0, 0, 150, 150}, DownloadUnit{1, 150, 300, 200}}}));
    EXPECT_TRUE(store().run(is_segmented, id_of(kIdA)).value());

    // A download without a plan or a segmented mark is an ordinary answer, no plan and false, not
    // an error.
    insert_download_row(db(), kIdB);
    EXPECT_EQ(store().run(load_plan, id_of(kIdB)).value(), std::nullopt);
    EXPECT_FALSE(store().run(is_segmented, id_of(kIdB)).value());
    // This id has no download row at all, which `is_segmented` reports as NotFound rather than as
    // false.
    auto missing = store().run(is_segmented, id_of(kIdC));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, StoreError::Kind::NotFound);
}

// What start-up must look at beyond a row's status: a segmented mark or a
// stored plan, either one alone.
TEST_F(PlansTest, IdsWithSegmentStateNameMarkedRowsAndPlanHolders) {
    // The four rows cover the combinations: A has mark and plan, B has neither, C has only a plan,
    // and the generated id has only the mark.
    insert_download_row(db(), kIdB, {{"transfer_mode", "'single'"}});
    insert_download_row(db(), kIdC);
    db().exec("INSERT INTO download_plans VALUES ('" + std::string(kIdC) +
              "', 1, '\"e\"', 10, 1, 1)");
    const std::string marked = DownloadId::generate().text();
    insert_download_row(db(), marked, {{"transfer_mode", "'segmented'"}});
    auto ids = store().run(ids_with_segment_state);
    ASSERT_TRUE(ids.has_value()) << ids.error().message();
    // The matcher also fixes the number of elements, so A must appear once although it qualifies
    // on both grounds.
    EXPECT_THAT(*ids, UnorderedElementsAre(std::string(kIdA), std::string(kIdC), marked));
}

TEST_F(PlansTest, AUnitOrdinalBeyondThirtyTwoBitsFailsTheLoad) {
    // 4294967296 is 2^32, one more than an unsigned 32-bit ordinal can hold; cut to 32 bits it
    // would become 0 and pass for the first unit. SQLite stores it without complaint, so the check
    // has to happen on load. The row uses generation 3 because units of other generations are not
    // loaded.
    db().exec("INSERT INTO download_units VALUES ('" + std::string(kIdA) +
              "', 3, 4294967296, 300, 301, 300)");
    auto plan = store().run(load_plan, id_of(kIdA));
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().message(),
              "storage backend error: a stored unit ordinal is out of range");
}

TEST_F(PlansTest, DiscardAnswersRemovedAbsentOrSuperseded) {
    // An older generation leaves the current plan alone.
    EXPECT_EQ(store().run(discard_plan, id_of(kIdA), 2).value(), PlanDiscard::Superseded);
    // All three seeded units remain, even the one whose generation matches the request: a
    // superseded discard deletes nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_units"), 3);
    EXPECT_TRUE(store().run(is_segmented, id_of(kIdA)).value());

    // A recognisable value, to show further down that discarding a plan does not touch the
    // download's `updated_at`.
    db().exec("UPDATE downloads SET updated_at = 7");
    EXPECT_EQ(store().run(discard_plan, id_of(kIdA), 3).value(), PlanDiscard::Removed);
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_plans"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_units WHERE generation = 3"), 0);
    // Units are deleted by generation, not by download alone, so the older leftover stays.
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_units WHERE generation = 2"), 1);
    // Removing the plan also takes back the segmented mark on the download row.
    EXPECT_FALSE(store().run(is_segmented, id_of(kIdA)).value());
    EXPECT_EQ(count("SELECT updated_at FROM downloads"), 7);

    // Repeating the discard is not an error; it answers that there is nothing left to remove.
    EXPECT_EQ(store().run(discard_plan, id_of(kIdA), 3).value(), PlanDiscard::Absent);
}

// -- browser captures -------------------------------------------------------

class CapturesTest : public StoredHistoryTest {
  protected:
    // Fills only some of the observed fields; those left unset come back as `nullopt` when the
    // captured response is read below.
    PreparedCapture prepared(const char* id) {
        PreparedCapture c;
        c.capture_id = id;
        c.url = "https://example.com/file.zip";
        c.browser = "firefox";
        c.browser_download_id = 12;
        c.created_at = 100;
        c.expires_at = 200;
        c.observed_authority = "https://example.com";
        c.observed_total_bytes = 4096;
        return c;
    }

    void prepare(const char* id, std::int64_t expires_at = 200) {
        auto c = prepared(id);
        c.expires_at = expires_at;
        // A failed ASSERT returns from this helper only, so the calling test would still run on.
        ASSERT_TRUE(store().write(insert_prepared_capture, c).has_value());
    }
};

TEST_F(CapturesTest, PrepareCommitAndReadBack) {
    EXPECT_EQ(store().run(get_capture, "cap-1").value(), std::nullopt);
    prepare("cap-1");
    EXPECT_EQ(store().run(get_capture, "cap-1").value(),
              (CaptureRecord{"cap-1", "https://example.com/file.zip", CaptureState::prepared()}));

    // A second prepare of the same identifier fails on the key.
    {
        auto again = store().write(insert_prepared_capture, prepared("cap-1"));
        ASSERT_FALSE(again.has_value());
        EXPECT_THAT(again.error().text, HasSubstr("UNIQUE"));
    }

    // The download row has to exist before the commit, because a capture's `download_id` is a
    // foreign key.
    insert_download_row(db(), kIdA);
    {
        // All steps share one transaction, so each sees the uncommitted effect of the one before
        // it.
        auto committed = store().write([&](Connection& c) -> std::expected<void, StoreError> {
            auto reread = reread_capture(c, "cap-1");
            EXPECT_TRUE(reread.has_value() && reread->has_value());
            if (!reread.has_value() || !reread->has_value()) return std::unexpected(StoreError{});
            EXPECT_EQ((*reread)->state, CaptureState::prepared());
            // The result is the number of rows changed. The first commit moves the capture out of
            // the prepared state and gives 1; the second commit and the abort then find nothing
            // prepared and give 0, not an error.
            EXPECT_EQ(commit_capture(c, "cap-1", id_of(kIdA), 150).value(), 1);
            EXPECT_EQ(commit_capture(c, "cap-1", id_of(kIdA), 150).value(), 0);
            EXPECT_EQ(abort_capture(c, "cap-1", 150).value(), 0);
            EXPECT_EQ(capture_state_text(c, "cap-1").value(), "committed");
            return {};
        });
        ASSERT_TRUE(committed.has_value());
    }
    EXPECT_EQ(store().run(get_capture, "cap-1").value()->state,
              CaptureState::committed(id_of(kIdA)));
    EXPECT_EQ(store().run(capture_browser_for_download, id_of(kIdA)).value(), "firefox");
    EXPECT_EQ(store().run(capture_identity_for_download, id_of(kIdA)).value(),
              (CapturedResponse{"https://example.com", std::nullopt, 4096, std::nullopt}));
    // A download without a capture, even one with no row, gives an empty answer here, unlike
    // `is_segmented`, which reports NotFound.
    EXPECT_EQ(store().run(capture_browser_for_download, id_of(kIdB)).value(), std::nullopt);
    EXPECT_EQ(store().run(capture_identity_for_download, id_of(kIdB)).value(), std::nullopt);
}

TEST_F(CapturesTest, AbortOnlyGivesUpAPreparedReservation) {
    prepare("cap-2");
    auto aborted = store().write([&](Connection& c) -> std::expected<void, StoreError> {
        EXPECT_EQ(abort_capture(c, "cap-2", 160).value(), 1);
        // The second abort changes no row, since the capture is no longer prepared.
        EXPECT_EQ(abort_capture(c, "cap-2", 161).value(), 0);
        EXPECT_EQ(capture_state_text(c, "missing").value(), std::nullopt);
        return {};
    });
    ASSERT_TRUE(aborted.has_value());
    EXPECT_EQ(store().run(get_capture, "cap-2").value()->state, CaptureState::aborted());
}

TEST_F(CapturesTest, ACommittedCaptureWhoseDownloadWasRemovedReadsAsSuch) {
    prepare("cap-3");
    insert_download_row(db(), kIdA);
    { ASSERT_EQ(store().write(commit_capture, "cap-3", id_of(kIdA), 150).value(), 1); }
    std::vector<DownloadId> selection{id_of(kIdA)};
    ASSERT_EQ(store().run(remove_downloads, selection).value(), 1u);

    auto capture = store().run(get_capture, "cap-3");
    ASSERT_TRUE(capture.has_value()) << capture.error().message();
    // The capture row outlives its download. It gets a state of its own, so that a missing
    // download id is not mistaken for damage, and it still counts as committed.
    EXPECT_EQ((*capture)->state, CaptureState::committed_download_removed());
    EXPECT_TRUE((*capture)->state.is_committed());
    // The reread used inside write transactions must decode this state the same way as
    // `get_capture`.
    EXPECT_EQ(store().write(reread_capture, "cap-3").value()->state,
              CaptureState::committed_download_removed());
}

TEST_F(CapturesTest, ACommittedCaptureWithAnUnreadableIdIsABackendError) {
    // SQLite keeps this setting per connection, so it lifts the check for the raw connection only.
    db().exec("PRAGMA foreign_keys = OFF");  // only a damaged database holds such a row
    db().exec(
        "INSERT INTO browser_captures (capture_id, url, browser, state, download_id, created_at, "
        "resolved_at, "
        "expires_at) VALUES ('cap-4', 'https://e.com/x', 'chrome', 'committed', 'nonsense', 1, 2, "
        "3)");
    auto capture = store().run(get_capture, "cap-4");
    ASSERT_FALSE(capture.has_value());
    EXPECT_EQ(capture.error().message(),
              "storage backend error: a stored capture holds an unreadable id");
    // `text` holds the bare detail; the "storage backend error: " prefix seen above is added by
    // `message()`.
    EXPECT_EQ(decode_capture_id("").error().text, "a stored capture holds an unreadable id");
}

TEST_F(CapturesTest, TheSweepDeletesOnlyExpiredReservations) {
    // The two expiry times sit on either side of the sweep at 500, which shows the limit is
    // inclusive: 500 is deleted, 501 stays.
    prepare("due", 500);
    prepare("later", 501);
    // Its expiry of 3 is long past, but an aborted capture is already resolved and the sweep must
    // leave it.
    db().exec(
        "INSERT INTO browser_captures (capture_id, url, browser, state, created_at, resolved_at, "
        "expires_at) VALUES "
        "('old-abort', 'https://e.com/x', 'chrome', 'aborted', 1, 2, 3)");
    EXPECT_EQ(store().run(delete_expired_captures, 500).value(), 1);
    EXPECT_EQ(store().run(get_capture, "due").value(), std::nullopt);
    EXPECT_TRUE(store().run(get_capture, "later").value().has_value());
    EXPECT_TRUE(store().run(get_capture, "old-abort").value().has_value());
}

// -- events -----------------------------------------------------------------

class EventsTest : public StoredHistoryTest {
  protected:
    void event(const char* download, const char* id, std::int64_t at, const char* kind,
               const char* detail) {
        // Without a column list the values follow the table's column order, with the event id
        // first, while the helper takes the download first.
        SQLite::Statement q(db(), "INSERT INTO download_events VALUES (?, ?, ?, ?, ?)");
        q.bind(1, id);
        q.bind(2, download);
        q.bind(3, static_cast<int64_t>(at));
        q.bind(4, kind);
        // A parameter left unbound is stored as NULL, which is how an event without detail is
        // written.
        if (detail) q.bind(5, detail);
        q.exec();
    }
};

TEST_F(EventsTest, LatestFailurePerDownload) {
    insert_download_row(db(), kIdA);
    insert_download_row(db(), kIdB);
    insert_download_row(db(), kIdC);
    event(kIdA, "e1", 100, "failure.network", nullptr);
    event(kIdA, "e2", 200, "failure.http_status", "404");
    // Newest event of this download, but not a failure, so the one at 200 is still the answer.
    event(kIdA, "e3", 300, "retry.manual", nullptr);
    // Equal times: the larger event id wins.
    event(kIdB, "e5", 50, "failure.network", nullptr);
    // Compared as text, "e9" is larger than "e5", so the unknown cause is expected.
    event(kIdB, "e9", 50, "failure.unknown", nullptr);
    // A newest failure-like event of another letter case hides older ones.
    event(kIdC, "e6", 10, "failure.network", nullptr);
    // The kind is matched as a failure regardless of case, yet names no known cause. Being the
    // newest it is the one chosen, and the download ends up with no failure at all instead of
    // falling back to e6.
    event(kIdC, "e7", 20, "FAILURE.network", nullptr);

    EXPECT_TRUE(store().run(latest_failures, std::vector<DownloadId>{}).value().empty());
    // The generated id has no events, and like the third download it is simply left out of the
    // result.
    std::vector<DownloadId> ids{id_of(kIdA), id_of(kIdB), id_of(kIdC), DownloadId::generate()};
    auto failures = store().run(latest_failures, ids);
    ASSERT_TRUE(failures.has_value()) << failures.error().message();
    EXPECT_THAT(*failures, UnorderedElementsAre(
                               FailureEvent{id_of(kIdA), 200, FailureCause::HttpStatus,
                                            SafeDetail::http_status(404)},
                               FailureEvent{id_of(kIdB), 50, FailureCause::Unknown, std::nullopt}));
}

TEST_F(EventsTest, InsertedEventsGetTheirOwnIdentifiers) {
    insert_download_row(db(), kIdA);
    ASSERT_TRUE(
        store().run(insert_event, id_of(kIdA), 5, "retry.manual", std::nullopt).has_value());
    ASSERT_TRUE(
        store().run(insert_event, id_of(kIdA), 6, "failure.network", std::nullopt).has_value());
    // The caller passes no event id, so two distinct ids show that `insert_event` makes a new one
    // each time.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT id) FROM download_events"), 2);
    std::vector<DownloadId> ids{id_of(kIdA)};
    auto failures = store().run(latest_failures, ids).value();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].cause, FailureCause::Network);
    // No download row has this id, so the insert is refused, which also shows that the store's own
    // connections enforce foreign keys.
    auto orphan = store().run(insert_event, DownloadId::generate(), 1, "created", std::nullopt);
    ASSERT_FALSE(orphan.has_value());
    EXPECT_THAT(orphan.error().text, HasSubstr("FOREIGN KEY"));
}

}  // namespace
}  // namespace persistence
