// Creation, listing, the queue and the scheduler's statements on `downloads`.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <thread>

#include "download_core/source_url.hpp"
#include "persistence/clock.hpp"
#include "persistence/creation.hpp"
#include "persistence/details.hpp"
#include "persistence/events.hpp"
#include "persistence/listing.hpp"
#include "persistence/queue.hpp"
#include "persistence/records.hpp"
#include "persistence/removal.hpp"
#include "persistence/retry.hpp"
#include "persistence/status.hpp"
#include "raw_rows.hpp"
#include "temp_database.hpp"

namespace persistence {
namespace {

using download_core::DownloadId;
using download_core::DownloadRecord;
using download_core::DownloadStatus;
using download_core::NewDownload;
using download_core::QueueIntent;
using download_core::QueuePriority;
using ::testing::ElementsAre;
using testing::insert_download_row;
using testing::kIdA;
using testing::kIdB;
using testing::kIdC;
using testing::kIdD;

// Text that does not parse makes value() throw, so a mistyped literal ends the test at once.
DownloadId id_of(const char* text) { return DownloadId::parse(text).value(); }

// Builds a request with nothing but its address; a test that needs a directory or a display name
// sets that field afterwards.
NewDownload request(const char* url) {
    NewDownload r{download_core::parse_source_url(url).value(), std::nullopt, std::nullopt,
                  std::nullopt, std::nullopt};
    return r;
}

// Keeps the order of the records, so a comparison of the result checks the order as well as the
// membership.
std::vector<std::string> ids_of(const std::vector<DownloadRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id.text());
    return out;
}

// Gives each test a store of its own, held for the whole test. Tests act through store().run and
// store().write, and turn to raw() for SQL of their own: to insert rows the store's functions
// would not produce, or to look at columns directly.
class DownloadsTest : public testing::StoreTest {
  protected:
    void SetUp() override { store_.emplace(open()); }
    const Store& store() const { return *store_; }

    // Offers a single candidate, so the creation fails if another row already holds that
    // destination; tests must pass different paths. EXPECT_TRUE merely records such a failure, and
    // value() then throws and ends the test. The row comes back as queued but has no queue number
    // until enqueue gives it one.
    DownloadRecord create(const char* url, std::string destination) {
        std::vector<std::string> candidates{std::move(destination)};
        auto record = store().run(create_download, request(url), candidates);
        EXPECT_TRUE(record.has_value()) << record.error().message();
        return record.value();
    }

    // Creates a row and enqueues it, then reads it again: the record create returned was made
    // before the queue number and intent were written, so it would show neither.
    DownloadRecord admitted(const char* url, std::string destination,
                            DownloadStatus status = DownloadStatus::Queued) {
        auto record = create(url, std::move(destination));
        EXPECT_TRUE(store().run(enqueue, record.id, status, QueueIntent::Fresh).has_value());
        return store().run(get_download, record.id).value();
    }

    // For a statement whose first column is an integer; just the first row is read.
    std::int64_t count(const std::string& sql) { return raw().execAndGet(sql).getInt64(); }

    // Optional because it is filled in SetUp; store() has nothing to refer to before that.
    std::optional<Store> store_;
};

// -- creation -------------------------------------------------------------

TEST_F(DownloadsTest, CreationTakesTheFirstFreeCandidateWithItsEvent) {
    create("https://example.com/a", "/dl/a.bin");
    create("https://example.com/b", "/dl/a (1).bin");
    std::vector<std::string> candidates{"/dl/a.bin", "/dl/a (1).bin", "/dl/a (2).bin"};
    // The address carries a user name, a password and a query so that the stored display_url can
    // be seen to drop all three.
    NewDownload req = request("https://user:pw@example.com/files/a.bin?x=1");
    req.destination_directory = "/dl";
    // A lower bound for created_at, taken before the creation reads the clock.
    const auto before = now_ms();
    auto record = store().run(create_download, req, candidates);
    ASSERT_TRUE(record.has_value()) << record.error().message();
    EXPECT_EQ(record->destination, "/dl/a (2).bin");
    EXPECT_EQ(record->status, DownloadStatus::Queued);
    // Status "queued" alone does not put a download in the queue: a new row has neither an intent
    // nor a queue number until it is admitted.
    EXPECT_EQ(record->queue_intent, std::nullopt);
    EXPECT_GE(record->created_at, before);
    EXPECT_EQ(record->created_at, record->updated_at);

    auto stored = store().run(get_download, record->id);
    ASSERT_TRUE(stored.has_value());
    // The record handed back by the creation must equal the row as read from the database, field
    // by field, or callers would work with values that were not stored.
    EXPECT_EQ(*stored, *record);
    auto db = raw();
    SQLite::Statement q(
        db, "SELECT display_url, source_validators, queue_seq IS NULL FROM downloads WHERE id = ?");
    q.bind(1, record->id.text());
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "https://example.com/files/a.bin");
    EXPECT_EQ(q.getColumn(1).getString(), "{\"etag\":null,\"last_modified\":null}");
    EXPECT_EQ(q.getColumn(2).getInt(), 1);
    SQLite::Statement e(
        db, "SELECT kind, at, detail IS NULL FROM download_events WHERE download_id = ?");
    e.bind(1, record->id.text());
    ASSERT_TRUE(e.executeStep());
    EXPECT_EQ(e.getColumn(0).getString(), "created");
    EXPECT_EQ(e.getColumn(1).getInt64(), record->created_at);
    EXPECT_EQ(e.getColumn(2).getInt(), 1);
    // A second step finds no row, so the creation wrote exactly one event.
    EXPECT_FALSE(e.executeStep());
}

TEST_F(DownloadsTest, CreationWithEveryCandidateTakenInsertsNothing) {
    create("https://example.com/a", "/dl/a.bin");
    for (const auto& candidates :
         {std::vector<std::string>{"/dl/a.bin"}, std::vector<std::string>{}}) {
        // Tried once with a list whose one name is taken and once with an empty list; both end in
        // the same error, since neither offers a free name.
        auto record = store().run(create_download, request("https://example.com/b"), candidates);
        ASSERT_FALSE(record.has_value());
        EXPECT_EQ(record.error().message(),
                  "storage backend error: no free destination name is available in this folder");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM downloads"), 1);
    // The one event belongs to the first download: a refused creation must leave no event behind
    // either.
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_events"), 1);
}

TEST_F(DownloadsTest, InsertAtFreeDestinationNamesTheDownloadAfterTheCandidate) {
    create("https://example.com/a", "/dl/a.bin");
    const DestinationCandidate candidates[] = {{"a.bin", "/dl/a.bin"},
                                               {"a (1).bin", "/dl/a (1).bin"}};
    NewDownload req = request("https://example.com/a");
    // The name of the chosen candidate wins over this one. "/dl/a.bin" is taken, so the download
    // becomes "a (1).bin", both in the returned record and in the stored row.
    req.display_name = "asked for";
    auto record = store().run(insert_at_free_destination,
                              std::span<const DestinationCandidate>(candidates), req);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->display_name, "a (1).bin");
    EXPECT_EQ(store().run(get_download, record->id)->display_name, "a (1).bin");
}

