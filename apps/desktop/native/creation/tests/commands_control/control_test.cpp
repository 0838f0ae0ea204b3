// start, pause, resume and cancel of one download, through the harness.
#include <chrono>
#include <functional>
#include <thread>

#include "command_fixture.hpp"
#include "persistence/plans.hpp"
#include "recovery/recovery.hpp"

namespace control_test {
namespace {

using download_core::DownloadStatus;
using registry::ControlSignal;

using ControlTest = CommandFixture;

const char* const kUnknownId = "00000000-0000-4000-8000-000000000000";

TEST_F(ControlTest, EveryCommandChecksTheIdFirstAndFindsUnknownOnes) {
    for (const char* name : {"start_download", "pause_download", "resume_download",
                             "cancel_download", "retry_download", "remove_download"}) {
        EXPECT_EQ(call_id(name, "not-a-uuid"), rejection("invalid_id", "invalid download id"))
            << name;
        EXPECT_EQ(call_id(name, kUnknownId), rejection("not_found", "the record was not found"))
            << name;
    }
}

TEST_F(ControlTest, StartMovesOnlyAHeldDownloadIntoTheQueue) {
    auto id = add();
    EXPECT_EQ(call_id("start_download", id),
              rejection("already_started", "this download has already started"));
    const auto seq = row(id).queue_seq;
    set_row(id, "held");
    (void)state_->limits->wake.take_pending();
    auto answer = call_id("start_download", id);
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    EXPECT_EQ(answer["answer"]["status"], "queued");
    EXPECT_EQ(row(id).queue_seq, seq);
    EXPECT_TRUE(state_->limits->wake.take_pending());
    set_row(id, "paused");
    EXPECT_EQ(call_id("start_download", id).at("rejection").at("code"), "use_resume");
    set_row(id, "failed");
    EXPECT_EQ(call_id("start_download", id).at("rejection").at("code"), "use_retry");
}

TEST_F(ControlTest, PauseByStatus) {
    auto id = add();
    struct Case {
        const char* status;
        json answer;
    };
    const Case cases[] = {
        {"queued", rejection("not_pausable", "this download cannot be paused")},
        {"probing", rejection("not_pausable", "this download cannot be paused")},
        {"preparing", rejection("not_pausable", "this download cannot be paused")},
        {"pausing", rejection("already_pausing", "this download is already pausing")},
        {"paused", rejection("already_paused", "this download is already paused")},
        // Stored as running, but nothing runs it and it does not wait to retry.
        {"downloading", rejection("not_pausable", "this download is not currently active")},
    };
    for (const auto& c : cases) {
        set_row(id, c.status);
        EXPECT_EQ(call_id("pause_download", id), c.answer) << c.status;
        EXPECT_EQ(download_core::as_str(row(id).status), c.status);
    }
    EXPECT_TRUE(events().empty());
}

TEST_F(ControlTest, PauseOfARetryWaitStopsTheAutomaticRetry) {
    auto id = add();
    set_row(id, "retry_wait", "retry_next_at = 5000, retry_attempt = 2, last_error = 'busy'");
    EXPECT_EQ(call_id("pause_download", id), json({{"answer", nullptr}}));
    auto stored = row(id);
    EXPECT_EQ(stored.status, DownloadStatus::Paused);
    EXPECT_FALSE(stored.retry_auto);
    EXPECT_FALSE(stored.retry_next_at.has_value());
    EXPECT_EQ(stored.retry_attempt, 2u);
    EXPECT_EQ(stored.last_error, std::optional<std::string>("paused while waiting to retry"));
    auto pushed = events();
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0]["payload"]["status"], "paused");
    EXPECT_TRUE(pushed[0]["payload"]["lastError"].is_null());
}

