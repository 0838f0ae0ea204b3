// Creation, listing, the queue and the scheduler's statements on `downloads`.
#include "persistence/downloads.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <thread>

#include "download_core/source_url.hpp"
#include "persistence/clock.hpp"
#include "persistence/events.hpp"
#include "persistence/records.hpp"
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

DownloadId id_of(const char* text) { return DownloadId::parse(text).value(); }

NewDownload request(const char* url) {
    NewDownload r{download_core::parse_source_url(url).value(), std::nullopt, std::nullopt,
                  std::nullopt, std::nullopt};
    return r;
}

std::vector<std::string> ids_of(const std::vector<DownloadRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id.text());
    return out;
}

class DownloadsTest : public testing::StoreTest {
  protected:
    void SetUp() override { store_.emplace(open()); }
    const Store& store() const { return *store_; }

    DownloadRecord create(const char* url, std::string destination) {
        std::vector<std::string> candidates{std::move(destination)};
        auto record = create_download(store(), request(url), candidates);
        EXPECT_TRUE(record.has_value()) << record.error().message();
        return record.value();
    }

    DownloadRecord admitted(const char* url, std::string destination,
                            DownloadStatus status = DownloadStatus::Queued) {
        auto record = create(url, std::move(destination));
        EXPECT_TRUE(enqueue(store(), record.id, status, QueueIntent::Fresh).has_value());
        return get_download(store(), record.id).value();
    }

    std::int64_t count(const std::string& sql) { return raw().execAndGet(sql).getInt64(); }

    std::optional<Store> store_;
};

// -- creation -------------------------------------------------------------

TEST_F(DownloadsTest, CreationTakesTheFirstFreeCandidateWithItsEvent) {
    create("https://example.com/a", "/dl/a.bin");
    create("https://example.com/b", "/dl/a (1).bin");
    std::vector<std::string> candidates{"/dl/a.bin", "/dl/a (1).bin", "/dl/a (2).bin"};
    NewDownload req = request("https://user:pw@example.com/files/a.bin?x=1");
    req.destination_directory = "/dl";
    const auto before = now_ms();
    auto record = create_download(store(), req, candidates);
    ASSERT_TRUE(record.has_value()) << record.error().message();
    EXPECT_EQ(record->destination, "/dl/a (2).bin");
    EXPECT_EQ(record->status, DownloadStatus::Queued);
    EXPECT_EQ(record->queue_intent, std::nullopt);
    EXPECT_GE(record->created_at, before);
    EXPECT_EQ(record->created_at, record->updated_at);

    auto stored = get_download(store(), record->id);
    ASSERT_TRUE(stored.has_value());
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
    EXPECT_FALSE(e.executeStep());
}

TEST_F(DownloadsTest, CreationWithEveryCandidateTakenInsertsNothing) {
    create("https://example.com/a", "/dl/a.bin");
    for (const auto& candidates :
         {std::vector<std::string>{"/dl/a.bin"}, std::vector<std::string>{}}) {
        auto record = create_download(store(), request("https://example.com/b"), candidates);
        ASSERT_FALSE(record.has_value());
        EXPECT_EQ(record.error().message(),
                  "storage backend error: no free destination name is available in this folder");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM downloads"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_events"), 1);
}

TEST_F(DownloadsTest, InsertAtFreeDestinationNamesTheDownloadAfterTheCandidate) {
    create("https://example.com/a", "/dl/a.bin");
    const DestinationCandidate candidates[] = {{"a.bin", "/dl/a.bin"},
                                               {"a (1).bin", "/dl/a (1).bin"}};
    NewDownload req = request("https://example.com/a");
    req.display_name = "asked for";
    auto record = insert_at_free_destination(store(), candidates, req);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->display_name, "a (1).bin");
    EXPECT_EQ(get_download(store(), record->id)->display_name, "a (1).bin");
}

TEST_F(DownloadsTest, ConcurrentCreationsNeverShareADestination) {
    constexpr int kThreads = 4;
    std::vector<std::string> candidates{"/dl/x.bin", "/dl/x (1).bin", "/dl/x (2).bin",
                                        "/dl/x (3).bin"};
    std::vector<std::optional<std::string>> chosen(kThreads);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            auto record =
                create_download(store(), request("https://example.com/x.bin"), candidates);
            if (record) chosen[i] = record->destination;
        });
    }
    for (auto& t : threads) t.join();
    std::vector<std::string> got;
    for (auto& c : chosen) {
        ASSERT_TRUE(c.has_value());
        got.push_back(*c);
    }
    std::sort(got.begin(), got.end());
    std::sort(candidates.begin(), candidates.end());
    EXPECT_EQ(got, candidates);
}

