// Pause, resume and cancel of transfers that are really running, in the
// whole application as tavrine_headless --data-dir runs it, against the
// test server with a slowed body.
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "command_fixture.hpp"
#include "test_support/content.hpp"
#include "test_support/http_server.hpp"

namespace control_test {
namespace {

using namespace std::chrono_literals;

// Runs the whole application against a local HTTP server and stops transfers at chosen moments,
// once with a single stream and once with segments. Each Shape sets the body size and the slowed
// rate; the fixture serves that body, starts the application on temporary folders and waits for
// announced events instead of polling. The tests then compare the events, the stored details, the
// files on disk and the requests the server recorded. Two atomic switches, the slowdown and the
// head delay, decide how long a transfer stays in the state under test, so they must be set before
// the request they are meant to affect.
struct Shape {
    // Becomes the suffix of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    std::uint64_t size;
    std::uint64_t slow_rate;  // body bytes per second of each answer while slowed
    bool segmented;
};

// The rates leave ample time to step in: 4 MiB at 256 KiB per second takes 16 seconds, and 24 MiB
// at 512 KiB per second would take 48 over one answer. Segments each get the full rate, so
// together they finish sooner.
const Shape kShapes[] = {
    // Below the segmented engine's threshold: one stream.
    {"single_stream", 4u << 20, 256u << 10, false},
    // Large enough, with ranges and a strong tag: segments.
    {"segmented", 24u << 20, 512u << 10, true},
};

class LiveControlTest : public ::testing::TestWithParam<Shape> {
  protected:
    // The folders and the handler have to be in place before the application starts, since it is
    // given the paths at once and may send requests from then on.
    void SetUp() override {
        body_ = test_support::Body::generated(GetParam().size, 7);
        for (auto* dir : {&data_, &folder_, &home_}) fs::create_directories(*dir);
        const auto rate = GetParam().slow_rate;
        // The handler builds a new resource for each request and reads the switches then, so a
        // test can change speed or delay between a pause and a resume without registering it
        // again.
        server_.set_handler("/file.bin",
                            [this, rate](const test_support::RequestRecord&, std::uint64_t) {
                                test_support::Resource r;
                                r.body = body_;
                                // The tag stays the same across requests, which tells the client
                                // that bytes kept from before a pause still belong to this body.
                                r.etag = "\"v1\"";
                                if (slow_) r.rate_limit = rate;
                                r.head_delay = head_delay_.load();
                                return r;
                            });
        app_ = std::make_unique<LiveApplication>(data_, folder_, home_);
    }

    // A new download of the slowed file, waited for until bytes arrive.
    std::string start_live() {
        auto answer = app_->call("create_queued_download",
                                 {{"request", {{"url", server_.url("/file.bin")}}}});
        EXPECT_TRUE(answer.contains("answer")) << answer.dump();
        // A helper that returns a value cannot use ASSERT, so failure is reported by EXPECT and an
        // empty id, which callers must check before going on.
        if (!answer.contains("answer")) return {};
        const std::string id = answer["answer"]["id"];
        // Waiting for at least 64 KiB (65536 bytes) makes sure there is something to keep or
        // delete when the test steps in. The defaults let events without these fields pass by as
        // no match.
        auto running = app_->wait_event([&](const json& e) {
            const auto& p = e["payload"];
            return e.value("event", "") == "download:update" && p.value("id", "") == id &&
                   p.value("status", "") == "downloading" &&
                   p.value("downloadedBytes", std::int64_t{0}) >= 64 * 1024;
        });
        EXPECT_TRUE(running) << "the transfer never got going";
        if (running) {
            // Confirms that the size really selected the intended engine; a single stream reports
            // no active segments. Otherwise both shapes could end up testing the same code.
            const bool split = running->at("payload").value("activeSegmentCount", 0) > 0;
            EXPECT_EQ(split, GetParam().segmented) << running->dump();
        }
        return id;
    }

    fs::path destination() const { return folder_ / "file.bin"; }
    // While a transfer is unfinished its bytes live here, and the destination must not exist yet.
    fs::path partial() const { return folder_ / "file.bin.part"; }

