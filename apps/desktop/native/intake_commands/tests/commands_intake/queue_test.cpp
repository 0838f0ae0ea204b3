// Scheduling and queue order through the tavrine_headless process: the
// schedule boundary against a clock that stands still, a scheduled start in
// the running application, and the reorder table across a class boundary.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "headless_process.hpp"
#include "persistence/store.hpp"
#include "test_support/http_server.hpp"
#include "test_support/temp_dir.hpp"

namespace intake_test {
namespace {

namespace fs = std::filesystem;

// The process gets this as its clock, so kNow stays now for the whole test and the boundary can be
// checked to the millisecond however slowly the test runs.
constexpr std::int64_t kNow = 1'800'000'000'000;

// Every test has its own database and process, so queue ranks start at 1 and depend only on what
// that test adds.
class QueueCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        process_.emplace(std::vector<std::string>{"--db", (temp_.path() / "downloads.db").string(),
                                                  "--folder", temp_.path().string(), "--clock-ms",
                                                  std::to_string(kNow)});
        ASSERT_TRUE(process_->started());
    }

    std::string add(const std::string& name) {
        auto answer = process_->call("create_queued_download",
                                     {{"request", {{"url", "http://127.0.0.1:9/" + name}}}});
        // Not an ASSERT, since GoogleTest's fatal assertions return without a value and so cannot
        // be used in a function that returns one.
        EXPECT_TRUE(answer.contains("answer")) << answer.dump();
        return answer["answer"]["id"].get<std::string>();
    }

    // The addOnly intent leaves the downloads held instead of queued, the state schedule_downloads
    // requires. The ids come back in the order of the candidates.
    std::vector<std::string> add_held(int count) {
        std::vector<json> candidates;
        for (int i = 0; i < count; ++i)
            candidates.push_back(
                candidate(std::to_string(i), "http://127.0.0.1:9/h" + std::to_string(i)));
        auto answer = process_->call(
            "create_queued_downloads",
            {{"request",
              {{"candidates", candidates}, {"renameMask", nullptr}, {"intent", "addOnly"}}}});
        std::vector<std::string> ids;
        for (const auto& outcome : answer["answer"]) ids.push_back(outcome["download"]["id"]);
        return ids;
    }

    // Changes a row behind the process's back, as a running download would.
    void set_row(const std::string& id, const std::string& assignments) {
        // A second connection to the same file, so the process finds the change when it next reads
        // the row.
        auto store = persistence::open_database(temp_.path() / "downloads.db");
        ASSERT_TRUE(store.has_value());
        auto done = store->run([&](persistence::Connection& c) {
            // The assignments go into the statement as written, so callers pass SQL, with quotes
            // around text values.
            return c.execute("UPDATE downloads SET " + assignments + " WHERE id = '" + id + "'");
        });
        ASSERT_TRUE(done.has_value());
    }

    json schedule(const std::string& id, std::int64_t at) {
        return process_->call("schedule_download", {{"request", {{"id", id}, {"at", at}}}});
    }

    // Outlives process_ because it is declared first, so the database directory is removed last.
    test_support::TempDir temp_;
    std::optional<HeadlessProcess> process_;
};

TEST_F(QueueCommands, AScheduleAtNowIsRefusedAndOneMillisecondLaterAccepted) {
    const auto id = add("a.zip");
    // A time equal to now already counts as passed: the comparison is strict.
    EXPECT_EQ(schedule(id, kNow)["rejection"],
              rejection("schedule_not_future", "pick a time that has not already passed"));
    auto accepted = schedule(id, kNow + 1);
    ASSERT_TRUE(accepted.contains("answer")) << accepted.dump();
    EXPECT_EQ(accepted["answer"]["scheduledStartAt"], kNow + 1);
    EXPECT_EQ(accepted["answer"]["status"], "queued");
    // A schedule does not take a download out of the queue; it stays queued and keeps its rank.
    EXPECT_EQ(accepted["answer"]["queueRank"], 1);

    // Scheduling turns held downloads into queued ones. They join behind the download from above,
    // so the two get ranks 2 and 3.
    const auto held = add_held(2);
    const json batch_now = {{"request", {{"ids", held}, {"at", kNow}}}};
    EXPECT_EQ(process_->call("schedule_downloads", batch_now)["rejection"]["code"],
              "schedule_not_future");
    const json batch_later = {{"request", {{"ids", held}, {"at", kNow + 1}}}};
    auto scheduled = process_->call("schedule_downloads", batch_later);
    ASSERT_TRUE(scheduled.contains("answer")) << scheduled.dump();
    ASSERT_EQ(scheduled["answer"].size(), 2u);
    EXPECT_EQ(scheduled["answer"][0]["id"], held[0]);
    EXPECT_EQ(scheduled["answer"][1]["queueRank"], 3);
    EXPECT_EQ(scheduled["answer"][1]["status"], "queued");
}