// -- admission and order --------------------------------------------------

TEST_F(DownloadsTest, AdmissionNumbersKeepGrowingAndMoveToTheEnd) {
    auto a = admitted("https://example.com/a", "/dl/a");
    EXPECT_EQ(a.queue_seq, 1);
    EXPECT_EQ(a.queue_intent, QueueIntent::Fresh);
    ASSERT_TRUE(set_status(store(), a.id, DownloadStatus::Completed).has_value());
    auto b = admitted("https://example.com/b", "/dl/b");
    EXPECT_EQ(b.queue_seq, 2);
    // Admitting again clears the error and the pause-all mark and goes last.
    ASSERT_TRUE(set_last_error(store(), a.id, "boom").has_value());
    ASSERT_TRUE(mark_pause_all_continuation(store(), a.id).has_value());
    ASSERT_TRUE(enqueue(store(), a.id, DownloadStatus::Queued, QueueIntent::Resume).has_value());
    auto again = get_download(store(), a.id).value();
    EXPECT_EQ(again.queue_seq, 3);
    EXPECT_EQ(again.queue_intent, QueueIntent::Resume);
    EXPECT_EQ(again.last_error, std::nullopt);
    EXPECT_EQ(
        count("SELECT pause_all_continuation FROM downloads WHERE id = '" + a.id.text() + "'"), 0);

    auto missing =
        enqueue(store(), DownloadId::generate(), DownloadStatus::Queued, QueueIntent::Fresh);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, StoreError::Kind::NotFound);
}