    static std::string read_all(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    json details(const std::string& id) {
        auto answer = app_->call_id("get_download_details", id);
        EXPECT_TRUE(answer.contains("answer")) << answer.dump();
        // A failed call yields an empty object, so callers read it with defaults such as -1 that
        // no real byte count can equal.
        return answer.value("answer", json::object());
    }

    // Declared before the paths because members are initialised in this order and the paths are
    // built from it.
    test_support::TempDir temp_;
    fs::path data_ = temp_.path() / "data";
    fs::path folder_ = temp_.path() / "downloads";
    fs::path home_ = temp_.path() / "home";
    test_support::Body body_;
    // Atomic because the test changes these while the server's handler may be reading them.
    std::atomic<bool> slow_{true};
    std::atomic<std::chrono::milliseconds> head_delay_{0ms};
    test_support::HttpServer server_;
    // Declared last and therefore destroyed first, so the application stops while its server and
    // folders still exist.
    std::unique_ptr<LiveApplication> app_;
};

TEST_P(LiveControlTest, PauseKeepsThePartialFileAndResumeCompletesIt) {
    const auto id = start_live();
    ASSERT_FALSE(id.empty());
    // Drops the events seen during the start, so the sequence checked below holds only what
    // follows the pause.
    app_->forget_seen();

    EXPECT_EQ(app_->call_id("pause_download", id).at("answer"), nullptr);
    auto paused = app_->wait_status(id, "paused");
    ASSERT_TRUE(paused) << "no \"paused\" announced";
    // "pausing" first, and nothing after "paused". A transfer that stops
    // before the command writes "pausing" announces only "paused".
    const auto statuses = app_->statuses(id);
    std::string sequence;
    for (const auto& s : statuses) sequence += s + " ";
    SCOPED_TRACE(sequence);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "paused");
    // Writing the bound as i + 1 leaves out the final "paused". In "downloading pausing paused"
    // the size is 3 and "pausing" is at 1, so 1 + 2 equals 3: it must come directly before the
    // end.
    for (std::size_t i = 0; i + 1 < statuses.size(); ++i) {
        EXPECT_TRUE(statuses[i] == "downloading" || statuses[i] == "pausing");
        if (statuses[i] == "pausing") {
            EXPECT_EQ(i + 2, statuses.size());
        }
    }

    const std::int64_t kept = paused->at("payload").at("downloadedBytes");
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, static_cast<std::int64_t>(body_.size()));
    // The announced count and the stored one must agree, since a resume works from what was
    // stored.
    const auto stored = details(id);
    EXPECT_EQ(stored.value("status", ""), "paused");
    EXPECT_EQ(stored.value("downloadedBytes", std::int64_t{-1}), kept);
    ASSERT_TRUE(fs::is_regular_file(partial()));
    EXPECT_FALSE(fs::exists(destination()));
    if (!GetParam().segmented) {
        // One stream writes in order: the kept bytes are the body's start.
        const auto bytes = read_all(partial());
        ASSERT_EQ(static_cast<std::int64_t>(bytes.size()), kept);
        EXPECT_TRUE(bytes == body_.slice(0, bytes.size())) << "the kept bytes differ";
    }

    // No transfer goes on while paused.
    const auto requests_when_paused = server_.requests("/file.bin").size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server_.requests("/file.bin").size(), requests_when_paused);

    // Lifted before the resume, so the remaining bytes arrive at full speed and well within the 60
    // seconds allowed.
    slow_ = false;
    auto resumed = app_->call_id("resume_download", id);
    ASSERT_TRUE(resumed.contains("answer")) << resumed.dump();
    EXPECT_EQ(resumed["answer"]["status"], "queued");
    ASSERT_TRUE(app_->wait_status(id, "completed", 60s)) << "the resumed download never completed";
    EXPECT_FALSE(fs::exists(partial()));
    // Hashing the whole file shows that old and new bytes join without a gap or overlap, which a
    // matching size alone would not.
    EXPECT_EQ(test_support::sha256_hex(read_all(destination())), body_.sha256());
    EXPECT_EQ(details(id).value("downloadedBytes", std::int64_t{-1}),
              static_cast<std::int64_t>(body_.size()));
    if (!GetParam().segmented) {
        // The resume asked only for what was missing.
        const auto after = server_.requests("/file.bin");
        // Only requests made since the pause are searched. With 65536 bytes kept, one of them must
        // be a GET with "bytes=65536-". Segments ask for ranges of their own, so this applies to
        // the single stream alone.
        bool continued = false;
        for (auto i = requests_when_paused; i < after.size(); ++i)
            continued |= after[i].method == "GET" &&
                         after[i].header("Range") == "bytes=" + std::to_string(kept) + "-";
        EXPECT_TRUE(continued) << "no request continued at byte " << kept;
    }
}