TEST_F(DownloadsTest, ConcurrentCreationsNeverShareADestination) {
    constexpr int kThreads = 4;
    // As many names as threads: each creation can succeed, but just when no two of them settle on
    // the same name.
    std::vector<std::string> candidates{"/dl/x.bin", "/dl/x (1).bin", "/dl/x (2).bin",
                                        "/dl/x (3).bin"};
    std::vector<std::optional<std::string>> chosen(kThreads);
    // Holds the threads until all have arrived, so that the creations overlap as far as possible.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            auto record =
                store().run(create_download, request("https://example.com/x.bin"), candidates);
            // Each thread writes its own slot, and the slots are read after the joins, so no lock
            // is needed. A failed creation leaves its slot empty, which the check below reports.
            if (record) chosen[i] = record->destination;
        });
    }
    for (auto& t : threads) t.join();
    std::vector<std::string> got;
    for (auto& c : chosen) {
        ASSERT_TRUE(c.has_value());
        got.push_back(*c);
    }
    // Which thread gets which name depends on timing, so the two lists are compared as sorted
    // sets.
    std::sort(got.begin(), got.end());
    // The candidates are not in sorted order as written: a space sorts before a dot, so "/dl/x
    // (1).bin" comes ahead of "/dl/x.bin".
    std::sort(candidates.begin(), candidates.end());
    EXPECT_EQ(got, candidates);
}

// -- admission and order --------------------------------------------------

TEST_F(DownloadsTest, AdmissionNumbersKeepGrowingAndMoveToTheEnd) {
    auto a = admitted("https://example.com/a", "/dl/a");
    EXPECT_EQ(a.queue_seq, 1);
    EXPECT_EQ(a.queue_intent, QueueIntent::Fresh);
    ASSERT_TRUE(store().run(set_status, a.id, DownloadStatus::Completed).has_value());
    auto b = admitted("https://example.com/b", "/dl/b");
    // The number 1 is not handed out again, although its download has completed.
    EXPECT_EQ(b.queue_seq, 2);
    // Admitting again clears the error and the pause-all mark and goes last.
    ASSERT_TRUE(store().run(set_last_error, a.id, "boom").has_value());
    ASSERT_TRUE(store().run(mark_pause_all_continuation, a.id).has_value());
    ASSERT_TRUE(
        store().run(enqueue, a.id, DownloadStatus::Queued, QueueIntent::Resume).has_value());
    auto again = store().run(get_download, a.id).value();
    // The download held number 1 and now gets 3, one past b's 2, so it waits behind b instead of
    // returning to its old place.
    EXPECT_EQ(again.queue_seq, 3);
    EXPECT_EQ(again.queue_intent, QueueIntent::Resume);
    EXPECT_EQ(again.last_error, std::nullopt);
    EXPECT_EQ(
        count("SELECT pause_all_continuation FROM downloads WHERE id = '" + a.id.text() + "'"), 0);

    auto missing =
        store().run(enqueue, DownloadId::generate(), DownloadStatus::Queued, QueueIntent::Fresh);
    ASSERT_FALSE(missing.has_value());
    // An unknown identifier is an error here, unlike the guarded updates that answer with a count
    // of 0 rows.
    EXPECT_EQ(missing.error().kind, StoreError::Kind::NotFound);
}

TEST_F(DownloadsTest, QueueOrderIsPriorityThenSequenceThenId) {
    auto db = raw();
    using testing::kIdA, testing::kIdB, testing::kIdC, testing::kIdD, testing::kIdE;
    const std::string q = "'queued'", fresh = "'fresh'";
    // Insertion order, identifiers and numbers deliberately disagree, so a listing that sorted by
    // the wrong key would show. kIdE has the largest named identifier but the lowest number in its
    // class.
    insert_download_row(db, kIdE, {{"status", q}, {"queue_intent", fresh}, {"queue_seq", "1"}});
    insert_download_row(
        db, kIdD,
        {{"status", q}, {"queue_intent", fresh}, {"queue_seq", "2"}, {"queue_priority", "1"}});
    insert_download_row(db, kIdC,
                        {{"status", "'held'"}, {"queue_intent", fresh}, {"queue_seq", "3"}});
    // Shares number 3 with the held kIdC, so the identifier has to decide between them: kIdB goes
    // first.
    insert_download_row(db, kIdB, {{"status", q}, {"queue_intent", fresh}, {"queue_seq", "3"}});
    // The smallest identifier, placed last by its priority of -1.
    insert_download_row(
        db, kIdA,
        {{"status", q}, {"queue_intent", fresh}, {"queue_seq", "4"}, {"queue_priority", "-1"}});
    // Queued but without a number. The listing leaves it out, while dispatch still has to reach
    // it, or such a row would never start.
    insert_download_row(db, "00000000-0000-4000-8000-0000000000ff",
                        {{"status", q}, {"queue_intent", fresh}});

    auto queue = store().run(list_queue);
    ASSERT_TRUE(queue.has_value());
    EXPECT_THAT(ids_of(*queue),
                ElementsAre(kIdD, kIdE, kIdB, kIdC, kIdA));  // no sequence: not listed
    // The list of identifiers must agree with the list of records, in order as well as in content.
    auto ids = store().run(queue_ids);
    ASSERT_TRUE(ids.has_value());
    std::vector<std::string> id_texts;
    for (const auto& id : *ids) id_texts.push_back(id.text());
    EXPECT_EQ(id_texts, ids_of(*queue));

    // Dispatch order: held never; the row without a sequence first in its class.
    auto next = store().run(next_queued, now_ms());
    ASSERT_TRUE(next.has_value() && next->has_value());
    EXPECT_EQ((*next)->id.text(), kIdD);
    std::vector<std::string> paged;
    std::optional<QueueCursor> cursor;
    // Walks the queue in pages of two until an empty page: kIdD with the unnumbered row, then kIdE
    // with kIdB, then kIdA alone. The held kIdC is in none of them.
    for (;;) {
        auto page = store().run(queued_page, now_ms(), cursor, 2);
        ASSERT_TRUE(page.has_value()) << page.error().message();
        // Must come before the cursor is moved, because back() on an empty page is undefined.
        if (page->empty()) break;
        for (const auto& r : *page) paged.push_back(r.id.text());
        cursor = QueueCursor::after(page->back());
    }
    EXPECT_THAT(paged, ElementsAre(kIdD, "00000000-0000-4000-8000-0000000000ff", kIdE, kIdB, kIdA));
}

TEST_F(DownloadsTest, PagingNeverRepeatsNorSkipsEqualPlaces) {
    auto db = raw();
    std::vector<std::string> ids;
    for (int i = 0; i < 7; ++i) {
        // The seven rows have the same priority and number, so the identifier alone gives each a
        // place. The identifiers are built in ascending order, which makes this list the expected
        // order too.
        ids.push_back(fmt::format("00000000-0000-4000-8000-00000000001{}", i));
        insert_download_row(
            db, ids.back(),
            {{"status", "'queued'"}, {"queue_intent", "'resume'"}, {"queue_seq", "5"}});
    }
    std::vector<std::string> paged;
    std::optional<QueueCursor> cursor;
    // Three rows a page gives 3, 3 and 1 rows, then an empty page. The bound of ten passes turns a
    // cursor that does not advance into a failed comparison instead of an endless loop.
    for (int pass = 0; pass < 10; ++pass) {
        auto page = store().run(queued_page, now_ms(), cursor, 3);
        ASSERT_TRUE(page.has_value());
        if (page->empty()) break;
        for (const auto& r : *page) paged.push_back(r.id.text());
        cursor = QueueCursor::after(page->back());
    }
    EXPECT_EQ(paged, ids);
}

