// Whole runs of a claimed download against the test server on 127.0.0.1,
// a real store and real files, with every "download:update" captured.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "persistence/details.hpp"
#include "persistence/plans.hpp"
#include "run_fixture.hpp"
#include "runner/file_name.hpp"

namespace {

using namespace std::chrono_literals;
using download_core::DownloadId;
using download_core::DownloadStatus;
using run_testing::CapturingSink;
namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1024 * 1024;
using run_testing::kNow;

class RunTest : public run_testing::RunFixture {
  protected:
    static std::string read_all(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

TEST_F(RunTest, ServerWithoutRangesRunsSingleStreamUnderItsDispositionName) {
    auto resource = file(300'000, false);
    resource.content_disposition = "attachment; filename=\"report.pdf\"";
    const auto sha = resource.body.sha256();
    server_.set("/dl", resource);
    const auto id = claimed("/dl", "dl");
    exec("UPDATE downloads SET expected_sha256 = ? WHERE id = ?", {sha, id.text()});
    run(id);

    const auto r = row(id);
    EXPECT_EQ(r.status, DownloadStatus::Completed) << r.last_error.value_or("");
    EXPECT_EQ(r.destination, (folder() / "report.pdf").string());
    EXPECT_EQ(fs::file_size(folder() / "report.pdf"), 300'000u);
    EXPECT_EQ(r.actual_sha256->as_str(), sha);
    EXPECT_EQ(download_core::classify_integrity(r.expected_sha256, r.actual_sha256),
              download_core::IntegrityVerdict::Verified);
    const auto events = sink_->events();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0].payload["status"], "probing");
    EXPECT_EQ(events[1].payload["status"], "preparing");
    bool renamed = false;
    for (const auto& e : events) {
        if (e.payload["displayName"] == "report.pdf") renamed = true;
        // Never segmented: the engine declined a server without ranges.
        EXPECT_EQ(e.payload["segmentationMode"], "none");
    }
    EXPECT_TRUE(renamed);
    EXPECT_EQ(events.back().payload["status"], "completed");
}

// Without a Content-Disposition name, the address's last segment names the
// file with its escapes decoded; escapes that are not UTF-8 stay as written.
TEST_F(RunTest, AnAddressNameIsSavedWithItsEscapesDecoded) {
    struct Case {
        std::string path;
        std::string saved;
    };
    const std::vector<Case> cases = {
        {"/files/my%20report%20%C3%BC.bin", "my report \xC3\xBC.bin"},
        {"/files/raw%FFname.bin", "raw%FFname.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        server_.set(c.path, file(1000, false));
        const auto id = claimed(c.path, "placeholder.bin");
        run(id);
        const auto r = row(id);
        EXPECT_EQ(r.status, DownloadStatus::Completed) << r.last_error.value_or("");
        EXPECT_EQ(r.destination, (folder() / c.saved).string());
        EXPECT_TRUE(fs::exists(folder() / c.saved));
    }
}

TEST_F(RunTest, RangedLargeFileRunsSegmentedAndStoresItsDigest) {
    const std::int64_t size = 32 * kMiB;
    auto resource = file(size);
    const auto sha = resource.body.sha256();
    server_.set("/big", resource);
    const auto id = claimed("/big", "big.bin");
    // A wrong expected digest: the stored actual one shows the mismatch.
    exec("UPDATE downloads SET expected_sha256 = ? WHERE id = ?",
         {std::string(64, 'a'), id.text()});
    run(id);

    const auto r = row(id);
    ASSERT_EQ(r.status, DownloadStatus::Completed) << r.last_error.value_or("");
    // The address's own name replaces the recorded one.
    ASSERT_EQ(r.destination, (folder() / "big").string());
    EXPECT_EQ(fs::file_size(*r.destination), static_cast<std::uintmax_t>(size));
    EXPECT_FALSE(fs::exists(*r.destination + ".part"));
    EXPECT_FALSE(store_.run(persistence::load_plan, id).value().has_value());
    EXPECT_EQ(r.actual_sha256->as_str(), sha);
    EXPECT_EQ(download_core::classify_integrity(r.expected_sha256, r.actual_sha256),
              download_core::IntegrityVerdict::Mismatch);
    bool segmented_payload = false;
    for (const auto& e : sink_->events()) {
        const auto& p = e.payload;
        if (p["status"] != "downloading") continue;
        if (p["segmentationMode"] == "none") continue;
        segmented_payload = true;
        EXPECT_GE(p["activeSegmentCount"].get<std::int64_t>(), 0);
        // The target travels only in adaptive mode.
        EXPECT_EQ(p["adaptiveTarget"].is_null(), p["segmentationMode"] == "fixed");
    }
    EXPECT_TRUE(segmented_payload);
    EXPECT_EQ(sink_->statuses().back(), "completed");
}

// The range probe found ranges, then the server answers one lane's range
// with the whole file (200): it has withdrawn ranges for this download. The
// run goes on as for a server without ranges, over one stream, from the
// bytes the plan made durable when the server still takes a range from
// there, else from the start; it is not failed as "does not support
// resuming".
TEST_F(RunTest, ALaneAnsweredWithTheWholeFileGoesOnOverOneStream) {
    const std::int64_t size = 24 * kMiB + 5;
    struct Case {
        const char* name;
        bool open_range_honoured;  // the stream's "bytes=N-" is still answered 206
    };
    for (const Case& c : {Case{"continues from the plan", true}, Case{"starts over", false}}) {
        SCOPED_TRACE(c.name);
        auto resource = file(size);
        const std::string path = std::string("/withdrawn-") + (c.open_range_honoured ? "a" : "b");
        auto lanes = std::make_shared<std::atomic<int>>(0);
        server_.set_handler(
            path, [resource, lanes, c](const test_support::RequestRecord& request, std::uint64_t) {
                auto r = resource;
                const auto range = request.header("Range");
                if (request.method != "GET" || !range || *range == "bytes=0-0") return r;
                const bool open_ended = range->back() == '-';
                if (open_ended) {
                    r.ranges = c.open_range_honoured;
                } else if (lanes->fetch_add(1) == 1) {
                    r.ranges = false;  // the second lane request: the whole file
                }
                return r;
            });
        const auto id = claimed(path, path.substr(1) + ".bin");
        run(id);
        const auto r = row(id);
        ASSERT_EQ(r.status, DownloadStatus::Completed) << r.last_error.value_or("");
        EXPECT_EQ(test_support::sha256_hex(read_all(*r.destination)), resource.body.sha256());
        EXPECT_FALSE(store_.run(persistence::load_plan, id).value().has_value());
        EXPECT_FALSE(store_.run(persistence::is_segmented, id).value());
        bool one_stream = false;
        for (const auto& request : server_.requests(path)) {
            const auto range = request.header("Range");
            if (request.method == "GET" && range && range->back() == '-') {
                one_stream = true;
                EXPECT_NE(*range, "bytes=0-") << "it goes on from what the plan held";
            }
        }
        EXPECT_TRUE(one_stream);
    }
}

TEST_F(RunTest, NotFoundFailsAtOnceWithItsFailureEvent) {
    test_support::Resource missing;
    missing.status = 404;
    missing.body = test_support::Body::text("no");
    server_.set("/gone", missing);
    const auto id = claimed("/gone");
    run(id);
    const auto r = row(id);
    EXPECT_EQ(r.status, DownloadStatus::Failed);
    EXPECT_EQ(r.last_error, "the server returned HTTP 404");
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_events WHERE download_id = ? AND kind = "
                    "'failure.http_status' AND detail = '404'",
                    id),
              1);
    EXPECT_EQ(sink_->statuses().back(), "failed");
}

TEST_F(RunTest, BusyServerWithALongRetryAfterWaitsTheCap) {
    test_support::Resource busy;
    busy.status = 503;
    busy.retry_after = "300";
    // The probe's HEAD succeeds; the transfer's GET is the one refused.
    busy.head_status = 200;
    busy.body = test_support::Body::text("busy");
    server_.set("/busy", busy);
    const auto id = claimed("/busy");
    run(id);
    const auto r = row(id);
    EXPECT_EQ(r.status, DownloadStatus::RetryWait);
    EXPECT_EQ(r.retry_next_at, kNow + 120'000);
    EXPECT_EQ(r.retry_category, "server_busy");
    EXPECT_EQ(sink_->last()["lastError"], "attempt 1 of 5 failed; retrying");
}

TEST_F(RunTest, NetworkFailuresWaitTwoFourEightSixteenThenFail) {
    // A port nothing listens on: every probe's connection fails.
    std::string url;
    {
        test_support::HttpServer closed;
        url = closed.url("/x");
    }
    download_core::NewDownload request{download_core::parse_source_url(url).value(), std::nullopt,
                                       std::nullopt, std::nullopt, std::nullopt};
    std::vector<std::string> candidates{(folder() / "x.bin").string()};
    const auto id = store_.run(persistence::create_download, request, candidates).value().id;
    for (std::int64_t wait : {2000, 4000, 8000, 16000}) {
        exec("UPDATE downloads SET status = 'probing' WHERE id = ?", {id.text()});
        run(id);
        EXPECT_EQ(row(id).status, DownloadStatus::RetryWait);
        EXPECT_EQ(row(id).retry_next_at, kNow + wait);
        EXPECT_EQ(row(id).retry_category, "network");
    }
    exec("UPDATE downloads SET status = 'probing' WHERE id = ?", {id.text()});
    run(id);
    const auto r = row(id);
    EXPECT_EQ(r.status, DownloadStatus::Failed);
    EXPECT_FALSE(r.retry_auto);
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_events WHERE download_id = ? AND kind = "
                    "'failure.network'",
                    id),
              1);
}

TEST_F(RunTest, FreeSpaceAtTheMarginPassesAndOneByteLessIsDiskFull) {
    server_.set("/a", file(1000, false));
    free_bytes_ = 1000 + run_status::kFreeSpaceMargin;
    const auto passes = claimed("/a", "a.bin");
    run(passes);
    EXPECT_EQ(row(passes).status, DownloadStatus::Completed);

    free_bytes_ -= 1;
    const auto refused = claimed("/a", "b.bin");
    run(refused);
    EXPECT_EQ(row(refused).status, DownloadStatus::DiskFull);
    EXPECT_EQ(row(refused).last_error, "not enough free space on the destination drive");
    EXPECT_EQ(sink_->last()["lastError"], "not enough free space on the destination drive");

    // "preparing" is announced before either outcome.
    auto statuses = [&](const download_core::DownloadId& id) {
        std::vector<std::string> seen;
        for (const auto& e : sink_->events())
            if (e.payload["id"] == id.text()) seen.push_back(e.payload["status"]);
        return seen;
    };
    const auto refused_seen = statuses(refused);
    EXPECT_EQ(refused_seen, (std::vector<std::string>{"probing", "preparing", "disk_full"}));
    const auto ran = statuses(passes);
    const auto at = [&](const std::string& status) {
        return std::find(ran.begin(), ran.end(), status) - ran.begin();
    };
    EXPECT_LT(at("probing"), at("preparing"));
    EXPECT_LT(at("preparing"), at("downloading"));
    ASSERT_LT(at("downloading"), static_cast<std::ptrdiff_t>(ran.size()));
    EXPECT_EQ(ran.back(), "completed");
}

// A segmented download whose file changed on the server keeps no plan: a
// retry, which continues any stored plan, would only meet the change again.
TEST_F(RunTest, ASourceChangedMidTransferLeavesNoPlanToRetryFrom) {
    auto changing = file(16 * kMiB);
    changing.changing_etag = true;
    server_.set("/changing", changing);
    const auto id = claimed("/changing", "changing.bin");
    run(id);

    const auto r = row(id);
    ASSERT_EQ(r.status, DownloadStatus::SourceChanged) << r.last_error.value_or("");
    EXPECT_FALSE(store_.run(persistence::load_plan, id).value().has_value());
    EXPECT_FALSE(store_.run(persistence::is_segmented, id).value());
}

TEST_F(RunTest, PauseKeepsTheBytesAndCancelRemovesPartialAndPlan) {
    for (bool ranged : {false, true}) {
        SCOPED_TRACE(ranged);
        for (runtime::ControlValue stop : {runtime::control_pause, runtime::control_cancel}) {
            auto slow = file(16 * kMiB, ranged);
            slow.rate_limit = 2 * kMiB;
            const std::string path = "/slow" + std::to_string(ranged) + std::to_string(stop);
            server_.set(path, slow);
            const auto id =
                claimed(path, "slow" + std::to_string(ranged) + std::to_string(stop) + ".bin");
            auto channel = runtime::control_channel();
            auto& sender = channel.first;
            auto& receiver = channel.second;
            std::thread stopper([&] {
                for (int i = 0; i < 400; ++i) {
                    std::this_thread::sleep_for(25ms);
                    const auto p = sink_->last();
                    if (!p.is_null() && p["status"] == "downloading" && !p["speedBps"].is_null())
                        break;
                }
                std::this_thread::sleep_for(300ms);
                sender.send(stop);
            });
            run(id, receiver);
            stopper.join();
            const auto r = row(id);
            const fs::path part = runner::part_path(*r.destination);
            if (stop == runtime::control_pause) {
                EXPECT_EQ(r.status, DownloadStatus::Paused) << r.last_error.value_or("");
                EXPECT_GT(r.downloaded_bytes, 0);
                ASSERT_TRUE(fs::exists(part));
                EXPECT_GE(static_cast<std::int64_t>(fs::file_size(part)), r.downloaded_bytes);
                EXPECT_EQ(sink_->last()["status"], "paused");
            } else {
                EXPECT_EQ(r.status, DownloadStatus::Canceled) << r.last_error.value_or("");
                EXPECT_FALSE(fs::exists(part));
                EXPECT_FALSE(store_.run(persistence::load_plan, id).value().has_value());
                EXPECT_EQ(sink_->last()["status"], "canceled");
                EXPECT_EQ(sink_->last()["downloadedBytes"], 0);
            }
        }
    }
}

// A run stores its time and peak with its bytes as it goes: a crash that
// cuts it short leaves an average speed worked out from the time it took,
// not every byte over the earlier runs' time alone.
TEST_F(RunTest, ARunStoresItsTimeAndPeakAsItGoes) {
    for (bool ranged : {false, true}) {
        SCOPED_TRACE(ranged ? "segmented" : "single stream");
        auto slow = file(16 * kMiB, ranged);
        slow.rate_limit = 2 * kMiB;
        const std::string path = "/timed" + std::to_string(ranged);
        server_.set(path, slow);
        const auto id = claimed(path, "timed" + std::to_string(ranged) + ".bin");
        auto channel = runtime::control_channel();
        auto& sender = channel.first;
        std::optional<download_core::DownloadRecord> midway;
        std::thread stopper([&] {
            for (int i = 0; i < 400; ++i) {
                std::this_thread::sleep_for(25ms);
                const auto p = sink_->last();
                if (!p.is_null() && p["status"] == "downloading" && !p["speedBps"].is_null()) break;
            }
            std::this_thread::sleep_for(2500ms);
            midway = row(id);
            sender.send(runtime::control_pause);
        });
        run(id, channel.second);
        stopper.join();
        ASSERT_TRUE(midway.has_value());
        ASSERT_EQ(midway->status, DownloadStatus::Downloading);
        ASSERT_TRUE(midway->transfer_duration_ms.has_value());
        EXPECT_GE(*midway->transfer_duration_ms, 1000);
        ASSERT_TRUE(midway->peak_speed_bps.has_value());
        EXPECT_GT(*midway->peak_speed_bps, 0);
        // What the bytes and the time stored together say stays near the rate.
        EXPECT_LT(midway->downloaded_bytes * 1000 / *midway->transfer_duration_ms, 4 * kMiB);
        const auto paused = row(id);
        EXPECT_EQ(paused.status, DownloadStatus::Paused) << paused.last_error.value_or("");
        ASSERT_TRUE(paused.transfer_duration_ms.has_value());
        EXPECT_GE(*paused.transfer_duration_ms, *midway->transfer_duration_ms);
    }
}

// Pause all reaches downloads that are still probing; the probe must run
// on and the transfer then pause, not end the run as if the control was gone.
TEST_F(RunTest, PauseAllDuringTheProbeEndsPausedAfterTheProbe) {
    auto slow_head = file(4096, false);
    slow_head.head_delay = 800ms;
    server_.set("/ph", slow_head);
    const auto id = claimed("/ph", "ph.bin");
    run_sending(id, runtime::control_pause_all, [&] {
        const auto p = sink_->last();
        return !p.is_null() && p["status"] == "probing";
    });
    const auto r = row(id);
    EXPECT_EQ(r.status, DownloadStatus::Paused) << r.last_error.value_or("");
    EXPECT_EQ(sink_->last()["status"], "paused");
    EXPECT_EQ(count("SELECT pause_all_continuation FROM downloads WHERE id = ?", id), 1);
}

// A cancel while the probe waits for its answer ends the run at once, with
// the probe left to finish on its own; a pause (above) waits for it.
TEST_F(RunTest, ACancelDuringTheProbeEndsCanceledWithoutWaitingForTheAnswer) {
    constexpr auto head_delay = 2s;
    auto slow_head = file(4096, false);
    slow_head.head_delay = head_delay;
    server_.set("/ch", slow_head);
    const auto id = claimed("/ch", "ch.bin");
    std::chrono::steady_clock::time_point sent;
    run_sending(id, runtime::control_cancel, [&] {
        sent = std::chrono::steady_clock::now();
        for (const auto& request : server_.requests("/ch"))
            if (request.method == "HEAD") return true;
        return false;
    });
    EXPECT_LT(std::chrono::steady_clock::now() - sent, head_delay - 1s);
    const auto r = row(id);
    EXPECT_EQ(r.status, DownloadStatus::Canceled) << r.last_error.value_or("");
    EXPECT_EQ(sink_->last()["status"], "canceled");
    EXPECT_FALSE(fs::exists(folder() / "ch.bin"));
    for (const auto& request : server_.requests("/ch")) EXPECT_EQ(request.method, "HEAD");
    // The probe left to finish on its own ends before the test does (its
    // client then closes the connection): nothing of it outlives the runtime.
    EXPECT_TRUE(server_.wait_until(
        [](const auto&, const std::vector<test_support::ConnectionRecord>& connections) {
            for (const auto& c : connections)
                if (!c.closed) return false;
            return true;
        },
        10s));
}

// A small file's request goes out before "preparing" is recorded, and the
// answer's validators commit with "downloading": still one HEAD and one
// GET, and every step announced in its order.
TEST_F(RunTest, ASmallFileAsksOnceAndAnnouncesEachStepInOrder) {
    const auto resource = file(20'000, false);
    server_.set("/small.bin", resource);
    const auto id = claimed("/small.bin", "small.bin");
    run(id);
    const auto r = row(id);
    ASSERT_EQ(r.status, DownloadStatus::Completed) << r.last_error.value_or("");
    EXPECT_EQ(r.source_validators.etag, "\"v1\"");
    EXPECT_EQ(r.actual_sha256->as_str(), resource.body.sha256());
    std::vector<std::string> methods;
    for (const auto& request : server_.requests("/small.bin")) methods.push_back(request.method);
    EXPECT_EQ(methods, (std::vector<std::string>{"HEAD", "GET"}));
    std::vector<std::string> statuses;
    for (const auto& e : sink_->events()) {
        const std::string status = e.payload["status"];
        if (statuses.empty() || statuses.back() != status) statuses.push_back(status);
    }
    EXPECT_EQ(statuses,
              (std::vector<std::string>{"probing", "preparing", "downloading", "completed"}));
}

// What the store and the disk held at the instant each "download:update"
// went out, read by the sink itself.
class StoredAtEachEvent final : public command_bus::EventSink {
  public:
    StoredAtEachEvent(persistence::Store store, DownloadId id, fs::path destination)
        : store_(std::move(store)), id_(id), destination_(std::move(destination)) {}
    struct Seen {
        std::string announced;
        DownloadStatus stored = DownloadStatus::Held;
        bool digest = false;
        bool file = false;
        bool partial = false;
    };
    void emit(std::string_view, std::string payload) override {
        const auto json = nlohmann::json::parse(payload);
        auto row = store_.run(persistence::get_download, id_);
        Seen seen{json.at("status").get<std::string>()};
        if (row) {
            seen.stored = row->status;
            seen.digest = row->actual_sha256.has_value();
        }
        seen.file = fs::exists(destination_);
        seen.partial = fs::exists(runner::part_path(destination_.string()));
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(seen));
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    persistence::Store store_;
    DownloadId id_;
    fs::path destination_;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

// A status is stored before it is announced, on a road whose last steps
// share one trip to the pool: at each event the row holds that status or
// one after it, and "completed" goes out with the digest stored and the
// file in place.
TEST_F(RunTest, EveryStatusIsStoredBeforeItIsAnnounced) {
    struct Case {
        const char* name;
        std::int64_t size;
        std::uint64_t rate;  // 0: as fast as the server goes
    };
    for (const Case c : {Case{"fast", 20'000, 0}, Case{"slow", 64 * 1024, 96 * 1024}}) {
        SCOPED_TRACE(c.name);
        auto resource = file(c.size, false);
        resource.rate_limit = c.rate;
        const std::string name = std::string(c.name) + "-stored.bin";
        server_.set("/" + name, resource);
        const auto id = claimed("/" + name, name);
        auto sink = std::make_shared<StoredAtEachEvent>(store_, id, folder() / name);
        services_->events = sink;
        run(id);
        ASSERT_EQ(row(id).status, DownloadStatus::Completed);
        const auto rank = [](DownloadStatus s) {
            switch (s) {
                case DownloadStatus::Probing:
                    return 0;
                case DownloadStatus::Preparing:
                    return 1;
                case DownloadStatus::Downloading:
                    return 2;
                case DownloadStatus::Verifying:
                    return 3;
                case DownloadStatus::Completed:
                    return 4;
                default:
                    return -1;
            }
        };
        const auto seen = sink->seen();
        ASSERT_FALSE(seen.empty());
        for (const auto& e : seen) {
            SCOPED_TRACE(e.announced);
            const auto announced = download_core::parse_status(e.announced);
            ASSERT_TRUE(announced.has_value());
            EXPECT_GE(rank(e.stored), rank(*announced));
        }
        const auto& last = seen.back();
        EXPECT_EQ(last.announced, "completed");
        EXPECT_TRUE(last.digest);
        EXPECT_TRUE(last.file);
        EXPECT_FALSE(last.partial);
    }
}

// A cancel while that first GET waits for its answer takes the way of a
// cancel before the transfer: "canceled", no partial file.
TEST_F(RunTest, ACancelWhileTheFirstGetWaitsEndsCanceled) {
    auto resource = file(20'000, false);
    server_.set_handler("/held.bin",
                        [resource](const test_support::RequestRecord& request, std::uint64_t) {
                            auto r = resource;
                            if (request.method == "GET") r.stall = test_support::Stall::BeforeHead;
                            return r;
                        });
    const auto id = claimed("/held.bin", "held.bin");
    run_sending(id, runtime::control_cancel, [&] {
        for (const auto& request : server_.requests("/held.bin"))
            if (request.method == "GET") return true;
        return false;
    });
    const auto r = row(id);
    EXPECT_EQ(r.status, DownloadStatus::Canceled) << r.last_error.value_or("");
    EXPECT_EQ(sink_->last()["status"], "canceled");
    EXPECT_FALSE(fs::exists(folder() / "held.bin.part"));
    EXPECT_FALSE(fs::exists(folder() / "held.bin"));
}

TEST_F(RunTest, FreshStartDropsAStalePlanMarkAndAvoidsATakenName) {
    server_.set("/f", file(5000, false));
    const auto id = claimed("/f", "f.bin");
    // Segmented mark without a plan, and someone else's file at the name.
    exec("UPDATE downloads SET transfer_mode = 'segmented' WHERE id = ?", {id.text()});
    std::ofstream(folder() / "f.bin") << "someone else's";
    run(id);
    const auto r = row(id);
    EXPECT_EQ(r.status, DownloadStatus::Completed) << r.last_error.value_or("");
    EXPECT_NE(r.destination, (folder() / "f.bin").string());
    EXPECT_EQ(fs::file_size(*r.destination), 5000u);
    std::ifstream other(folder() / "f.bin");
    std::string text((std::istreambuf_iterator<char>(other)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "someone else's");
}

// The folder made when the download was added may be gone when it starts:
// a fresh start that keeps its recorded name makes the folder again, as
// one that picks a new name does, on either road.
TEST_F(RunTest, AFreshStartMakesAFolderRemovedSinceTheDownloadWasAdded) {
    struct Case {
        std::string target;
        std::int64_t size;
        bool ranged;
    };
    for (const auto& c : {Case{"/gone.bin", 5000, false}, Case{"/gone-big.bin", 20 * kMiB, true}}) {
        SCOPED_TRACE(c.target);
        server_.set(c.target, file(c.size, c.ranged));
        const auto id = claimed(c.target, c.target.substr(1));
        fs::remove_all(folder());
        run(id);
        const auto r = row(id);
        EXPECT_EQ(r.status, DownloadStatus::Completed) << r.last_error.value_or("");
        EXPECT_EQ(r.destination, (folder() / c.target.substr(1)).string());
        EXPECT_EQ(fs::file_size(folder() / c.target.substr(1)),
                  static_cast<std::uintmax_t>(c.size));
    }
}

// "downloading" and the drop of a stale plan are one write: by the time
// body bytes flow, the row says "downloading" and neither the plan nor the
// segmented mark is left, so a crash from then on never finds a plan the
// partial file does not follow.
TEST_F(RunTest, AFreshTransferStartsOnlyOnceTheStalePlanIsGone) {
    auto slow = file(16 * kMiB, false);
    slow.rate_limit = 2 * kMiB;
    server_.set("/stale", slow);
    const auto id = claimed("/stale", "stale.bin");
    const std::vector<download_core::DownloadUnit> units{{0, 0, 16 * kMiB, 4 * kMiB}};
    ASSERT_TRUE(store_.run(persistence::save_plan, id, std::string_view("\"v0\""), 16 * kMiB, units)
                    .has_value());
    auto channel = runtime::control_channel();
    std::optional<download_core::DownloadRecord> seen;
    std::optional<bool> plan_seen, mark_seen;
    std::thread watcher([&] {
        for (int i = 0; i < 400; ++i) {
            std::this_thread::sleep_for(25ms);
            const auto p = sink_->last();
            if (!p.is_null() && p["status"] == "downloading" && !p["speedBps"].is_null()) break;
        }
        seen = row(id);
        plan_seen = store_.run(persistence::load_plan, id).value().has_value();
        mark_seen = store_.run(persistence::is_segmented, id).value();
        channel.first.send(runtime::control_cancel);
    });
    run(id, channel.second);
    watcher.join();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->status, DownloadStatus::Downloading);
    EXPECT_EQ(plan_seen, false);
    EXPECT_EQ(mark_seen, false);
    EXPECT_EQ(row(id).status, DownloadStatus::Canceled);
}

TEST_F(RunTest, ACancelThatFindsTheDownloadFinishedAnnouncesTheStoredState) {
    server_.set("/c", file(100, false));
    const auto id = claimed("/c", "c.bin");
    exec("UPDATE downloads SET status = 'completed', downloaded_bytes = 100 WHERE id = ?",
         {id.text()});
    transfer::cancel_and_announce(*services_, id, std::nullopt);
    EXPECT_EQ(row(id).status, DownloadStatus::Completed);
    EXPECT_EQ(sink_->last()["status"], "completed");
    EXPECT_EQ(sink_->last()["downloadedBytes"], 100);
}

TEST_F(RunTest, AResumeOfASegmentedDownloadWithoutPlanIsRefused) {
    server_.set("/r", file(100));
    const auto id = claimed("/r", "r.bin");
    exec(
        "UPDATE downloads SET status = 'downloading', transfer_mode = 'segmented', "
        "downloaded_bytes = 40 WHERE id = ?",
        {id.text()});
    transfer::TransferRequest request{100,
                                      folder() / "r.bin.part",
                                      folder() / "r.bin",
                                      std::nullopt,
                                      id,
                                      download_core::parse_source_url(server_.url("/r")).value(),
                                      std::string("\"v1\""),
                                      40};
    auto channel = runtime::control_channel();
    auto future =
        runtime::spawn(rt_.executor(),
                       transfer::execute_transfer(*services_, request, request.address,
                                                  channel.second, transfer::Stored{}, true),
                       asio::use_future);
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    future.get();
    EXPECT_EQ(row(id).status, DownloadStatus::Interrupted);
    EXPECT_EQ(row(id).last_error, "This download could not be resumed.");
    EXPECT_EQ(sink_->last()["downloadedBytes"], 40);
    EXPECT_TRUE(sink_->last()["speedBps"].is_null());
}

// A fresh single stream hashes the file as it writes it; a resumed one
// never saw the bytes before its start, so the saved file is read again:
// either way the stored digest is the whole file's.
TEST_F(RunTest, AResumedSingleStreamStoresTheWholeFilesDigest) {
    const auto resource = file(300'000);
    server_.set("/resumed.bin", resource);
    const auto id = claimed("/resumed.bin", "resumed.bin");
    const auto whole = resource.body.slice(0, 300'000);
    {
        std::ofstream out(folder() / "resumed.bin.part", std::ios::binary);
        out.write(whole.data(), 120'000);
    }
    exec("UPDATE downloads SET status = 'downloading', downloaded_bytes = 120000 WHERE id = ?",
         {id.text()});
    const download_core::SourceValidators validators{"\"v1\"", std::nullopt};
    ASSERT_TRUE(store_.run(persistence::set_source_validators, id, validators,
                           std::optional<std::int64_t>(300'000)));
    transfer::TransferRequest request{
        300'000,
        folder() / "resumed.bin.part",
        folder() / "resumed.bin",
        std::nullopt,
        id,
        download_core::parse_source_url(server_.url("/resumed.bin")).value(),
        std::string("\"v1\""),
        120'000};
    transfer::Stored stored;
    stored.validators = validators;
    stored.expected_size = 300'000;
    auto channel = runtime::control_channel();
    auto future = runtime::spawn(rt_.executor(),
                                 transfer::execute_transfer(*services_, request, request.address,
                                                            channel.second, stored, true),
                                 asio::use_future);
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    future.get();
    const auto r = row(id);
    ASSERT_EQ(r.status, DownloadStatus::Completed) << r.last_error.value_or("");
    EXPECT_EQ(read_all(folder() / "resumed.bin"), whole);
    ASSERT_TRUE(r.actual_sha256.has_value());
    EXPECT_EQ(r.actual_sha256->as_str(), resource.body.sha256());
    const auto ranges = server_.requests("/resumed.bin");
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.back().header("Range"), "bytes=120000-") << "a resume, not a new start";
}

TEST(RunnerText, HostOfAndCandidateNumbers) {
    EXPECT_EQ(transfer::host_of("https://u:p@example.test:8443/a?q=1"),
              "https://example.test:8443");
    EXPECT_EQ(transfer::host_of("example.test/a"), "<url>");
    EXPECT_EQ(transfer::host_of("://x"), "<url>");
    EXPECT_EQ(transfer::host_of("https://user@/a"), "<url>");
    EXPECT_EQ(transfer::strip_candidate_number("report (12).pdf"), "report.pdf");
    EXPECT_EQ(transfer::strip_candidate_number("a (1) (2).txt"), "a (1).txt");
    EXPECT_EQ(transfer::strip_candidate_number("archive.tar (3).gz"), "archive.tar.gz");
    EXPECT_EQ(transfer::strip_candidate_number("report ().pdf"), "report.pdf");
    EXPECT_EQ(transfer::strip_candidate_number("report (x).pdf"), "report (x).pdf");
    EXPECT_EQ(transfer::strip_candidate_number("notes (3)b.txt"), "notes (3)b.txt");
}

}  // namespace