TEST_F(QueueCommands, ABatchSchedulesAllOfItsHeldDownloadsOrNone) {
    const auto held = add_held(3);
    const auto queued = add("q.zip");
    // Two ways to spoil a batch: the first list ends in a download that is already queued, the
    // second names one held download twice. The time is valid in both, so only the ids can be the
    // cause.
    for (const auto& ids : {std::vector<std::string>{held[0], held[1], queued},
                            std::vector<std::string>{held[2], held[2]}}) {
        EXPECT_EQ(process_->call("schedule_downloads",
                                 {{"request", {{"ids", ids}, {"at", kNow + 5000}}}})["rejection"],
                  rejection("batch_not_schedulable",
                            "these downloads could not all be scheduled, so none of them were"));
    }
    const auto queue = process_->call("list_queue")["answer"];
    // held[0] and held[1] came before the unsuitable id, so they would show a time or a changed
    // status if rows had been written one by one.
    for (const auto& row : queue) {
        EXPECT_TRUE(row["scheduledStartAt"].is_null()) << row.dump();
        if (row["id"] != queued) EXPECT_EQ(row["status"], "held");
    }
    // The time is checked before any row.
    EXPECT_EQ(
        process_->call("schedule_downloads",
                       {{"request", {{"ids", {queued}}, {"at", kNow - 1}}}})["rejection"]["code"],
        "schedule_not_future");
    // An empty list has nothing to schedule and answers with an empty list, even though the time 0
    // lies in the past and would be refused for a real id.
    EXPECT_EQ(process_->call("schedule_downloads",
                             {{"request", {{"ids", json::array()}, {"at", 0}}}})["answer"],
              json::array());
}

TEST_F(QueueCommands, TheStatusIsCheckedBeforeTheTime) {
    const auto id = add("a.zip");
    set_row(id, "status = 'downloading'");
    // The time is wrong too, so getting already_started shows which check came first.
    EXPECT_EQ(schedule(id, kNow - 5)["rejection"],
              rejection("already_started", "this download has already started"));
    // The row does have a schedule, so the refusal comes from the paused status and not from a
    // missing time.
    set_row(id, "status = 'paused', scheduled_start_at = " + std::to_string(kNow + 10));
    EXPECT_EQ(
        process_->call("start_scheduled_now", {{"request", {{"id", id}}}})["rejection"]["code"],
        "use_resume");
    set_row(id, "status = 'failed'");
    // Here the time is acceptable, which leaves the failed status as the only reason.
    EXPECT_EQ(schedule(id, kNow + 5)["rejection"]["code"], "use_retry");
    // Out of the queue: the queue commands change nothing and do not fail.
    set_row(id, "status = 'completed'");
    // These commands answer with the queue. The only download is completed and no longer in it, so
    // the answer is an empty list and not an error.
    EXPECT_EQ(
        process_->call("reorder_queue", {{"request", {{"id", id}, {"move", "top"}}}})["answer"],
        json::array());
    EXPECT_EQ(process_->call("set_queue_priority",
                             {{"request", {{"id", id}, {"priority", "high"}}}})["answer"],
              json::array());
    EXPECT_EQ(schedule("not-an-id", kNow + 5)["rejection"],
              rejection("invalid_id", "invalid download id"));
}