TEST_F(DownloadsTest, ScheduledStartsGateEligibility) {
    const auto now = now_ms();
    auto due = admitted("https://example.com/due", "/dl/due");
    auto later = admitted("https://example.com/later", "/dl/later");
    // A start time equal to the time asked about already counts as reached, so this download is
    // eligible at now and the other is not.
    ASSERT_EQ(store().run(schedule_start, due.id, now).value(), 1);
    ASSERT_EQ(store().run(schedule_start, later.id, now + 1000).value(), 1);

    auto page = store().run(queued_page, now, std::nullopt, 16);
    ASSERT_TRUE(page.has_value());
    EXPECT_THAT(ids_of(*page), ElementsAre(due.id.text()));
    // The start at now is no longer ahead, so the answer is the later download's time.
    EXPECT_EQ(store().run(next_scheduled_start, now).value(), now + 1000);
    // The claim checks the start time itself, without relying on the page having filtered the row:
    // it takes 0 rows at now and 1 row at exactly now + 1000.
    EXPECT_EQ(store().run(claim_queued, later.id, now).value(), 0);
    EXPECT_EQ(store().run(claim_queued, later.id, now + 1000).value(), 1);

    ASSERT_EQ(store().run(clear_scheduled_start, due.id).value(), 1);
    EXPECT_EQ(store().run(get_download, due.id)->scheduled_start_at, std::nullopt);
    // One start time has been cleared and the other download has been claimed, so nothing is left
    // to wait for.
    EXPECT_EQ(store().run(next_scheduled_start, now).value(), std::nullopt);
}

TEST_F(DownloadsTest, HeldDownloadsAreListedButNeverDispatched) {
    auto held = admitted("https://example.com/h", "/dl/h", DownloadStatus::Held);
    EXPECT_EQ(store().run(list_queue)->size(), 1u);
    EXPECT_EQ(store().run(next_queued, now_ms()).value(), std::nullopt);
    // A claim by identifier must refuse a held row as well; leaving it out of the dispatch list
    // would not be enough.
    EXPECT_EQ(store().run(claim_queued, held.id, now_ms()).value(), 0);

    // Releasing with a start time inside the command's transaction.
    const auto stamp = now_ms();
    {
        auto released = store().write([&](Connection& c) -> std::expected<void, StoreError> {
            // The third argument is the start time and the fourth becomes updated_at. A start one
            // millisecond in the past lets the claim at the end of the test succeed straight away.
            EXPECT_EQ(release_held(c, held.id, stamp - 1, stamp).value(), 1);
            // The first release is visible inside the same transaction, so the second finds no
            // held row and changes nothing.
            EXPECT_EQ(release_held(c, held.id, stamp - 1, stamp).value(), 0);  // no longer held
            return {};
        });
        ASSERT_TRUE(released.has_value());
    }
    auto released = store().run(get_download, held.id).value();
    EXPECT_EQ(released.status, DownloadStatus::Queued);
    EXPECT_EQ(released.updated_at, stamp);
    EXPECT_EQ(store().run(claim_queued, held.id, now_ms()).value(), 1);
}

TEST_F(DownloadsTest, TwoConcurrentClaimsHaveExactlyOneWinner) {
    // One round may happen to run the two claims one after the other; repeating it with a new
    // download each time gives them more chances to collide.
    for (int round = 0; round < 20; ++round) {
        auto record = admitted("https://example.com/c", fmt::format("/dl/c{}", round));
        std::barrier start(2);
        // -1 stands for a claim that failed with an error or did not run, which keeps it apart
        // from a claim that took 0 rows.
        std::int64_t won[2] = {-1, -1};
        std::thread claimers[2];
        for (int i = 0; i < 2; ++i) {
            claimers[i] = std::thread([&, i] {
                start.arrive_and_wait();
                auto claimed = store().run(claim_queued, record.id, now_ms());
                won[i] = claimed.value_or(-1);
            });
        }
        for (auto& t : claimers) t.join();
        EXPECT_EQ(won[0] + won[1], 1) << "round " << round;
        // The sum alone is not enough: 2 and -1 also add up to 1. Each result must itself be 0 or
        // 1.
        EXPECT_TRUE((won[0] == 0 || won[0] == 1) && (won[1] == 0 || won[1] == 1));
        EXPECT_EQ(store().run(get_download, record.id)->status, DownloadStatus::Probing);
    }
}

// The claim that answers its row hands back what it wrote, in the same
// statement; a row it could not claim (not yet due, already claimed) gives
// nothing and stays as it was.
TEST_F(DownloadsTest, AClaimAnswersTheRowAsItWroteIt) {
    const auto now = now_ms();
    auto record = admitted("https://example.com/r", "/dl/r");
    auto later = admitted("https://example.com/l", "/dl/l");
    ASSERT_EQ(store().run(schedule_start, later.id, now + 1000).value(), 1);
    // Taken after the start time is set, so the last comparison covers the whole row and notices
    // even a changed updated_at.
    const auto before = store().run(get_download, later.id).value();

    // The time is passed in, so the test can require exactly now + 5 in updated_at.
    auto claimed = store().run(claim_queued_row, record.id, now + 5);
    ASSERT_TRUE(claimed.has_value());
    ASSERT_TRUE(claimed->has_value());
    const auto stored = store().run(get_download, record.id).value();
    // Two layers are unwrapped: the outer one holds a store error, the inner one is empty when no
    // row could be claimed.
    EXPECT_EQ(**claimed, stored);
    EXPECT_EQ(stored.status, DownloadStatus::Probing);
    EXPECT_EQ(stored.updated_at, now + 5);

    // An empty answer is not an error. The row keeps now + 5 as its time, so the refused claim at
    // now + 6 wrote nothing.
    EXPECT_EQ(store().run(claim_queued_row, record.id, now + 6).value(), std::nullopt);
    EXPECT_EQ(store().run(get_download, record.id).value(), stored);
    EXPECT_EQ(store().run(claim_queued_row, later.id, now).value(), std::nullopt);
    EXPECT_EQ(store().run(get_download, later.id).value(), before);
}