TEST_F(DownloadsTest, QueueOrderIsPriorityThenSequenceThenId) {
    auto db = raw();
    using testing::kIdA, testing::kIdB, testing::kIdC, testing::kIdD, testing::kIdE;
    const std::string q = "'queued'", fresh = "'fresh'";
    insert_download_row(db, kIdE, {{"status", q}, {"queue_intent", fresh}, {"queue_seq", "1"}});
    insert_download_row(
        db, kIdD,
        {{"status", q}, {"queue_intent", fresh}, {"queue_seq", "2"}, {"queue_priority", "1"}});
    insert_download_row(db, kIdC,
                        {{"status", "'held'"}, {"queue_intent", fresh}, {"queue_seq", "3"}});
    insert_download_row(db, kIdB, {{"status", q}, {"queue_intent", fresh}, {"queue_seq", "3"}});
    insert_download_row(
        db, kIdA,
        {{"status", q}, {"queue_intent", fresh}, {"queue_seq", "4"}, {"queue_priority", "-1"}});
    insert_download_row(db, "00000000-0000-4000-8000-0000000000ff",
                        {{"status", q}, {"queue_intent", fresh}});

    auto queue = list_queue(store());
    ASSERT_TRUE(queue.has_value());
    EXPECT_THAT(ids_of(*queue),
                ElementsAre(kIdD, kIdE, kIdB, kIdC, kIdA));  // no sequence: not listed

    // Dispatch order: held never; the row without a sequence first in its class.
    auto next = next_queued(store());
    ASSERT_TRUE(next.has_value() && next->has_value());
    EXPECT_EQ((*next)->id.text(), kIdD);
    std::vector<std::string> paged;
    std::optional<QueueCursor> cursor;
    for (;;) {
        auto page = queued_page(store(), now_ms(), cursor, 2);
        ASSERT_TRUE(page.has_value()) << page.error().message();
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
        ids.push_back(fmt::format("00000000-0000-4000-8000-00000000001{}", i));
        insert_download_row(
            db, ids.back(),
            {{"status", "'queued'"}, {"queue_intent", "'resume'"}, {"queue_seq", "5"}});
    }
    std::vector<std::string> paged;
    std::optional<QueueCursor> cursor;
    for (int pass = 0; pass < 10; ++pass) {
        auto page = queued_page(store(), now_ms(), cursor, 3);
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
    ASSERT_EQ(schedule_start(store(), due.id, now).value(), 1);
    ASSERT_EQ(schedule_start(store(), later.id, now + 1000).value(), 1);

    auto page = queued_page(store(), now, std::nullopt, 16);
    ASSERT_TRUE(page.has_value());
    EXPECT_THAT(ids_of(*page), ElementsAre(due.id.text()));
    EXPECT_EQ(next_scheduled_start(store(), now).value(), now + 1000);
    EXPECT_EQ(claim_queued(store(), later.id, now).value(), 0);
    EXPECT_EQ(claim_queued(store(), later.id, now + 1000).value(), 1);

    ASSERT_EQ(clear_scheduled_start(store(), due.id).value(), 1);
    EXPECT_EQ(get_download(store(), due.id)->scheduled_start_at, std::nullopt);
    EXPECT_EQ(next_scheduled_start(store(), now).value(), std::nullopt);
}

TEST_F(DownloadsTest, HeldDownloadsAreListedButNeverDispatched) {
    auto held = admitted("https://example.com/h", "/dl/h", DownloadStatus::Held);
    EXPECT_EQ(list_queue(store())->size(), 1u);
    EXPECT_EQ(next_queued(store()).value(), std::nullopt);
    EXPECT_EQ(claim_queued(store(), held.id).value(), 0);

    // Releasing with a start time inside the command's transaction.
    const auto stamp = now_ms();
    {
        auto tx = begin_transaction(store());
        ASSERT_TRUE(tx.has_value());
        EXPECT_EQ(release_held(tx->connection(), held.id, stamp - 1, stamp).value(), 1);
        EXPECT_EQ(release_held(tx->connection(), held.id, stamp - 1, stamp).value(),
                  0);  // no longer held
        ASSERT_TRUE(tx->commit().has_value());
    }
    auto released = get_download(store(), held.id).value();
    EXPECT_EQ(released.status, DownloadStatus::Queued);
    EXPECT_EQ(released.updated_at, stamp);
    EXPECT_EQ(claim_queued(store(), held.id).value(), 1);
}

TEST_F(DownloadsTest, TwoConcurrentClaimsHaveExactlyOneWinner) {
    for (int round = 0; round < 20; ++round) {
        auto record = admitted("https://example.com/c", fmt::format("/dl/c{}", round));
        std::barrier start(2);
        std::int64_t won[2] = {-1, -1};
        std::thread claimers[2];
        for (int i = 0; i < 2; ++i) {
            claimers[i] = std::thread([&, i] {
                start.arrive_and_wait();
                auto claimed = claim_queued(store(), record.id);
                won[i] = claimed.value_or(-1);
            });
        }
        for (auto& t : claimers) t.join();
        EXPECT_EQ(won[0] + won[1], 1) << "round " << round;
        EXPECT_TRUE((won[0] == 0 || won[0] == 1) && (won[1] == 0 || won[1] == 1));
        EXPECT_EQ(get_download(store(), record.id)->status, DownloadStatus::Probing);
    }
}

TEST_F(DownloadsTest, RetriesWaitThenJoinTheEndOfTheQueue) {
    const auto now = now_ms();
    auto first = admitted("https://example.com/1", "/dl/1");
    auto second = admitted("https://example.com/2", "/dl/2");
    auto third = admitted("https://example.com/3", "/dl/3");
    ASSERT_EQ(set_queue_priority(store(), first.id, QueuePriority::High).value(), 1);
    for (const auto& r : {first, second, third})
        ASSERT_EQ(claim_queued(store(), r.id, now).value(), 1);

    EXPECT_EQ(enter_retry_wait(store(), first.id, 1, now - 10, "network", DownloadStatus::Probing)
                  .value(),
              1);
    EXPECT_EQ(
        enter_retry_wait(store(), second.id, 2, now + 5000, "timeout", DownloadStatus::Probing)
            .value(),
        1);
    // The status guard: third is "probing", not "downloading".
    EXPECT_EQ(
        enter_retry_wait(store(), third.id, 1, now, "network", DownloadStatus::Downloading).value(),
        0);
    auto waiting = get_download(store(), first.id).value();
    EXPECT_EQ(waiting.status, DownloadStatus::RetryWait);
    EXPECT_EQ(waiting.queue_intent, std::nullopt);
    EXPECT_EQ(waiting.queue_seq, std::nullopt);
    EXPECT_EQ(waiting.retry_category, "network");

    EXPECT_EQ(next_retry_at(store()).value(), now - 10);
    auto due = list_due_retries(store(), now);
    ASSERT_TRUE(due.has_value());
    EXPECT_THAT(ids_of(*due), ElementsAre(first.id.text()));

    // The user paused the other one: it no longer counts.
    EXPECT_EQ(pause_from_retry_wait(store(), second.id).value(), 1);
    EXPECT_EQ(next_retry_at(store()).value(), now - 10);
    EXPECT_EQ(list_due_retries(store(), now + 10000)->size(), 1u);

    EXPECT_EQ(promote_due_retry(store(), first.id, QueueIntent::Resume).value(), 1);
    EXPECT_EQ(promote_due_retry(store(), first.id, QueueIntent::Resume).value(), 0);
    auto promoted = get_download(store(), first.id).value();
    EXPECT_EQ(promoted.status, DownloadStatus::Queued);
    EXPECT_EQ(promoted.queue_intent, QueueIntent::Resume);
    EXPECT_EQ(promoted.queue_seq, 4);
    EXPECT_EQ(promoted.queue_priority, QueuePriority::High);  // keeps its class
    EXPECT_EQ(promoted.retry_next_at, std::nullopt);
    EXPECT_EQ(next_retry_at(store()).value(), std::nullopt);
}

TEST_F(DownloadsTest, AutomaticRetryOffStopsEnteringAndPromoting) {
    const auto now = now_ms();
    auto r = admitted("https://example.com/r", "/dl/r");
    ASSERT_EQ(claim_queued(store(), r.id, now).value(), 1);
    ASSERT_TRUE(disable_auto_retry(store(), r.id).has_value());
    EXPECT_EQ(enter_retry_wait(store(), r.id, 1, now, "network", DownloadStatus::Probing).value(),
              0);
    ASSERT_TRUE(reset_retry_cycle(store(), r.id).has_value());
    EXPECT_EQ(enter_retry_wait(store(), r.id, 1, now, "network", DownloadStatus::Probing).value(),
              1);
    ASSERT_TRUE(disable_auto_retry(store(), r.id).has_value());
    EXPECT_EQ(promote_retry(store(), r.id, QueueIntent::Fresh).value(), 0);
    EXPECT_TRUE(list_due_retries(store(), now + 1)->empty());
    // Neither complains about a missing row.
    EXPECT_TRUE(reset_retry_cycle(store(), DownloadId::generate()).has_value());
    EXPECT_TRUE(disable_auto_retry(store(), DownloadId::generate()).has_value());
}

class MoveInQueueTest : public DownloadsTest {
  protected:
    void SetUp() override {
        DownloadsTest::SetUp();
        for (int i = 0; i < 5; ++i) {
            class_.push_back(admitted("https://example.com/m", fmt::format("/dl/m{}", i)));
        }
        other_ = admitted("https://example.com/h", "/dl/high");
        ASSERT_EQ(set_queue_priority(store(), other_->id, QueuePriority::High).value(), 1);
    }

    std::vector<std::string> normal_order() {
        std::vector<std::string> out;
        const auto queue = list_queue(store()).value();
        for (const auto& r : queue) {
            if (r.queue_priority == QueuePriority::Normal) out.push_back(r.id.text());
        }
        return out;
    }
    std::vector<std::int64_t> seqs() {
        std::vector<std::int64_t> out;
        for (const auto& r : class_) out.push_back(get_download(store(), r.id)->queue_seq.value());
        return out;
    }
    std::string id(int i) const { return class_[i].id.text(); }

    std::vector<DownloadRecord> class_;
    std::optional<DownloadRecord> other_;
};

TEST_F(MoveInQueueTest, TopRewritesOnlyTheRowsBetween) {
    auto before = seqs();
    auto stamp_of_last = get_download(store(), class_[4].id)->updated_at;
    ASSERT_TRUE(move_in_queue(store(), class_[2].id, QueueMove::Top).has_value());
    EXPECT_THAT(normal_order(), ElementsAre(id(2), id(0), id(1), id(3), id(4)));
    auto after = seqs();
    EXPECT_EQ(after[2], before[0]);
    EXPECT_EQ(after[0], before[1]);
    EXPECT_EQ(after[1], before[2]);
    EXPECT_EQ(after[3], before[3]);
    EXPECT_EQ(get_download(store(), class_[4].id)->updated_at, stamp_of_last);
    // The other class is untouched.
    EXPECT_EQ(list_queue(store())->front().id, other_->id);
}

TEST_F(MoveInQueueTest, MovesAtTheEdgesChangeNothing) {
    const auto before = normal_order();
    for (auto [index, move] : {std::pair{0, QueueMove::Up}, std::pair{0, QueueMove::Top},
                               std::pair{4, QueueMove::Down}, std::pair{4, QueueMove::Bottom}}) {
        ASSERT_TRUE(move_in_queue(store(), class_[index].id, move).has_value());
        EXPECT_EQ(normal_order(), before);
    }
    ASSERT_TRUE(move_in_queue(store(), DownloadId::generate(), QueueMove::Top).has_value());
}

TEST_F(MoveInQueueTest, UpDownAndBottom) {
    ASSERT_TRUE(move_in_queue(store(), class_[3].id, QueueMove::Up).has_value());
    EXPECT_THAT(normal_order(), ElementsAre(id(0), id(1), id(3), id(2), id(4)));
    ASSERT_TRUE(move_in_queue(store(), class_[0].id, QueueMove::Down).has_value());
    EXPECT_THAT(normal_order(), ElementsAre(id(1), id(0), id(3), id(2), id(4)));
    ASSERT_TRUE(move_in_queue(store(), class_[1].id, QueueMove::Bottom).has_value());
    EXPECT_THAT(normal_order(), ElementsAre(id(0), id(3), id(2), id(4), id(1)));
}

TEST_F(MoveInQueueTest, PriorityChangeSendsToTheEndOfTheClass) {
    ASSERT_EQ(set_queue_priority(store(), class_[0].id, QueuePriority::Normal).value(), 1);
    EXPECT_THAT(normal_order(), ElementsAre(id(1), id(2), id(3), id(4), id(0)));
    ASSERT_TRUE(set_status(store(), class_[1].id, DownloadStatus::Completed).has_value());
    EXPECT_EQ(set_queue_priority(store(), class_[1].id, QueuePriority::High).value(), 0);
}

// -- destinations and updates -----------------------------------------------

TEST_F(DownloadsTest, DestinationChecksAreExactAndIgnoreTheOwnRow) {
    auto a = create("https://example.com/a", "/dl/File.bin");
    EXPECT_FALSE(destination_taken(store(), "/dl/File.bin", a.id).value());
    EXPECT_TRUE(destination_taken(store(), "/dl/File.bin", DownloadId::generate()).value());
    EXPECT_FALSE(destination_taken(store(), "/dl/file.bin", DownloadId::generate()).value());
    EXPECT_THAT(list_destinations(store()).value(), ElementsAre("/dl/File.bin"));
    EXPECT_TRUE(list_downloads(store()).has_value());
}

TEST_F(DownloadsTest, ListsNewestFirst) {
    EXPECT_TRUE(list_downloads(store()).value().empty());
    auto db = raw();
    insert_download_row(db, testing::kIdA, {{"created_at", "5"}});
    insert_download_row(db, testing::kIdB, {{"created_at", "5"}});
    insert_download_row(db, testing::kIdC, {{"created_at", "9"}});
    EXPECT_THAT(ids_of(list_downloads(store()).value()),
                ElementsAre(testing::kIdC, testing::kIdB, testing::kIdA));
}

TEST_F(DownloadsTest, SingleFieldUpdates) {
    auto r = create("https://example.com/u", "/dl/u");
    auto stamp = [&] { return get_download(store(), r.id)->updated_at; };
    auto db = raw();
    db.exec("UPDATE downloads SET updated_at = 1");

    ASSERT_TRUE(set_status(store(), r.id, DownloadStatus::Queued).has_value());  // same value
    EXPECT_GT(stamp(), 1);
    db.exec("UPDATE downloads SET updated_at = 1");
    ASSERT_TRUE(set_peak_speed(store(), r.id, 1234).has_value());
    ASSERT_TRUE(set_transfer_duration(store(), r.id, 99).has_value());
    EXPECT_EQ(stamp(), 1);

    ASSERT_TRUE(set_last_error(store(), r.id, "x").has_value());
    ASSERT_TRUE(set_last_error(store(), r.id, std::nullopt).has_value());
    ASSERT_TRUE(set_downloaded_bytes(store(), r.id, 77).has_value());
    auto negative = set_downloaded_bytes(store(), r.id, -1);
    ASSERT_FALSE(negative.has_value());
    EXPECT_EQ(negative.error().kind, StoreError::Kind::Backend);

    const auto digest = download_core::Sha256Hex::parse(std::string(64, 'c')).value();
    ASSERT_TRUE(set_actual_sha256(store(), r.id, digest).has_value());
    EXPECT_EQ(set_expected_sha256(store(), r.id, digest).value(), 1);
    ASSERT_EQ(set_destination(store(), r.id, "/dl/u2", 500).value(), 1);
    ASSERT_EQ(set_display_name(store(), r.id, "u2").value(), 1);
    download_core::SourceValidators validators{"\"tag\"", std::nullopt};
    ASSERT_EQ(set_source_validators(store(), r.id, validators, 600).value(), 1);

    auto got = get_download(store(), r.id).value();
    EXPECT_EQ(got.peak_speed_bps, 1234);
    EXPECT_EQ(got.transfer_duration_ms, 99);
    EXPECT_EQ(got.last_error, std::nullopt);
    EXPECT_EQ(got.downloaded_bytes, 77);
    EXPECT_EQ(got.expected_sha256, digest);
    EXPECT_EQ(got.actual_sha256, std::nullopt) << "a new expected digest clears the computed one";
    EXPECT_EQ(got.destination, "/dl/u2");
    EXPECT_EQ(got.display_name, "u2");
    EXPECT_EQ(got.source_validators, validators);
    EXPECT_EQ(got.expected_size, 600);

    const DownloadId missing = DownloadId::generate();
    for (auto result :
         {set_status(store(), missing, DownloadStatus::Failed),
          set_last_error(store(), missing, "x"), set_downloaded_bytes(store(), missing, 1),
          set_peak_speed(store(), missing, 1), set_transfer_duration(store(), missing, 1),
          set_actual_sha256(store(), missing, digest),
          mark_pause_all_continuation(store(), missing),
          clear_pause_all_continuation(store(), missing)}) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, StoreError::Kind::NotFound);
    }
    EXPECT_TRUE(download_exists(store(), r.id).value());
    EXPECT_FALSE(download_exists(store(), missing).value());
    EXPECT_EQ(get_download(store(), missing).error().kind, StoreError::Kind::NotFound);
}