// A failed attempt's partial file holds the bytes written since the last
// progress write. Paused from "retry_wait", the row counts what that file
// holds, as a pause of a running transfer does; otherwise the next start-up
// would find the paused file no longer matching and give up on it.
TEST_F(ControlTest, PauseOfARetryWaitKeepsItsPartialFileAcrossAStartUp) {
    auto id = add();
    const fs::path destination = folder_ / "waiting.bin";
    write_file(destination.string() + ".part", 150);
    set_row(id, "retry_wait",
            "retry_next_at = 5000, retry_attempt = 1, downloaded_bytes = 100, destination = '" +
                destination.string() + "'");
    ASSERT_EQ(call_id("pause_download", id), json({{"answer", nullptr}}));
    EXPECT_EQ(row(id).downloaded_bytes, 150);
    EXPECT_EQ(events().at(0)["payload"]["downloadedBytes"], 150);

    // A segmented one keeps counting its plan's durable bytes.
    auto planned = add();
    auto parsed = *download_core::DownloadId::parse(planned);
    const fs::path segmented = folder_ / "planned.bin";
    write_file(segmented.string() + ".part", 1000);
    const std::vector<download_core::DownloadUnit> units{{0, 0, 500, 400}, {1, 500, 1000, 500}};
    ASSERT_TRUE(store_
                    ->run(persistence::save_plan, parsed, std::string_view("\"e\""),
                          std::int64_t{1000}, units)
                    .has_value());
    set_row(planned, "retry_wait",
            "retry_next_at = 5000, downloaded_bytes = 400, expected_size = 1000, destination = '" +
                segmented.string() + "'");
    ASSERT_EQ(call_id("pause_download", planned), json({{"answer", nullptr}}));
    EXPECT_EQ(row(planned).downloaded_bytes, 400);

    ASSERT_TRUE(recovery::reconcile_interrupted(*store_, true).has_value());
    EXPECT_EQ(row(id).status, DownloadStatus::Paused);
    EXPECT_EQ(fs::file_size(destination.string() + ".part"), 150u);
    EXPECT_EQ(row(planned).status, DownloadStatus::Paused);
}

// The command side of a pause during a transfer: the signal reaches the
// transfer's channel, the row says "pausing" and "pausing" is announced;
// "paused" is the transfer's own to store.
TEST_F(ControlTest, PauseOfARunningDownloadSignalsItAndAnnouncesPausing) {
    auto id = add();
    auto parsed = *download_core::DownloadId::parse(id);
    auto guard = state_->active->claim(parsed, "127.0.0.1");
    ASSERT_TRUE(guard.has_value());
    set_row(id, "downloading", "downloaded_bytes = 42");
    EXPECT_EQ(call_id("pause_download", id), json({{"answer", nullptr}}));
    EXPECT_EQ(guard->control().current(), ControlSignal::Pause);
    EXPECT_EQ(row(id).status, DownloadStatus::Pausing);
    auto pushed = events();
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0]["event"], "download:update");
    EXPECT_EQ(pushed[0]["payload"]["status"], "pausing");
    EXPECT_EQ(pushed[0]["payload"]["downloadedBytes"], 42);
    EXPECT_TRUE(pushed[0]["payload"]["speedBps"].is_null());
    EXPECT_EQ(pushed[0]["payload"]["segmentationMode"], "none");

    // Its run gone without storing how it ended: start-up's rule settles it.
    guard.reset();
    set_row(id, "downloading");
    EXPECT_EQ(call_id("resume_download", id).at("rejection").at("code"), "partial_missing");
    EXPECT_EQ(row(id).status, DownloadStatus::Interrupted);
}