TEST_F(DownloadsTest, RetriesWaitThenJoinTheEndOfTheQueue) {
    const auto now = now_ms();
    auto first = admitted("https://example.com/1", "/dl/1");
    auto second = admitted("https://example.com/2", "/dl/2");
    auto third = admitted("https://example.com/3", "/dl/3");
    // Raised so that the end of the test can show the priority surviving the wait and the
    // promotion.
    ASSERT_EQ(store().run(set_queue_priority, first.id, QueuePriority::High).value(), 1);
    for (const auto& r : {first, second, third})
        ASSERT_EQ(store().run(claim_queued, r.id, now).value(), 1);

    EXPECT_EQ(store()
                  .run(enter_retry_wait, first.id, 1, now - 10, "network", DownloadStatus::Probing)
                  .value(),
              1);
    EXPECT_EQ(
        store()
            .run(enter_retry_wait, second.id, 2, now + 5000, "timeout", DownloadStatus::Probing)
            .value(),
        1);
    // The status guard: third is "probing", not "downloading".
    EXPECT_EQ(store()
                  .run(enter_retry_wait, third.id, 1, now, "network", DownloadStatus::Downloading)
                  .value(),
              0);
    // Entering the wait takes the download out of the queue: both its intent and its number are
    // gone, and the promotion has to supply new ones.
    auto waiting = store().run(get_download, first.id).value();
    EXPECT_EQ(waiting.status, DownloadStatus::RetryWait);
    EXPECT_EQ(waiting.queue_intent, std::nullopt);
    EXPECT_EQ(waiting.queue_seq, std::nullopt);
    EXPECT_EQ(waiting.retry_category, "network");

    // Two downloads wait, until now - 10 and until now + 5000; the earliest is reported even
    // though it has already passed.
    EXPECT_EQ(store().run(next_retry_at).value(), now - 10);
    auto due = store().run(list_due_retries, now);
    ASSERT_TRUE(due.has_value());
    EXPECT_THAT(ids_of(*due), ElementsAre(first.id.text()));

    // The user paused the other one: it no longer counts.
    EXPECT_EQ(store().run(pause_from_retry_wait, second.id).value(), 1);
    EXPECT_EQ(store().run(next_retry_at).value(), now - 10);
    // By now + 10000 the paused download's old deadline would have passed as well, so a count of 1
    // shows that its status is what excludes it.
    EXPECT_EQ(store().run(list_due_retries, now + 10000)->size(), 1u);
    // A deadline more than the longest wait ahead is due too (the clock went
    // back); one within it is not.
    auto within = [&](std::int64_t at, std::int64_t longest) {
        return store().run([&](Connection& c) { return due_retries(c, at, longest); })->size();
    };
    // The remaining deadline is now - 10, so seen from now - 20 it lies 10 ms ahead. With a
    // longest wait of 5 that is too far to be genuine and counts as due; with 20 it is a normal
    // wait.
    EXPECT_EQ(within(now - 20, 5), 1u);
    EXPECT_EQ(within(now - 20, 20), 0u);

    EXPECT_EQ(store().run(promote_due_retry, first.id, QueueIntent::Resume).value(), 1);
    // The first promotion ended the wait, so a repeated one finds nothing to promote and cannot
    // move the download again.
    EXPECT_EQ(store().run(promote_due_retry, first.id, QueueIntent::Resume).value(), 0);
    auto promoted = store().run(get_download, first.id).value();
    EXPECT_EQ(promoted.status, DownloadStatus::Queued);
    EXPECT_EQ(promoted.queue_intent, QueueIntent::Resume);
    // The numbers 1, 2 and 3 went out at admission, so 4 puts the download behind them; its old
    // number is not restored.
    EXPECT_EQ(promoted.queue_seq, 4);
    EXPECT_EQ(promoted.queue_priority, QueuePriority::High);  // keeps its class
    EXPECT_EQ(promoted.retry_next_at, std::nullopt);
    EXPECT_EQ(store().run(next_retry_at).value(), std::nullopt);
}

TEST_F(DownloadsTest, AutomaticRetryOffStopsEnteringAndPromoting) {
    const auto now = now_ms();
    auto r = admitted("https://example.com/r", "/dl/r");
    ASSERT_EQ(store().run(claim_queued, r.id, now).value(), 1);
    ASSERT_TRUE(store().run(disable_auto_retry, r.id).has_value());
    // The row is probing, as the guard asks, and its deadline is valid; the withdrawn allowance is
    // the reason that 0 rows change.
    EXPECT_EQ(
        store().run(enter_retry_wait, r.id, 1, now, "network", DownloadStatus::Probing).value(), 0);
    // Gives the allowance back: the same call as before now changes one row.
    ASSERT_TRUE(store().run(reset_retry_cycle, r.id).has_value());
    EXPECT_EQ(
        store().run(enter_retry_wait, r.id, 1, now, "network", DownloadStatus::Probing).value(), 1);
    // Withdrawn this time while the download is already waiting. It must then be neither promoted
    // nor listed as due, even though its deadline has passed.
    ASSERT_TRUE(store().run(disable_auto_retry, r.id).has_value());
    EXPECT_EQ(store().run(promote_retry, r.id, QueueIntent::Fresh).value(), 0);
    EXPECT_TRUE(store().run(list_due_retries, now + 1)->empty());
    // Neither complains about a missing row.
    EXPECT_TRUE(store().run(reset_retry_cycle, DownloadId::generate()).has_value());
    EXPECT_TRUE(store().run(disable_auto_retry, DownloadId::generate()).has_value());
}

// Sets up five downloads of normal priority, admitted in order and so numbered 1 to 5, and one of
// high priority. Moves are made within the normal ones; the high one is there to show that another
// priority class stays as it was. Each test makes its moves by index into class_ and then compares
// normal_order with the expected indexes.
class MoveInQueueTest : public DownloadsTest {
  protected:
    void SetUp() override {
        DownloadsTest::SetUp();
        for (int i = 0; i < 5; ++i) {
            class_.push_back(admitted("https://example.com/m", fmt::format("/dl/m{}", i)));
        }
        // Admitted as normal and raised afterwards, so the five in class_ are the whole normal
        // class from here on.
        other_ = admitted("https://example.com/h", "/dl/high");
        ASSERT_EQ(store().run(set_queue_priority, other_->id, QueuePriority::High).value(), 1);
    }

    // Reads the queue afresh and keeps the normal class alone, in queue order.
    std::vector<std::string> normal_order() {
        std::vector<std::string> out;
        const auto queue = store().run(list_queue).value();
        for (const auto& r : queue) {
            if (r.queue_priority == QueuePriority::Normal) out.push_back(r.id.text());
        }
        return out;
    }
    // The result is in the order of class_, not of the queue: element 2 is the number that the
    // third admitted download holds now, wherever it stands. value() throws if a download has lost
    // its number.
    std::vector<std::int64_t> seqs() {
        std::vector<std::int64_t> out;
        for (const auto& r : class_)
            out.push_back(store().run(get_download, r.id)->queue_seq.value());
        return out;
    }
    std::string id(int i) const { return class_[i].id.text(); }

    // Records as they were at admission. They are not refreshed after a move, so use just their
    // identifiers and read the rest from the store.
    std::vector<DownloadRecord> class_;
    std::optional<DownloadRecord> other_;
};

TEST_F(MoveInQueueTest, TopRewritesOnlyTheRowsBetween) {
    auto before = seqs();
    // A row that is written again gets a new updated_at, so an unchanged time is the sign that the
    // move left this row alone.
    auto stamp_of_last = store().run(get_download, class_[4].id)->updated_at;
    ASSERT_TRUE(store().run(move_in_queue, class_[2].id, QueueMove::Top).has_value());
    EXPECT_THAT(normal_order(), ElementsAre(id(2), id(0), id(1), id(3), id(4)));
    auto after = seqs();
    // The move hands the existing numbers round. Before it, downloads 0, 1 and 2 hold 1, 2 and 3;
    // afterwards download 2 holds 1, download 0 holds 2 and download 1 holds 3. Downloads 3 and 4
    // keep 4 and 5.
    EXPECT_EQ(after[2], before[0]);
    EXPECT_EQ(after[0], before[1]);
    EXPECT_EQ(after[1], before[2]);
    EXPECT_EQ(after[3], before[3]);
    EXPECT_EQ(store().run(get_download, class_[4].id)->updated_at, stamp_of_last);
    // The other class is untouched.
    EXPECT_EQ(store().run(list_queue)->front().id, other_->id);
}