TEST_F(DownloadsTest, GuardedAndQueueResettingUpdates) {
    auto r = admitted("https://example.com/g", "/dl/g", DownloadStatus::Held);
    EXPECT_EQ(set_status_if(store(), r.id, DownloadStatus::Queued, DownloadStatus::Paused).value(),
              0);
    EXPECT_EQ(set_status_if(store(), r.id, DownloadStatus::Queued, DownloadStatus::Held).value(),
              1);

    ASSERT_TRUE(set_downloaded_bytes(store(), r.id, 50).has_value());
    ASSERT_EQ(reset_for_fresh_start(store(), r.id).value(), 1);
    auto fresh = get_download(store(), r.id).value();
    EXPECT_EQ(fresh.status, DownloadStatus::Queued);
    EXPECT_EQ(fresh.downloaded_bytes, 0);
    EXPECT_EQ(fresh.queue_seq, std::nullopt);
    EXPECT_EQ(fresh.queue_intent, std::nullopt);

    // A global pause's continuation keeps its old place.
    ASSERT_TRUE(enqueue(store(), r.id, DownloadStatus::Queued, QueueIntent::Fresh).has_value());
    const auto seq = get_download(store(), r.id)->queue_seq;
    ASSERT_TRUE(set_status(store(), r.id, DownloadStatus::Paused).has_value());
    ASSERT_TRUE(mark_pause_all_continuation(store(), r.id).has_value());
    auto marked = list_pause_all_continuations(store()).value();
    EXPECT_THAT(ids_of(marked), ElementsAre(r.id.text()));
    ASSERT_EQ(requeue_in_place(store(), r.id).value(), 1);
    auto resumed = get_download(store(), r.id).value();
    EXPECT_EQ(resumed.queue_seq, seq);
    EXPECT_EQ(resumed.queue_intent, QueueIntent::Resume);
    EXPECT_EQ(resumed.status, DownloadStatus::Queued);
    EXPECT_TRUE(list_pause_all_continuations(store()).value().empty());

    // Status, error and the failure event land together.
    {
        auto tx = begin_transaction(store());
        ASSERT_TRUE(tx.has_value());
        EXPECT_EQ(set_status_and_error(tx->connection(), r.id, DownloadStatus::Failed, "gone", 42)
                      .value(),
                  1);
        ASSERT_TRUE(
            insert_event(tx->connection(), r.id, 42, "failure.http_status", "404").has_value());
        ASSERT_TRUE(tx->commit().has_value());
    }
    auto failed = get_download(store(), r.id).value();
    EXPECT_EQ(failed.status, DownloadStatus::Failed);
    EXPECT_EQ(failed.last_error, "gone");
    EXPECT_EQ(failed.updated_at, 42);
}