TEST_F(ControlTest, ResumeChecksThePartialFileAgainstTheRecordedProgress) {
    auto id = add();
    const fs::path destination = folder_ / "movie.mkv";
    const fs::path partial = folder_ / "movie.mkv.part";
    set_row(id, "interrupted",
            "destination = '" + destination.string() + "', downloaded_bytes = 100, retry_auto = 0");
    const auto before = row(id);

    write_file(partial, 99);
    EXPECT_EQ(call_id("resume_download", id),
              rejection("partial_mismatch",
                        "the partial file does not match the recorded progress; retry instead"));
    EXPECT_EQ(row(id), before);
    fs::remove(partial);
    EXPECT_EQ(call_id("resume_download", id),
              rejection("partial_missing", "the partial file is missing; retry instead"));
    fs::create_directory(partial);
    EXPECT_EQ(call_id("resume_download", id).at("rejection").at("code"), "partial_missing");
    fs::remove(partial);
    EXPECT_EQ(row(id), before);

    write_file(partial, 100);
    (void)state_->limits->wake.take_pending();
    auto answer = call_id("resume_download", id);
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    EXPECT_EQ(answer["answer"]["status"], "queued");
    auto stored = row(id);
    EXPECT_EQ(stored.queue_intent, download_core::QueueIntent::Resume);
    EXPECT_TRUE(stored.retry_auto);
    EXPECT_GT(stored.queue_seq.value_or(0), before.queue_seq.value_or(0));
    EXPECT_TRUE(state_->limits->wake.take_pending());
    EXPECT_EQ(call_id("resume_download", id).at("rejection").at("code"), "not_resumable");

    auto parsed = *download_core::DownloadId::parse(id);
    auto guard = state_->active->claim(parsed, "127.0.0.1");
    EXPECT_EQ(call_id("resume_download", id),
              rejection("already_running", "this download is already running"));
}

// A run stores and announces how it ended a moment before its end steps
// let the download go: resume and retry sent as soon as "paused" or
// "failed" shows wait for that instead of answering "already running".
TEST_F(ControlTest, ResumeAndRetryRightAfterARunEndedWaitForItToLetGo) {
    struct Case {
        const char* command;
        const char* status;
        const char* columns;
    };
    const Case cases[] = {
        {"resume_download", "paused", ", downloaded_bytes = 100"},
        {"retry_download", "failed", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto id = add();
        const fs::path destination = folder_ / (std::string(c.status) + ".bin");
        set_row(id, c.status, "destination = '" + destination.string() + "'" + c.columns);
        write_file(fs::path(destination.string() + ".part"), 100);
        auto guard = state_->active->claim(*download_core::DownloadId::parse(id), "127.0.0.1");
        ASSERT_TRUE(guard.has_value());
        std::thread end_steps([&guard] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            guard.reset();
        });
        const auto answer = call_id(c.command, id);
        end_steps.join();
        ASSERT_TRUE(answer.contains("answer")) << answer.dump();
        EXPECT_EQ(answer["answer"]["status"], "queued");
    }
}

// Resume refuses a paused download that cannot continue and tells the user
// to retry, which is offered for "interrupted" and not for "paused": the
// download is stored "interrupted" with the reason, as the next start-up
// would leave it, and retry then starts it over.
TEST_F(ControlTest, APausedDownloadThatCannotContinueIsLeftForRetry) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& partial, const fs::path& destination)> arrange;
        json answer;
        const char* message;
    };
    const Case cases[] = {
        {"partial file deleted", [](const fs::path&, const fs::path&) {},
         rejection("partial_missing", "the partial file is missing; retry instead"),
         "The paused partial file no longer matches; retry to start over."},
        {"partial file shorter", [](const fs::path& p, const fs::path&) { write_file(p, 99); },
         rejection("partial_mismatch",
                   "the partial file does not match the recorded progress; retry instead"),
         "The paused partial file no longer matches; retry to start over."},
        {"a folder at the partial name",
         [](const fs::path& p, const fs::path&) { fs::create_directory(p); },
         rejection("partial_missing", "the partial file is missing; retry instead"),
         "The paused partial file no longer matches; retry to start over."},
        {"another file at the destination",
         [](const fs::path& p, const fs::path& d) {
             write_file(p, 100);
             write_file(d, 7);
         },
         rejection("not_resumable", "this download cannot be resumed"),
         "A file already exists at the destination; retry to choose a fresh name."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = add();
        const fs::path destination = folder_ / ("clip" + std::to_string(++n) + ".mp4");
        const fs::path partial = fs::path(destination.string() + ".part");
        set_row(id, "paused",
                "destination = '" + destination.string() +
                    "', downloaded_bytes = 100, retry_auto = 0, pause_all_continuation = 1");
        c.arrange(partial, destination);

        EXPECT_EQ(call_id("resume_download", id), c.answer);
        const auto stored = row(id);
        EXPECT_EQ(stored.status, DownloadStatus::Interrupted);
        EXPECT_EQ(stored.last_error.value_or(""), c.message);
        EXPECT_EQ(stored.downloaded_bytes, 100);
        EXPECT_EQ(count("SELECT pause_all_continuation FROM downloads WHERE id = '" + id + "'"), 0);
        auto pushed = events();
        ASSERT_EQ(pushed.size(), 1u);
        EXPECT_EQ(pushed[0]["payload"]["id"], id);
        EXPECT_EQ(pushed[0]["payload"]["status"], "interrupted");

        auto retried = call_id("retry_download", id);
        ASSERT_TRUE(retried.contains("answer")) << retried.dump();
        EXPECT_EQ(retried["answer"]["status"], "queued");
        EXPECT_EQ(row(id).queue_intent, download_core::QueueIntent::Fresh);
        // The other file at the destination is never touched.
        if (fs::is_regular_file(destination)) EXPECT_EQ(fs::file_size(destination), 7u);
    }

    // A download that can continue is queued as before, with nothing announced.
    auto id = add();
    const fs::path destination = folder_ / "whole.mp4";
    set_row(id, "paused", "destination = '" + destination.string() + "', downloaded_bytes = 100");
    write_file(fs::path(destination.string() + ".part"), 100);
    auto answer = call_id("resume_download", id);
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    EXPECT_EQ(answer["answer"]["status"], "queued");
    EXPECT_TRUE(events().empty());
}