TEST_F(MoveInQueueTest, MovesAtTheEdgesChangeNothing) {
    const auto before = normal_order();
    // The first download cannot go higher and the last cannot go lower. Such a move succeeds
    // without changing the order, so each pair starts from the same queue.
    for (auto [index, move] : {std::pair{0, QueueMove::Up}, std::pair{0, QueueMove::Top},
                               std::pair{4, QueueMove::Down}, std::pair{4, QueueMove::Bottom}}) {
        ASSERT_TRUE(store().run(move_in_queue, class_[index].id, move).has_value());
        EXPECT_EQ(normal_order(), before);
    }
    // An unknown identifier is accepted as well: there is nothing to move, and it is not reported
    // as NotFound.
    ASSERT_TRUE(store().run(move_in_queue, DownloadId::generate(), QueueMove::Top).has_value());
}

TEST_F(MoveInQueueTest, UpDownAndBottom) {
    // The moves build on each other. From 0 1 2 3 4, download 3 changes places with 2; next,
    // download 0 changes places with 1; finally, download 1 goes from the front to the end while
    // the others close up.
    ASSERT_TRUE(store().run(move_in_queue, class_[3].id, QueueMove::Up).has_value());
    EXPECT_THAT(normal_order(), ElementsAre(id(0), id(1), id(3), id(2), id(4)));
    ASSERT_TRUE(store().run(move_in_queue, class_[0].id, QueueMove::Down).has_value());
    EXPECT_THAT(normal_order(), ElementsAre(id(1), id(0), id(3), id(2), id(4)));
    ASSERT_TRUE(store().run(move_in_queue, class_[1].id, QueueMove::Bottom).has_value());
    EXPECT_THAT(normal_order(), ElementsAre(id(0), id(3), id(2), id(4), id(1)));
}

TEST_F(MoveInQueueTest, PriorityChangeSendsToTheEndOfTheClass) {
    // The priority is already normal, yet the row counts as changed and goes to the end: setting a
    // priority always gives up the old place here.
    ASSERT_EQ(store().run(set_queue_priority, class_[0].id, QueuePriority::Normal).value(), 1);
    EXPECT_THAT(normal_order(), ElementsAre(id(1), id(2), id(3), id(4), id(0)));
    ASSERT_TRUE(store().run(set_status, class_[1].id, DownloadStatus::Completed).has_value());
    // A completed download has no place in the queue, so the update takes 0 rows.
    EXPECT_EQ(store().run(set_queue_priority, class_[1].id, QueuePriority::High).value(), 0);
}

// -- rows edited by hand ------------------------------------------------------

// A stored priority other than 1, 0 and -1 reads as normal; the scheduler
// pages the queue with the cursor of the last record it saw, so the page
// after such a record must neither repeat nor skip rows.
TEST_F(DownloadsTest, PagingPastAnUnknownStoredPriorityVisitsEveryRowOnce) {
    auto db = raw();
    // Rows sort by the stored number while the record shows a normal priority for 2 and -5. A
    // cursor that remembered just the shown priority would land at 0 after the first row.
    const std::vector<std::pair<int, int>> priority_and_seq = {{2, 1},  {2, 2},  {1, 3},  {0, 4},
                                                               {-5, 5}, {-5, 6}, {-5, 7}, {-1, 8}};
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < priority_and_seq.size(); ++i) {
        ids.push_back(fmt::format("00000000-0000-4000-8000-00000000002{}", i));
        const auto [priority, seq] = priority_and_seq[i];
        insert_download_row(db, ids.back(),
                            {{"status", "'queued'"},
                             {"queue_intent", "'resume'"},
                             {"queue_priority", std::to_string(priority)},
                             {"queue_seq", std::to_string(seq)}});
    }
    // The queue order: 2, 2, 1, 0, -1, -5, -5, -5.
    const std::vector<std::string> expected = {ids[0], ids[1], ids[2], ids[3],
                                               ids[7], ids[4], ids[5], ids[6]};
    // The page size decides which rows become cursors. With 1, each row does, including the first
    // of the pair stored as 2, after which the second must still follow; with 2 and 3, the page
    // ends fall at other places among the -5 rows.
    for (const std::int64_t limit : {1, 2, 3}) {
        std::vector<std::string> paged;
        std::optional<QueueCursor> cursor;
        // Eight rows at one per page take eight passes and an empty one, so 20 is enough and still
        // stops a cursor that goes round in circles.
        for (int pass = 0; pass < 20; ++pass) {
            auto page = store().run(queued_page, now_ms(), cursor, limit);
            ASSERT_TRUE(page.has_value());
            if (page->empty()) break;
            for (const auto& r : *page) paged.push_back(r.id.text());
            cursor = QueueCursor::after(page->back());
        }
        EXPECT_EQ(paged, expected) << "page size " << limit;
    }
}

// Any stored allowance other than 0 reads as allowed, and the retry
// statements must agree: otherwise the download waits for a retry that
// never comes, and start-up leaves it waiting too.
TEST_F(DownloadsTest, AStoredRetryAllowanceOtherThanZeroAndOneStillRetries) {
    const auto now = now_ms();
    auto db = raw();
    // A waiting row that is due, with a stored allowance of 2. A statement that compared it with 1
    // would pass this row over, though the record reads as allowed.
    insert_download_row(db, kIdA,
                        {{"status", "'retry_wait'"},
                         {"retry_next_at", std::to_string(now - 10)},
                         {"retry_attempt", "1"},
                         {"retry_auto", "2"}});
    const auto a = id_of(kIdA);
    ASSERT_TRUE(store().run(get_download, a)->retry_auto);
    EXPECT_EQ(store().run(next_retry_at).value(), now - 10);
    EXPECT_THAT(ids_of(store().run(list_due_retries, now).value()), ElementsAre(kIdA));
    EXPECT_EQ(store().run(promote_due_retry, a, QueueIntent::Resume).value(), 1);
    // Puts the row in "probing", the status that the guard of the next call asks for, so that
    // entering the wait is tried on this row as well as leaving it.
    ASSERT_EQ(store().run(claim_queued, a, now).value(), 1);
    EXPECT_EQ(store().run(enter_retry_wait, a, 2, now, "network", DownloadStatus::Probing).value(),
              1);
}