// -- removal ----------------------------------------------------------------

class RemovalTest : public DownloadsTest {
  protected:
    DownloadRecord with_status(const char* name, DownloadStatus status) {
        auto r = create("https://example.com/r", std::string("/dl/") + name);
        EXPECT_TRUE(set_status(store(), r.id, status).has_value());
        return r;
    }
};

TEST_F(RemovalTest, ANonRemovableDownloadRemovesNothing) {
    auto done = with_status("done", DownloadStatus::Completed);
    auto paused = with_status("paused", DownloadStatus::Paused);
    auto running = with_status("running", DownloadStatus::Downloading);
    std::vector<DownloadId> selection{done.id, paused.id, running.id};
    auto removed = remove_downloads(store(), selection);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().kind, StoreError::Kind::NotRemovable);
    EXPECT_EQ(removed.error().count, 2u);
    // The example is the status of the blocked download whose id sorts first.
    const auto example =
        paused.id.text() < running.id.text() ? DownloadStatus::Paused : DownloadStatus::Downloading;
    EXPECT_EQ(removed.error().example, example);
    EXPECT_EQ(removed.error().message(),
              fmt::format("2 of the selected downloads cannot be removed (for example: {})",
                          status_as_str(example)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM downloads"), 3);
}

TEST_F(RemovalTest, AMissingIdentifierRemovesNothing) {
    auto done = with_status("done", DownloadStatus::Completed);
    auto failed = with_status("failed", DownloadStatus::Failed);
    std::vector<DownloadId> selection{done.id, DownloadId::generate(), failed.id};
    auto removed = remove_downloads(store(), selection);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().kind, StoreError::Kind::NotFound);
    EXPECT_EQ(count("SELECT COUNT(*) FROM downloads"), 2);
}