// Finalizing never moves over another file, so a resume whose destination
// another file took would fetch everything only to be refused at the end.
TEST_F(ControlTest, ResumeRefusesADownloadWhoseDestinationAnotherFileTook) {
    for (const char* status : {"interrupted", "disk_full"}) {
        SCOPED_TRACE(status);
        auto id = add();
        const fs::path destination = folder_ / (std::string(status) + ".iso");
        set_row(id, status,
                "destination = '" + destination.string() +
                    "', downloaded_bytes = 100, last_error = 'The disk is full.'");
        write_file(fs::path(destination.string() + ".part"), 100);
        write_file(destination, 7);

        EXPECT_EQ(call_id("resume_download", id),
                  rejection("not_resumable", "this download cannot be resumed"));
        const auto stored = row(id);
        EXPECT_EQ(stored.status, DownloadStatus::Interrupted);
        EXPECT_EQ(stored.last_error.value_or(""),
                  "A file already exists at the destination; retry to choose a fresh name.");
        EXPECT_EQ(stored.downloaded_bytes, 100);
        auto pushed = events();
        ASSERT_EQ(pushed.size(), 1u);
        EXPECT_EQ(pushed[0]["payload"]["status"], "interrupted");
        EXPECT_EQ(fs::file_size(destination), 7u);
    }
}

// A run that could not store how it ended (the store failed, the disk under
// the data folder was full) leaves its row "downloading" with nothing
// running it: resume and retry settle it as the next start-up would, rather
// than refuse it until a restart.
TEST_F(ControlTest, ARowLeftRunningByARunThatEndedIsSettledByResumeAndRetry) {
    int n = 0;
    for (const char* status : {"probing", "preparing", "downloading", "pausing"}) {
        for (const char* command : {"resume_download", "retry_download"}) {
            SCOPED_TRACE(std::string(status) + " " + command);
            auto id = add();
            const fs::path destination = folder_ / ("left" + std::to_string(++n) + ".bin");
            set_row(id, status,
                    "destination = '" + destination.string() + "', downloaded_bytes = 50");
            write_file(fs::path(destination.string() + ".part"), 100);

            auto answer = call_id(command, id);
            ASSERT_TRUE(answer.contains("answer")) << answer.dump();
            EXPECT_EQ(answer["answer"]["status"], "queued");
            auto pushed = events();
            ASSERT_FALSE(pushed.empty());
            EXPECT_EQ(pushed[0]["payload"]["status"], "interrupted");
            const auto stored = row(id);
            if (std::string_view(command) == "resume_download") {
                // The bytes on disk are kept and counted.
                EXPECT_EQ(stored.queue_intent, download_core::QueueIntent::Resume);
                EXPECT_EQ(stored.downloaded_bytes, 100);
                EXPECT_EQ(fs::file_size(destination.string() + ".part"), 100u);
            } else {
                EXPECT_EQ(stored.queue_intent, download_core::QueueIntent::Fresh);
            }
        }
    }

    // Finished and left "verifying": moved into place and completed.
    auto id = add();
    const fs::path destination = folder_ / "verified.bin";
    set_row(id, "verifying", "destination = '" + destination.string() + "', downloaded_bytes = 9");
    write_file(fs::path(destination.string() + ".part"), 9);
    EXPECT_EQ(call_id("resume_download", id).at("rejection").at("code"), "not_resumable");
    EXPECT_EQ(row(id).status, DownloadStatus::Completed);
    EXPECT_EQ(fs::file_size(destination), 9u);
    auto pushed = events();
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0]["payload"]["status"], "completed");

    // One that a run still owns is left to it.
    auto owned = add();
    auto parsed = *download_core::DownloadId::parse(owned);
    auto guard = state_->active->claim(parsed, "127.0.0.1");
    set_row(owned, "downloading", "downloaded_bytes = 5");
    EXPECT_EQ(call_id("retry_download", owned).at("rejection").at("code"), "already_running");
    EXPECT_EQ(row(owned).status, DownloadStatus::Downloading);
    EXPECT_TRUE(events().empty());
}