// Equal sequence numbers in one class (an edited or merged database): a
// move must still change the order it was asked to change.
TEST_F(DownloadsTest, MovesWorkAmongEqualSequenceNumbers) {
    auto db = raw();
    // The same number everywhere leaves the identifier to decide the order. Swapping the numbers
    // of two neighbours would therefore change nothing; a move has to make them differ.
    for (const char* id : {kIdA, kIdB, kIdC, kIdD}) {
        insert_download_row(
            db, id, {{"status", "'queued'"}, {"queue_intent", "'fresh'"}, {"queue_seq", "7"}});
    }
    auto order = [&] { return ids_of(store().run(list_queue).value()); };
    ASSERT_THAT(order(), ElementsAre(kIdA, kIdB, kIdC, kIdD));
    ASSERT_TRUE(store().run(move_in_queue, id_of(kIdC), QueueMove::Top).has_value());
    EXPECT_THAT(order(), ElementsAre(kIdC, kIdA, kIdB, kIdD));
    // kIdA stands second, behind the download just moved to the top, so moving it up must pass
    // that one and leave the other two in place.
    ASSERT_TRUE(store().run(move_in_queue, id_of(kIdA), QueueMove::Up).has_value());
    EXPECT_THAT(order(), ElementsAre(kIdA, kIdC, kIdB, kIdD));
    ASSERT_TRUE(store().run(move_in_queue, id_of(kIdA), QueueMove::Bottom).has_value());
    EXPECT_THAT(order(), ElementsAre(kIdC, kIdB, kIdD, kIdA));
    // kIdB is second and kIdD third: they change places, while kIdC and kIdA stay at the ends.
    ASSERT_TRUE(store().run(move_in_queue, id_of(kIdB), QueueMove::Down).has_value());
    EXPECT_THAT(order(), ElementsAre(kIdC, kIdD, kIdB, kIdA));
    // Admission still goes to the end.
    ASSERT_TRUE(store().run(enqueue, id_of(kIdD), DownloadStatus::Queued, QueueIntent::Fresh));
    // kIdD was second; admitted again it goes last, although the moves have changed the numbers in
    // the meantime.
    EXPECT_THAT(order(), ElementsAre(kIdC, kIdB, kIdA, kIdD));
}

// A sequence number at the top of the integer range (an edited database)
// must not make every later admission fail: the next number has no room
// above it, so the newcomer shares it and follows by identifier.
TEST_F(DownloadsTest, AdmissionStillWorksAfterTheLargestSequenceNumber) {
    auto db = raw();
    // The largest signed 64-bit value: adding one to it has no integer result.
    insert_download_row(db, kIdA,
                        {{"status", "'queued'"},
                         {"queue_intent", "'fresh'"},
                         {"queue_seq", "9223372036854775807"}});
    insert_download_row(db, kIdB, {{"status", "'queued'"}});
    // A promotion assigns a queue number too, so it meets the same upper limit as an admission and
    // is tested beside it.
    insert_download_row(
        db, kIdC, {{"status", "'retry_wait'"}, {"retry_next_at", "1"}, {"retry_attempt", "1"}});
    auto admitted = store().run(enqueue, id_of(kIdB), DownloadStatus::Queued, QueueIntent::Fresh);
    ASSERT_TRUE(admitted.has_value()) << admitted.error().message();
    auto promoted = store().run(promote_due_retry, id_of(kIdC), QueueIntent::Fresh);
    ASSERT_TRUE(promoted.has_value()) << promoted.error().message();
    EXPECT_EQ(*promoted, 1);
    // The three rows now hold the same number, so the order A, B, C comes from their identifiers.
    EXPECT_THAT(ids_of(store().run(list_queue).value()), ElementsAre(kIdA, kIdB, kIdC));
}

// -- destinations and updates -----------------------------------------------

TEST_F(DownloadsTest, DestinationChecksAreExactAndIgnoreTheOwnRow) {
    auto a = create("https://example.com/a", "/dl/File.bin");
    // A download asking about its own path gets "not taken"; otherwise its own row would stand in
    // its way.
    EXPECT_FALSE(store().run(destination_taken, "/dl/File.bin", a.id).value());
    EXPECT_TRUE(store().run(destination_taken, "/dl/File.bin", DownloadId::generate()).value());
    // Differs from the stored path in the case of one letter, and counts as another file.
    EXPECT_FALSE(store().run(destination_taken, "/dl/file.bin", DownloadId::generate()).value());
    const std::vector<std::string> exact{"/dl/x", "/dl/File.bin"}, other_case{"/dl/file.bin"};
    // This check takes no identifier, so no row is exempt from it.
    EXPECT_TRUE(store().run(any_destination_recorded, std::span(exact)).value());
    EXPECT_FALSE(store().run(any_destination_recorded, std::span(other_case)).value());
    EXPECT_TRUE(store().run(list_downloads).has_value());

    // Several paths at once: any one claimed by another row counts.
    create("https://example.com/b", "/dl/b.bin.part");
    const auto other = DownloadId::generate();
    using Paths = std::vector<std::string>;
    // One question to any_destination_taken: the paths, the download on whose behalf they are
    // checked, and the expected answer.
    struct Case {
        Paths paths;
        DownloadId asking;
        bool taken;
    };
    // The same two paths are taken for a stranger but free for the download that owns one of them.
    // In the third case the asking download does not own "/dl/b.bin.part", so it counts as taken.
    // In the fourth, "/dl/b.bin" does not match the longer stored name, since paths are compared
    // whole. An empty list is never taken.
    for (const Case& c :
         {Case{{"/dl/x", "/dl/File.bin"}, other, true},
          Case{{"/dl/x", "/dl/File.bin"}, a.id, false},
          Case{{"/dl/b.bin", "/dl/b.bin.part", "/dl/y"}, a.id, true},
          Case{{"/dl/file.bin", "/dl/b.bin"}, other, false}, Case{{}, other, false}}) {
        // The empty list has no front element, so it needs a label of its own.
        SCOPED_TRACE(c.paths.empty() ? "" : c.paths.front());
        auto taken =
            store().run(any_destination_taken, std::span<const std::string>(c.paths), c.asking);
        ASSERT_TRUE(taken.has_value()) << taken.error().message();
        EXPECT_EQ(*taken, c.taken);
    }
    // Three paths were accepted above; four are refused with an error, not answered with false, so
    // a caller cannot take the refusal for "free".
    const Paths four{"/a", "/b", "/c", "/d"};
    EXPECT_FALSE(
        store().run(any_destination_taken, std::span<const std::string>(four), other).has_value());
}

TEST_F(DownloadsTest, ListsNewestFirst) {
    EXPECT_TRUE(store().run(list_downloads).value().empty());
    auto db = raw();
    insert_download_row(db, testing::kIdA, {{"created_at", "5"}});
    insert_download_row(db, testing::kIdB, {{"created_at", "5"}});
    insert_download_row(db, testing::kIdC, {{"created_at", "9"}});
    // The newest time, 9, comes first. The two rows created at 5 follow with the larger identifier
    // first, so ties are resolved in descending order too.
    EXPECT_THAT(ids_of(store().run(list_downloads).value()),
                ElementsAre(testing::kIdC, testing::kIdB, testing::kIdA));
}

// Links added together are created within a millisecond or so: each still
// gets a time of its own, so the list keeps the order they were added in.
TEST_F(DownloadsTest, DownloadsCreatedTogetherListInTheOrderTheyWereCreated) {
    std::vector<std::string> created;
    // Enough creations in a row that several can fall within one millisecond, where the clock
    // alone would give them equal times.
    for (int i = 0; i < 40; ++i) {
        const std::string path = "/dl/batch-" + std::to_string(i);
        created.push_back(create("https://example.com/batch", path).id.text());
    }
    const auto listed = store().run(list_downloads).value();
    ASSERT_EQ(listed.size(), created.size());
    // The list is newest first, the reverse of the order of creation.
    std::reverse(created.begin(), created.end());
    EXPECT_EQ(ids_of(listed), created);
    // Strictly less: equal neighbours would leave the order to the identifiers, which say nothing
    // about when a download was added.
    for (std::size_t i = 1; i < listed.size(); ++i)
        EXPECT_LT(listed[i].created_at, listed[i - 1].created_at);
    // Both times come out equal for a new row, even when created_at had to be set apart from its
    // neighbours.
    EXPECT_EQ(listed.front().created_at, listed.front().updated_at);
}