TEST_P(LiveControlTest, CancelRemovesThePartialFileAndReportsNoBytes) {
    const auto id = start_live();
    ASSERT_FALSE(id.empty());
    // Without a partial file at this point, its absence after the cancel would prove nothing.
    ASSERT_TRUE(fs::exists(partial()));

    EXPECT_EQ(app_->call_id("cancel_download", id).at("answer"), nullptr);
    auto canceled = app_->wait_status(id, "canceled");
    ASSERT_TRUE(canceled) << "no \"canceled\" announced";
    // Cancelling discards the data, so the count returns to zero in the event and in the store,
    // unlike a pause, which keeps it.
    EXPECT_EQ(canceled->at("payload").at("downloadedBytes"), 0);
    EXPECT_EQ(app_->statuses(id).back(), "canceled");

    const auto stored = details(id);
    EXPECT_EQ(stored.value("status", ""), "canceled");
    EXPECT_EQ(stored.value("downloadedBytes", std::int64_t{-1}), 0);
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(destination()));
    // Nothing is announced for it afterwards.
    EXPECT_FALSE(
        app_->wait_event([&](const json& e) { return e["payload"].value("id", "") == id; }, 500ms));
}

// Pause all reaches a download still probing: it stops before its first
// byte, with no partial file. Resuming the queue must continue it.
TEST_P(LiveControlTest, ResumeQueueContinuesADownloadPausedWhileProbing) {
    // The delay holds back the server's first answer for 1.5 seconds, leaving the download in
    // "probing" long enough to be paused there. It must be set before the download is created.
    head_delay_ = 1500ms;
    slow_ = false;
    auto answer =
        app_->call("create_queued_download", {{"request", {{"url", server_.url("/file.bin")}}}});
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    const std::string id = answer["answer"]["id"];
    ASSERT_TRUE(app_->wait_status(id, "probing")) << "the download never started";

    auto paused_all = app_->call("pause_all_downloads");
    ASSERT_TRUE(paused_all.contains("answer")) << paused_all.dump();
    ASSERT_TRUE(app_->wait_status(id, "paused")) << "no \"paused\" announced";
    EXPECT_EQ(details(id).value("downloadedBytes", std::int64_t{-1}), 0);
    EXPECT_FALSE(fs::exists(partial()));

    // Removed before the resume so that the second probe is answered at once.
    head_delay_ = 0ms;
    auto resumed = app_->call("resume_queue");
    ASSERT_TRUE(resumed.contains("answer")) << resumed.dump();
    // This download is the only one, so the answer must list exactly one entry; an empty list
    // would mean the queue passed it over.
    ASSERT_EQ(resumed["answer"].size(), 1u) << resumed.dump();
    EXPECT_EQ(resumed["answer"][0]["status"], "queued");
    // Any of the three endings stops the wait, so a failed transfer is reported straight away with
    // its event instead of after a full minute.
    auto ended = app_->wait_event(
        [&](const json& e) {
            const auto status = e["payload"].value("status", "");
            return e.value("event", "") == "download:update" &&
                   e["payload"].value("id", "") == id &&
                   (status == "completed" || status == "interrupted" || status == "failed");
        },
        60s);
    ASSERT_TRUE(ended) << "the download never ended";
    EXPECT_EQ(ended->at("payload").value("status", ""), "completed") << ended->dump();
    EXPECT_EQ(test_support::sha256_hex(read_all(destination())), body_.sha256());
}

// Runs every test above once for each shape and labels it with the shape's name, so a failure
// shows which engine was in use.
INSTANTIATE_TEST_SUITE_P(Engines, LiveControlTest, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace control_test
