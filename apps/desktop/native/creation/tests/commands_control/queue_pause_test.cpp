// Pausing everything, and resuming exactly what that pause stopped.
#include "command_fixture.hpp"

namespace control_test {
namespace {

using download_core::DownloadStatus;
using registry::ControlSignal;

using QueuePauseTest = CommandFixture;

// With no run to signal, both counts are zero, yet the pause must still switch the live flag and
// the stored setting; the stored one is what a restart goes by.
TEST_F(QueuePauseTest, NothingRunningStillStopsDispatchAndStoresIt) {
    EXPECT_EQ(call("pause_all_downloads"),
              json::parse(R"({"answer":{"requested":0,"skipped":0}})"));
    EXPECT_FALSE(state_->limits->dispatch_running.load());
    EXPECT_EQ(setting(queue_pause::kDispatchSetting), std::optional<std::string>("paused"));
}

TEST_F(QueuePauseTest, SignalsRunningAndStartingDownloadsAndCountsTheUnreachable) {
    std::vector<std::string> running{add(), add()};
    auto probing = add();
    auto stale = add();  // stored as running, but nothing runs it
    auto queued = add();
    std::vector<registry::ActiveGuard> guards;
    // Only a claimed download can be reached by a signal. The stale row gets no claim, so the
    // pause has nobody to tell and counts it as skipped.
    for (const auto& id : {running[0], running[1], probing}) {
        auto guard = state_->active->claim(*download_core::DownloadId::parse(id), "127.0.0.1");
        ASSERT_TRUE(guard.has_value());
        guards.push_back(std::move(*guard));
    }
    set_row(running[0], "downloading", "downloaded_bytes = 5");
    set_row(running[1], "downloading");
    set_row(probing, "probing");
    set_row(stale, "downloading");

    // Requested counts the two claimed downloading rows and the claimed probing one, 3 in all;
    // skipped is the stale row. The queued download has no run to stop and enters neither count.
    EXPECT_EQ(call("pause_all_downloads"),
              json::parse(R"({"answer":{"requested":3,"skipped":1}})"));
    for (auto& guard : guards) EXPECT_EQ(guard.control().current(), ControlSignal::PauseAll);
    EXPECT_EQ(row(running[0]).status, DownloadStatus::Pausing);
    EXPECT_EQ(row(running[1]).status, DownloadStatus::Pausing);
    // The probing run gets the signal too, but its row keeps its status. Only the two rows that
    // moved to pausing are announced, hence two events below for three signals.
    EXPECT_EQ(row(probing).status, DownloadStatus::Probing);
    EXPECT_EQ(row(stale).status, DownloadStatus::Downloading);
    EXPECT_EQ(row(queued).status, DownloadStatus::Queued);
    auto pushed = events();
    ASSERT_EQ(pushed.size(), 2u);
    for (const auto& event : pushed) EXPECT_EQ(event["payload"]["status"], "pausing");
}

TEST_F(QueuePauseTest, DispatchStaysPausedAcrossARestartUntilTheQueueIsResumed) {
    std::vector<std::string> ids{add(), add(), add()};
    auto by_hand = add();
    ASSERT_TRUE(call("pause_all_downloads").contains("answer"));

    // What the transfers store when they stop on the signal: one with bytes
    // in its partial file, the others stopped before their first byte.
    const fs::path destination = folder_ / "kept.bin";
    // The 10 bytes here match the downloaded_bytes stored for this row, which gives its resume
    // something to go on from.
    write_file(folder_ / "kept.bin.part", 10);
    // The places 7, 3 and 5 differ from the order of creation, so the answer can only come back as
    // ids[1], ids[2], ids[0] if it is sorted by queue_seq.
    set_row(ids[0], "paused", "pause_all_continuation = 1, queue_seq = 7");
    set_row(ids[1], "paused",
            "pause_all_continuation = 1, queue_seq = 3, downloaded_bytes = 10, destination = '" +
                destination.string() + "'");
    set_row(ids[2], "paused", "pause_all_continuation = 1, queue_seq = 5");
    // This row has the lowest place but no pause_all_continuation mark, so a resume that chose by
    // paused status alone would list it first.
    set_row(by_hand, "paused", "queue_seq = 1");

    open();  // a restart
    EXPECT_FALSE(state_->limits->dispatch_running.load());

    auto answer = call("resume_queue");
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    ASSERT_EQ(answer["answer"].size(), 3u);
    EXPECT_EQ(answer["answer"][0]["id"], ids[1]);
    EXPECT_EQ(answer["answer"][1]["id"], ids[2]);
    EXPECT_EQ(answer["answer"][2]["id"], ids[0]);
    for (const auto& dto : answer["answer"]) EXPECT_EQ(dto["status"], "queued");
    // A resumed download keeps its old place in the queue instead of going to the end.
    EXPECT_EQ(row(ids[1]).queue_seq, std::optional<std::int64_t>(3));
    EXPECT_EQ(row(ids[1]).queue_intent, download_core::QueueIntent::Resume);
    // Nothing to resume from: it starts afresh.
    EXPECT_EQ(row(ids[0]).queue_intent, download_core::QueueIntent::Fresh);
    EXPECT_EQ(row(by_hand).status, DownloadStatus::Paused);
    EXPECT_TRUE(state_->limits->dispatch_running.load());
    EXPECT_TRUE(state_->limits->wake.take_pending());
    EXPECT_EQ(setting(queue_pause::kDispatchSetting), std::optional<std::string>("running"));

    // The second restart shows that running was stored as well. The three rows are already queued
    // and the one paused by hand still lacks the mark, so another resume finds nothing.
    open();
    EXPECT_TRUE(state_->limits->dispatch_running.load());
    EXPECT_EQ(call("resume_queue"), json::parse(R"({"answer":[]})"));
}

}  // namespace
}  // namespace control_test