TEST_F(DownloadsTest, SingleFieldUpdates) {
    auto r = create("https://example.com/u", "/dl/u");
    auto stamp = [&] { return store().run(get_download, r.id)->updated_at; };
    auto db = raw();
    // Sets the time far into the past, so that a later write of the current time stands out
    // whatever the speed of the test.
    db.exec("UPDATE downloads SET updated_at = 1");

    ASSERT_TRUE(store().run(set_status, r.id, DownloadStatus::Queued).has_value());  // same value
    // Setting the status to the value it already has still renews updated_at.
    EXPECT_GT(stamp(), 1);
    db.exec("UPDATE downloads SET updated_at = 1");
    ASSERT_TRUE(store().run(set_peak_speed, r.id, 1234).has_value());
    ASSERT_TRUE(store().run(set_transfer_duration, r.id, 99).has_value());
    // Neither the peak speed nor the duration touches updated_at: the two measurements are stored
    // without marking the row as changed.
    EXPECT_EQ(stamp(), 1);

    ASSERT_TRUE(store().run(set_last_error, r.id, "x").has_value());
    // An empty value clears the message; the final read finds no error.
    ASSERT_TRUE(store().run(set_last_error, r.id, std::nullopt).has_value());
    ASSERT_TRUE(store().run(set_downloaded_bytes, r.id, 77).has_value());
    // A negative count is refused with a backend error, and the 77 stored before it stays.
    auto negative = store().run(set_downloaded_bytes, r.id, -1);
    ASSERT_FALSE(negative.has_value());
    EXPECT_EQ(negative.error().kind, StoreError::Kind::Backend);

    const auto digest = download_core::Sha256Hex::parse(std::string(64, 'c')).value();
    // Stored before the expected digest on purpose: the next call has to find a computed digest to
    // clear.
    ASSERT_TRUE(store().run(set_actual_sha256, r.id, digest).has_value());
    EXPECT_EQ(store().run(set_expected_sha256, r.id, digest).value(), 1);
    ASSERT_EQ(store().run(set_destination, r.id, "/dl/u2", 500).value(), 1);
    ASSERT_EQ(store().run(set_display_name, r.id, "u2").value(), 1);
    download_core::SourceValidators validators{"\"tag\"", std::nullopt};
    // The last argument is stored as the expected size, so the record shows 600 at the end.
    ASSERT_EQ(store().run(set_source_validators, r.id, validators, 600).value(), 1);

    auto got = store().run(get_download, r.id).value();
    EXPECT_EQ(got.peak_speed_bps, 1234);
    EXPECT_EQ(got.transfer_duration_ms, 99);
    EXPECT_EQ(got.last_error, std::nullopt);
    EXPECT_EQ(got.downloaded_bytes, 77);
    EXPECT_EQ(got.expected_sha256, digest);
    EXPECT_EQ(got.actual_sha256, std::nullopt) << "a new expected digest clears the computed one";
    EXPECT_EQ(got.destination, "/dl/u2");
    EXPECT_EQ(got.display_name, "u2");
    EXPECT_EQ(store().run(get_display_name, r.id).value(), "u2");
    const auto unknown = store().run(get_display_name, DownloadId::generate());
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().kind, StoreError::Kind::NotFound);
    EXPECT_EQ(got.source_validators, validators);
    EXPECT_EQ(got.expected_size, 600);

    const DownloadId missing = DownloadId::generate();
    // Each of these updates must notice that it changed no row and report NotFound; a success
    // would hide from the caller that the download is gone.
    for (auto result :
         {store().run(set_status, missing, DownloadStatus::Failed),
          store().run(set_last_error, missing, "x"), store().run(set_downloaded_bytes, missing, 1),
          store().run(set_peak_speed, missing, 1), store().run(set_transfer_duration, missing, 1),
          store().run(set_actual_sha256, missing, digest),
          store().run(mark_pause_all_continuation, missing),
          store().run(clear_pause_all_continuation, missing)}) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, StoreError::Kind::NotFound);
    }
    EXPECT_TRUE(store().run(download_exists, r.id).value());
    EXPECT_FALSE(store().run(download_exists, missing).value());
    EXPECT_EQ(store().run(get_download, missing).error().kind, StoreError::Kind::NotFound);
}

// The coding of the held bytes goes with the validators (identity as NULL),
// or alone, leaving them and the size as stored.
TEST_F(DownloadsTest, TheContentCodingIsStoredWithTheValidatorsOrAlone) {
    auto r = create("https://example.com/z", "/dl/z.tar.gz");
    // Reads the column itself instead of the record, because the test has to tell a NULL from a
    // stored text.
    auto column = [&] {
        auto db = raw();
        SQLite::Statement q(db, "SELECT content_coding FROM downloads WHERE id = ?");
        q.bind(1, r.id.text());
        EXPECT_TRUE(q.executeStep());
        return q.getColumn(0).isNull() ? std::optional<std::string>()
                                       : std::optional<std::string>(q.getColumn(0).getString());
    };
    EXPECT_EQ(column(), std::nullopt) << "a new download holds nothing yet";

    // The third member is the coding. It is stored in a column of its own but comes back as part
    // of the validators.
    const download_core::SourceValidators coded{"\"t\"", std::nullopt, "gzip"};
    ASSERT_EQ(store().run(set_source_validators, r.id, coded, 900).value(), 1);
    EXPECT_EQ(column(), "gzip");
    EXPECT_EQ(store().run(get_download, r.id).value().source_validators, coded);

    ASSERT_EQ(store().run(set_content_coding, r.id, std::optional<std::string>("br")).value(), 1);
    auto got = store().run(get_download, r.id).value();
    // Just the coding has changed: the tag and the size of 900 are those of the earlier call.
    EXPECT_EQ(got.source_validators,
              (download_core::SourceValidators{"\"t\"", std::nullopt, "br"}));
    EXPECT_EQ(got.expected_size, 900);

    // With the coding left out, the validators stand for identity, and storing them must overwrite
    // the old "br" with NULL.
    const download_core::SourceValidators identity{"\"t\"", std::nullopt};
    ASSERT_EQ(store().run(set_source_validators, r.id, identity, 900).value(), 1);
    EXPECT_EQ(column(), std::nullopt);
    EXPECT_EQ(store().run(get_download, r.id).value().source_validators, identity);

    // An unknown identifier yields 0 changed rows here and not an error.
    EXPECT_EQ(
        store()
            .run(set_content_coding, DownloadId::generate(), std::optional<std::string>("gzip"))
            .value(),
        0);
}