TEST_F(QueueCommands, StartScheduledNowDropsOnlyAnExistingSchedule) {
    const auto id = add("a.zip");
    EXPECT_EQ(
        process_->call("start_scheduled_now", {{"request", {{"id", id}}}})["rejection"]["code"],
        "not_scheduled");
    // The clock stands still, so this schedule cannot come due by itself; if it is gone
    // afterwards, the command removed it.
    ASSERT_TRUE(schedule(id, kNow + 60'000).contains("answer"));
    auto started = process_->call("start_scheduled_now", {{"request", {{"id", id}}}});
    ASSERT_TRUE(started.contains("answer")) << started.dump();
    EXPECT_TRUE(started["answer"]["scheduledStartAt"].is_null());
    // The download keeps its place in the queue; only the time is cleared.
    EXPECT_EQ(started["answer"]["queueRank"], 1);
}

TEST_F(QueueCommands, MovesStayInsideTheirClassAcrossThePriorityBoundary) {
    std::map<std::string, std::string> ids;
    // D is added first, so raising it to high later leaves the order at DABC and the table starts
    // from a known arrangement.
    for (const std::string name : {"D", "A", "B", "C"}) ids[name] = add(name);
    std::map<std::string, std::string> names;
    // The reverse map turns the ids of an answer back into letters, so a whole queue can be
    // compared as one short string.
    for (const auto& [name, id] : ids) names[id] = name;

    auto order_of = [&](const json& answer) {
        std::string order;
        std::int64_t rank = 0;
        for (const auto& row : answer["answer"]) {
            // Ranks must run 1, 2, 3 without gaps over the whole queue, not restart within each
            // priority class.
            EXPECT_EQ(row["queueRank"], ++rank);
            order += names[row["id"].get<std::string>()];
        }
        return order;
    };
    ASSERT_EQ(order_of(process_->call("set_queue_priority",
                                      {{"request", {{"id", ids["D"]}, {"priority", "high"}}}})),
              "DABC");

    // order is the queue expected after the step. Each step starts from the result of the one
    // before, so rows cannot be moved or removed on their own.
    struct Step {
        std::string command;  // "reorder_queue" or "set_queue_priority"
        std::string who;
        std::string value;
        std::string order;
    };
    // The last rows traced: from BDCA, lowering D puts it behind the normal C and A, giving BCAD.
    // Its move to the top then changes nothing, as it is alone in low. Setting C to normal again
    // sends it behind A, giving BACD.
    const std::vector<Step> steps = {
        {"reorder_queue", "A", "up", "DABC"},           // the first normal never passes into high
        {"reorder_queue", "C", "top", "DCAB"},          // the front of its class, still behind D
        {"reorder_queue", "B", "up", "DCBA"},           //
        {"reorder_queue", "C", "down", "DBCA"},         //
        {"reorder_queue", "B", "bottom", "DCAB"},       //
        {"reorder_queue", "B", "down", "DCAB"},         // already last
        {"reorder_queue", "C", "up", "DCAB"},           // already first of its class
        {"reorder_queue", "D", "down", "DCAB"},         // alone in its class
        {"reorder_queue", "D", "bottom", "DCAB"},       //
        {"set_queue_priority", "B", "high", "DBCA"},    // the end of the high class
        {"reorder_queue", "B", "top", "BDCA"},          //
        {"reorder_queue", "C", "top", "BDCA"},          // top of normal is behind every high
        {"set_queue_priority", "D", "low", "BCAD"},     //
        {"reorder_queue", "D", "top", "BCAD"},          //
        {"set_queue_priority", "C", "normal", "BACD"},  // same class: to its end
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.command + " " + step.who + " " + step.value);
        // The two commands take the same request apart from the name of this field.
        const std::string key = step.command == "reorder_queue" ? "move" : "priority";
        auto answer =
            process_->call(step.command, {{"request", {{"id", ids[step.who]}, {key, step.value}}}});
        // order_of reads the reply as const json, where looking up a missing key is not allowed,
        // so its presence is settled first.
        ASSERT_TRUE(answer.contains("answer")) << answer.dump();
        EXPECT_EQ(order_of(answer), step.order);
    }

    // Moves and priorities are matched exactly: neither a capital letter nor a leading blank is
    // forgiven. The final order, still BACD, shows that the refusals moved nothing.
    EXPECT_EQ(process_->call("reorder_queue",
                             {{"request", {{"id", ids["A"]}, {"move", "Top"}}}})["rejection"],
              rejection("invalid_queue_move", "that is not a move this queue understands"));
    EXPECT_EQ(
        process_->call("reorder_queue",
                       {{"request", {{"id", ids["A"]}, {"move", " up"}}}})["rejection"]["code"],
        "invalid_queue_move");
    EXPECT_EQ(process_->call("set_queue_priority",
                             {{"request", {{"id", ids["A"]}, {"priority", "HIGH"}}}})["rejection"],
              rejection("invalid_queue_priority", "that is not a priority this queue understands"));
    // Both the id and the move are wrong here, and the id is the one reported, so it is checked
    // first.
    EXPECT_EQ(
        process_->call("reorder_queue",
                       {{"request", {{"id", "nope"}, {"move", "sideways"}}}})["rejection"]["code"],
        "invalid_id");
    // Unknown downloads change nothing and still get the queue.
    EXPECT_EQ(
        order_of(process_->call(
            "reorder_queue",
            {{"request", {{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"move", "top"}}}})),
        "BACD");
}

// Milliseconds since the Unix epoch by the system clock, the same scale as the instant sent to the
// command, so the two can be compared directly.
std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// No --clock-ms is passed, as the scheduler has to wait in real time here.
TEST(ScheduledStart, ADownloadScheduledTwoSecondsAheadStartsThen) {
    test_support::TempDir temp;
    // Before the server: its handler reads them until the server is gone.
    std::atomic<std::int64_t> first_request{0};
    test_support::Resource file;
    file.body = test_support::Body::generated(64 * 1024);
    test_support::HttpServer server;
    // Runs on the server's side when the file is requested, hence the atomic. Only the first
    // request counts, whichever method it uses; later ones leave the stored time alone.
    server.set_handler("/later.bin", [&](const test_support::RequestRecord&, std::uint64_t) {
        // Needs to be a new zero on each call, because a failed exchange overwrites it with the
        // value already stored.
        std::int64_t none = 0;
        first_request.compare_exchange_strong(none, wall_ms());
        return file;
    });
    fs::create_directories(temp.path() / "downloads");
    HeadlessProcess app({"--data-dir", (temp.path() / "data").string(), "--folder",
                         (temp.path() / "downloads").string()});
    ASSERT_TRUE(app.started());
    // Added as held, so nothing is fetched yet. A download free to start at once could reach the
    // server before its schedule and spoil the first request time.
    auto added = app.call("create_queued_downloads",
                          {{"request",
                            {{"candidates", {candidate("x", server.url("/later.bin"))}},
                             {"renameMask", nullptr},
                             {"intent", "addOnly"}}}});
    ASSERT_TRUE(added.contains("answer")) << added.dump();
    const std::string id = added["answer"][0]["download"]["id"];

    // Taken only after the download exists, so slow start-up does not eat into the two seconds.
    const std::int64_t at = wall_ms() + 2000;
    auto scheduled = app.call("schedule_downloads", {{"request", {{"ids", {id}}, {"at", at}}}});
    ASSERT_TRUE(scheduled.contains("answer")) << scheduled.dump();

    // Waits for the completed event of this very download. The 20 seconds cover the two seconds of
    // waiting and the transfer.
    auto completed = app.wait_event(
        [&](const json& line) {
            return line["event"] == "download:update" && line["payload"]["id"] == id &&
                   line["payload"]["status"] == "completed";
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(completed.has_value());
    const std::int64_t started = first_request.load();
    // Zero would mean the handler never ran, and the two comparisons below would have no time to
    // judge.
    ASSERT_NE(started, 0);
    EXPECT_GE(started, at);         // never before its time
    EXPECT_LE(started, at + 1500);  // and not a long sleep after it
    // The saved file takes its name from the last part of the address.
    EXPECT_TRUE(fs::exists(temp.path() / "downloads" / "later.bin"));
}

}  // namespace
}  // namespace intake_test