TEST_F(RemovalTest, RemovesFinishedDownloadsWithEverythingOfThem) {
    auto done = with_status("done", DownloadStatus::Completed);
    auto canceled = with_status("canceled", DownloadStatus::Canceled);
    auto kept = with_status("kept", DownloadStatus::Completed);
    auto db = raw();
    db.exec("INSERT INTO download_plans VALUES ('" + done.id.text() + "', 1, '\"e\"', 10, 1, 1)");
    db.exec("INSERT INTO download_units VALUES ('" + done.id.text() + "', 1, 0, 0, 10, 5)");

    EXPECT_EQ(remove_downloads(store(), std::vector<DownloadId>{}).value(), 0u);
    std::vector<DownloadId> selection{done.id, canceled.id, done.id};
    EXPECT_EQ(remove_downloads(store(), selection).value(), 2u);
    EXPECT_THAT(ids_of(list_downloads(store()).value()), ElementsAre(kept.id.text()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_events"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_plans"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_units"), 0);
}

TEST_F(RemovalTest, AnUnreadableStatusIsADomainError) {
    auto db = raw();
    insert_download_row(db, testing::kIdA, {{"status", "'Done'"}});
    std::vector<DownloadId> selection{id_of(testing::kIdA)};
    auto removed = remove_downloads(store(), selection);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().kind, StoreError::Kind::Domain);
}

}  // namespace
}  // namespace persistence