TEST_F(DownloadsTest, GuardedAndQueueResettingUpdates) {
    auto r = admitted("https://example.com/g", "/dl/g", DownloadStatus::Held);
    // The new status comes first and the required one second. The row is held, not paused, so the
    // first call changes nothing and the next one does.
    EXPECT_EQ(
        store().run(set_status_if, r.id, DownloadStatus::Queued, DownloadStatus::Paused).value(),
        0);
    EXPECT_EQ(
        store().run(set_status_if, r.id, DownloadStatus::Queued, DownloadStatus::Held).value(), 1);

    ASSERT_TRUE(store().run(set_downloaded_bytes, r.id, 50).has_value());
    // A fresh start drops the 50 bytes and also the place in the queue, so the download has to be
    // admitted again before it can be listed there.
    ASSERT_EQ(store().run(reset_for_fresh_start, r.id).value(), 1);
    auto fresh = store().run(get_download, r.id).value();
    EXPECT_EQ(fresh.status, DownloadStatus::Queued);
    EXPECT_EQ(fresh.downloaded_bytes, 0);
    EXPECT_EQ(fresh.queue_seq, std::nullopt);
    EXPECT_EQ(fresh.queue_intent, std::nullopt);

    // A global pause's continuation keeps its old place.
    ASSERT_TRUE(store().run(enqueue, r.id, DownloadStatus::Queued, QueueIntent::Fresh).has_value());
    // Kept for comparison: requeue_in_place must bring the download back under this same number,
    // whereas enqueue would assign a new one.
    const auto seq = store().run(get_download, r.id)->queue_seq;
    ASSERT_TRUE(store().run(set_status, r.id, DownloadStatus::Paused).has_value());
    ASSERT_TRUE(store().run(mark_pause_all_continuation, r.id).has_value());
    auto marked = store().run(list_pause_all_continuations).value();
    EXPECT_THAT(ids_of(marked), ElementsAre(r.id.text()));
    // Besides the status, this sets the intent to resume and removes the mark, so a second pass
    // over the marked downloads does not find it again.
    ASSERT_EQ(store().run(requeue_in_place, r.id).value(), 1);
    auto resumed = store().run(get_download, r.id).value();
    EXPECT_EQ(resumed.queue_seq, seq);
    EXPECT_EQ(resumed.queue_intent, QueueIntent::Resume);
    EXPECT_EQ(resumed.status, DownloadStatus::Queued);
    EXPECT_TRUE(store().run(list_pause_all_continuations).value().empty());

    // Status, error and the failure event land together.
    {
        // Both writes share one transaction. The result of insert_event becomes the result of the
        // whole job, so a failure to record the event also fails the status change.
        auto landed = store().write([&](Connection& c) -> std::expected<void, StoreError> {
            EXPECT_EQ(set_status_and_error(c, r.id, DownloadStatus::Failed, "gone", 42).value(), 1);
            return insert_event(c, r.id, 42, "failure.http_status", "404");
        });
        ASSERT_TRUE(landed.has_value());
    }
    auto failed = store().run(get_download, r.id).value();
    EXPECT_EQ(failed.status, DownloadStatus::Failed);
    EXPECT_EQ(failed.last_error, "gone");
    // The time passed in is stored as it is, so the row and its event carry the same 42.
    EXPECT_EQ(failed.updated_at, 42);
}

// -- removal ----------------------------------------------------------------

class RemovalTest : public DownloadsTest {
  protected:
    // Sets the status directly, without going through the queue. The returned record was read
    // before that and still says queued, so callers should use its identifier alone.
    DownloadRecord with_status(const char* name, DownloadStatus status) {
        auto r = create("https://example.com/r", std::string("/dl/") + name);
        EXPECT_TRUE(store().run(set_status, r.id, status).has_value());
        return r;
    }
};

TEST_F(RemovalTest, ANonRemovableDownloadRemovesNothing) {
    auto done = with_status("done", DownloadStatus::Completed);
    auto paused = with_status("paused", DownloadStatus::Paused);
    auto running = with_status("running", DownloadStatus::Downloading);
    // Just the first can be removed. The other two must block the whole selection, so that the
    // caller is not left with half of it gone.
    std::vector<DownloadId> selection{done.id, paused.id, running.id};
    auto removed = store().run(remove_downloads, selection);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().kind, StoreError::Kind::NotRemovable);
    EXPECT_EQ(removed.error().count, 2u);
    // The example is the status of the blocked download whose id sorts first.
    const auto example =
        paused.id.text() < running.id.text() ? DownloadStatus::Paused : DownloadStatus::Downloading;
    EXPECT_EQ(removed.error().example, example);
    EXPECT_EQ(removed.error().message(),
              fmt::format("2 of the selected downloads cannot be removed (for example: {})",
                          download_core::as_str(example)));
    // The completed download is still there too, although it could have been removed by itself.
    EXPECT_EQ(count("SELECT COUNT(*) FROM downloads"), 3);
}

TEST_F(RemovalTest, AMissingIdentifierRemovesNothing) {
    auto done = with_status("done", DownloadStatus::Completed);
    auto failed = with_status("failed", DownloadStatus::Failed);
    // The unknown identifier stands between two removable downloads, so stopping at it after a
    // first deletion would show in the count below.
    std::vector<DownloadId> selection{done.id, DownloadId::generate(), failed.id};
    auto removed = store().run(remove_downloads, selection);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().kind, StoreError::Kind::NotFound);
    EXPECT_EQ(count("SELECT COUNT(*) FROM downloads"), 2);
}

TEST_F(RemovalTest, RemovesFinishedDownloadsWithEverythingOfThem) {
    auto done = with_status("done", DownloadStatus::Completed);
    auto canceled = with_status("canceled", DownloadStatus::Canceled);
    auto kept = with_status("kept", DownloadStatus::Completed);
    auto db = raw();
    // Rows in the tables that belong to a download, added by hand so that the removal has
    // something to take along.
    db.exec("INSERT INTO download_plans VALUES ('" + done.id.text() + "', 1, '\"e\"', 10, 1, 1)");
    db.exec("INSERT INTO download_units VALUES ('" + done.id.text() + "', 1, 0, 0, 10, 5)");

    // An empty selection succeeds with 0 and is not reported as missing.
    EXPECT_EQ(store().run(remove_downloads, std::vector<DownloadId>{}).value(), 0u);
    // One download is named twice. It must count once, giving 2, and its second mention must not
    // be mistaken for a missing row.
    std::vector<DownloadId> selection{done.id, canceled.id, done.id};
    EXPECT_EQ(store().run(remove_downloads, selection).value(), 2u);
    EXPECT_THAT(ids_of(store().run(list_downloads).value()), ElementsAre(kept.id.text()));
    // The creations wrote an event for each of the three downloads; the one left belongs to the
    // download that was kept.
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_events"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_plans"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_units"), 0);
}

TEST_F(RemovalTest, AnUnreadableStatusIsADomainError) {
    auto db = raw();
    // "Done" is not a status the store can read, so there is no telling whether the row may be
    // removed. The removal reports a domain error, distinct from NotRemovable.
    insert_download_row(db, testing::kIdA, {{"status", "'Done'"}});
    std::vector<DownloadId> selection{id_of(testing::kIdA)};
    auto removed = store().run(remove_downloads, selection);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().kind, StoreError::Kind::Domain);
}

}  // namespace
}  // namespace persistence