// A download paused while it waited to retry a failure that came before
// any byte has no partial file: resume is its only way back (retry does not
// take a paused download), so it starts afresh as the retry would have.
TEST_F(ControlTest, ADownloadPausedBeforeItsFirstByteCanBeResumed) {
    for (const bool has_destination : {false, true}) {
        auto id = add();
        const fs::path destination = folder_ / "early.bin";
        set_row(id, "retry_wait",
                std::string("retry_next_at = 5000, retry_attempt = 1, downloaded_bytes = 0") +
                    (has_destination ? ", destination = '" + destination.string() + "'" : ""));
        ASSERT_EQ(call_id("pause_download", id), json({{"answer", nullptr}}));
        ASSERT_FALSE(fs::exists(folder_ / "early.bin.part"));

        auto answer = call_id("resume_download", id);
        ASSERT_TRUE(answer.contains("answer")) << answer.dump();
        EXPECT_EQ(answer["answer"]["status"], "queued");
        auto stored = row(id);
        EXPECT_EQ(stored.queue_intent, download_core::QueueIntent::Fresh);
        EXPECT_TRUE(stored.retry_auto);
    }
    // Recorded progress without its partial file is still refused.
    auto id = add();
    set_row(id, "paused",
            "downloaded_bytes = 5, destination = '" + (folder_ / "gone.bin").string() + "'");
    EXPECT_EQ(call_id("resume_download", id).at("rejection").at("code"), "partial_missing");
}

TEST_F(ControlTest, ResumeWithAStoredPlanStillNeedsAResumableStatus) {
    auto id = add();
    auto parsed = *download_core::DownloadId::parse(id);
    const std::vector<download_core::DownloadUnit> units{{0, 0, 1000, 400}};
    auto saved = store_->run(persistence::save_plan, parsed, std::string_view("\"e\""),
                             std::int64_t{1000}, units);
    ASSERT_TRUE(saved.has_value());

    for (const char* status : {"queued", "completed", "failed", "canceled"}) {
        set_row(id, status);
        EXPECT_EQ(call_id("resume_download", id),
                  rejection("not_resumable", "this download cannot be resumed"))
            << status;
        EXPECT_EQ(download_core::as_str(row(id).status), status);
    }
    {
        auto guard = state_->active->claim(parsed, "127.0.0.1");
        set_row(id, "downloading");
        EXPECT_EQ(call_id("resume_download", id),
                  rejection("already_running", "this download is already running"));
        EXPECT_EQ(row(id).status, DownloadStatus::Downloading);
    }
    // No partial file at all: the plan carries the proof.
    set_row(id, "interrupted");
    auto answer = call_id("resume_download", id);
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    EXPECT_EQ(row(id).queue_intent, download_core::QueueIntent::Resume);

    auto other = add();
    set_row(other, "paused", "transfer_mode = 'segmented'");
    EXPECT_EQ(call_id("resume_download", other),
              rejection("segmented_plan_missing", "this download cannot be resumed"));
}

