// Commands whose row changes between their read and their write. A trigger
// on the command's own write (or on one it makes before) stores the other
// command's change first, as if it had landed in between.
#include <future>
#include <latch>
#include <thread>

#include "command_fixture.hpp"
#include "persistence/plans.hpp"

namespace control_test {
namespace {

using download_core::DownloadStatus;

using RaceTest = CommandFixture;

TEST_F(RaceTest, ResumeDoesNotRequeueADownloadThatMovedOnAfterItsCheck) {
    // What the other command leaves: a cancel, or a retry that started over.
    for (const char* meanwhile : {"status = 'canceled', downloaded_bytes = 0",
                                  "status = 'queued', queue_intent = 'fresh'"}) {
        SCOPED_TRACE(meanwhile);
        auto id = add();
        const fs::path destination = folder_ / (id + ".bin");
        write_file(folder_ / (id + ".bin.part"), 10);
        set_row(id, "paused",
                "destination = '" + destination.string() + "', downloaded_bytes = 10");
        sql("CREATE TRIGGER meanwhile AFTER UPDATE OF retry_attempt ON downloads "
            "WHEN OLD.status = 'paused' BEGIN UPDATE downloads SET " +
            std::string(meanwhile) + " WHERE id = NEW.id; END");
        (void)state_->limits->wake.take_pending();  // the creation's

        EXPECT_EQ(call_id("resume_download", id),
                  rejection("not_resumable", "this download cannot be resumed"));
        // The trigger's write went with the refused transaction; the row
        // must not be queued to resume.
        auto stored = row(id);
        EXPECT_NE(stored.queue_intent, std::optional(download_core::QueueIntent::Resume));
        EXPECT_EQ(stored.status, DownloadStatus::Paused);
        EXPECT_FALSE(state_->limits->wake.take_pending());
        sql("DROP TRIGGER meanwhile");
    }
}

// A resume that queued the download after the retry read "interrupted"
// needs the partial file the start-over would delete.
TEST_F(RaceTest, RetryKeepsThePartialFileOfADownloadResumedMeanwhile) {
    auto id = add();
    const fs::path destination = folder_ / "data.bin";
    write_file(folder_ / "data.bin.part", 10);
    set_row(id, "interrupted",
            "destination = '" + destination.string() + "', downloaded_bytes = 10");
    sql("CREATE TRIGGER resumed AFTER INSERT ON download_events WHEN NEW.kind = 'retry.manual' "
        "BEGIN UPDATE downloads SET status = 'queued', queue_intent = 'resume' WHERE id = "
        "NEW.download_id; END");

    EXPECT_EQ(call_id("retry_download", id),
              rejection("not_retryable", "this download cannot be retried"));
    ASSERT_TRUE(fs::exists(folder_ / "data.bin.part"));
    EXPECT_EQ(fs::file_size(folder_ / "data.bin.part"), 10u);
    auto stored = row(id);
    EXPECT_EQ(stored.status, DownloadStatus::Queued);
    EXPECT_EQ(stored.queue_intent, std::optional(download_core::QueueIntent::Resume));
    EXPECT_EQ(stored.downloaded_bytes, 10);
}

// The same, landing just before the start-over's own write.
TEST_F(RaceTest, RetryKeepsThePartialFileOfADownloadResumedJustBeforeItsWrite) {
    auto id = add();
    const fs::path destination = folder_ / "data.bin";
    write_file(folder_ / "data.bin.part", 10);
    set_row(id, "interrupted",
            "destination = '" + destination.string() + "', downloaded_bytes = 10");
    sql("CREATE TRIGGER resumed AFTER UPDATE OF retry_attempt ON downloads "
        "WHEN OLD.status = 'interrupted' BEGIN UPDATE downloads SET status = 'queued', "
        "queue_intent = 'resume' WHERE id = NEW.id; END");

    auto answer = call_id("retry_download", id);
    sql("DROP TRIGGER resumed");
    EXPECT_EQ(answer, rejection("not_retryable", "this download cannot be retried"));
    ASSERT_TRUE(fs::exists(folder_ / "data.bin.part"));
    EXPECT_EQ(fs::file_size(folder_ / "data.bin.part"), 10u);
}

TEST_F(RaceTest, RetryDoesNotRequeueADownloadCanceledDuringItsWrite) {
    // Canceled just before the start-over's (or continuation's) write.
    for (bool with_plan : {false, true}) {
        SCOPED_TRACE(with_plan);
        auto id = add();
        set_row(id, "interrupted");
        if (with_plan) {
            const std::vector<download_core::DownloadUnit> units{{0, 0, 1000, 400}};
            ASSERT_TRUE(store_
                            ->run(persistence::save_plan, *download_core::DownloadId::parse(id),
                                  std::string_view("\"e\""), std::int64_t{1000}, units)
                            .has_value());
        }
        sql("CREATE TRIGGER canceled AFTER UPDATE OF retry_attempt ON downloads "
            "WHEN OLD.status = 'interrupted' BEGIN UPDATE downloads SET status = 'canceled' "
            "WHERE id = NEW.id; END");
        auto answer = call_id("retry_download", id);
        sql("DROP TRIGGER canceled");
        EXPECT_EQ(answer, rejection("not_retryable", "this download cannot be retried"));
        EXPECT_NE(row(id).status, DownloadStatus::Queued);
    }
}

TEST_F(RaceTest, ResumeQueueLeavesADownloadCanceledAfterTheListing) {
    auto first = add();
    auto second = add();
    ASSERT_TRUE(call("pause_all_downloads").contains("answer"));
    set_row(first, "paused", "pause_all_continuation = 1, queue_seq = 3");
    set_row(second, "paused", "pause_all_continuation = 1, queue_seq = 5");
    // The second is canceled while the first is requeued.
    sql("CREATE TRIGGER cancel_second AFTER UPDATE OF status ON downloads "
        "WHEN NEW.id = '" +
        first +
        "' AND NEW.status = 'queued' BEGIN UPDATE downloads SET status = 'canceled' "
        "WHERE id = '" +
        second + "'; END");

    auto answer = call("resume_queue");
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    ASSERT_EQ(answer["answer"].size(), 1u) << answer.dump();
    EXPECT_EQ(answer["answer"][0]["id"], first);
    EXPECT_EQ(row(first).status, DownloadStatus::Queued);
    EXPECT_EQ(row(second).status, DownloadStatus::Canceled);
    EXPECT_TRUE(state_->limits->dispatch_running.load());
}

TEST_F(RaceTest, ResumeQueueLeavesADownloadResumedByHandAtItsNewPlace) {
    auto first = add();
    auto second = add();
    ASSERT_TRUE(call("pause_all_downloads").contains("answer"));
    set_row(first, "paused", "pause_all_continuation = 1, queue_seq = 3");
    set_row(second, "paused", "pause_all_continuation = 1, queue_seq = 5");
    // The second was resumed by hand and is running by the time its turn comes.
    sql("CREATE TRIGGER running AFTER UPDATE OF status ON downloads "
        "WHEN NEW.id = '" +
        first +
        "' AND NEW.status = 'queued' BEGIN UPDATE downloads SET status = "
        "'downloading', pause_all_continuation = 0 WHERE id = '" +
        second + "'; END");

    auto answer = call("resume_queue");
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    EXPECT_EQ(answer["answer"].size(), 1u) << answer.dump();
    EXPECT_EQ(row(second).status, DownloadStatus::Downloading);
}

// A cancel answered as sent must stay the transfer's order: a pause or a
// pause of everything that follows before the transfer looked would make it
// stop paused, and resume_queue would even start it again.
TEST_F(RaceTest, APauseAfterACancelLeavesTheCancelInForce) {
    auto id = add();
    auto guard = state_->active->claim(*download_core::DownloadId::parse(id), "127.0.0.1");
    ASSERT_TRUE(guard.has_value());
    set_row(id, "downloading", "downloaded_bytes = 5");
    EXPECT_EQ(call_id("cancel_download", id), json({{"answer", nullptr}}));

    EXPECT_EQ(call_id("pause_download", id),
              rejection("control_channel_closed", "the download is already stopping"));
    EXPECT_EQ(call("pause_all_downloads"),
              json::parse(R"({"answer":{"requested":0,"skipped":1}})"));
    EXPECT_EQ(guard->control().current(), registry::ControlSignal::Cancel);
    EXPECT_EQ(row(id).status, DownloadStatus::Downloading);
    EXPECT_TRUE(events().empty());
}

// The scheduler registers a queued download and claims it while a cancel
// that found no run is still on its way to its write (held back here by
// another connection's write lock). The run must hear of the cancel: the
// cancel must not delete the partial file and mark the row under it.
TEST_F(RaceTest, CancelOfAQueuedDownloadReachesARunAdmittedDuringIt) {
    auto id = add();
    const auto parsed = *download_core::DownloadId::parse(id);
    const fs::path destination = folder_ / "data.bin";
    write_file(folder_ / "data.bin.part", 10);
    set_row(id, "queued",
            "queue_intent = 'resume', retry_auto = 0, destination = '" + destination.string() +
                "', downloaded_bytes = 10");
    auto other = persistence::Connection::open(temp_.path() / "downloads.db", {});
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE((*other)->execute("BEGIN IMMEDIATE").has_value());

    auto cancel = std::async(std::launch::async, [&] { return call_id("cancel_download", id); });
    // Long enough for the cancel to pass its look for a run and wait on
    // the lock; a cancel that has not got there yet finds the run below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto run = registry::claim_active(state_->active, parsed, "127.0.0.1");
    if (run)
        ASSERT_TRUE((*other)
                        ->execute("UPDATE downloads SET status = 'probing' WHERE id = '" + id + "'")
                        .has_value());
    ASSERT_TRUE((*other)->execute("COMMIT").has_value());
    const auto answer = cancel.get();

    EXPECT_EQ(answer, json({{"answer", nullptr}}));
    if (run) {
        // Admitted: the run carries the cancel out, over its own file.
        EXPECT_TRUE(registry::cancel_requested(run->control()));
        EXPECT_EQ(row(id).status, DownloadStatus::Probing);
        EXPECT_TRUE(fs::exists(folder_ / "data.bin.part"));
    } else {
        EXPECT_EQ(row(id).status, DownloadStatus::Canceled);
        EXPECT_FALSE(fs::exists(folder_ / "data.bin.part"));
    }
}

// The run ends its transfer (paused, canceled or failed, and announced)
// right after the pause stored "pausing": the pause's own announcement
// comes later, so it must not leave "pausing" as the last word.
TEST_F(RaceTest, PauseDoesNotHaveTheLastWordOverARunThatEndedMeanwhile) {
    for (const char* ended : {"paused", "canceled", "interrupted"}) {
        SCOPED_TRACE(ended);
        auto id = add();
        auto guard = registry::claim_active(state_->active, *download_core::DownloadId::parse(id),
                                            "127.0.0.1");
        ASSERT_TRUE(guard.has_value());
        set_row(id, "downloading", "downloaded_bytes = 42");
        sql("CREATE TRIGGER ended AFTER UPDATE OF status ON downloads "
            "WHEN NEW.status = 'pausing' BEGIN UPDATE downloads SET status = '" +
            std::string(ended) + "' WHERE id = NEW.id; END");
        auto answer = call_id("pause_download", id);
        sql("DROP TRIGGER ended");
        EXPECT_EQ(answer, json({{"answer", nullptr}}));
        auto pushed = events();
        ASSERT_FALSE(pushed.empty());
        EXPECT_EQ(pushed.back()["payload"]["status"], ended);
    }
}

// A cancel (or a retry) lands on a download waiting to retry right after
// its pause stored "paused", and announces its state: the pause's own
// announcement comes later, so it must not leave "paused" as the last word.
TEST_F(RaceTest, PauseOfARetryWaitDoesNotHaveTheLastWordOverACommandMeanwhile) {
    for (const char* meanwhile : {"canceled", "queued"}) {
        SCOPED_TRACE(meanwhile);
        auto id = add();
        set_row(id, "retry_wait", "retry_next_at = 5000, retry_attempt = 1");
        sql("CREATE TRIGGER meanwhile AFTER UPDATE OF status ON downloads "
            "WHEN NEW.status = 'paused' BEGIN UPDATE downloads SET status = '" +
            std::string(meanwhile) + "' WHERE id = NEW.id; END");
        auto answer = call_id("pause_download", id);
        sql("DROP TRIGGER meanwhile");
        EXPECT_EQ(answer, json({{"answer", nullptr}}));
        EXPECT_EQ(row(id).status, *download_core::parse_status(meanwhile));
        auto pushed = events();
        ASSERT_FALSE(pushed.empty());
        EXPECT_EQ(pushed.back()["payload"]["status"], std::string(meanwhile));
    }
}

// The same for the pause of everything: a run that stored how it ended
// right after "pausing" announced it before the pause-all's own update.
TEST_F(RaceTest, PauseAllDoesNotHaveTheLastWordOverARunThatEndedMeanwhile) {
    for (const char* ended : {"paused", "canceled", "interrupted"}) {
        SCOPED_TRACE(ended);
        auto id = add();
        auto guard = registry::claim_active(state_->active, *download_core::DownloadId::parse(id),
                                            "127.0.0.1");
        ASSERT_TRUE(guard.has_value());
        set_row(id, "downloading", "downloaded_bytes = 42");
        sql("CREATE TRIGGER ended AFTER UPDATE OF status ON downloads "
            "WHEN NEW.status = 'pausing' BEGIN UPDATE downloads SET status = '" +
            std::string(ended) + "' WHERE id = NEW.id; END");
        auto answer = call("pause_all_downloads");
        sql("DROP TRIGGER ended");
        EXPECT_EQ(answer, json::parse(R"({"answer":{"requested":1,"skipped":0}})"));
        std::optional<json> last;
        for (auto& event : events()) {
            if (event["payload"]["id"] == id) last = std::move(event);
        }
        ASSERT_TRUE(last.has_value());
        EXPECT_EQ((*last)["payload"]["status"], ended);
        guard->release();
    }
}

// Pause all and resume queue each switch the dispatch flag and the stored
// setting in steps of their own; sent side by side (as a user's quick
// clicks overlap), whichever ends last must leave both saying the same.
TEST_F(RaceTest, PauseAllAndResumeQueueSideBySideLeaveTheFlagAsStored) {
    int apart = 0;
    for (int round = 0; round < 200; ++round) {
        std::latch go(2);
        auto side = [&](const char* name) {
            return std::async(std::launch::async, [&, name] {
                go.arrive_and_wait();
                return call(name);
            });
        };
        auto first = side(round % 2 ? "pause_all_downloads" : "resume_queue");
        auto second = side(round % 2 ? "resume_queue" : "pause_all_downloads");
        ASSERT_TRUE(first.get().contains("answer"));
        ASSERT_TRUE(second.get().contains("answer"));
        const bool running = state_->limits->dispatch_running.load();
        if (setting(queue_pause::kDispatchSetting) != (running ? "running" : "paused")) ++apart;
    }
    EXPECT_EQ(apart, 0) << "rounds that left the live flag and the stored setting apart";
}

}  // namespace
}  // namespace control_test