TEST_F(ControlTest, CancelOfAStoppedDownloadAnnouncesCanceledWithNothingDownloaded) {
    for (const char* status : {"queued", "paused"}) {
        auto id = add();
        const fs::path destination = folder_ / (std::string(status) + ".bin");
        write_file(folder_ / (std::string(status) + ".bin.part"), 10);
        set_row(id, status, "destination = '" + destination.string() + "', downloaded_bytes = 10");
        EXPECT_EQ(call_id("cancel_download", id), json({{"answer", nullptr}})) << status;
        auto stored = row(id);
        EXPECT_EQ(stored.status, DownloadStatus::Canceled);
        EXPECT_FALSE(stored.retry_auto);
        EXPECT_FALSE(fs::exists(folder_ / (std::string(status) + ".bin.part")));
        auto pushed = events();
        ASSERT_EQ(pushed.size(), 1u);
        EXPECT_EQ(pushed[0]["payload"]["status"], "canceled");
        EXPECT_EQ(pushed[0]["payload"]["downloadedBytes"], 0);
    }
}

// A download that waits for its first start has written nothing: a file at
// its partial name is another program's (a browser saving the same name
// writes "name.part"), and the cancel leaves it.
TEST_F(ControlTest, CancelOfADownloadThatNeverRanLeavesAFileAtItsPartialName) {
    for (const char* status : {"queued", "held", "probing", "preparing"}) {
        SCOPED_TRACE(status);
        auto id = add("http://127.0.0.1:9/" + std::string(status) + ".bin");
        set_row(id, status);
        const fs::path foreign = fs::path(*row(id).destination + ".part");
        write_file(foreign, 10);
        EXPECT_EQ(call_id("cancel_download", id), json({{"answer", nullptr}}));
        EXPECT_EQ(row(id).status, DownloadStatus::Canceled);
        ASSERT_TRUE(fs::exists(foreign));
        EXPECT_EQ(fs::file_size(foreign), 10u);
        (void)events();
    }
}

TEST_F(ControlTest, CancelOfAFinishedDownloadChangesNothing) {
    auto id = add();
    for (const char* status : {"completed", "failed", "canceled"}) {
        set_row(id, status, "retry_auto = 1");
        EXPECT_EQ(call_id("cancel_download", id),
                  rejection("not_cancelable", "this download cannot be canceled"));
        EXPECT_TRUE(row(id).retry_auto);
    }
    EXPECT_TRUE(events().empty());
}

TEST_F(ControlTest, CancelOfARunningDownloadOnlySignalsIt) {
    auto id = add();
    auto parsed = *download_core::DownloadId::parse(id);
    auto guard = state_->active->claim(parsed, "127.0.0.1");
    set_row(id, "downloading");
    EXPECT_EQ(call_id("cancel_download", id), json({{"answer", nullptr}}));
    EXPECT_EQ(guard->control().current(), ControlSignal::Cancel);
    EXPECT_EQ(row(id).status, DownloadStatus::Downloading);
    EXPECT_TRUE(events().empty());
}

// A run that has just handed its download to automatic retry is still
// registered for a moment, but it will not look at a cancel any more.
TEST_F(ControlTest, CancelOfARetryWaitWhoseRunIsEndingCancelsIt) {
    auto id = add();
    auto parsed = *download_core::DownloadId::parse(id);
    auto guard = state_->active->claim(parsed, "127.0.0.1");
    set_row(id, "retry_wait", "retry_next_at = 5000, retry_attempt = 1");
    EXPECT_EQ(call_id("cancel_download", id), json({{"answer", nullptr}}));
    guard.reset();
    const auto stored = row(id);
    EXPECT_EQ(stored.status, DownloadStatus::Canceled);
    EXPECT_FALSE(stored.retry_auto);
    auto pushed = events();
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0]["payload"]["status"], "canceled");
}

}  // namespace
}  // namespace control_test
